#include "internal/interfaces/http/wire/subscription.hpp"

#include "internal/application/payment/usecases/payment_use_cases.hpp"
#include "internal/application/subscription/usecases/plan_use_cases.hpp"
#include "internal/application/subscription/usecases/subscription_change_use_cases.hpp"
#include "internal/application/subscription/usecases/subscription_lifecycle_use_cases.hpp"
#include "internal/application/subscription/usecases/subscription_query_use_cases.hpp"
#include "internal/application/subscription/usecases/subscription_token_use_cases.hpp"
#include "internal/infrastructure/repository/payment_repository.hpp"
#include "internal/infrastructure/repository/plan_repository.hpp"
#include "internal/infrastructure/repository/subscription_repository.hpp"
#include "internal/infrastructure/repository/subscription_token_repository.hpp"
#include "internal/interfaces/http/handlers/payment_handler.hpp"
#include "internal/interfaces/http/handlers/plan_handler.hpp"
#include "internal/interfaces/http/handlers/subscription_handler.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/db/transaction.hpp"

namespace tavok::interfaces::http::wire {

namespace app = application::subscription;
namespace repo = infrastructure::repository;

void SubscriptionDeps::SetSubscriptionNotifier(const std::shared_ptr<app::SubscriptionChangeNotifier>& notifier) {
  UseCases.Create->SetSubscriptionNotifier(notifier);
  UseCases.Activate->SetSubscriptionNotifier(notifier);
  UseCases.Cancel->SetSubscriptionNotifier(notifier);
  UseCases.Suspend->SetSubscriptionNotifier(notifier);
  UseCases.Unsuspend->SetSubscriptionNotifier(notifier);
  UseCases.Renew->SetSubscriptionNotifier(notifier);
  UseCases.ResetUsage->SetSubscriptionNotifier(notifier);
}

void SubscriptionDeps::SetQuotaCache(const std::shared_ptr<app::SubscriptionQuotaCache>& cache) {
  UseCases.Suspend->SetQuotaCache(cache);
}

void SubscriptionDeps::SetQuotaCacheSyncer(const std::shared_ptr<app::QuotaCacheSyncer>& syncer) {
  UseCases.Unsuspend->SetQuotaCacheSyncer(syncer);
  UseCases.ResetUsage->SetQuotaCacheSyncer(syncer);
  UseCases.Renew->SetQuotaCacheSyncer(syncer);
  UseCases.ChangePlan->SetQuotaCacheSyncer(syncer);
}

void SubscriptionDeps::SetPaymentGateway(const std::shared_ptr<application::payment::PaymentGateway>& gateway) {
  UseCases.CreatePayment->SetPaymentGateway(gateway);
  UseCases.PaymentCallback->SetPaymentGateway(gateway);
}

SubscriptionDeps NewSubscription(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                                 const std::shared_ptr<domain::user::Repository>& users,
                                 const shared::logger::LoggerPtr& logger) {
  const auto tx = shared::db::NewTransactionManager(db);
  const std::string base_url = cfg.Subscription.GetBaseURL(cfg.Server.GetBaseURL());

  SubscriptionDeps deps;
  auto plans = std::make_shared<repo::PlanRepositoryImpl>(db, logger);
  auto pricings = std::make_shared<repo::PlanPricingRepositoryImpl>(db, logger);
  auto subscriptions = std::make_shared<repo::SubscriptionRepositoryImpl>(db, logger);
  auto tokens = std::make_shared<repo::SubscriptionTokenRepositoryImpl>(db, logger);
  deps.SubscriptionRepo = subscriptions;
  deps.SubscriptionPlanRepo = plans;
  deps.PlanPricingRepo = pricings;
  deps.SubscriptionTokenRepo = tokens;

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

  // Subscriptions and their tokens.
  const auto generator = std::make_shared<app::RandomTokenGenerator>();
  const app::SubscriptionReadStores read{subscriptions, plans, users};
  auto& uc = deps.UseCases;
  uc.Create = std::make_shared<app::CreateSubscriptionUseCase>(
      app::CreateSubscriptionUseCase::Stores{subscriptions, plans, tokens, pricings, users}, generator, tx, logger);
  uc.Activate = std::make_shared<app::ActivateSubscriptionUseCase>(subscriptions, logger);
  uc.Cancel = std::make_shared<app::CancelSubscriptionUseCase>(subscriptions, tokens, logger);
  uc.Delete = std::make_shared<app::DeleteSubscriptionUseCase>(subscriptions, tokens, tx, logger);
  uc.Get = std::make_shared<app::GetSubscriptionUseCase>(read, logger, base_url);
  uc.List = std::make_shared<app::ListUserSubscriptionsUseCase>(read, logger, base_url);
  uc.ChangePlan = std::make_shared<app::ChangePlanUseCase>(subscriptions, plans, logger);
  uc.Renew = std::make_shared<app::RenewSubscriptionUseCase>(subscriptions, plans, pricings, logger);
  uc.Suspend = std::make_shared<app::SuspendSubscriptionUseCase>(subscriptions, logger);
  uc.Unsuspend = std::make_shared<app::UnsuspendSubscriptionUseCase>(subscriptions, logger);
  uc.ResetUsage = std::make_shared<app::ResetSubscriptionUsageUseCase>(subscriptions, logger);

  handlers::SubscriptionHandler::UseCases sub_uc;
  sub_uc.Create = uc.Create;
  sub_uc.Get = uc.Get;
  sub_uc.List = uc.List;
  sub_uc.Cancel = uc.Cancel;
  sub_uc.Delete = uc.Delete;
  sub_uc.ChangePlan = uc.ChangePlan;
  sub_uc.ResetLink = std::make_shared<app::ResetSubscriptionLinkUseCase>(read, logger, base_url);
  deps.SubscriptionHandler = std::make_shared<handlers::SubscriptionHandler>(std::move(sub_uc), logger);

  handlers::SubscriptionTokenHandler::UseCases token_uc;
  token_uc.Generate = std::make_shared<app::GenerateSubscriptionTokenUseCase>(subscriptions, tokens, generator, logger);
  token_uc.List = std::make_shared<app::ListSubscriptionTokensUseCase>(tokens, logger);
  token_uc.Revoke = std::make_shared<app::RevokeSubscriptionTokenUseCase>(tokens, logger);
  token_uc.Refresh = std::make_shared<app::RefreshSubscriptionTokenUseCase>(tokens, subscriptions, generator, logger);
  deps.SubscriptionTokenHandler = std::make_shared<handlers::SubscriptionTokenHandler>(std::move(token_uc), logger);

  // Payment orders: no gateway until the root sets one.
  auto payments = std::make_shared<repo::PaymentRepositoryImpl>(db, logger);
  deps.PaymentRepo = payments;
  uc.CreatePayment = std::make_shared<application::payment::CreatePaymentUseCase>(
      application::payment::CreatePaymentUseCase::Stores{payments, subscriptions, plans, pricings},
      application::payment::PaymentConfig{cfg.Server.GetBaseURL() + "/payments/callback"}, logger);
  uc.PaymentCallback =
      std::make_shared<application::payment::HandlePaymentCallbackUseCase>(payments, uc.Activate, logger);
  deps.PaymentHandler = std::make_shared<handlers::PaymentHandler>(uc.CreatePayment, uc.PaymentCallback, logger);
  return deps;
}

}  // namespace tavok::interfaces::http::wire
