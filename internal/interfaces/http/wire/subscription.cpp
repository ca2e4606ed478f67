/*
 * Builds the plan, subscription, token and payment objects over one database handle and returns
 * them together; a second function builds the job that announces started subscriptions. The build
 * runs in dependency order: stores, then the use cases that take them, then the handlers that take
 * the use cases, with payments last because their callback needs the activation use case.
 * Everything is shared by pointer, so the handlers, the payment callback and the callers that read
 * the returned use cases work through the same instances. A small look-up class joins the user,
 * subscription and plan stores for the payment notice.
 */
#include "internal/interfaces/http/wire/subscription.hpp"

#include <string>
#include <utility>

#include "internal/application/payment/usecases/payment_use_cases.hpp"
#include "internal/application/subscription/usecases/plan_use_cases.hpp"
#include "internal/application/subscription/usecases/subscription_change_use_cases.hpp"
#include "internal/application/subscription/usecases/subscription_lifecycle_use_cases.hpp"
#include "internal/application/subscription/usecases/subscription_query_use_cases.hpp"
#include "internal/application/subscription/usecases/subscription_start_use_case.hpp"
#include "internal/application/subscription/usecases/subscription_token_use_cases.hpp"
#include "internal/domain/subscription/plan.hpp"
#include "internal/domain/subscription/subscription.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/domain/user/user.hpp"
#include "internal/infrastructure/repository/payment_repository.hpp"
#include "internal/infrastructure/repository/plan_repository.hpp"
#include "internal/infrastructure/repository/subscription_token_repository.hpp"
#include "internal/infrastructure/scheduler/subscription_start_scheduler.hpp"
#include "internal/interfaces/http/handlers/payment_handler.hpp"
#include "internal/interfaces/http/handlers/plan_handler.hpp"
#include "internal/interfaces/http/handlers/subscription_handler.hpp"
#include "internal/interfaces/http/wire/stores.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::interfaces::http::wire {

namespace subscription_app = application::subscription;
namespace repo = infrastructure::repository;

namespace {

// The payment notice's look-ups: the payer's public id and e-mail, and the
// plan of the paid subscription.
class PaymentNoticeLookups final : public application::payment::PaymentUserInfoProvider,
                                   public application::payment::PaymentPlanInfoProvider {
 public:
  // Takes the pointers by value and moves them in, so the look-ups share ownership of the stores
  // and do not depend on the caller's Stores struct staying alive.
  PaymentNoticeLookups(std::shared_ptr<domain::user::Repository> users,
                       std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions,
                       std::shared_ptr<domain::subscription::PlanRepository> plans)
      : users_(std::move(users)), subscriptions_(std::move(subscriptions)), plans_(std::move(plans)) {}

  // Returns the public id first and the e-mail second; both are plain strings, so a swap would
  // compile unnoticed. An unknown user ends in an exception, not in a pair of empty strings.
  std::pair<std::string, std::string> GetUserSIDAndEmail(const shared::Context& ctx, std::uint64_t user_id) override {
    const auto user = users_->GetByID(ctx, user_id);
    if (!user) throw shared::errors::Error("user not found");
    return {user->SID(), user->Email().String()};
  }
  // Goes from the subscription to its plan id and from there to the plan. The name is therefore
  // that of the plan the subscription store gives at the time of the call, not one recorded with
  // the payment.
  std::string GetPlanName(const shared::Context& ctx, std::uint64_t subscription_id) override {
    const auto subscription = subscriptions_->GetByID(ctx, subscription_id);
    // Must come before PlanID() is read below, since a missing subscription is a null pointer
    // here.
    if (!subscription) throw shared::errors::Error("subscription not found");
    const auto plan = plans_->GetByID(ctx, subscription->PlanID());
    // A subscription may be found while its plan is not; the separate message tells the two cases
    // apart in the log or the error answer.
    if (!plan) throw shared::errors::Error("plan not found");
    return plan->Name();
  }

 private:
  std::shared_ptr<domain::user::Repository> users_;
  std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions_;
  std::shared_ptr<domain::subscription::PlanRepository> plans_;
};

}  // namespace

SubscriptionDeps NewSubscription(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                                 const Stores& stores, const SubscriptionPorts& ports,
                                 const shared::logger::LoggerPtr& logger, const SubscriptionOverrides& overrides) {
  // One transaction manager for the whole build, over the same handle as the stores made below. A
  // use case that groups writes to several of them needs that match.
  const auto tx = shared::db::NewTransactionManager(db);
  // Base of the subscription links only. The payment callback further down starts from the
  // server's base URL directly, so setting a separate base for subscriptions does not move it.
  const std::string base_url = cfg.Subscription.GetBaseURL(cfg.Server.GetBaseURL());
  const auto& users = stores.Users;
  const auto& plans = stores.Plans;
  const auto& subscriptions = stores.Subscriptions;

  SubscriptionDeps deps;
  // Prices and tokens are not in Stores, so this function makes the one instance of each and also
  // publishes it in deps for other subsystems to share.
  auto pricings = std::make_shared<repo::PlanPricingRepositoryImpl>(db, logger);
  auto tokens = std::make_shared<repo::SubscriptionTokenRepositoryImpl>(db, logger);
  deps.SubscriptionRepo = subscriptions;
  deps.SubscriptionPlanRepo = plans;
  deps.PlanPricingRepo = pricings;
  deps.SubscriptionTokenRepo = tokens;

  const subscription_app::PlanStores plan_stores{plans, pricings};
  handlers::PlanHandler::UseCases plan_uc;
  plan_uc.Create = std::make_shared<subscription_app::CreatePlanUseCase>(plan_stores, tx, logger);
  plan_uc.Update = std::make_shared<subscription_app::UpdatePlanUseCase>(plan_stores, tx, logger);
  plan_uc.Get = std::make_shared<subscription_app::GetPlanUseCase>(plan_stores, logger);
  plan_uc.List = std::make_shared<subscription_app::ListPlansUseCase>(plan_stores, logger);
  plan_uc.Public = std::make_shared<subscription_app::GetPublicPlansUseCase>(plan_stores, logger);
  // Switching a plan on or off gets the plan store alone, without prices or a transaction manager,
  // unlike creating, updating and deleting.
  plan_uc.Activate = std::make_shared<subscription_app::ActivatePlanUseCase>(plans, logger);
  plan_uc.Deactivate = std::make_shared<subscription_app::DeactivatePlanUseCase>(plans, logger);
  // The one plan use case that is also given the subscription store.
  plan_uc.Delete = std::make_shared<subscription_app::DeletePlanUseCase>(plan_stores, subscriptions, tx, logger);
  plan_uc.Pricings = std::make_shared<subscription_app::GetPlanPricingsUseCase>(plan_stores, logger);
  // plan_uc is moved from here and must not be read afterwards. The plan use cases live on through
  // the handler, as SubscriptionDeps has no member for them.
  deps.PlanHandler = std::make_shared<handlers::PlanHandler>(std::move(plan_uc), logger);

  // Subscriptions and their tokens.
  const auto generator = std::make_shared<subscription_app::RandomTokenGenerator>();
  // The read side shared by Get, List and the link reset below, so all three look at the same
  // subscription, plan and user stores.
  const subscription_app::SubscriptionReadStores read{subscriptions, plans, users};
  // A reference into deps: each assignment below fills the returned struct directly, up to the
  // payment use cases at the end. Moving deps away earlier would leave those writes going to a
  // moved-from object.
  auto& uc = deps.UseCases;
  // Has to be settled before the first use case is built, because each receives its notifier at
  // construction. An override put in deps later would not reach them.
  deps.Notifier = overrides.Notifier ? overrides.Notifier : ports.Notifier;
  const auto& notifier = deps.Notifier;
  const auto& syncer = ports.QuotaSyncer;
  // The generator given here also serves the token handler's Generate and Refresh, so changing it
  // changes the tokens of all three.
  uc.Create = std::make_shared<subscription_app::CreateSubscriptionUseCase>(
      subscription_app::CreateSubscriptionUseCase::Stores{subscriptions, plans, tokens, pricings, users}, generator, tx,
      notifier, logger);
  // Built well before the payment part, which hands this same instance to the payment callback. An
  // activation after a payment thus uses the same store and notifier as a direct one.
  uc.Activate = std::make_shared<subscription_app::ActivateSubscriptionUseCase>(subscriptions, notifier, logger);
  uc.Cancel = std::make_shared<subscription_app::CancelSubscriptionUseCase>(subscriptions, tokens, notifier, logger);
  // Gets the transaction manager but no notifier, the reverse of Cancel above, so a deletion sends
  // no change notice through the notifier.
  uc.Delete = std::make_shared<subscription_app::DeleteSubscriptionUseCase>(subscriptions, tokens, tx, logger);
  uc.Get = std::make_shared<subscription_app::GetSubscriptionUseCase>(read, logger, base_url);
  uc.List = std::make_shared<subscription_app::ListUserSubscriptionsUseCase>(read, logger, base_url);
  uc.ChangePlan = std::make_shared<subscription_app::ChangePlanUseCase>(subscriptions, plans, syncer, notifier, logger);
  // Joins the usage bases with the transaction manager, so that a renewal or a usage reset can
  // keep the base together with the period start it belongs to. Both use cases below take this
  // same pair.
  const subscription_app::PeriodStartStores period_start{ports.UsageBases, tx};
  uc.Renew = std::make_shared<subscription_app::RenewSubscriptionUseCase>(subscriptions, plans, pricings, period_start,
                                                                          notifier, syncer, logger);
  uc.Suspend =
      std::make_shared<subscription_app::SuspendSubscriptionUseCase>(subscriptions, notifier, ports.QuotaCache, logger);
  // Takes the syncer where the suspension takes the cache itself: the suspension only clears the
  // cached quota, while lifting it needs the quota written again.
  uc.Unsuspend =
      std::make_shared<subscription_app::UnsuspendSubscriptionUseCase>(subscriptions, notifier, syncer, logger);
  uc.ResetUsage = std::make_shared<subscription_app::ResetSubscriptionUsageUseCase>(subscriptions, period_start,
                                                                                    notifier, syncer, logger);

  // Only part of uc is passed on. Activate, Renew, Suspend, Unsuspend and ResetUsage are not set
  // here; they are reached through deps.UseCases instead.
  handlers::SubscriptionHandler::UseCases sub_uc;
  sub_uc.Create = uc.Create;
  sub_uc.Get = uc.Get;
  sub_uc.List = uc.List;
  sub_uc.Cancel = uc.Cancel;
  sub_uc.Delete = uc.Delete;
  sub_uc.ChangePlan = uc.ChangePlan;
  // Made for this handler alone and not published in uc. It gets the same base_url as Get and
  // List, so a reset link starts like the links those two show.
  sub_uc.ResetLink = std::make_shared<subscription_app::ResetSubscriptionLinkUseCase>(read, notifier, logger, base_url);
  deps.SubscriptionHandler = std::make_shared<handlers::SubscriptionHandler>(std::move(sub_uc), logger);

  handlers::SubscriptionTokenHandler::UseCases token_uc;
  token_uc.Generate =
      std::make_shared<subscription_app::GenerateSubscriptionTokenUseCase>(subscriptions, tokens, generator, logger);
  token_uc.List = std::make_shared<subscription_app::ListSubscriptionTokensUseCase>(tokens, logger);
  token_uc.Revoke = std::make_shared<subscription_app::RevokeSubscriptionTokenUseCase>(tokens, logger);
  // Takes the token store before the subscription store, the other way round from Generate above.
  token_uc.Refresh =
      std::make_shared<subscription_app::RefreshSubscriptionTokenUseCase>(tokens, subscriptions, generator, logger);
  deps.SubscriptionTokenHandler = std::make_shared<handlers::SubscriptionTokenHandler>(std::move(token_uc), logger);

  // Payment orders, at the gateway the ports give (none in production).
  auto payments = std::make_shared<repo::PaymentRepositoryImpl>(db, logger);
  deps.PaymentRepo = payments;
  // The callback path is joined to the base URL as it stands, so a base ending in a slash would
  // give a double one. The path must also stay equal to the one in the route table.
  uc.CreatePayment = std::make_shared<application::payment::CreatePaymentUseCase>(
      application::payment::CreatePaymentUseCase::Stores{payments, subscriptions, plans, pricings},
      application::payment::PaymentConfig{cfg.Server.GetBaseURL() + "/payments/callback"}, ports.PaymentGateway,
      logger);
  // One object fills both look-up roles of the notice, payer and plan, which is why it appears
  // twice in Notice below.
  auto lookups = std::make_shared<PaymentNoticeLookups>(users, subscriptions, plans);
  // Needs uc.Activate to be set already: the pointer is passed as it is now, so moving this block
  // above the activation use case would hand over an empty one.
  uc.PaymentCallback = std::make_shared<application::payment::HandlePaymentCallbackUseCase>(
      payments, uc.Activate, ports.PaymentGateway,
      application::payment::HandlePaymentCallbackUseCase::Notice{ports.PaymentNotifier, lookups, lookups}, ports.Tasks,
      logger);
  deps.PaymentHandler = std::make_shared<handlers::PaymentHandler>(uc.CreatePayment, uc.PaymentCallback, logger);
  return deps;
}

std::shared_ptr<infrastructure::scheduler::SubscriptionStartScheduler> NewSubscriptionStarts(
    const Stores& stores, const std::shared_ptr<application::subscription::SubscriptionChangeNotifier>& notifier,
    const std::shared_ptr<application::invalidation::InvalidationPublisher>& invalidation,
    const infrastructure::scheduler::SlotSource& slots, const shared::logger::LoggerPtr& logger) {
  return std::make_shared<infrastructure::scheduler::SubscriptionStartScheduler>(
      std::make_shared<application::subscription::AnnounceStartedSubscriptionsUseCase>(stores.Subscriptions, notifier,
                                                                                       invalidation, logger),
      slots, logger);
}

}  // namespace tavok::interfaces::http::wire
