#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::config {
struct Config;
}
namespace tavok::shared::utils {
class TaskLane;
}
namespace tavok::shared::db {
class Database;
}
namespace tavok::domain::user {
class Repository;
}
namespace tavok::domain::subscription {
class PlanRepository;
class PlanPricingRepository;
class SubscriptionRepository;
class SubscriptionTokenRepository;
}  // namespace tavok::domain::subscription
namespace tavok::domain::payment {
class PaymentRepository;
}
namespace tavok::application::payment {
class PaymentGateway;
class AdminPaymentNotifier;
class CreatePaymentUseCase;
class HandlePaymentCallbackUseCase;
}  // namespace tavok::application::payment
namespace tavok::application::subscription {
class SubscriptionChangeNotifier;
class PeriodUsageBases;
class CreateSubscriptionUseCase;
class ActivateSubscriptionUseCase;
class CancelSubscriptionUseCase;
class DeleteSubscriptionUseCase;
class GetSubscriptionUseCase;
class ListUserSubscriptionsUseCase;
class ChangePlanUseCase;
class RenewSubscriptionUseCase;
class SuspendSubscriptionUseCase;
class UnsuspendSubscriptionUseCase;
class ResetSubscriptionUsageUseCase;
class SubscriptionQuotaCache;
class QuotaCacheSyncer;
}  // namespace tavok::application::subscription
namespace tavok::application::invalidation {
class InvalidationPublisher;
}
namespace tavok::infrastructure::scheduler {
class SubscriptionStartScheduler;
struct SlotSource;
}  // namespace tavok::infrastructure::scheduler
namespace tavok::interfaces::http::handlers {
class PlanHandler;
class SubscriptionHandler;
class SubscriptionTokenHandler;
class PaymentHandler;
}  // namespace tavok::interfaces::http::handlers

namespace tavok::interfaces::http::wire {

struct Stores;

// The subscription use cases other assemblies and the composition root
// reach (the administrator's handler, the payment callback, the notifier
// ports).
struct SubscriptionUseCases {
  std::shared_ptr<application::subscription::CreateSubscriptionUseCase> Create;
  std::shared_ptr<application::subscription::ActivateSubscriptionUseCase> Activate;
  std::shared_ptr<application::subscription::CancelSubscriptionUseCase> Cancel;
  std::shared_ptr<application::subscription::DeleteSubscriptionUseCase> Delete;
  std::shared_ptr<application::subscription::GetSubscriptionUseCase> Get;
  std::shared_ptr<application::subscription::ListUserSubscriptionsUseCase> List;
  std::shared_ptr<application::subscription::ChangePlanUseCase> ChangePlan;
  std::shared_ptr<application::subscription::RenewSubscriptionUseCase> Renew;
  std::shared_ptr<application::subscription::SuspendSubscriptionUseCase> Suspend;
  std::shared_ptr<application::subscription::UnsuspendSubscriptionUseCase> Unsuspend;
  std::shared_ptr<application::subscription::ResetSubscriptionUsageUseCase> ResetUsage;
  std::shared_ptr<application::payment::CreatePaymentUseCase> CreatePayment;
  std::shared_ptr<application::payment::HandlePaymentCallbackUseCase> PaymentCallback;
};

// What the plans and subscriptions subsystem gives the rest of the process:
// the handlers for the route table and its stores, as their domain ports,
// for the subsystems that read plans and subscriptions.
struct SubscriptionDeps {
  std::shared_ptr<handlers::PlanHandler> PlanHandler;
  std::shared_ptr<handlers::SubscriptionHandler> SubscriptionHandler;
  std::shared_ptr<handlers::SubscriptionTokenHandler> SubscriptionTokenHandler;
  std::shared_ptr<handlers::PaymentHandler> PaymentHandler;
  std::shared_ptr<domain::subscription::SubscriptionRepository> SubscriptionRepo;
  std::shared_ptr<domain::subscription::PlanRepository> SubscriptionPlanRepo;
  std::shared_ptr<domain::subscription::PlanPricingRepository> PlanPricingRepo;
  std::shared_ptr<domain::subscription::SubscriptionTokenRepository> SubscriptionTokenRepo;
  std::shared_ptr<domain::payment::PaymentRepository> PaymentRepo;
  SubscriptionUseCases UseCases;
  // Where the use cases tell of activations, deactivations and renewals
  // (the ports' notifier, or the stand-in put in its place).
  std::shared_ptr<application::subscription::SubscriptionChangeNotifier> Notifier;
};

// Stand-ins tests put in place of parts of the subsystem; an empty member
// means the part the ports give.
struct SubscriptionOverrides {
  // A recorder in place of the pushes that follow a subscription change.
  std::shared_ptr<application::subscription::SubscriptionChangeNotifier> Notifier;
};

// What the subscription use cases reach of other subsystems.
struct SubscriptionPorts {
  // The node agents (and through them the subscriptions' forward rules and
  // the other server processes) hear of activations, deactivations and
  // renewals: create, activate, cancel, suspend, unsuspend, renew, usage
  // reset.
  std::shared_ptr<application::subscription::SubscriptionChangeNotifier> Notifier;
  // The quota cache a suspension clears, and what rewrites a cached quota
  // after an unsuspension, a renewal, a change of plan or a usage reset.
  std::shared_ptr<application::subscription::SubscriptionQuotaCache> QuotaCache;
  std::shared_ptr<application::subscription::QuotaCacheSyncer> QuotaSyncer;
  // What a usage reset or renewal reads and keeps with the period start it
  // sets (the period reader); required.
  std::shared_ptr<application::subscription::PeriodUsageBases> UsageBases;
  // The payment gateway orders are opened at and callbacks verified by.
  // None is built in (the process runs without one): POST /payments is
  // then refused ("payment gateway is not configured") and no callback
  // changes a payment.
  std::shared_ptr<application::payment::PaymentGateway> PaymentGateway;
  // The administrators' notice of each successful payment.
  std::shared_ptr<application::payment::AdminPaymentNotifier> PaymentNotifier;
  // Runs the notices the requests start and do not wait for.
  std::shared_ptr<shared::utils::TaskLane> Tasks;
};

// The one place the subsystem is built: its own stores over the database
// (prices, API tokens, payments) beside the process's subscription, plan
// and user stores, the transaction manager, the use cases and the
// handlers. Subscription links are built on subscription.base_url (else
// the server's base URL); the payment gateway is told to call back at the
// server's base URL + "/payments/callback". Reaches nothing while building.
SubscriptionDeps NewSubscription(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                                 const Stores& stores, const SubscriptionPorts& ports,
                                 const shared::logger::LoggerPtr& logger, const SubscriptionOverrides& overrides = {});

// The job that tells the agents (through `notifier`, as an activation,
// which tells the forward agents of their rules too) and every process's
// memory (through `invalidation`) that subscriptions whose start came are
// usable: every 30 s, once per slot across the processes (`slots`). Built,
// not started (the server command starts it).
std::shared_ptr<infrastructure::scheduler::SubscriptionStartScheduler> NewSubscriptionStarts(
    const Stores& stores, const std::shared_ptr<application::subscription::SubscriptionChangeNotifier>& notifier,
    const std::shared_ptr<application::invalidation::InvalidationPublisher>& invalidation,
    const infrastructure::scheduler::SlotSource& slots, const shared::logger::LoggerPtr& logger);

}  // namespace tavok::interfaces::http::wire
