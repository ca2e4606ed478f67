#include "internal/interfaces/http/wire/subscription.hpp"

#include "internal/application/subscription/usecases/plan_use_cases.hpp"
#include "internal/infrastructure/repository/plan_repository.hpp"
#include "internal/infrastructure/repository/subscription_repository.hpp"
#include "internal/interfaces/http/handlers/plan_handler.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/db/transaction.hpp"

namespace tavok::interfaces::http::wire {

namespace app = application::subscription;
namespace repo = infrastructure::repository;

SubscriptionDeps NewSubscription(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                                 const shared::logger::LoggerPtr& logger) {
  (void)cfg;
  const auto tx = shared::db::NewTransactionManager(db);

  SubscriptionDeps deps;
  auto plans = std::make_shared<repo::PlanRepositoryImpl>(db, logger);
  auto pricings = std::make_shared<repo::PlanPricingRepositoryImpl>(db, logger);
  auto subscriptions = std::make_shared<repo::SubscriptionRepositoryImpl>(db, logger);
  deps.SubscriptionRepo = subscriptions;
  deps.SubscriptionPlanRepo = plans;
  deps.PlanPricingRepo = pricings;

  const app::PlanStores stores{plans, pricings};
  handlers::PlanHandler::UseCases plan_uc;
  plan_uc.Create = std::make_shared<app::CreatePlanUseCase>(stores, tx, logger);
  plan_uc.Update = std::make_shared<app::UpdatePlanUseCase>(stores, tx, logger);
  plan_uc.Get = std::make_shared<app::GetPlanUseCase>(stores, logger);
  plan_uc.List = std::make_shared<app::ListPlansUseCase>(stores, logger);
  plan_uc.Public = std::make_shared<app::GetPublicPlansUseCase>(stores, logger);
  plan_uc.Activate = std::make_shared<app::ActivatePlanUseCase>(plans, logger);
  plan_uc.Deactivate = std::make_shared<app::DeactivatePlanUseCase>(plans, logger);
  plan_uc.Delete = std::make_shared<app::DeletePlanUseCase>(stores, subscriptions, tx, logger);
  plan_uc.Pricings = std::make_shared<app::GetPlanPricingsUseCase>(stores, logger);
  deps.PlanHandler = std::make_shared<handlers::PlanHandler>(std::move(plan_uc), logger);
  return deps;
}

}  // namespace tavok::interfaces::http::wire
