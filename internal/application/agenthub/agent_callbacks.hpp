#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::shared {
class Context;
}
namespace tavok::application::adminhub {
class AdminHub;
}

namespace tavok::application::agenthub {

class AgentHub;

// What the callbacks read of a node.
struct NodeFacts {
  std::string SID;
  std::string Name;
  bool MuteNotification = false;
  std::optional<shared::Instant> LastSeenAt;
};

// A node by id; throws when it cannot be read (a node that no longer
// exists included).
class NodeFactsReader {
 public:
  virtual ~NodeFactsReader() = default;
  virtual NodeFacts GetNodeFacts(const shared::Context& ctx, std::uint64_t node_id) = 0;
};

// The full configuration push to a node that just connected.
class NodeConfigFullSyncer {
 public:
  virtual ~NodeConfigFullSyncer() = default;
  virtual void FullSyncToNode(const shared::Context& ctx, std::uint64_t node_id) = 0;
};

// Administrator alerts (Telegram); whether an alert goes out (mute flag,
// quiet start, bound administrators) is theirs to decide.
class NodeAlertNotifier {
 public:
  virtual ~NodeAlertNotifier() = default;
  virtual void NotifyNodeOnline(const shared::Context& ctx, std::uint64_t node_id, const std::string& node_sid,
                                const std::string& node_name, bool muted) = 0;
  virtual void NotifyNodeOffline(const shared::Context& ctx, std::uint64_t node_id, const std::string& node_sid,
                                 const std::string& node_name, shared::Instant last_seen, int offline_minutes,
                                 bool muted) = 0;
};

struct NodeCallbackDeps {
  std::shared_ptr<NodeConfigFullSyncer> ConfigSync;  // may be absent
  std::shared_ptr<NodeFactsReader> Nodes;
};

// Sets the hub's node online and offline callbacks, once at start-up:
// online pushes the node's configuration, tells administrators' browsers
// and raises an alert; offline tells the browsers and raises an alert with
// the node's last-seen time. Every failure is logged and ends only its
// step. The hub runs them on its callback pool, in order per node.
void SetupAgentHubCallbacks(AgentHub& hub, NodeCallbackDeps nodes, std::shared_ptr<adminhub::AdminHub> admin,
                            std::shared_ptr<NodeAlertNotifier> alerts, shared::logger::LoggerPtr logger);

// The node callbacks themselves (what the hub is given), for tests.
void OnNodeOnline(std::uint64_t node_id, const NodeCallbackDeps& nodes, adminhub::AdminHub* admin,
                  NodeAlertNotifier* alerts, const shared::logger::LoggerPtr& log);
void OnNodeOffline(std::uint64_t node_id, const NodeCallbackDeps& nodes, adminhub::AdminHub* admin,
                   NodeAlertNotifier* alerts, const shared::logger::LoggerPtr& log);

}  // namespace tavok::application::agenthub
