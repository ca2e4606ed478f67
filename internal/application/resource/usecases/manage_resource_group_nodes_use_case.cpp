#include "internal/application/resource/usecases/manage_resource_group_nodes_use_case.hpp"

#include <map>
#include <optional>
#include <utility>

#include "internal/application/resource/usecases/resource_group_use_cases.hpp"
#include "internal/domain/resource/errors.hpp"
#include "internal/shared/errors/app_error.hpp"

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
  dn::NodePtr node;
  std::string_view reason;
};

NodeLookup FindNode(dn::NodeRepository& nodes, const Context& ctx, const std::string& sid, const LoggerPtr& log) {
  dn::NodePtr node;
  if (auto failure = errors::Capture([&] { node = nodes.GetBySID(ctx, sid); })) {
    if (errors::IsNotFoundError(failure)) return {nullptr, kReasonNodeNotFound};
    log->Warn("failed to get node", "error", failure, "node_sid", sid);
    return {nullptr, kReasonFailedToGetNode};
  }
  if (!node) return {nullptr, kReasonNodeNotFound};
  return {std::move(node), {}};
}

// Saves the node; the reason of the entry when that fails.
std::optional<std::string_view> SaveNode(dn::NodeRepository& nodes, const Context& ctx, const dn::Node& node,
                                         const std::string& sid, const LoggerPtr& log) {
  if (auto failure = errors::Capture([&] { nodes.Update(ctx, node); })) {
    log->Error("failed to update node", "error", failure, "node_sid", sid);
    return kReasonFailedToUpdateNode;
  }
  return std::nullopt;
}

void Fail(dto::BatchOperationResult& result, const std::string& sid, std::string_view reason) {
  result.Failed.push_back({sid, std::string(reason)});
}

}  // namespace

ManageResourceGroupNodesUseCase::ManageResourceGroupNodesUseCase(std::shared_ptr<dr::Repository> groups,
                                                                 std::shared_ptr<dn::NodeRepository> nodes,
                                                                 std::shared_ptr<sub::PlanRepository> plans,
                                                                 LoggerPtr logger)
    : groups_(std::move(groups)),
      nodes_(std::move(nodes)),
      plans_(std::move(plans)),
      log_(logger ? std::move(logger) : shared::logger::NewLogger()) {}

dto::BatchOperationResult ManageResourceGroupNodesUseCase::AddNodesBySID(
    const Context& ctx, std::string_view group_sid, const std::vector<std::string>& node_sids) const {
  const dr::ResourceGroupPtr group = detail::MustGetGroup(*groups_, ctx, group_sid, log_, "group_sid");

  sub::PlanPtr plan;
  if (auto failure = errors::Capture([&] { plan = plans_->GetByID(ctx, group->PlanID()); })) {
    log_->Error("failed to get plan", "error", failure, "plan_id", group->PlanID());
    errors::Wrap("failed to get plan", failure);
  }
  if (!plan) throw dr::ErrPlanNotFoundForGroup();
  if (plan->PlanType().IsForward()) {
    log_->Warn("attempted to add nodes to forward plan resource group", "group_id", group->ID(), "plan_id", plan->ID(),
               "plan_type", plan->PlanType().String());
    throw dr::ErrForwardPlanCannotBindNodes();
  }

  dto::BatchOperationResult result;
  for (const std::string& sid : node_sids) {
    NodeLookup found = FindNode(*nodes_, ctx, sid, log_);
    if (!found.node) {
      Fail(result, sid, found.reason);
      continue;
    }
    if (found.node->IsUserOwned()) {
      log_->Warn("refused user-owned node for resource group", "group_id", group->ID(), "node_sid", sid);
      Fail(result, sid, kReasonUserOwnedNode);
      continue;
    }
    if (found.node->AddGroupID(group->ID())) {
      if (auto reason = SaveNode(*nodes_, ctx, *found.node, sid, log_)) {
        Fail(result, sid, *reason);
        continue;
      }
    }
    result.Succeeded.push_back(sid);
  }
  log_->Info("added nodes to resource group", "group_id", group->ID(), "group_sid", group->SID(), "succeeded_count",
             result.Succeeded.size(), "failed_count", result.Failed.size());
  return result;
}

dto::BatchOperationResult ManageResourceGroupNodesUseCase::RemoveNodesBySID(
    const Context& ctx, std::string_view group_sid, const std::vector<std::string>& node_sids) const {
  const dr::ResourceGroupPtr group = detail::MustGetGroup(*groups_, ctx, group_sid, log_, "group_sid");
  dto::BatchOperationResult result;
  for (const std::string& sid : node_sids) {
    NodeLookup found = FindNode(*nodes_, ctx, sid, log_);
    if (!found.node) {
      Fail(result, sid, found.reason);
      continue;
    }
    if (!found.node->RemoveGroupID(group->ID())) {
      Fail(result, sid, kReasonNodeNotInGroup);
      continue;
    }
    if (auto reason = SaveNode(*nodes_, ctx, *found.node, sid, log_)) {
      Fail(result, sid, *reason);
      continue;
    }
    result.Succeeded.push_back(sid);
  }
  log_->Info("removed nodes from resource group", "group_id", group->ID(), "group_sid", group->SID(), "succeeded_count",
             result.Succeeded.size(), "failed_count", result.Failed.size());
  return result;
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
  for (const auto& node : nodes.Nodes) {
    for (const std::uint64_t id : node->GroupIDs()) {
      if (sids.contains(id)) continue;
      dr::ResourceGroupPtr other;
      errors::Capture([&] { other = groups_->GetByID(ctx, id); });
      sids[id] = other ? std::optional<std::string>(other->SID()) : std::nullopt;
    }
  }

  dto::ListGroupNodesResponse out;
  out.Items.reserve(nodes.Nodes.size());
  for (const auto& node : nodes.Nodes) {
    dto::NodeSummaryResponse item{node->SID(), node->Name(), node->Status().String(), {}, node->CreatedAt()};
    for (const std::uint64_t id : node->GroupIDs()) {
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
