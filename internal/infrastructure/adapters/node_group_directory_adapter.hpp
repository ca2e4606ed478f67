#pragma once

#include <memory>

#include "internal/application/node/usecases/node_management_ports.hpp"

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

}  // namespace tavok::infrastructure::adapters
