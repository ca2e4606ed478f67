/*
 * Serves read requests about forward agents: one agent in detail, its live status alone, a page
 * for administrators and a page for a user. The stored row comes from the agent repository, and
 * the live status is read separately by internal id and laid over it. A failed status read is only
 * logged in the detail and administrator answers, but ends the status-only request. The user's
 * page is reached by narrowing: the user's plans, the forward ones among them, their active
 * resource groups, and those groups as the filter of the agent query.
 */
#include "internal/application/forward/usecases/forward_agent_query_use_cases.hpp"

#include <set>
#include <stdexcept>

#include "internal/application/forward/usecases/forward_common.hpp"
#include "internal/application/forward/usecases/rule_query_use_cases.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "internal/shared/version/version.hpp"

namespace tavok::application::forward {

namespace errors = shared::errors;
using shared::logger::MakeFields;

GetForwardAgentUseCase::GetForwardAgentUseCase(std::shared_ptr<domain::forward::AgentRepository> agents,
                                               std::shared_ptr<AgentStatusQuerier> statuses,
                                               shared::logger::LoggerPtr log)
    : agents_(std::move(agents)),
      statuses_(std::move(statuses)),
      log_(shared::logger::Required(std::move(log), "GetForwardAgentUseCase")) {
  // Execute calls the reader without a null test, and a null pointer there would not become an
  // exception that Capture could turn into a log line, so its absence is refused at construction.
  if (!statuses_) throw std::invalid_argument("GetForwardAgentUseCase: no status reader");
}

dto::GetForwardAgentResult GetForwardAgentUseCase::Execute(const Context& ctx, const std::string& short_id) const {
  if (short_id.empty()) throw errors::NewValidationError("short_id is required");
  // The id is still unchecked caller text here and goes through Echo; once the agent has been
  // found by it, it is logged as it stands.
  log_->Info("executing get forward agent use case", "short_id", ::tavok::shared::utils::Echo(short_id));
  const ForwardAgent agent = LoadAgentBySID(ctx, *agents_, short_id, log_);
  dto::GetForwardAgentResult out;
  out.ID = agent.SID();
  out.Name = agent.Name();
  out.PublicAddress = agent.PublicAddress();
  out.Status = agent.Status().String();
  out.Remark = agent.Remark();
  out.CreatedAt = shared::utils::FormatRFC3339Seconds(agent.CreatedAt());
  out.UpdatedAt = shared::utils::FormatRFC3339Seconds(agent.UpdatedAt());
  // A throwing status read skips the assignment, so SystemStatus keeps its initial value and the
  // stored fields filled in above still go out.
  if (auto failure = errors::Capture([&] { out.SystemStatus = statuses_->GetStatus(ctx, agent.ID()); })) {
    log_->Warn("failed to get agent system status, continuing without it", "short_id", short_id, "error", failure);
  }
  log_->Info("forward agent retrieved successfully", "short_id", short_id);
  return out;
}

GetAgentStatusUseCase::GetAgentStatusUseCase(std::shared_ptr<domain::forward::AgentRepository> agents,
                                             std::shared_ptr<AgentStatusQuerier> statuses,
                                             shared::logger::LoggerPtr log)
    : agents_(std::move(agents)),
      statuses_(std::move(statuses)),
      log_(shared::logger::Required(std::move(log), "GetAgentStatusUseCase")) {
  if (!statuses_) throw std::invalid_argument("GetAgentStatusUseCase: no status reader");
}

AgentStatus GetAgentStatusUseCase::Execute(const Context& ctx, const std::string& short_id) const {
  if (short_id.empty()) throw errors::NewValidationError("short_id is required");
  const auto agent =
      StoreStep(log_, "failed to get agent", MakeFields("short_id", ::tavok::shared::utils::Echo(short_id)),
                "get agent", [&] { return agents_->GetBySID(ctx, short_id); });
  // An id that names no agent is the caller's mistake, not the server's.
  if (!agent) throw errors::NewNotFoundError("forward agent", ::tavok::shared::utils::Echo(short_id));
  // The status is the whole answer here, so a failed read goes through StoreStep and ends the
  // request, where the detail query above would carry on without it.
  const auto status = StoreStep(log_, "failed to get agent status", MakeFields("agent_id", agent->ID()), "get status",
                                [&] { return statuses_->GetStatus(ctx, agent->ID()); });
  return status.value_or(AgentStatus{});
}

ListForwardAgentsUseCase::ListForwardAgentsUseCase(std::shared_ptr<domain::forward::AgentRepository> agents,
                                                   std::shared_ptr<AgentStatusQuerier> statuses,
                                                   std::shared_ptr<LatestVersionQuerier> versions,
                                                   shared::logger::LoggerPtr log)
    : agents_(std::move(agents)),
      statuses_(std::move(statuses)),
      versions_(std::move(versions)),
      log_(shared::logger::Required(std::move(log), "ListForwardAgentsUseCase")) {
  if (!statuses_) throw std::invalid_argument("ListForwardAgentsUseCase: no status reader");
  if (!versions_) throw std::invalid_argument("ListForwardAgentsUseCase: no release lookup");
}

ListForwardAgentsResult ListForwardAgentsUseCase::Execute(const Context& ctx, const ListForwardAgentsQuery& q) const {
  log_->Info("executing list forward agents use case", "page", q.Page, "page_size", q.PageSize);
  // The query's page numbers default to 0, so the normalized pair is used throughout: in the
  // filter, in the reported page and in the page count.
  const RulePage page = NormalizeRulePage(q.Page, q.PageSize);
  domain::forward::AgentListFilter f;
  f.Page = page.Page;
  f.PageSize = page.PageSize;
  f.Name = q.Name;
  f.Status = q.Status;
  f.OrderBy = q.OrderBy;
  f.Order = q.Order;
  const auto listed = errors::WrapErrors("failed to list forward agents", [&] { return agents_->List(ctx, f); });

  ListForwardAgentsResult out;
  out.Agents = dto::ToForwardAgentDTOs(listed.Agents);
  if (!out.Agents.empty()) {
    // One call fetches the statuses of the whole page, keyed by internal id; an empty page makes
    // no call.
    std::vector<std::uint64_t> ids;
    for (const auto& a : out.Agents) ids.push_back(a.InternalID);
    std::map<std::uint64_t, AgentStatus> live;
    if (auto failure = errors::Capture([&] { live = statuses_->GetMultipleStatus(ctx, ids); })) {
      log_->Warn("failed to get agents system status, continuing without it", "error", failure);
    } else {
      for (auto& a : out.Agents) {
        // An agent the map does not hold is left as it was. Indexing the map instead would insert
        // a default status and present it as a real one.
        const auto it = live.find(a.InternalID);
        if (it == live.end()) continue;
        a.SystemStatus = it->second;
        // The live version replaces the one in the DTO only when the agent reported one. This has
        // to happen before the update check below: with 1.2.0 in the DTO, 1.3.0 live and 1.3.0 as
        // the latest release, the check must compare 1.3.0, not 1.2.0.
        if (!it->second.AgentVersion.empty()) a.AgentVersion = it->second.AgentVersion;
      }
    }
  }
  std::string latest;
  // Without a latest version there is nothing to compare, so on failure HasUpdate keeps its
  // initial value for the whole page.
  if (const auto version_failure = errors::Capture([&] { latest = versions_->GetVersion(ctx); })) {
    log_->Warn("failed to get latest version, continuing without update check", "error", version_failure);
  } else {
    for (auto& a : out.Agents) a.HasUpdate = shared::version::HasNewerVersion(a.AgentVersion, latest);
  }
  out.Total = listed.Total;
  out.Page = page.Page;
  out.Pages = PageCount(listed.Total, page.PageSize);
  return out;
}

ListUserForwardAgentsUseCase::ListUserForwardAgentsUseCase(std::shared_ptr<domain::forward::AgentRepository> agents,
                                                           std::shared_ptr<UserSubscriptionPlans> subscriptions,
                                                           std::shared_ptr<domain::subscription::PlanRepository> plans,
                                                           std::shared_ptr<ResourceGroupLookup> groups,
                                                           shared::logger::LoggerPtr log)
    : agents_(std::move(agents)),
      subscriptions_(std::move(subscriptions)),
      plans_(std::move(plans)),
      groups_(std::move(groups)),
      log_(shared::logger::Required(std::move(log), "ListUserForwardAgentsUseCase")) {
  if (!agents_) throw std::invalid_argument("ListUserForwardAgentsUseCase: no agent repository");
  if (!subscriptions_) throw std::invalid_argument("ListUserForwardAgentsUseCase: no subscription plans");
  if (!plans_) throw std::invalid_argument("ListUserForwardAgentsUseCase: no plan repository");
  if (!groups_) throw std::invalid_argument("ListUserForwardAgentsUseCase: no resource group lookup");
}

ListUserForwardAgentsResult ListUserForwardAgentsUseCase::Execute(const Context& ctx,
                                                                  const ListUserForwardAgentsQuery& q) const {
  log_->Info("executing list user forward agents use case", "user_id", q.UserID, "page", q.Page, "page_size",
             q.PageSize);
  if (q.UserID == 0) throw errors::NewValidationError("user_id is required");
  const RulePage page = NormalizeRulePage(q.Page, q.PageSize);
  ListUserForwardAgentsResult out;
  // Set before the early returns below, so an empty answer still reports the normalized page, with
  // Total and Pages at 0.
  out.Page = page.Page;

  const std::vector<std::uint64_t> plan_ids = errors::WrapErrors(
      "failed to get user subscriptions", [&] { return subscriptions_->ActivePlanIDs(ctx, q.UserID); });
  if (plan_ids.empty()) {
    log_->Debug("user has no active subscriptions", "user_id", q.UserID);
    return out;
  }
  const auto plans = errors::WrapErrors("failed to get plans", [&] { return plans_->GetByIDs(ctx, plan_ids); });
  std::vector<std::uint64_t> forward_plans;
  for (const auto& plan : plans) {
    // Null entries in the plan list are skipped, and plans of other types contribute no groups.
    if (plan && plan->PlanType().IsForward()) forward_plans.push_back(plan->ID());
  }
  if (forward_plans.empty()) {
    log_->Debug("user has no forward type subscriptions", "user_id", q.UserID);
    return out;
  }
  std::vector<std::uint64_t> group_ids;
  dto::GroupInfoMap infos;
  for (const std::uint64_t plan_id : forward_plans) {
    std::vector<GroupRef> groups;
    // A plan whose groups cannot be read is left out and the loop goes on, so the page then covers
    // the groups of the remaining plans.
    if (auto failure = errors::Capture([&] { groups = groups_->GetByPlanID(ctx, plan_id); })) {
      log_->Warn("failed to get resource groups for plan", "plan_id", plan_id, "error", failure);
      continue;
    }
    for (const auto& g : groups) {
      if (!g.Active) continue;
      // The map doubles as the set of groups already seen, so this test must precede the
      // assignment below. If one plan gives groups 7 and 8 and the next 8 and 9, group_ids becomes
      // 7, 8, 9.
      if (!infos.contains(g.ID)) group_ids.push_back(g.ID);
      infos[g.ID] = {g.SID, g.Name};
    }
  }
  // Returning here keeps an empty GroupIDs from reaching the repository, so the answer never
  // depends on how List reads an empty group filter.
  if (group_ids.empty()) {
    log_->Debug("no active resource groups found for user", "user_id", q.UserID);
    return out;
  }
  domain::forward::AgentListFilter f;
  f.Page = page.Page;
  f.PageSize = page.PageSize;
  f.Name = q.Name;
  f.Status = q.Status;
  f.OrderBy = q.OrderBy;
  f.Order = q.Order;
  // This is what confines the page to the user's own groups; name and status come from the query
  // and set no such limit.
  f.GroupIDs = group_ids;
  const auto listed = errors::WrapErrors("failed to list forward agents", [&] { return agents_->List(ctx, f); });
  out.Agents = dto::ToUserForwardAgentDTOs(listed.Agents, infos);
  out.Total = listed.Total;
  out.Pages = PageCount(listed.Total, page.PageSize);
  log_->Info("user forward agents listed successfully", "user_id", q.UserID, "total", out.Total);
  return out;
}

}  // namespace tavok::application::forward
