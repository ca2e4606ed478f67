#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/application/subscription/usecases/ports.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
class TransactionManager;
}

namespace tavok::application::subscription {

namespace domain = ::tavok::domain::subscription;
using ::tavok::shared::Context;

struct SuspendSubscriptionCommand {
  std::uint64_t SubscriptionID = 0;
  std::string Reason;  // required
};

// Suspends, drops the cached quota and tells the nodes of the
// deactivation. The suspension is one conditional write of the status and
// reason over a row not suspended yet, so of suspensions that race (two
// processes' traffic checks, an administrator's) exactly one writes, logs
// "subscription suspended successfully", drops the entry and tells the
// nodes; the others, and a suspension of a subscription already
// suspended, succeed and do nothing more. A row that left the statuses
// that may be suspended since it was read is the conflict error. Without
// a notifier nothing is pushed; without a cache nothing is dropped.
class SuspendSubscriptionUseCase {
 public:
  SuspendSubscriptionUseCase(std::shared_ptr<domain::SubscriptionRepository> subscriptions,
                             std::shared_ptr<SubscriptionChangeNotifier> notifier,
                             std::shared_ptr<SubscriptionQuotaCache> quota_cache,
                             ::tavok::shared::logger::LoggerPtr logger);
  // True when this call suspended it.
  bool Execute(const Context& ctx, const SuspendSubscriptionCommand& cmd) const;

 private:
  std::shared_ptr<domain::SubscriptionRepository> subscriptions_;
  std::shared_ptr<SubscriptionChangeNotifier> notifier_;
  std::shared_ptr<SubscriptionQuotaCache> quota_cache_;
  ::tavok::shared::logger::LoggerPtr log_;
};

// Lifts a suspension, rewrites the cached quota and tells the nodes of the
// activation.
class UnsuspendSubscriptionUseCase {
 public:
  UnsuspendSubscriptionUseCase(std::shared_ptr<domain::SubscriptionRepository> subscriptions,
                               std::shared_ptr<SubscriptionChangeNotifier> notifier,
                               std::shared_ptr<QuotaCacheSyncer> syncer, ::tavok::shared::logger::LoggerPtr logger);
  void Execute(const Context& ctx, std::uint64_t subscription_id) const;

 private:
  std::shared_ptr<domain::SubscriptionRepository> subscriptions_;
  std::shared_ptr<SubscriptionChangeNotifier> notifier_;
  std::shared_ptr<QuotaCacheSyncer> syncer_;
  ::tavok::shared::logger::LoggerPtr log_;
};

struct RenewSubscriptionCommand {
  std::uint64_t SubscriptionID = 0;
  std::string BillingCycle;  // required
};

// The stores a change that starts the usage period now writes together:
// the subscription, and the base of the new start (PeriodUsageBases) in the
// same transaction, so the period counts only the traffic reported after
// its start. Both are required.
//
// The base is read from Redis before the transaction, within
// kPeriodStartReadBudget: a Redis that does not answer fails the change
// with shared::db::StoreUnavailable (the routes answer 503) after that
// long, as the agents' reports bound their calls to Redis, rather than
// after the client's own time-out, and nothing is stored. The transaction
// has no such bound (a commit cut short would leave the change in doubt).
// A change the database ends to break a deadlock is read and applied again
// (ApplyAgain), so a renewal or reset is either stored with its base or
// answered failed with nothing stored.
struct PeriodStartStores {
  std::shared_ptr<PeriodUsageBases> bases;
  std::shared_ptr<::tavok::shared::db::TransactionManager> tx;
};
inline constexpr std::chrono::milliseconds kPeriodStartReadBudget{2500};

// Extends a subscription by one billing cycle of its plan (the plan must be
// active and priced for the cycle). A subscription still running gets the
// cycle added to its end; one whose end has passed gets it from now, so a
// renewal never leaves it over already. The new period starts now, either
// way, with its base (PeriodStartStores).
class RenewSubscriptionUseCase {
 public:
  // A renewal starts a new period: the cached quota is rewritten with it
  // (by quota_syncer).
  RenewSubscriptionUseCase(std::shared_ptr<domain::SubscriptionRepository> subscriptions,
                           std::shared_ptr<domain::PlanRepository> plans,
                           std::shared_ptr<domain::PlanPricingRepository> pricings, PeriodStartStores period_start,
                           std::shared_ptr<SubscriptionChangeNotifier> notifier,
                           std::shared_ptr<QuotaCacheSyncer> quota_syncer, ::tavok::shared::logger::LoggerPtr logger);
  void Execute(const Context& ctx, const RenewSubscriptionCommand& cmd) const;

 private:
  std::shared_ptr<domain::SubscriptionRepository> subscriptions_;
  std::shared_ptr<domain::PlanRepository> plans_;
  std::shared_ptr<domain::PlanPricingRepository> pricings_;
  PeriodStartStores period_start_;
  std::shared_ptr<SubscriptionChangeNotifier> notifier_;
  ::tavok::shared::logger::LoggerPtr log_;
  std::shared_ptr<QuotaCacheSyncer> quota_syncer_;
};

struct ResetSubscriptionUsageResult {
  std::uint64_t SubscriptionID = 0;
  std::string SubscriptionSID;
  bool WasSuspended = false;
  // The new period's bounds, "2025-03-01T08:30:00Z".
  std::string NewPeriodStart;
  std::string NewPeriodEnd;
};

// Starts the usage period again now (unsuspending a suspended
// subscription first) with its base (PeriodStartStores), rewrites the
// cached quota, and tells the nodes of the activation when it was
// suspended.
class ResetSubscriptionUsageUseCase {
 public:
  ResetSubscriptionUsageUseCase(std::shared_ptr<domain::SubscriptionRepository> subscriptions,
                                PeriodStartStores period_start, std::shared_ptr<SubscriptionChangeNotifier> notifier,
                                std::shared_ptr<QuotaCacheSyncer> syncer, ::tavok::shared::logger::LoggerPtr logger);
  ResetSubscriptionUsageResult Execute(const Context& ctx, std::uint64_t subscription_id) const;

 private:
  std::shared_ptr<domain::SubscriptionRepository> subscriptions_;
  PeriodStartStores period_start_;
  std::shared_ptr<SubscriptionChangeNotifier> notifier_;
  std::shared_ptr<QuotaCacheSyncer> syncer_;
  ::tavok::shared::logger::LoggerPtr log_;
};

// Effective dates of a change of plan.
inline constexpr std::string_view kEffectiveImmediate = "immediate";
inline constexpr std::string_view kEffectivePeriodEnd = "period_end";

struct ChangePlanCommand {
  std::uint64_t SubscriptionID = 0;
  std::uint64_t NewPlanID = 0;
  std::string NewPlanSID;  // wins over NewPlanID when set
  std::string ChangeType;  // "upgrade" or "downgrade": recorded in the log only
  std::string EffectiveDate;
  // Ordinary users may move only to public plans; administrators to any.
  bool PublicPlansOnly = false;
};

// Moves an active subscription to another active plan at once; the period
// and the end date stay. A change "at period end" is refused: nothing would
// apply it when the period ends.
class ChangePlanUseCase {
 public:
  // After a change the cached quota is rewritten for the new plan (by
  // quota_syncer), so the traffic paths stop comparing against the old
  // limit and plan type, and the subscription is announced (notifier, may
  // be absent) as a change of plan: an activation on its new plan, whose
  // nodes are told of it (every process takes their reports of it at once),
  // and the nodes of the plan it left that the new one does not reach are
  // told to drop it.
  ChangePlanUseCase(std::shared_ptr<domain::SubscriptionRepository> subscriptions,
                    std::shared_ptr<domain::PlanRepository> plans, std::shared_ptr<QuotaCacheSyncer> quota_syncer,
                    std::shared_ptr<SubscriptionChangeNotifier> notifier, ::tavok::shared::logger::LoggerPtr logger);
  void Execute(const Context& ctx, const ChangePlanCommand& cmd) const;

 private:
  std::shared_ptr<domain::SubscriptionRepository> subscriptions_;
  std::shared_ptr<domain::PlanRepository> plans_;
  ::tavok::shared::logger::LoggerPtr log_;
  std::shared_ptr<QuotaCacheSyncer> quota_syncer_;
  std::shared_ptr<SubscriptionChangeNotifier> notifier_;
};

}  // namespace tavok::application::subscription
