#include "internal/interfaces/http/wire/forward.hpp"

#include <utility>

#include "internal/application/forward/recorded_config_sync.hpp"
#include "internal/application/forward/usecases/batch_forward_rule_use_case.hpp"
#include "internal/application/forward/usecases/create_forward_rule_use_case.hpp"
#include "internal/application/forward/usecases/node_rule_references.hpp"
#include "internal/application/forward/usecases/rule_query_use_cases.hpp"
#include "internal/application/forward/usecases/rule_state_use_cases.hpp"
#include "internal/application/forward/usecases/update_forward_rule_use_case.hpp"
#include "internal/infrastructure/repository/forward_agent_repository.hpp"
#include "internal/infrastructure/repository/forward_rule_repository.hpp"
#include "internal/interfaces/http/handlers/forward_rule_handler.hpp"
#include "internal/shared/db/transaction.hpp"

namespace tavok::interfaces::http::wire {

namespace app = application::forward;

ForwardDeps NewForward(const std::shared_ptr<shared::db::Database>& db,
                       std::shared_ptr<domain::subscription::PlanRepository> plans,
                       std::shared_ptr<domain::node::NodeRepository> nodes, const shared::logger::LoggerPtr& logger) {
  ForwardDeps deps;
  auto rules = std::make_shared<infrastructure::repository::ForwardRuleRepositoryImpl>(db, logger);
  auto agents = std::make_shared<infrastructure::repository::ForwardAgentRepositoryImpl>(db, logger);
  const auto tx = shared::db::NewTransactionManager(db);
  deps.RuleRepo = rules;
  deps.AgentRepo = agents;
  deps.ConfigSync = std::make_shared<app::RecordedConfigSync>(logger);
  deps.NodeReferences = std::make_shared<app::NodeRuleReferences>(rules);

  // Resource groups, agent reports and the traffic store come with their
  // own subsystems; until then group ids are refused as unknown, status
  // summaries read "pending", and a deleted rule has no traffic record.
  const std::shared_ptr<app::ResourceGroupLookup> groups;
  const std::shared_ptr<app::RuleSyncStatusBatchQuerier> reports;
  const std::shared_ptr<app::ForwardTrafficCache> traffic;
  const app::TaskRunner run = app::DetachedTasks();

  auto access = std::shared_ptr<app::UserAgentAccess>();
  auto create = std::make_shared<app::CreateForwardRuleUseCase>(rules, agents, nodes, groups, plans, logger);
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
  deps.RuleHandler = std::make_shared<handlers::ForwardRuleHandler>(std::move(uc), logger);
  return deps;
}

}  // namespace tavok::interfaces::http::wire
