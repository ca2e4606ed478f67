#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/application/resource/dto/resource_group_dto.hpp"
#include "internal/domain/node/repository.hpp"
#include "internal/domain/resource/repository.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::resource {

// The reasons of the failed entries of a node batch.
inline constexpr std::string_view kReasonNodeNotFound = "node not found";
inline constexpr std::string_view kReasonFailedToGetNode = "failed to get node";
inline constexpr std::string_view kReasonFailedToUpdateNode = "failed to update node";
inline constexpr std::string_view kReasonNodeNotInGroup = "node does not belong to this group";
// A user's node would hand its owner's agent the credentials of every
// subscriber of the plan.
inline constexpr std::string_view kReasonUserOwnedNode = "user-owned nodes cannot join a plan's resource group";

// Puts nodes into a group, takes them out and lists them. Membership is the
// node's list of group ids, saved under the node's own version check, one
// node at a time: each id of a batch succeeds or fails on its own, and what
// succeeded stays done. The call itself fails only when the group is
// missing (ErrGroupNotFound), its plan is gone (ErrPlanNotFoundForGroup) or
// of type "forward" (ErrForwardPlanCannotBindNodes), or a read fails.
class ManageResourceGroupNodesUseCase {
 public:
  ManageResourceGroupNodesUseCase(std::shared_ptr<domain::resource::Repository> groups,
                                  std::shared_ptr<domain::node::NodeRepository> nodes,
                                  std::shared_ptr<domain::subscription::PlanRepository> plans,
                                  ::tavok::shared::logger::LoggerPtr logger);

  // Succeeded: the nodes that are members when the call ends (also those
  // that were already). Only administrators' nodes join.
  dto::BatchOperationResult AddNodesBySID(const ::tavok::shared::Context& ctx, std::string_view group_sid,
                                          const std::vector<std::string>& node_sids) const;
  // Succeeded: the nodes this call took out. Works whatever the plan.
  dto::BatchOperationResult RemoveNodesBySID(const ::tavok::shared::Context& ctx, std::string_view group_sid,
                                             const std::vector<std::string>& node_sids) const;
  // Every node in the group, by sort order then newest first, each with the
  // public ids of all its live groups.
  dto::ListGroupNodesResponse ListNodesBySID(const ::tavok::shared::Context& ctx, std::string_view group_sid,
                                             std::int64_t page, std::int64_t page_size) const;

 private:
  std::shared_ptr<domain::resource::Repository> groups_;
  std::shared_ptr<domain::node::NodeRepository> nodes_;
  std::shared_ptr<domain::subscription::PlanRepository> plans_;
  ::tavok::shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::resource
