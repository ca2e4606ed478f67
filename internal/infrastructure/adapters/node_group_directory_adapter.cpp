/*
 * Translates resource groups from the group repository into the small records that node management
 * and the subscriber sync use. Both adapters query, drop null entries and copy a few fields;
 * neither caches or changes anything.
 */
#include "internal/infrastructure/adapters/node_group_directory_adapter.hpp"

#include <utility>

#include "internal/domain/resource/repository.hpp"
#include "internal/domain/resource/resource_group.hpp"

namespace tavok::infrastructure::adapters {

namespace {
application::node::NodeGroupRef Ref(const domain::resource::ResourceGroup& g) { return {g.ID(), g.SID(), g.PlanID()}; }
}  // namespace

NodeGroupDirectoryAdapter::NodeGroupDirectoryAdapter(std::shared_ptr<domain::resource::Repository> groups)
    : groups_(std::move(groups)) {}

std::optional<application::node::NodeGroupRef> NodeGroupDirectoryAdapter::GetBySID(const shared::Context& ctx,
                                                                                   const std::string& sid) {
  const auto group = groups_->GetBySID(ctx, sid);
  // An unknown group is an empty optional, not an error; the caller decides what it means.
  if (!group) return std::nullopt;
  return Ref(*group);
}

std::vector<application::node::NodeGroupRef> NodeGroupDirectoryAdapter::GetByIDs(
    const shared::Context& ctx, const std::vector<std::uint64_t>& ids) {
  std::vector<application::node::NodeGroupRef> out;
  // No ids means an empty answer without a query.
  if (ids.empty()) return out;
  for (const auto& group : groups_->GetByIDs(ctx, ids)) {
    // Null entries are skipped, so the result can be shorter than ids. Match entries by their id,
    // not by position.
    if (group) out.push_back(Ref(*group));
  }
  return out;
}

PlanGroupReaderAdapter::PlanGroupReaderAdapter(std::shared_ptr<domain::resource::Repository> groups)
    : groups_(std::move(groups)) {}

std::vector<application::nodesync::PlanGroup> PlanGroupReaderAdapter::GetByPlanID(const shared::Context& ctx,
                                                                                  std::uint64_t plan_id) {
  std::vector<application::nodesync::PlanGroup> out;
  for (const auto& group : groups_->GetByPlanID(ctx, plan_id)) {
    // The status goes along as text and is not filtered here, so the caller must judge which
    // groups count.
    if (group) out.push_back({group->ID(), group->Status().String()});
  }
  return out;
}

}  // namespace tavok::infrastructure::adapters
