#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/application/resource/dto/resource_group_dto.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/domain/resource/repository.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::resource {

// The reasons of the failed entries of an agent or rule batch.
inline constexpr std::string_view kReasonInvalidAgentID = "invalid agent ID format";
inline constexpr std::string_view kReasonAgentNotFound = "forward agent not found";
inline constexpr std::string_view kReasonFailedToGetAgent = "failed to get forward agent";
inline constexpr std::string_view kReasonFailedToUpdateAgent = "failed to update forward agent";
inline constexpr std::string_view kReasonAgentNotInGroup = "forward agent does not belong to this group";
inline constexpr std::string_view kReasonInvalidRuleID = "invalid forward rule ID format";
inline constexpr std::string_view kReasonRuleNotFound = "forward rule not found";
inline constexpr std::string_view kReasonFailedToUpdateRule = "failed to update forward rule";
inline constexpr std::string_view kReasonRuleNotInGroup = "forward rule does not belong to this group";

namespace detail {
// The plan of a group about to take members: ErrPlanNotFoundForGroup when
// it is gone, the read failure as "failed to get plan: <cause>".
domain::subscription::PlanPtr GroupPlan(domain::subscription::PlanRepository& plans, const shared::Context& ctx,
                                        const domain::resource::ResourceGroup& group,
                                        const shared::logger::LoggerPtr& log);
}  // namespace detail

// Forward agents in a group: an agent's single group id, so adding moves it
// out of any other group. Only groups of "forward" plans take agents. Each
// id of a batch succeeds or fails on its own, saved without a version
// check (the last save wins).
class ManageResourceGroupForwardAgentsUseCase {
 public:
  ManageResourceGroupForwardAgentsUseCase(std::shared_ptr<domain::resource::Repository> groups,
                                          std::shared_ptr<domain::forward::AgentRepository> agents,
                                          std::shared_ptr<domain::subscription::PlanRepository> plans,
                                          shared::logger::LoggerPtr logger);

  dto::BatchOperationResult AddAgentsBySID(const shared::Context& ctx, std::string_view group_sid,
                                           const std::vector<std::string>& agent_sids) const;
  dto::BatchOperationResult RemoveAgentsBySID(const shared::Context& ctx, std::string_view group_sid,
                                              const std::vector<std::string>& agent_sids) const;
  // Newest first.
  dto::ListGroupForwardAgentsResponse ListAgentsBySID(const shared::Context& ctx, std::string_view group_sid,
                                                      std::int64_t page, std::int64_t page_size) const;

 private:
  template <typename Change>
  dto::BatchOperationResult Each(const shared::Context& ctx, const domain::resource::ResourceGroup& group,
                                 const std::vector<std::string>& sids, std::string_view done, Change&& change) const;

  std::shared_ptr<domain::resource::Repository> groups_;
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<domain::subscription::PlanRepository> plans_;
  shared::logger::LoggerPtr log_;
};

// Forward rules in groups: a rule's list of group ids, changed by single
// statements so concurrent changes of one rule never lose each other. Only
// groups of "node" and "hybrid" plans take rules. The listing shows system
// rules only.
class ManageResourceGroupForwardRulesUseCase {
 public:
  ManageResourceGroupForwardRulesUseCase(std::shared_ptr<domain::resource::Repository> groups,
                                         std::shared_ptr<domain::forward::Repository> rules,
                                         std::shared_ptr<domain::subscription::PlanRepository> plans,
                                         shared::logger::LoggerPtr logger);

  dto::BatchOperationResult AddRulesBySID(const shared::Context& ctx, std::string_view group_sid,
                                          const std::vector<std::string>& rule_sids) const;
  dto::BatchOperationResult RemoveRulesBySID(const shared::Context& ctx, std::string_view group_sid,
                                             const std::vector<std::string>& rule_sids) const;
  dto::ListGroupForwardRulesResponse ListRulesBySID(const shared::Context& ctx, std::string_view group_sid,
                                                    std::int64_t page, std::int64_t page_size,
                                                    const std::string& order_by, const std::string& order) const;

 private:
  // Applies `change` (rule id, group id: the reason of a failure, or none)
  // to every id of the batch after one read of all of them.
  template <typename Change>
  dto::BatchOperationResult Each(const shared::Context& ctx, const domain::resource::ResourceGroup& group,
                                 const std::vector<std::string>& sids, std::string_view done, Change&& change) const;

  std::shared_ptr<domain::resource::Repository> groups_;
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<domain::subscription::PlanRepository> plans_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::resource
