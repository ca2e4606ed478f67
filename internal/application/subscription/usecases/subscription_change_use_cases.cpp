/*
 * Carries out five changes to a stored subscription: suspending it, lifting the suspension,
 * renewing it, resetting its usage and moving it to another plan. On its full path, each change
 * loads the subscription, lets the domain object accept or refuse the change, stores it, and only
 * then refreshes or drops the cached quota and tells the nodes. A quota cache failure is logged
 * and does not fail a change that is already stored. Renewal and reset also store a usage base
 * with the period start, in one transaction, and are run again from the load after a deadlock.
 */
#include "internal/application/subscription/usecases/subscription_change_use_cases.hpp"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/subscription/usecases/subscription_lifecycle_use_cases.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::application::subscription {
namespace {

namespace errors = ::tavok::shared::errors;
namespace vo = ::tavok::domain::subscription::valueobjects;
using ::tavok::shared::logger::LoggerPtr;

// Refuses a missing store while the use case is being built, because StoreWithBase uses both
// pointers without checking them. The owner's name in the message tells which use case was wired
// wrongly.
PeriodStartStores Required(PeriodStartStores stores, const std::string& owner) {
  if (!stores.bases) throw std::invalid_argument(owner + ": no period usage bases");
  if (!stores.tx) throw std::invalid_argument(owner + ": no transactions");
  return stores;
}

// Stores a subscription whose period now starts at its current start: the
// base is read first (a byte reported between that read and the store
// counts in the new period rather than in neither), within
// kPeriodStartReadBudget, then the subscription and the base are written
// together. A base that cannot be read stores nothing and is thrown as the
// store being unavailable.
void StoreWithBase(const Context& ctx, const PeriodStartStores& stores, domain::SubscriptionRepository& subscriptions,
                   domain::Subscription& s) {
  std::vector<domain::PeriodUsageBase> bases;
  try {
    // The time budget covers this read alone: the transaction below runs on ctx itself, so a slow
    // read does not eat into the time for the writes. The caller must have moved the period start
    // already, since the traffic is read for that start.
    bases = stores.bases->ReadAt(ctx.WithTimeout(kPeriodStartReadBudget), s.ID(), s.CurrentPeriodStart());
  } catch (...) {
    // The caught exception is passed on with the new error, so the reason for the failed read is
    // not lost.
    throw ::tavok::shared::db::StoreUnavailable("failed to read usage at the new period start",
                                                std::current_exception());
  }
  // Both writes must use tx, not ctx, because the context is what carries the transaction. If
  // either throws, the error leaves the callback and neither write stays, so no period start is
  // stored without its base.
  stores.tx->RunInTransaction(ctx, [&](const Context& tx) {
    errors::WrapErrors("failed to update subscription", [&] { subscriptions.Update(tx, s); });
    errors::WrapErrors("failed to keep usage at the new period start",
                       [&] { stores.bases->Keep(tx, s.ID(), s.CurrentPeriodStart(), bases); });
  });
}

}  // namespace

// ---------------------------------------------------------------- suspend

SuspendSubscriptionUseCase::SuspendSubscriptionUseCase(std::shared_ptr<domain::SubscriptionRepository> subscriptions,
                                                       std::shared_ptr<SubscriptionChangeNotifier> notifier,
                                                       std::shared_ptr<SubscriptionQuotaCache> quota_cache,
                                                       LoggerPtr logger)
    : subscriptions_(std::move(subscriptions)),
      notifier_(std::move(notifier)),
      quota_cache_(std::move(quota_cache)),
      log_(::tavok::shared::logger::Required(std::move(logger), "SuspendSubscriptionUseCase")) {}

// Returns true only when this call suspended the stored row. False means it was suspended already,
// whether before the load or by a request that got there first; in both cases the cache and the
// nodes are left alone.
bool SuspendSubscriptionUseCase::Execute(const Context& ctx, const SuspendSubscriptionCommand& cmd) const {
  const auto s = LoadSubscription(ctx, *subscriptions_, cmd.SubscriptionID);
  // The domain's refusal becomes a validation error, its own text taking the place of %w. The copy
  // changed here serves to check the change and is not itself written.
  errors::WrapErrors(errors::NewValidationError("failed to suspend subscription: %w"), [&] { s->Suspend(cmd.Reason); });
  if (!s->Changed()) {
    log_->Debug("subscription already suspended", "subscription_id", s->ID());
    return false;
  }
  // Only what the suspension changes, and only over a row not suspended
  // yet: of racing suspensions one writes, and a change stored since the
  // read (a renewal, a new plan) stays.
  const bool suspended_here = errors::WrapErrors("failed to update subscription", [&] {
    return subscriptions_->Suspend(ctx, s->ID(), cmd.Reason, s->UpdatedAt());
  });
  // A write that matched no row has several possible causes, so the row is read again to tell them
  // apart: gone is not found, suspended is a quiet false, and another status is a conflict the
  // caller has to see.
  if (!suspended_here) {
    const auto now =
        errors::WrapErrors("failed to get subscription", [&] { return subscriptions_->GetByID(ctx, s->ID()); });
    if (!now) throw errors::NewNotFoundError("subscription not found");
    // Example: two requests both load an active subscription and the first suspends it. The second
    // changes no row, reads suspended here and returns false. Had the suspension been lifted again
    // in between, it would read another status and throw instead.
    if (now->Status() != vo::SubscriptionStatus::Suspended()) {
      throw domain::SubscriptionModifiedError();
    }
    log_->Debug("subscription suspended by another request", "subscription_id", s->ID());
    return false;
  }
  // A failed read (the store logs it) leaves the copy read before.
  domain::SubscriptionPtr stored;
  (void)errors::Capture([&] { stored = subscriptions_->GetByID(ctx, s->ID()); });
  // What the nodes are told is what is stored: a plan changed since the
  // read decides which nodes drop the subscriber.
  const domain::Subscription& told = stored ? *stored : *s;
  log_->Info("subscription suspended successfully", "subscription_id", s->ID(), "reason", cmd.Reason, "status",
             told.Status().String());
  // The entry is dropped rather than rewritten, and a missing cache is skipped. The suspension is
  // stored by now, so a failure here may only be logged: throwing would report a change that took
  // place as failed.
  if (quota_cache_) {
    if (auto failure = errors::Capture([&] { quota_cache_->InvalidateQuota(ctx, s->ID()); })) {
      log_->Warn("failed to invalidate quota cache on suspend", "subscription_id", s->ID(), "error", failure);
    }
  }
  // The nodes are told with the context c handed to the callback, not with the request's ctx. The
  // callback holds told by reference, so it has to run before this method returns.
  NotifyNodes(notifier_, log_, "failed to notify nodes of subscription suspension",
              [&](SubscriptionChangeNotifier& n, const Context& c) { n.NotifySubscriptionDeactivation(c, told); });
  return true;
}

// ---------------------------------------------------------------- unsuspend

namespace {

// Must be called after the store, with the subscription as stored, as the quota is rewritten from
// that copy. Without a syncer it does nothing; an error ends here as a warning with the caller's
// text.
void SyncQuota(const std::shared_ptr<QuotaCacheSyncer>& syncer, const LoggerPtr& log, const Context& ctx,
               const domain::Subscription& s, const char* failure) {
  if (!syncer) return;
  if (auto error = errors::Capture([&] { syncer->SyncQuotaFromSubscription(ctx, s); })) {
    log->Warn(failure, "subscription_id", s.ID(), "error", error);
  }
}

}  // namespace

UnsuspendSubscriptionUseCase::UnsuspendSubscriptionUseCase(
    std::shared_ptr<domain::SubscriptionRepository> subscriptions, std::shared_ptr<SubscriptionChangeNotifier> notifier,
    std::shared_ptr<QuotaCacheSyncer> syncer, LoggerPtr logger)
    : subscriptions_(std::move(subscriptions)),
      notifier_(std::move(notifier)),
      syncer_(std::move(syncer)),
      log_(::tavok::shared::logger::Required(std::move(logger), "UnsuspendSubscriptionUseCase")) {}

// Unlike a suspension, this writes through the general Update and does not ask whether anything
// changed: each call the domain accepts is stored, synced and announced. The period start is not
// touched here, so no usage base is needed.
void UnsuspendSubscriptionUseCase::Execute(const Context& ctx, std::uint64_t subscription_id) const {
  const auto s = LoadSubscription(ctx, *subscriptions_, subscription_id);
  errors::WrapErrors(errors::NewValidationError("failed to unsuspend subscription: %w"), [&] { s->Unsuspend(); });
  errors::WrapErrors("failed to update subscription", [&] { subscriptions_->Update(ctx, *s); });
  log_->Info("subscription unsuspended successfully", "subscription_id", s->ID());
  // The quota comes before the nodes, so that when the sync succeeds the traffic paths no longer
  // read the old suspended flag by the time the nodes take the subscriber back.
  SyncQuota(syncer_, log_, ctx, *s, "failed to sync quota cache after unsuspend");
  NotifyNodes(notifier_, log_, "failed to notify nodes of subscription reactivation",
              [&](SubscriptionChangeNotifier& n, const Context& c) { n.NotifySubscriptionActivation(c, *s); });
}

// ---------------------------------------------------------------- renew

RenewSubscriptionUseCase::RenewSubscriptionUseCase(std::shared_ptr<domain::SubscriptionRepository> subscriptions,
                                                   std::shared_ptr<domain::PlanRepository> plans,
                                                   std::shared_ptr<domain::PlanPricingRepository> pricings,
                                                   PeriodStartStores period_start,
                                                   std::shared_ptr<SubscriptionChangeNotifier> notifier,
                                                   std::shared_ptr<QuotaCacheSyncer> quota_syncer, LoggerPtr logger)
    : subscriptions_(std::move(subscriptions)),
      plans_(std::move(plans)),
      pricings_(std::move(pricings)),
      period_start_(Required(std::move(period_start), "RenewSubscriptionUseCase")),
      notifier_(std::move(notifier)),
      log_(::tavok::shared::logger::Required(std::move(logger), "RenewSubscriptionUseCase")),
      quota_syncer_(std::move(quota_syncer)) {}

void RenewSubscriptionUseCase::Execute(const Context& ctx, const RenewSubscriptionCommand& cmd) const {
  // These three live outside the repeated body because the log, the quota and the notification
  // need the values of the run that was stored. Each completed run sets all of them anew.
  domain::SubscriptionPtr s;
  ::tavok::shared::Instant new_end{};
  bool started = false;
  // A deadlock undid the writes: the subscription is read and renewed again.
  ApplyAgain(ApplyAgainAfter::Deadlock, [&] {
    s = LoadSubscription(ctx, *subscriptions_, cmd.SubscriptionID);
    // Must be taken before Renew and the store touch the copy: StartedSinceStored needs the time
    // as it was read.
    const auto read_updated_at = s->UpdatedAt();
    // The plan and its price are looked up inside the repeated body too, so a second run judges
    // them as they are then, not as the undone run saw them.
    const auto plan = errors::WrapErrors("failed to get plan", [&] { return plans_->GetByID(ctx, s->PlanID()); });
    if (!plan) throw errors::NewNotFoundError("plan not found");
    if (!plan->IsActive()) throw errors::NewValidationError("plan is not active");
    if (cmd.BillingCycle.empty()) throw errors::NewValidationError("billing cycle is required for renewal");
    // The cycle's own refusal says "invalid billing cycle: <cycle>"; said once.
    const vo::BillingCycle cycle =
        errors::WrapErrors(errors::NewValidationError("%w"), [&] { return vo::ParseBillingCycle(cmd.BillingCycle); });
    // Only the existence of a price for this plan and cycle matters here; the amount is not used.
    // A failed lookup and an absent price give different errors.
    const auto pricing = errors::WrapErrors("pricing not available for selected billing cycle",
                                            [&] { return pricings_->GetByPlanAndCycle(ctx, plan->ID(), cycle); });
    if (!pricing) throw errors::NewValidationError("pricing not found for selected billing cycle");

    // A lapsed subscription is renewed from now: counted from its old end,
    // the new period could be over before it starts.
    const auto now = ::tavok::shared::biztime::NowUTC();
    // Example with a one-month cycle, renewed on 1 March: an end date of 10 March is still ahead,
    // so the month is added to it and the nine remaining days are kept. With an end date of 10
    // January the month counts from 1 March, as counting from the old end would give 10 February,
    // already past.
    const auto from = s->IsExpiredAt(now) ? now : s->EndDate();
    new_end = errors::WrapErrors(errors::NewValidationError("failed to renew subscription: %w"),
                                 [&] { return domain::PeriodEnd(from, cycle); });
    errors::WrapErrors(errors::NewValidationError("failed to renew subscription: %w"), [&] { s->Renew(new_end); });
    StoreWithBase(ctx, period_start_, *subscriptions_, *s);
    started = StartedSinceStored(read_updated_at, *s);
  });
  log_->Info("subscription renewed successfully", "subscription_id", s->ID(), "new_end_date",
             ::tavok::shared::utils::FormatRFC3339(new_end), "status", s->Status().String());
  if (quota_syncer_) {
    if (auto failure = errors::Capture([&] { quota_syncer_->SyncQuotaFromSubscription(ctx, *s); })) {
      log_->Warn("failed to sync quota cache after renewal", "subscription_id", s->ID(), "error", failure);
    }
  }
  NotifyNodes(notifier_, log_, "failed to notify nodes of subscription renewal",
              [&](SubscriptionChangeNotifier& n, const Context& c) {
                // A subscription that started with this renewal is announced as an activation; one
                // that was already running only needs an update.
                if (started) {
                  n.NotifySubscriptionActivation(c, *s);
                } else {
                  n.NotifySubscriptionUpdate(c, *s);
                }
              });
}

// ---------------------------------------------------------------- usage reset

ResetSubscriptionUsageUseCase::ResetSubscriptionUsageUseCase(
    std::shared_ptr<domain::SubscriptionRepository> subscriptions, PeriodStartStores period_start,
    std::shared_ptr<SubscriptionChangeNotifier> notifier, std::shared_ptr<QuotaCacheSyncer> syncer, LoggerPtr logger)
    : subscriptions_(std::move(subscriptions)),
      period_start_(Required(std::move(period_start), "ResetSubscriptionUsageUseCase")),
      notifier_(std::move(notifier)),
      syncer_(std::move(syncer)),
      log_(::tavok::shared::logger::Required(std::move(logger), "ResetSubscriptionUsageUseCase")) {}

ResetSubscriptionUsageResult ResetSubscriptionUsageUseCase::Execute(const Context& ctx,
                                                                    std::uint64_t subscription_id) const {
  domain::SubscriptionPtr s;
  bool was_suspended = false;
  bool started = false;
  // A deadlock undid the writes: the subscription is read and reset again.
  ApplyAgain(ApplyAgainAfter::Deadlock, [&] {
    s = LoadSubscription(ctx, *subscriptions_, subscription_id);
    // Read before ResetUsage, after which the copy may no longer show the status it was loaded
    // with. Both the result and the decision to tell the nodes depend on it.
    was_suspended = s->Status() == vo::SubscriptionStatus::Suspended();
    const auto read_updated_at = s->UpdatedAt();
    errors::WrapErrors(errors::NewValidationError("failed to reset subscription usage: %w"), [&] { s->ResetUsage(); });
    StoreWithBase(ctx, period_start_, *subscriptions_, *s);
    started = StartedSinceStored(read_updated_at, *s);
  });

  // Filled only after the repeated body has ended, so the period reported is the one that was
  // stored and not that of an undone run.
  ResetSubscriptionUsageResult result;
  result.SubscriptionID = s->ID();
  result.SubscriptionSID = s->SID();
  result.WasSuspended = was_suspended;
  result.NewPeriodStart = ::tavok::shared::utils::FormatRFC3339Seconds(s->CurrentPeriodStart());
  result.NewPeriodEnd = ::tavok::shared::utils::FormatRFC3339Seconds(s->CurrentPeriodEnd());
  log_->Info("subscription usage reset successfully", "subscription_id", s->ID(), "was_suspended", was_suspended,
             "new_period_start", result.NewPeriodStart, "new_period_end", result.NewPeriodEnd);
  SyncQuota(syncer_, log_, ctx, *s, "failed to sync quota cache after reset");
  // Either reason is enough to announce an activation. A running subscription that was neither
  // suspended nor started by the reset gets its quota rewritten, but the nodes are not told.
  if (was_suspended || started) {
    NotifyNodes(notifier_, log_, "failed to notify nodes of subscription reactivation after reset",
                [&](SubscriptionChangeNotifier& n, const Context& c) { n.NotifySubscriptionActivation(c, *s); });
  }
  return result;
}

// ---------------------------------------------------------------- change plan

ChangePlanUseCase::ChangePlanUseCase(std::shared_ptr<domain::SubscriptionRepository> subscriptions,
                                     std::shared_ptr<domain::PlanRepository> plans,
                                     std::shared_ptr<QuotaCacheSyncer> quota_syncer,
                                     std::shared_ptr<SubscriptionChangeNotifier> notifier, LoggerPtr logger)
    : subscriptions_(std::move(subscriptions)),
      plans_(std::move(plans)),
      log_(::tavok::shared::logger::Required(std::move(logger), "ChangePlanUseCase")),
      quota_syncer_(std::move(quota_syncer)),
      notifier_(std::move(notifier)) {}

void ChangePlanUseCase::Execute(const Context& ctx, const ChangePlanCommand& cmd) const {
  const auto s = LoadSubscription(ctx, *subscriptions_, cmd.SubscriptionID);
  // Kept aside because ChangePlan overwrites the plan id in the copy, while the log and the nodes
  // still need the old one.
  const auto old_plan_id = s->PlanID();
  // The plan itself is not used: a read that throws stops the change before anything is altered,
  // while an empty answer does not.
  errors::WrapErrors("failed to get old plan", [&] { return plans_->GetByID(ctx, old_plan_id); });

  const auto plan = errors::WrapErrors("failed to get new plan", [&] {
    // The SID wins when both are given; the numeric id counts only when the SID is empty.
    return cmd.NewPlanSID.empty() ? plans_->GetByID(ctx, cmd.NewPlanID) : plans_->GetBySID(ctx, cmd.NewPlanSID);
  });
  // A private plan is as good as absent to an ordinary user.
  if (!plan || (cmd.PublicPlansOnly && !plan->IsPublic())) throw errors::NewNotFoundError("new plan not found");
  if (!plan->IsActive()) throw errors::NewValidationError("new plan is not active");
  // Checked after the plan, so an absent or inactive plan is reported first. Any other effective
  // date goes on as an immediate change.
  if (cmd.EffectiveDate == kEffectivePeriodEnd) {
    throw errors::NewValidationError("plan changes at period end are not supported, use effective_date immediate");
  }

  errors::WrapErrors(errors::NewValidationError("failed to apply plan change: %w"), [&] { s->ChangePlan(plan->ID()); });
  errors::WrapErrors("failed to update subscription", [&] { subscriptions_->Update(ctx, *s); });
  log_->Info("plan changed immediately", "subscription_id", s->ID(), "old_plan_id", old_plan_id, "new_plan_id",
             plan->ID(), "change_type", cmd.ChangeType);
  // Runs even when the plan stays the same, since the subscription has been stored in that case
  // too.
  if (quota_syncer_) {
    if (auto failure = errors::Capture([&] { quota_syncer_->SyncQuotaFromSubscription(ctx, *s); })) {
      log_->Warn("failed to sync quota cache after plan change", "subscription_id", s->ID(), "error", failure);
    }
  }
  // Moving from plan 3 to plan 5 passes 3 as the plan left, so its nodes can drop the subscriber;
  // the copy already carries 5. Moving from 3 to 3 is stored and synced, but there is nothing to
  // tell the nodes.
  if (old_plan_id != plan->ID()) {
    NotifyNodes(
        notifier_, log_, "failed to notify nodes of subscription plan change",
        [&](SubscriptionChangeNotifier& n, const Context& c) { n.NotifySubscriptionPlanChange(c, *s, old_plan_id); });
  }
}

}  // namespace tavok::application::subscription
