#include "internal/interfaces/http/wire/forward.hpp"

#include <utility>

#include "internal/application/forward/recorded_config_sync.hpp"
#include "internal/application/forward/usecases/batch_forward_rule_use_case.hpp"
#include "internal/application/forward/usecases/create_forward_rule_use_case.hpp"
#include "internal/application/forward/usecases/forward_agent_query_use_cases.hpp"
#include "internal/application/forward/usecases/forward_agent_use_cases.hpp"
#include "internal/application/forward/usecases/node_rule_references.hpp"
#include "internal/application/forward/usecases/owner_rule_use_cases.hpp"
#include "internal/application/forward/usecases/rule_query_use_cases.hpp"
#include "internal/application/forward/usecases/rule_state_use_cases.hpp"
#include "internal/application/forward/usecases/update_forward_rule_use_case.hpp"
#include "internal/domain/resource/repository.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/infrastructure/repository/forward_agent_repository.hpp"
#include "internal/infrastructure/repository/forward_rule_repository.hpp"
#include "internal/infrastructure/token/agent_token_service.hpp"
#include "internal/interfaces/http/handlers/forward_agent_handler.hpp"
#include "internal/interfaces/http/handlers/forward_agent_version_handler.hpp"
#include "internal/interfaces/http/handlers/forward_rule_handler.hpp"
#include "internal/interfaces/http/handlers/owner_forward_rule_handlers.hpp"
#include "internal/interfaces/http/middleware/forward_access.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/db/transaction.hpp"

namespace tavok::interfaces::http::wire {

namespace app = application::forward;

namespace {

// The plans of a user's subscriptions that give service now.
class SubscriptionPlans final : public app::UserSubscriptionPlans {
 public:
  explicit SubscriptionPlans(std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions)
      : subscriptions_(std::move(subscriptions)) {}

  std::vector<std::uint64_t> ActivePlanIDs(const shared::Context& ctx, std::uint64_t user_id) override {
    std::vector<std::uint64_t> out;
    for (const auto& s : subscriptions_->GetByUserID(ctx, user_id)) {
      const std::string& status = s->Status().String();
      if (status == "active" || status == "trialing") out.push_back(s->PlanID());
    }
    return out;
  }

 private:
  std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions_;
};

// The group store as forwarding reads it.
class GroupLookup final : public app::ResourceGroupLookup {
 public:
  explicit GroupLookup(std::shared_ptr<domain::resource::Repository> groups) : groups_(std::move(groups)) {}

  std::optional<app::GroupRef> GetBySID(const shared::Context& ctx, std::string_view sid) override {
    const auto group = groups_->GetBySID(ctx, sid);
    if (!group) return std::nullopt;
    return Ref(*group);
  }
  std::vector<app::GroupRef> GetByPlanID(const shared::Context& ctx, std::uint64_t plan_id) override {
    std::vector<app::GroupRef> out;
    for (const auto& group : groups_->GetByPlanID(ctx, plan_id)) {
      if (group) out.push_back(Ref(*group));
    }
    return out;
  }
  std::map<std::uint64_t, std::string> GetSIDsByIDs(const shared::Context& ctx,
                                                    const std::vector<std::uint64_t>& ids) override {
    return groups_->GetSIDsByIDs(ctx, ids);
  }

 private:
  static app::GroupRef Ref(const domain::resource::ResourceGroup& g) {
    return {g.ID(), g.SID(), g.Name(), g.PlanID(), g.IsActive()};
  }

  std::shared_ptr<domain::resource::Repository> groups_;
};

}  // namespace

ForwardDeps NewForward(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                       const ForwardStores& stores, const shared::logger::LoggerPtr& logger) {
  ForwardDeps deps;
  const auto& rules = stores.Rules;
  const auto& agents = stores.Agents;
  const auto& nodes = stores.Nodes;
  const auto& plans = stores.Plans;
  const auto tx = shared::db::NewTransactionManager(db);
  deps.RuleRepo = rules;
  deps.AgentRepo = agents;
  deps.ConfigSync = std::make_shared<app::RecordedConfigSync>(logger);
  deps.NodeReferences = std::make_shared<app::NodeRuleReferences>(rules);

  // Agent reports and the traffic store come with their own subsystems;
  // until then status summaries read "pending" and a deleted rule has no
  // traffic record.
  const std::shared_ptr<app::ResourceGroupLookup> groups = std::make_shared<GroupLookup>(stores.Groups);
  const std::shared_ptr<app::RuleSyncStatusBatchQuerier> reports;
  const std::shared_ptr<app::ForwardTrafficCache> traffic;
  const app::TaskRunner run = app::DetachedTasks();

  auto access = std::make_shared<app::UserAgentAccess>(std::make_shared<SubscriptionPlans>(stores.Subscriptions), plans,
                                                       groups, logger);
  auto create = std::make_shared<app::CreateForwardRuleUseCase>(rules, agents, nodes, groups, plans, logger, tx);
  auto update = std::make_shared<app::UpdateForwardRuleUseCase>(rules, agents, nodes, groups, plans, access,
                                                                deps.ConfigSync, run, logger);
  auto remove = std::make_shared<app::DeleteForwardRuleUseCase>(rules, traffic, deps.ConfigSync, run, logger);
  auto enable = std::make_shared<app::EnableForwardRuleUseCase>(rules, deps.ConfigSync, run, logger);
  auto disable = std::make_shared<app::DisableForwardRuleUseCase>(rules, deps.ConfigSync, run, logger);
  auto filler = std::make_shared<app::RuleViewFiller>(agents, nodes, groups, reports, logger);

  handlers::ForwardRuleHandler::UseCases uc;
  uc.Create = create;
  uc.Get = std::make_shared<app::GetForwardRuleUseCase>(rules, filler, logger);
  uc.Update = update;
  uc.Delete = remove;
  uc.List = std::make_shared<app::ListForwardRulesUseCase>(rules, filler, logger);
  uc.Enable = enable;
  uc.Disable = disable;
  uc.ResetTraffic = std::make_shared<app::ResetForwardRuleTrafficUseCase>(rules, logger);
  uc.Reorder = std::make_shared<app::ReorderForwardRulesUseCase>(rules, tx, logger);
  uc.Batch = std::make_shared<app::BatchForwardRuleUseCase>(rules, create, remove, enable, disable, update, tx, logger);
  auto reorder = uc.Reorder;
  auto batch = uc.Batch;
  auto get = uc.Get;
  deps.RuleHandler = std::make_shared<handlers::ForwardRuleHandler>(std::move(uc), logger);

  // The rules of users and subscriptions, over the same use cases and the
  // checks of the owners' plans.
  auto owners = std::make_shared<app::ForwardSubscriptions>(stores.Subscriptions, plans, groups, logger);
  deps.Subscriptions = owners;
  deps.RuleOwner = std::make_shared<middleware::ForwardRuleOwnerMiddleware>(rules, logger);
  deps.Quota = std::make_shared<middleware::ForwardQuotaMiddleware>(rules, owners, logger);
  auto window = std::make_shared<app::ForwardTrafficWindow>(stores.HourlyTraffic, stores.DailyTraffic, logger);
  const handlers::OwnerRuleUseCases shared_uc{
      get, update, remove, enable, disable, reorder, std::make_shared<app::OwnerRuleGate>(rules, owners, logger)};
  handlers::UserForwardRuleHandler::UseCases user_uc;
  user_uc.Create = std::make_shared<app::CreateUserForwardRuleUseCase>(create, rules, owners, logger);
  user_uc.List = std::make_shared<app::ListUserForwardRulesUseCase>(rules, filler, logger);
  user_uc.Usage = std::make_shared<app::GetUserForwardUsageUseCase>(rules, owners, window, logger);
  user_uc.Batch = batch;
  user_uc.Plans = owners;
  user_uc.Rule = shared_uc;
  deps.UserRuleHandler = std::make_shared<handlers::UserForwardRuleHandler>(std::move(user_uc), logger);
  handlers::SubscriptionForwardRuleHandler::UseCases sub_uc;
  sub_uc.Create = std::make_shared<app::CreateSubscriptionForwardRuleUseCase>(create, rules, owners, groups, logger);
  sub_uc.List = std::make_shared<app::ListSubscriptionForwardRulesUseCase>(rules, stores.Subscriptions, filler, logger);
  sub_uc.Usage = std::make_shared<app::GetSubscriptionForwardUsageUseCase>(rules, owners, window, logger);
  sub_uc.Rule = shared_uc;
  deps.SubscriptionRuleHandler = std::make_shared<handlers::SubscriptionForwardRuleHandler>(std::move(sub_uc), logger);

  // Agents. Live connections, their stored statuses, the address and
  // blocked-protocol pushes and the release lookup belong to the agents'
  // wire side; until it exists an agent is never online and has no status.
  const std::shared_ptr<app::AgentConnections> connections;
  const std::shared_ptr<app::AgentStatusQuerier> statuses;
  const std::shared_ptr<app::LatestVersionQuerier> versions;  // the release lookup, once it exists
  const std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens =
      infrastructure::token::NewAgentTokenService(cfg.Forward.TokenSigningSecret);
  handlers::ForwardAgentHandler::UseCases agent_uc;
  agent_uc.Create = std::make_shared<app::CreateForwardAgentUseCase>(agents, tokens, logger);
  agent_uc.Get = std::make_shared<app::GetForwardAgentUseCase>(agents, statuses, logger);
  agent_uc.List = std::make_shared<app::ListForwardAgentsUseCase>(agents, statuses, versions, logger);
  agent_uc.Update = std::make_shared<app::UpdateForwardAgentUseCase>(agents, groups, nullptr, nullptr, run, logger);
  agent_uc.Delete = std::make_shared<app::DeleteForwardAgentUseCase>(agents, rules, connections, logger);
  agent_uc.Enable = std::make_shared<app::SetForwardAgentStatusUseCase>(true, agents, connections, logger);
  agent_uc.Disable = std::make_shared<app::SetForwardAgentStatusUseCase>(false, agents, connections, logger);
  agent_uc.RegenerateToken = std::make_shared<app::RegenerateForwardAgentTokenUseCase>(agents, tokens, logger);
  agent_uc.GetToken = std::make_shared<app::GetForwardAgentTokenUseCase>(agents, tokens, logger);
  agent_uc.Status = std::make_shared<app::GetAgentStatusUseCase>(agents, statuses, logger);
  agent_uc.RuleStatus = std::make_shared<app::GetRuleOverallStatusUseCase>(rules, agents, reports, logger);
  agent_uc.UserAgents = std::make_shared<app::ListUserForwardAgentsUseCase>(
      agents, std::make_shared<SubscriptionPlans>(stores.Subscriptions), plans, groups, logger);
  agent_uc.InstallScript = std::make_shared<app::GenerateInstallScriptUseCase>(agents, tokens, logger);
  deps.AgentHandler =
      std::make_shared<handlers::ForwardAgentHandler>(std::move(agent_uc), cfg.Server.GetBaseURL(), logger);
  const std::shared_ptr<app::AgentReleaseLookup> releases;
  deps.VersionHandler = std::make_shared<handlers::ForwardAgentVersionHandler>(agents, releases, connections, logger);
  return deps;
}

}  // namespace tavok::interfaces::http::wire
