/*
 * Adds, removes and lists the forward agents and forward rules of a resource group. A batch call
 * first loads the group, and for an add also its plan, whose type decides whether such members are
 * allowed; a failure there throws and ends the call before any member changes. The ids then pass
 * through the class's Each template, which finds the member and hands it to a lambda that makes
 * the change and returns a failure reason or none. Agents are read one by one, rules all at once
 * before the loop.
 */
#include "internal/application/resource/usecases/manage_resource_group_forward_use_cases.hpp"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "internal/application/resource/usecases/resource_group_use_cases.hpp"
#include "internal/domain/resource/errors.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::application::resource {

namespace {

namespace dr = domain::resource;
namespace df = domain::forward;
namespace sub = domain::subscription;
namespace errors = shared::errors;
using shared::Context;
using shared::logger::LoggerPtr;

// Turns the throwing ValidatePrefix into a yes or no: Capture returns the failure when the call
// throws and something false when it does not.
bool HasPrefix(const std::string& sid, std::string_view prefix) {
  return !errors::Capture([&] { shared::id::ValidatePrefix(sid, prefix); });
}

// Puts the id in exactly one of the two lists. A failed id goes through Echo because it is text
// the caller sent and may not be an id at all, while a succeeded one has matched a stored member
// and is returned as it came.
void Record(dto::BatchOperationResult& result, const std::string& sid, std::optional<std::string_view> reason) {
  if (reason) {
    result.Failed.push_back({::tavok::shared::utils::Echo(sid), std::string(*reason)});
  } else {
    result.Succeeded.push_back(sid);
  }
}

// Written once per batch, even when every id failed. The counts are of entries, so three ids with
// one refused give 2 and 1, and an id sent twice counts twice.
void LogDone(const LoggerPtr& log, std::string_view done, const dr::ResourceGroup& group,
             const dto::BatchOperationResult& result) {
  log->Info(std::string(done), "group_id", group.ID(), "group_sid", group.SID(), "succeeded_count",
            result.Succeeded.size(), "failed_count", result.Failed.size());
}

}  // namespace

// Tells a plan that could not be read, which is logged and wrapped, from one that does not exist.
// The result is never null, so callers use it without a check.
sub::PlanPtr detail::GroupPlan(sub::PlanRepository& plans, const Context& ctx, const dr::ResourceGroup& group,
                               const LoggerPtr& log) {
  sub::PlanPtr plan;
  if (auto failure = errors::Capture([&] { plan = plans.GetByID(ctx, group.PlanID()); })) {
    log->Error("failed to get plan", "error", failure, "plan_id", group.PlanID());
    errors::Wrap("failed to get plan", failure);
  }
  if (!plan) throw dr::ErrPlanNotFoundForGroup();
  return plan;
}

// ---- forward agents

ManageResourceGroupForwardAgentsUseCase::ManageResourceGroupForwardAgentsUseCase(
    std::shared_ptr<dr::Repository> groups, std::shared_ptr<df::AgentRepository> agents,
    std::shared_ptr<sub::PlanRepository> plans, LoggerPtr logger)
    : groups_(std::move(groups)),
      agents_(std::move(agents)),
      plans_(std::move(plans)),
      log_(shared::logger::Required(std::move(logger), "ManageResourceGroupForwardAgentsUseCase")) {}

// Reads and changes one agent at a time in request order: prefix, read, existence, then change.
// Each dead end records its reason and moves on, so a failed read costs one entry and not the
// batch. The template is defined in this source file, so only code here can use it.
template <typename Change>
dto::BatchOperationResult ManageResourceGroupForwardAgentsUseCase::Each(const Context& ctx,
                                                                        const dr::ResourceGroup& group,
                                                                        const std::vector<std::string>& sids,
                                                                        std::string_view done, Change&& change) const {
  dto::BatchOperationResult result;
  for (const std::string& sid : sids) {
    if (!HasPrefix(sid, shared::id::kForwardAgentPrefix)) {
      Record(result, sid, kReasonInvalidAgentID);
      continue;
    }
    std::optional<df::ForwardAgent> agent;
    if (auto failure = errors::Capture([&] { agent = agents_->GetBySID(ctx, sid); })) {
      // The id is still the caller's text here, hence Echo; once an agent has been found, the
      // lambdas log its own SID instead.
      log_->Warn("failed to get forward agent", "error", failure, "agent_sid", ::tavok::shared::utils::Echo(sid));
      Record(result, sid, kReasonFailedToGetAgent);
      continue;
    }
    if (!agent) {
      Record(result, sid, kReasonAgentNotFound);
      continue;
    }
    // The lambda gets this iteration's local agent by reference and may alter it. If the save then
    // fails, the altered copy is simply dropped at the end of the iteration.
    Record(result, sid, change(*agent));
  }
  LogDone(log_, done, group, result);
  return result;
}

dto::BatchOperationResult ManageResourceGroupForwardAgentsUseCase::AddAgentsBySID(
    const Context& ctx, std::string_view group_sid, const std::vector<std::string>& agent_sids) const {
  const dr::ResourceGroupPtr group = detail::MustGetGroup(*groups_, ctx, group_sid, log_, "group_sid");
  const sub::PlanPtr plan = detail::GroupPlan(*plans_, ctx, *group, log_);
  // Tested before the loop, so a plan of the wrong type refuses the whole batch and no agent is
  // saved.
  if (!plan->PlanType().IsForward()) {
    log_->Warn("attempted to add forward agents to non-forward plan resource group", "group_id", group->ID(), "plan_id",
               plan->ID(), "plan_type", plan->PlanType().String());
    throw dr::ErrGroupPlanTypeMismatchForward();
  }
  return Each(ctx, *group, agent_sids, "added forward agents to resource group",
              [&](df::ForwardAgent& agent) -> std::optional<std::string_view> {
                // Counts as a success without a save, so repeating the same request does no harm.
                if (agent.GroupID() == group->ID()) return std::nullopt;  // a member already
                // Replaces whatever group was set. With group 7, an agent now in group 3 gets 7,
                // and the result lists it as succeeded with no sign that it left 3.
                agent.SetGroupID(group->ID());
                if (auto failure = errors::Capture([&] { agents_->Update(ctx, agent); })) {
                  log_->Error("failed to update forward agent", "error", failure, "agent_sid", agent.SID());
                  return kReasonFailedToUpdateAgent;
                }
                return std::nullopt;
              });
}

dto::BatchOperationResult ManageResourceGroupForwardAgentsUseCase::RemoveAgentsBySID(
    const Context& ctx, std::string_view group_sid, const std::vector<std::string>& agent_sids) const {
  // The plan is not read here, so agents can still be taken out of a group whose plan is gone or
  // has another type.
  const dr::ResourceGroupPtr group = detail::MustGetGroup(*groups_, ctx, group_sid, log_, "group_sid");
  return Each(ctx, *group, agent_sids, "removed forward agents from resource group",
              [&](df::ForwardAgent& agent) -> std::optional<std::string_view> {
                // An agent with no group differs from the id too, so it fails for the same reason
                // as one that sits in another group.
                if (agent.GroupID() != group->ID()) return kReasonAgentNotInGroup;
                agent.SetGroupID(std::nullopt);
                if (auto failure = errors::Capture([&] { agents_->Update(ctx, agent); })) {
                  log_->Error("failed to update forward agent", "error", failure, "agent_sid", agent.SID());
                  return kReasonFailedToUpdateAgent;
                }
                return std::nullopt;
              });
}

dto::ListGroupForwardAgentsResponse ManageResourceGroupForwardAgentsUseCase::ListAgentsBySID(
    const Context& ctx, std::string_view group_sid, std::int64_t page, std::int64_t page_size) const {
  const dr::ResourceGroupPtr group = detail::MustGetGroup(*groups_, ctx, group_sid, log_, "group_sid");
  df::AgentListFilter filter;
  filter.Page = static_cast<int>(page);
  filter.PageSize = static_cast<int>(page_size);
  filter.OrderBy = "created_at";
  filter.Order = "desc";
  filter.GroupIDs = {group->ID()};
  df::AgentListResult agents;
  if (auto failure = errors::Capture([&] { agents = agents_->List(ctx, filter); })) {
    log_->Error("failed to list forward agents", "error", failure, "group_id", group->ID());
    errors::Wrap("failed to list forward agents", failure);
  }
  dto::ListGroupForwardAgentsResponse out;
  for (const auto& agent : agents.Agents) {
    // The filter matched this one group and an agent has only one, so the listed group's public id
    // serves every item without a look-up. The values are positional and must follow the field
    // order of ForwardAgentSummaryResponse.
    out.Items.push_back({agent.SID(), agent.Name(), agent.Status().String(), group->SID(), agent.CreatedAt()});
  }
  out.Total = agents.Total;
  out.Page = page;
  out.PageSize = page_size;
  return out;
}

// ---- forward rules

ManageResourceGroupForwardRulesUseCase::ManageResourceGroupForwardRulesUseCase(
    std::shared_ptr<dr::Repository> groups, std::shared_ptr<df::Repository> rules,
    std::shared_ptr<sub::PlanRepository> plans, LoggerPtr logger)
    : groups_(std::move(groups)),
      rules_(std::move(rules)),
      plans_(std::move(plans)),
      log_(shared::logger::Required(std::move(logger), "ManageResourceGroupForwardRulesUseCase")) {}

// Unlike the agents' version, this reads the whole batch with one call, so a failed read throws
// and no entry is recorded. The rules in the map are not read again during the loop: an id sent
// twice meets the same copy, and the lambdas must leave it to the repository to judge the current
// membership.
template <typename Change>
dto::BatchOperationResult ManageResourceGroupForwardRulesUseCase::Each(const Context& ctx,
                                                                       const dr::ResourceGroup& group,
                                                                       const std::vector<std::string>& sids,
                                                                       std::string_view done, Change&& change) const {
  std::map<std::string, df::ForwardRule> found;
  if (auto failure = errors::Capture([&] { found = rules_->GetBySIDs(ctx, sids); })) {
    log_->Error("failed to batch get forward rules", "error", failure);
    errors::Wrap("failed to get forward rules", failure);
  }
  dto::BatchOperationResult result;
  for (const std::string& sid : sids) {
    // Comes before the map look-up so that a malformed id is reported as such and not as a missing
    // rule.
    if (!HasPrefix(sid, shared::id::kForwardRulePrefix)) {
      Record(result, sid, kReasonInvalidRuleID);
      continue;
    }
    const auto it = found.find(sid);
    if (it == found.end()) {
      Record(result, sid, kReasonRuleNotFound);
      continue;
    }
    Record(result, sid, change(it->second));
  }
  LogDone(log_, done, group, result);
  return result;
}

dto::BatchOperationResult ManageResourceGroupForwardRulesUseCase::AddRulesBySID(
    const Context& ctx, std::string_view group_sid, const std::vector<std::string>& rule_sids) const {
  const dr::ResourceGroupPtr group = detail::MustGetGroup(*groups_, ctx, group_sid, log_, "group_sid");
  const sub::PlanPtr plan = detail::GroupPlan(*plans_, ctx, *group, log_);
  // The reverse of the agents' test: here a forward plan is refused, and any other type passes.
  if (plan->PlanType().IsForward()) {
    log_->Warn("attempted to add forward rules to forward plan resource group", "group_id", group->ID(), "plan_id",
               plan->ID(), "plan_type", plan->PlanType().String());
    throw dr::ErrForwardPlanCannotBindRules();
  }
  return Each(
      ctx, *group, rule_sids, "added forward rules to resource group",
      [&](const df::ForwardRule& rule) -> std::optional<std::string_view> {
        // Only the rule's internal id is taken from the earlier read. The repository changes the
        // list itself, so a copy that has gone stale cannot overwrite group ids set in the
        // meantime. The entry fails only if the call throws.
        if (auto failure = errors::Capture([&] { rules_->AddGroupIDAtomically(ctx, rule.ID(), group->ID()); })) {
          log_->Error("failed to add group ID to forward rule atomically", "error", failure, "rule_sid", rule.SID(),
                      "group_id", group->ID());
          return kReasonFailedToUpdateRule;
        }
        return std::nullopt;
      });
}

dto::BatchOperationResult ManageResourceGroupForwardRulesUseCase::RemoveRulesBySID(
    const Context& ctx, std::string_view group_sid, const std::vector<std::string>& rule_sids) const {
  const dr::ResourceGroupPtr group = detail::MustGetGroup(*groups_, ctx, group_sid, log_, "group_sid");
  return Each(ctx, *group, rule_sids, "removed forward rules from resource group",
              [&](const df::ForwardRule& rule) -> std::optional<std::string_view> {
                // Membership is judged by what the repository call reports, not by the group ids
                // read before the loop. If a rule is sent twice, the first entry removes the group
                // and the second gets false, so it fails as not in the group.
                bool removed = false;
                if (auto failure = errors::Capture(
                        [&] { removed = rules_->RemoveGroupIDAtomically(ctx, rule.ID(), group->ID()); })) {
                  log_->Error("failed to remove group ID from forward rule atomically", "error", failure, "rule_sid",
                              rule.SID(), "group_id", group->ID());
                  return kReasonFailedToUpdateRule;
                }
                if (!removed) return kReasonRuleNotInGroup;
                return std::nullopt;
              });
}

dto::ListGroupForwardRulesResponse ManageResourceGroupForwardRulesUseCase::ListRulesBySID(
    const Context& ctx, std::string_view group_sid, std::int64_t page, std::int64_t page_size,
    const std::string& order_by, const std::string& order) const {
  const dr::ResourceGroupPtr group = detail::MustGetGroup(*groups_, ctx, group_sid, log_, "group_sid");
  df::ListFilter filter;
  filter.Page = static_cast<int>(page);
  filter.PageSize = static_cast<int>(page_size);
  filter.OrderBy = order_by;
  filter.Order = order;
  filter.GroupIDs = {group->ID()};  // without a user: system rules only
  df::ListResult rules;
  if (auto failure = errors::Capture([&] { rules = rules_->List(ctx, filter); })) {
    log_->Error("failed to list forward rules", "error", failure, "group_id", group->ID());
    errors::Wrap("failed to list forward rules", failure);
  }

  // A rule can be in several groups, so their internal ids are gathered in a set and looked up
  // together. Rules in groups {4, 7} and {7, 9} lead to one GetByIDs call for 4, 7 and 9.
  std::set<std::uint64_t> ids;
  for (const auto& rule : rules.Rules) ids.insert(rule.GroupIDs().begin(), rule.GroupIDs().end());
  std::map<std::uint64_t, std::string> sids;
  if (!ids.empty()) {
    std::vector<dr::ResourceGroupPtr> found;
    if (auto failure = errors::Capture([&] { found = groups_->GetByIDs(ctx, {ids.begin(), ids.end()}); })) {
      // Not fatal, unlike the failed listing above: found stays empty and the rules are still
      // returned, only without group ids.
      log_->Warn("failed to batch get resource groups", "error", failure);
    }
    for (const auto& g : found) {
      // Groups that came back null or without a public id get no entry, which makes the loop below
      // skip them.
      if (g && !g->SID().empty()) sids[g->ID()] = g->SID();
    }
  }

  dto::ListGroupForwardRulesResponse out;
  for (const auto& rule : rules.Rules) {
    // Positional, in the field order of ForwardRuleSummaryResponse; the empty braces stand for
    // GroupIDs, filled next.
    dto::ForwardRuleSummaryResponse item{
        rule.SID(),       rule.Name(), rule.Status().String(), rule.Protocol().String(), rule.ListenPort(),
        rule.SortOrder(), {},          rule.CreatedAt()};
    for (const std::uint64_t id : rule.GroupIDs()) {
      // An id with no public counterpart is dropped, so internal ids never reach the answer. If
      // only 7 of {4, 7} was found, the rule shows one group.
      if (auto it = sids.find(id); it != sids.end()) item.GroupIDs.push_back(it->second);
    }
    out.Items.push_back(std::move(item));
  }
  // Taken from the repository's result, not counted from the items; page and size repeat what was
  // asked for.
  out.Total = rules.Total;
  out.Page = page;
  out.PageSize = page_size;
  return out;
}

}  // namespace tavok::application::resource
