#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/application/adminhub/admin_hub.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::shared {
class Context;
}

namespace tavok::application::adminhub {

// A node's id, public id and name.
struct NodeIdentity {
  std::uint64_t ID = 0;
  std::string SID;
  std::string Name;
};

class NodeIdentitySource {
 public:
  virtual ~NodeIdentitySource() = default;
  // Every node; throws on failure.
  virtual std::vector<NodeIdentity> GetAllIdentities(const shared::Context& ctx) = 0;
};

// The stored statuses of the nodes that have one, as JSON text written by
// shared::utils::DumpJSON (agents fill its strings). Throws on failure.
class NodeStatusReader {
 public:
  virtual ~NodeStatusReader() = default;
  virtual std::map<std::uint64_t, std::string> GetStatusJSON(const shared::Context& ctx,
                                                             const std::vector<std::uint64_t>& node_ids) = 0;
};

// The event hub's node status source: for the SIDs asked for (none: every
// node), the name and status of those that have a status, by SID. SIDs
// resolve through a copy of every node's id, SID and name, reloaded when
// older than a minute (so a node created or renamed a moment ago may be
// missing or show its old name until then); the statuses are read in one
// batch per call.
class NodeStatusQuerierAdapter final : public NodeStatusQuerier {
 public:
  NodeStatusQuerierAdapter(std::shared_ptr<NodeIdentitySource> nodes, std::shared_ptr<NodeStatusReader> statuses,
                           shared::logger::LoggerPtr logger);

  StatusMap GetBatchStatus(const std::vector<std::string>& sids) override;

 private:
  void RefreshCacheIfNeeded(const shared::Context& ctx);

  std::shared_ptr<NodeIdentitySource> nodes_;
  std::shared_ptr<NodeStatusReader> statuses_;
  shared::logger::LoggerPtr log_;

  std::shared_mutex mu_;
  std::unordered_map<std::uint64_t, NodeIdentity> all_nodes_;
  std::unordered_map<std::string, std::uint64_t> sid_to_id_;
  shared::Instant last_updated_{};
};

}  // namespace tavok::application::adminhub
