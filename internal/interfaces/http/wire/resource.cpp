/*
 * Wires the resource-group use cases and their admin handler from stores the caller has already
 * made. The same group store goes into each use case and back out in the result, so admin requests
 * and the other subsystems work on one instance. The use cases are gathered in one struct that is
 * handed to the handler at the end, and control enters them later, through that handler.
 */
#include "internal/interfaces/http/wire/resource.hpp"

#include "internal/application/resource/usecases/manage_resource_group_nodes_use_case.hpp"
#include "internal/application/resource/usecases/resource_group_use_cases.hpp"
#include "internal/interfaces/http/handlers/resource_group_handler.hpp"
#include "internal/shared/db/transaction.hpp"

namespace tavok::interfaces::http::wire {

namespace app = application::resource;

ResourceDeps NewResource(const std::shared_ptr<shared::db::Database>& db, const shared::logger::LoggerPtr& logger,
                         const std::shared_ptr<domain::resource::Repository>& groups,
                         const std::shared_ptr<domain::node::NodeRepository>& nodes,
                         const std::shared_ptr<domain::subscription::PlanRepository>& plans) {
  ResourceDeps deps;
  deps.ResourceGroupRepo = groups;

  handlers::ResourceGroupHandler::UseCases uc;
  uc.Create = std::make_shared<app::CreateResourceGroupUseCase>(groups, plans, logger);
  uc.Get = std::make_shared<app::GetResourceGroupUseCase>(groups, plans, logger);
  uc.List = std::make_shared<app::ListResourceGroupsUseCase>(groups, plans, logger);
  uc.Update = std::make_shared<app::UpdateResourceGroupUseCase>(groups, plans, logger);
  // Delete alone gets a transaction manager, made here over `db`; the other use cases are handed
  // only stores and the logger.
  uc.Delete = std::make_shared<app::DeleteResourceGroupUseCase>(groups, nullptr, shared::db::NewTransactionManager(db),
                                                                logger);
  uc.UpdateStatus = std::make_shared<app::UpdateResourceGroupStatusUseCase>(groups, plans, logger);
  uc.ManageNodes = std::make_shared<app::ManageResourceGroupNodesUseCase>(groups, nodes, plans, logger);
  // Set every use case before this line: one assigned to `uc` after the move would not reach the
  // handler.
  deps.AdminResourceGroupHandler = std::make_shared<handlers::ResourceGroupHandler>(std::move(uc), logger);
  return deps;
}

}  // namespace tavok::interfaces::http::wire
