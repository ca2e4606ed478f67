#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/shared/context/context.hpp"

// Ports the node management use cases declare; the composition root fills
// them with adapters over the resource groups, the agents' status store, the
// agent release lookup and the synchronisers. Every one may be left unset:
// the use case then does without (no groups shown, no live status, no update
// flag, nothing pushed).

namespace tavok::application::node {

// A resource group as node management needs it.
struct NodeGroupRef {
  std::uint64_t ID = 0;
  std::string SID;
  std::uint64_t PlanID = 0;
};

class NodeGroupDirectory {
 public:
  virtual ~NodeGroupDirectory() = default;
  // The live group with that public id, or nothing.
  virtual std::optional<NodeGroupRef> GetBySID(const shared::Context& ctx, const std::string& sid) = 0;
  // The live groups among the ids, in any order; unknown ids are skipped.
  virtual std::vector<NodeGroupRef> GetByIDs(const shared::Context& ctx, const std::vector<std::uint64_t>& ids) = 0;
};

// What a node's agent last reported of its host: the metrics record in its
// JSON form (keys of the administrator's view) and the three facts that
// replace the stored ones.
struct NodeLiveStatus {
  std::shared_ptr<const nlohmann::ordered_json> Metrics;
  std::string AgentVersion;
  std::string Platform;
  std::string Arch;
};

class NodeLiveStatusSource {
 public:
  virtual ~NodeLiveStatusSource() = default;
  // Nodes without a current status are absent.
  virtual std::map<std::uint64_t, NodeLiveStatus> GetStatuses(const shared::Context& ctx,
                                                              const std::vector<std::uint64_t>& node_ids) = 0;
};

// The newest released node-agent version.
class LatestVersionQuerier {
 public:
  virtual ~LatestVersionQuerier() = default;
  virtual std::string GetVersion(const shared::Context& ctx) = 0;
};

// Pushes a node's configuration to its connected agent.
class NodeConfigChangeNotifier {
 public:
  virtual ~NodeConfigChangeNotifier() = default;
  virtual void NotifyConfigChange(const shared::Context& ctx, std::uint64_t node_id) = 0;
};

// Re-sends the rules that lead to a node to the forward agents concerned.
class NodeAddressChangeListener {
 public:
  virtual ~NodeAddressChangeListener() = default;
  virtual void NotifyNodeAddressChange(const shared::Context& ctx, std::uint64_t node_id) = 0;
};

}  // namespace tavok::application::node
