/*
 * Assembles the administrator side from stores and subsystems that were built before it. NewAdmin
 * makes the resource-group handler through NewResourceGroupHandler and the ticket handler over a
 * ticket repository of its own, and hands the settings and notification objects on unchanged. The
 * subscription handler is new, but it works through the use cases the subscription subsystem
 * already holds, so both sides act through the same objects. SubscriptionDeps, SettingDeps and
 * NotificationDeps therefore have to be filled in before the call.
 */
#include "internal/interfaces/http/wire/admin.hpp"

#include <utility>

#include "internal/application/resource/usecases/manage_resource_group_nodes_use_case.hpp"
#include "internal/application/resource/usecases/resource_group_use_cases.hpp"
#include "internal/application/ticket/usecases/ticket_use_cases.hpp"
#include "internal/infrastructure/adapters/user_role_checker_adapter.hpp"
#include "internal/infrastructure/repository/ticket_repository.hpp"
#include "internal/interfaces/http/handlers/admin_subscription_handler.hpp"
#include "internal/interfaces/http/handlers/resource_group_handler.hpp"
#include "internal/interfaces/http/handlers/ticket_handler.hpp"
#include "internal/interfaces/http/wire/notification.hpp"
#include "internal/interfaces/http/wire/setting.hpp"
#include "internal/interfaces/http/wire/stores.hpp"
#include "internal/interfaces/http/wire/subscription.hpp"
#include "internal/shared/db/transaction.hpp"

namespace tavok::interfaces::http::wire {

namespace {

namespace ticket_app = application::ticket;

// The ticket use cases' role port over the users subsystem's checker.
class TicketRoleChecker : public ticket_app::UserRoleChecker {
 public:
  explicit TicketRoleChecker(std::shared_ptr<domain::user::Repository> users) : checker_(std::move(users)) {}
  bool IsAdmin(const shared::Context& ctx, std::uint64_t user_id) const override {
    return checker_.IsAdmin(ctx, user_id);
  }

 private:
  // Held by value, so it lives exactly as long as this port. IsAdmin is const here, which requires
  // the adapter's IsAdmin to be callable on a const object.
  infrastructure::adapters::UserRoleCheckerAdapter checker_;
};

std::shared_ptr<handlers::ResourceGroupHandler> NewResourceGroupHandler(const std::shared_ptr<shared::db::Database>& db,
                                                                        const shared::logger::LoggerPtr& logger,
                                                                        const Stores& stores) {
  namespace rg = application::resource;
  // References to the caller's pointers, valid because `stores` outlives this call.
  const auto& groups = stores.ResourceGroups;
  const auto& plans = stores.Plans;
  handlers::ResourceGroupHandler::UseCases uc;
  uc.Create = std::make_shared<rg::CreateResourceGroupUseCase>(groups, plans, logger);
  uc.Get = std::make_shared<rg::GetResourceGroupUseCase>(groups, plans, logger);
  uc.List = std::make_shared<rg::ListResourceGroupsUseCase>(groups, plans, logger);
  uc.Update = std::make_shared<rg::UpdateResourceGroupUseCase>(groups, plans, logger);
  // The only group use case here that is given a transaction manager, and the only one that is not
  // given the plan store: it works on the group store and the rule store together.
  uc.Delete = std::make_shared<rg::DeleteResourceGroupUseCase>(groups, stores.ForwardRules,
                                                               shared::db::NewTransactionManager(db), logger);
  uc.UpdateStatus = std::make_shared<rg::UpdateResourceGroupStatusUseCase>(groups, plans, logger);
  uc.ManageNodes = std::make_shared<rg::ManageResourceGroupNodesUseCase>(groups, stores.Nodes, plans, logger);
  uc.ManageAgents =
      std::make_shared<rg::ManageResourceGroupForwardAgentsUseCase>(groups, stores.ForwardAgents, plans, logger);
  uc.ManageRules =
      std::make_shared<rg::ManageResourceGroupForwardRulesUseCase>(groups, stores.ForwardRules, plans, logger);
  // The move gives `uc` away, so it has to stay after the last assignment.
  return std::make_shared<handlers::ResourceGroupHandler>(std::move(uc), logger);
}

}  // namespace

AdminDeps NewAdmin(const std::shared_ptr<shared::db::Database>& db, const shared::logger::LoggerPtr& logger,
                   const Stores& stores, const SubscriptionDeps& subscriptions, const SettingDeps& settings,
                   const NotificationDeps& notifications) {
  AdminDeps deps;
  deps.ResourceGroupRepo = stores.ResourceGroups;
  deps.AdminResourceGroupHandler = NewResourceGroupHandler(db, logger, stores);
  const auto& uc = subscriptions.UseCases;
  // The braces fill UseCases by position, so this list has to keep the order in which the handler
  // declares them; a use case added there belongs at the same place here.
  deps.AdminSubscriptionHandler = std::make_shared<handlers::AdminSubscriptionHandler>(
      subscriptions.SubscriptionRepo,
      handlers::AdminSubscriptionHandler::UseCases{uc.Create, uc.Get, uc.List, uc.Cancel, uc.Delete, uc.Renew,
                                                   uc.ChangePlan, uc.Activate, uc.Suspend, uc.Unsuspend, uc.ResetUsage},
      logger);
  deps.SettingService = settings.SettingService;
  deps.SettingHandler = settings.SettingHandler;
  deps.NotificationHandler = notifications.NotificationHandler;

  // Typed as the domain interface so that the use cases below take it without a conversion at each
  // call. They all work on this one repository, which AdminDeps does not hand out.
  std::shared_ptr<domain::ticket::Repository> tickets =
      std::make_shared<infrastructure::repository::TicketRepository>(db, logger);
  deps.TicketHandler = std::make_shared<handlers::TicketHandler>(
      std::make_shared<ticket_app::CreateTicketUseCase>(tickets, logger),
      std::make_shared<ticket_app::AssignTicketUseCase>(tickets, std::make_shared<TicketRoleChecker>(stores.Users),
                                                        logger),
      std::make_shared<ticket_app::AddCommentUseCase>(tickets, logger),
      std::make_shared<ticket_app::ChangeStatusUseCase>(tickets, logger),
      std::make_shared<ticket_app::GetTicketUseCase>(tickets, logger),
      std::make_shared<ticket_app::ListTicketsUseCase>(tickets, logger),
      std::make_shared<ticket_app::DeleteTicketUseCase>(tickets, logger), logger);
  return deps;
}

}  // namespace tavok::interfaces::http::wire
