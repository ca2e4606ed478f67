#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/application/node/usecases/node_management_ports.hpp"
#include "internal/application/nodesync/ports.hpp"

namespace tavok::domain::resource {
class Repository;
}

namespace tavok::infrastructure::adapters {

// Node management's view of the resource groups: the group store's live
// (not deleted) groups, reduced to what a node's membership needs.
class NodeGroupDirectoryAdapter : public application::node::NodeGroupDirectory {
 public:
  explicit NodeGroupDirectoryAdapter(std::shared_ptr<domain::resource::Repository> groups);

  std::optional<application::node::NodeGroupRef> GetBySID(const shared::Context& ctx, const std::string& sid) override;
  std::vector<application::node::NodeGroupRef> GetByIDs(const shared::Context& ctx,
                                                        const std::vector<std::uint64_t>& ids) override;

 private:
  std::shared_ptr<domain::resource::Repository> groups_;
};

// The subscriber sync's view of the resource groups: a plan's live groups
// with their status, from the group store.
class PlanGroupReaderAdapter : public application::nodesync::PlanGroupReader {
 public:
  explicit PlanGroupReaderAdapter(std::shared_ptr<domain::resource::Repository> groups);

  std::vector<application::nodesync::PlanGroup> GetByPlanID(const shared::Context& ctx, std::uint64_t plan_id) override;

 private:
  std::shared_ptr<domain::resource::Repository> groups_;
};

}  // namespace tavok::infrastructure::adapters
