#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/shared/context/context.hpp"

// Ports the node management use cases declare; the composition root fills
// them with the resource groups, the agent release lookup and the
// synchronisers. A use case given none of one does without it (no groups
// shown, no update flag, nothing pushed).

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

// Tells the forward agents whose rules lead to the node that its address
// changed.
class NodeAddressChangeNotifier {
 public:
  virtual ~NodeAddressChangeNotifier() = default;
  virtual void NotifyNodeAddressChange(const shared::Context& ctx, std::uint64_t node_id) = 0;
};

}  // namespace tavok::application::node
