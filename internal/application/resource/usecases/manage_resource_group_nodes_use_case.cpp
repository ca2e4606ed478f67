/*
 * Adds, removes and lists the nodes of a resource group. An add or remove loads the group first,
 * and an add also checks its plan, so those failures throw before any node is touched. EachNode
 * then takes the ids in order: FindNode reads the node, a lambda alters its group ids in memory,
 * and SaveNode writes it back. Failures in these steps become reasons on single entries, and the
 * rest of the batch goes on.
 */
#include "internal/application/resource/usecases/manage_resource_group_nodes_use_case.hpp"

#include <map>
#include <optional>
#include <utility>

#include "internal/application/resource/usecases/manage_resource_group_forward_use_cases.hpp"
#include "internal/application/resource/usecases/resource_group_use_cases.hpp"
#include "internal/domain/resource/errors.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::application::resource {

namespace {

namespace dr = domain::resource;
namespace dn = domain::node;
namespace sub = domain::subscription;
namespace errors = shared::errors;
using shared::Context;
using shared::logger::LoggerPtr;

// The node with the public id, or the reason it cannot be had.
struct NodeLookup {
  // Set on success, with the reason left empty; null on failure, and then the reason is always
  // filled.
  dn::NodePtr node;
  std::string_view reason;
};

// A missing node can show up as a not-found error or as a null pointer; both give the same reason
// and are not logged. Other failures are logged as a warning and get a reason of their own, so
// callers can tell a wrong id from a failed read.
NodeLookup FindNode(dn::NodeRepository& nodes, const Context& ctx, const std::string& sid, const LoggerPtr& log) {
  dn::NodePtr node;
  if (auto failure = errors::Capture([&] { node = nodes.GetBySID(ctx, sid); })) {
    if (errors::IsNotFoundError(failure)) return {nullptr, kReasonNodeNotFound};
    log->Warn("failed to get node", "error", failure, "node_sid", ::tavok::shared::utils::Echo(sid));
    return {nullptr, kReasonFailedToGetNode};
  }
  if (!node) return {nullptr, kReasonNodeNotFound};
  return {std::move(node), {}};
}

// Saves the node; the reason of the entry when that fails.
std::optional<std::string_view> SaveNode(dn::NodeRepository& nodes, const Context& ctx, const dn::Node& node,
                                         const std::string& sid, const LoggerPtr& log) {
  // The whole node is written, so the caller must have made its change to it beforehand. A failure
  // is caught here and costs only this entry.
  if (auto failure = errors::Capture([&] { nodes.Update(ctx, node); })) {
    log->Error("failed to update node", "error", failure, "node_sid", sid);
    return kReasonFailedToUpdateNode;
  }
  return std::nullopt;
}

// Reads each node in request order and hands it to `change`, which gives
// the reason the entry fails or none; then logs the counts under `done`.
template <typename Change>
dto::BatchOperationResult EachNode(dn::NodeRepository& nodes, const Context& ctx, const dr::ResourceGroup& group,
                                   const std::vector<std::string>& sids, const LoggerPtr& log, std::string_view done,
                                   Change&& change) {
  dto::BatchOperationResult result;
  for (const std::string& sid : sids) {
    // Read inside the loop, not up front, so an id sent twice is read again after the first
    // entry's save.
    NodeLookup found = FindNode(nodes, ctx, sid, log);
    // The lambda runs only when there is a node, which is why it can take a reference. Otherwise
    // the look-up's reason turns into a filled optional, and the entry fails.
    std::optional<std::string_view> reason = found.node ? change(*found.node, sid) : found.reason;
    if (reason) {
      result.Failed.push_back({::tavok::shared::utils::Echo(sid), std::string(*reason)});
    } else {
      result.Succeeded.push_back(sid);
    }
  }
  log->Info(std::string(done), "group_id", group.ID(), "group_sid", group.SID(), "succeeded_count",
            result.Succeeded.size(), "failed_count", result.Failed.size());
  return result;
}

}  // namespace

ManageResourceGroupNodesUseCase::ManageResourceGroupNodesUseCase(std::shared_ptr<dr::Repository> groups,
                                                                 std::shared_ptr<dn::NodeRepository> nodes,
                                                                 std::shared_ptr<sub::PlanRepository> plans,
                                                                 LoggerPtr logger)
    : groups_(std::move(groups)),
      nodes_(std::move(nodes)),
      plans_(std::move(plans)),
      log_(shared::logger::Required(std::move(logger), "ManageResourceGroupNodesUseCase")) {}

dto::BatchOperationResult ManageResourceGroupNodesUseCase::AddNodesBySID(
    const Context& ctx, std::string_view group_sid, const std::vector<std::string>& node_sids) const {
  const dr::ResourceGroupPtr group = detail::MustGetGroup(*groups_, ctx, group_sid, log_, "group_sid");

  const sub::PlanPtr plan = detail::GroupPlan(*plans_, ctx, *group, log_);
  // One test for the whole batch, made before the loop, so a forward plan leaves every node as it
  // was.
  if (plan->PlanType().IsForward()) {
    log_->Warn("attempted to add nodes to forward plan resource group", "group_id", group->ID(), "plan_id", plan->ID(),
               "plan_type", plan->PlanType().String());
    throw dr::ErrForwardPlanCannotBindNodes();
  }

  return EachNode(*nodes_, ctx, *group, node_sids, log_, "added nodes to resource group",
                  [&](dn::Node& node, const std::string& sid) -> std::optional<std::string_view> {
                    // Stands before AddGroupID so that a refused node is not altered. The node was
                    // found by this sid, so it is logged without Echo.
                    if (node.IsUserOwned()) {
                      log_->Warn("refused user-owned node for resource group", "group_id", group->ID(), "node_sid",
                                 sid);
                      return kReasonUserOwnedNode;
                    }
                    // False means the list did not change, so there is nothing to save and the
                    // entry succeeds; sending the same add again is harmless.
                    if (!node.AddGroupID(group->ID())) return std::nullopt;  // a member already
                    return SaveNode(*nodes_, ctx, node, sid, log_);
                  });
}

dto::BatchOperationResult ManageResourceGroupNodesUseCase::RemoveNodesBySID(
    const Context& ctx, std::string_view group_sid, const std::vector<std::string>& node_sids) const {
  // Neither the plan nor the node's owner is checked on removal, so a node can leave a group that
  // would not accept it now.
  const dr::ResourceGroupPtr group = detail::MustGetGroup(*groups_, ctx, group_sid, log_, "group_sid");
  return EachNode(*nodes_, ctx, *group, node_sids, log_, "removed nodes from resource group",
                  [&](dn::Node& node, const std::string& sid) -> std::optional<std::string_view> {
                    // Stricter than adding: a node that is not in the group is a failed entry, and
                    // it is not saved.
                    if (!node.RemoveGroupID(group->ID())) return kReasonNodeNotInGroup;
                    return SaveNode(*nodes_, ctx, node, sid, log_);
                  });
}

dto::ListGroupNodesResponse ManageResourceGroupNodesUseCase::ListNodesBySID(const Context& ctx,
                                                                            std::string_view group_sid,
                                                                            std::int64_t page,
                                                                            std::int64_t page_size) const {
  const dr::ResourceGroupPtr group = detail::MustGetGroup(*groups_, ctx, group_sid, log_, "group_sid");
  dn::NodeFilter filter;
  filter.BaseFilter.Page = page;
  filter.BaseFilter.PageSize = page_size;
  filter.GroupIDs = {group->ID()};
  dn::NodePage nodes;
  if (auto failure = errors::Capture([&] { nodes = nodes_->List(ctx, filter); })) {
    log_->Error("failed to list nodes", "error", failure, "group_id", group->ID());
    errors::Wrap("failed to list nodes", failure);
  }

  // Public ids of the groups the page's nodes are in; a group that cannot
  // be read or is gone is left out.
  std::map<std::uint64_t, std::optional<std::string>> sids{{group->ID(), group->SID()}};
  // The map starts with the listed group, so only other groups are read, each at most once per
  // page. When group 5 is listed and its nodes are in {5, 8} and {8, 5}, the single read is for 8.
  // A group that was not found is stored as an empty optional, so contains still sees it and it is
  // not tried again.
  for (const auto& node : nodes.Nodes) {
    for (const std::uint64_t id : node->GroupIDs()) {
      if (sids.contains(id)) continue;
      dr::ResourceGroupPtr other;
      // The captured failure is dropped on purpose: other stays null, and a failed read is treated
      // like a missing group instead of failing the listing.
      errors::Capture([&] { other = groups_->GetByID(ctx, id); });
      sids[id] = other ? std::optional<std::string>(other->SID()) : std::nullopt;
    }
  }

  dto::ListGroupNodesResponse out;
  out.Items.reserve(nodes.Nodes.size());
  for (const auto& node : nodes.Nodes) {
    // Positional, in the field order of NodeSummaryResponse, with empty braces for the group ids
    // added below.
    dto::NodeSummaryResponse item{node->SID(), node->Name(), node->Status().String(), {}, node->CreatedAt()};
    for (const std::uint64_t id : node->GroupIDs()) {
      // The loop above stored an entry for every id seen here, so the index finds an existing one;
      // those without a public id are left out.
      if (const auto& sid = sids[id]) item.GroupIDs.push_back(*sid);
    }
    out.Items.push_back(std::move(item));
  }
  out.Total = nodes.Total;
  out.Page = page;
  out.PageSize = page_size;
  return out;
}

}  // namespace tavok::application::resource
