#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/application/agenthub/handlers.hpp"
#include "internal/application/agents/agent_notices.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::shared {
class Context;
}
namespace tavok::application::adminhub {
class AdminHub;
}
namespace tavok::application::telegram {
class AgentAlertNotifier;
}
namespace tavok::application::agenthub {
struct AgentHubReceivers;
}
namespace tavok::application::common {
class AgentRecordLimit;
}

namespace tavok::application::agents {

using agenthub::AgentHubReceivers;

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

// What the callbacks read of a forward agent.
struct AgentFacts {
  std::string SID;
  std::string Name;
  bool MuteNotification = false;
};

// A forward agent by id: nothing when it no longer exists; throws when it
// cannot be read.
class AgentFactsReader {
 public:
  virtual ~AgentFactsReader() = default;
  virtual std::optional<AgentFacts> GetAgentFacts(const shared::Context& ctx, std::uint64_t agent_id) = 0;
};

using agenthub::AgentConfigFullSyncer;
using agenthub::NodeConfigFullSyncer;

// The administrators' events of agents coming and going, as the other
// server processes hear them.
class AgentEventRelay {
 public:
  virtual ~AgentEventRelay() = default;
  // Shows the event ("node:online", "node:offline", "agent:online",
  // "agent:offline") to the administrators' browsers connected to the other
  // processes too.
  virtual void RelayAdminEvent(std::string_view event, const std::string& sid, const std::string& name) = 0;
  // Whether another process holds the agent's connection now (it
  // reconnected there before this process saw the old one go).
  virtual bool HeldElsewhere(AgentSide side, std::uint64_t id) = 0;
};

// What a connection that opens or closes reaches: the pushes, the stores,
// the administrators' browsers and their Telegram alerts (whether an alert
// goes out, for the mute flag, the quiet start or bound administrators, is
// the alerts' to decide).
struct ConnectionCallbackDeps {
  std::shared_ptr<NodeConfigFullSyncer> NodeConfig;
  std::shared_ptr<NodeFactsReader> Nodes;
  std::shared_ptr<AgentConfigFullSyncer> AgentConfig;
  std::shared_ptr<AgentFactsReader> Agents;
  std::shared_ptr<adminhub::AdminHub> Admin;
  std::shared_ptr<telegram::AgentAlertNotifier> Alerts;
  // With several server processes: the browsers of the others hear the
  // events too, and an agent that is connected to another process raises
  // no offline event or alert here. Without it, this process alone.
  std::shared_ptr<AgentEventRelay> Relay;
  // The counts of an agent's limited warnings, which end with its
  // connection (before its offline callback). Required.
  std::shared_ptr<common::AgentRecordLimit> Records;
  shared::logger::LoggerPtr Logger;
};

// Online pushes the agent's configuration, tells the administrators'
// browsers and raises an alert; offline tells the browsers and raises an
// alert (a node's with its last-seen time, else now), unless the agent is
// connected to another process by then. Every failure is logged and ends
// only its step. Each runs with a context of its own.
void OnNodeOnline(std::uint64_t node_id, const ConnectionCallbackDeps& deps);
void OnNodeOffline(std::uint64_t node_id, const ConnectionCallbackDeps& deps);
void OnAgentOnline(std::uint64_t agent_id, const ConnectionCallbackDeps& deps);
void OnAgentOffline(std::uint64_t agent_id, const ConnectionCallbackDeps& deps);

// The hub's four connection callbacks over `deps` (an offline one ends the
// agent's warning counts first); the status and message handlers are left
// for the caller to add.
AgentHubReceivers ConnectionCallbacks(const ConnectionCallbackDeps& deps);

}  // namespace tavok::application::agents
