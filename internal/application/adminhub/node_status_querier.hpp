#pragma once

#include <cstddef>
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
// node), the name and status of those that have a status, in SID order.
// SIDs resolve through a copy of every node's id, SID and name, reloaded
// when older than a minute (so a node created or renamed a moment ago may
// be missing or show its old name until then); the statuses are read a
// few hundred nodes at a time and handed on as each batch arrives.
class NodeStatusQuerierAdapter final : public NodeStatusQuerier {
 public:
  NodeStatusQuerierAdapter(std::shared_ptr<NodeIdentitySource> nodes, std::shared_ptr<NodeStatusReader> statuses,
                           shared::logger::LoggerPtr logger);

  void VisitBatchStatus(const std::vector<std::string>& sids, const StatusVisitor& visit) override;

 private:
  using Identities = std::vector<NodeIdentity>;
  void RefreshCacheIfNeeded(const shared::Context& ctx);

  std::shared_ptr<NodeIdentitySource> nodes_;
  std::shared_ptr<NodeStatusReader> statuses_;
  shared::logger::LoggerPtr log_;

  std::shared_mutex mu_;
  // Every node once, in SID order, and where each SID is in it. Replaced
  // whole on a reload, so a call reads the list it took without the lock.
  std::shared_ptr<const Identities> by_sid_ = std::make_shared<const Identities>();
  std::unordered_map<std::string, std::size_t> position_;
  shared::Instant last_updated_{};
};

}  // namespace tavok::application::adminhub
