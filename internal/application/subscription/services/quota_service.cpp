/*
 * Measures a subscription's traffic against its plan's limit, keeps a cached copy of that limit
 * and suspends the subscription once the limit is reached. QuotaService works the figures out from
 * the stored records, QuotaCacheSyncService writes the entries the quick check reads, and
 * TrafficLimitEnforcementService uses both. Enforcement runs from a public entry point through
 * Check to GetSubscriptionQuota, then either to the suspension use case or to Release, which
 * reloads the cache entry as not suspended. Failed repository reads are logged where they happen
 * and thrown on, whereas Release only logs.
 */
#include "internal/application/subscription/services/quota_service.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::subscription {

namespace {

namespace sub = ::tavok::domain::subscription;
namespace errors = ::tavok::shared::errors;
using ::tavok::shared::logger::Level;
using ::tavok::shared::logger::OnFailure;

// A plan without features gives 0, which stands for unlimited in QuotaCheckResult and CachedQuota
// alike. Both callers are prepared for the getter to throw.
std::uint64_t TrafficLimit(const sub::Plan& plan) {
  const auto* features = plan.Features();
  return features == nullptr ? 0 : features->GetTrafficLimit();
}

// Clamps because a plain cast of a value above the signed maximum would come out negative: 2^63
// becomes 2^63-1 here. A negative limit would pass for unlimited in the quick check, which takes 0
// or less that way.
std::int64_t SignedLimit(std::uint64_t limit) {
  return limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(limit);
}

}  // namespace

// An empty result means that every resource type counts, not that the plan type is unknown. An
// unrecognised or empty plan type falls through to "node", so a plan type that counts anything
// else needs its own line here.
std::optional<std::string> ResourceTypeForPlan(std::string_view plan_type) {
  if (plan_type == "forward") return std::string("forward_rule");
  if (plan_type == "hybrid") return std::nullopt;
  return std::string("node");
}

// ---------------------------------------------------------------- quota service

QuotaService::QuotaService(std::shared_ptr<sub::SubscriptionRepository> subscriptions,
                           std::shared_ptr<sub::PlanRepository> plans, std::shared_ptr<PeriodUsageReader> usage,
                           shared::logger::LoggerPtr log)
    : subscriptions_(std::move(subscriptions)),
      plans_(std::move(plans)),
      usage_(std::move(usage)),
      log_(shared::logger::Required(std::move(log), "QuotaService")) {
  // The parameters were moved into the members above, so the members have to be tested. The
  // methods below rely on this and use the pointers unchecked.
  if (!subscriptions_) throw std::invalid_argument("QuotaService: no subscription repository");
  if (!plans_) throw std::invalid_argument("QuotaService: no plan repository");
  if (!usage_) throw std::invalid_argument("QuotaService: no period usage reader");
}

traffic::TrafficSummary QuotaService::Used(const shared::Context& ctx, std::uint64_t subscription_id,
                                           std::string_view plan_type, shared::Instant period_start,
                                           shared::Instant period_end) {
  const auto type = ResourceTypeForPlan(plan_type);
  // Node traffic is staged before it reaches the buckets: a running period
  // of a plan that counts it adds what is staged (the reader tells a
  // running period by the one reading of the clock it sums by).
  return usage_->Read(ctx, subscription_id, type, period_start, period_end, !type || *type == "node");
}

std::optional<traffic::TrafficSummary> QuotaService::GetWholePeriodUse(const shared::Context& ctx,
                                                                       std::uint64_t subscription_id,
                                                                       std::string_view plan_type,
                                                                       shared::Instant period_start,
                                                                       shared::Instant period_end) {
  // The type and the staged-traffic flag must be chosen just as in Used, or the two would differ
  // for the same period: "forward" reads forward_rule use without staged traffic, "hybrid" asks
  // for all types with it.
  const auto type = ResourceTypeForPlan(plan_type);
  return usage_->ReadWhole(ctx, subscription_id, type, period_start, period_end, !type || *type == "node");
}

// Loads the subscription, then the plan it names, then the use, and stops at the first thing that
// leaves nothing to check. Quota is filled in full only when Why stays None, so callers test that
// before reading it. A failed load is logged and thrown, which keeps it apart from a missing
// record.
QuotaLookup QuotaService::GetSubscriptionQuota(const shared::Context& ctx, std::uint64_t subscription_id) {
  QuotaLookup out;
  const sub::SubscriptionPtr s =
      errors::Observed([&] { return subscriptions_->GetByID(ctx, subscription_id); },
                       OnFailure(log_, "failed to get subscription", "subscription_id", subscription_id));
  // The caller says what a missing subscription means to it.
  if (!s) {
    out.Why = QuotaLookup::Absent::SubscriptionMissing;
    return out;
  }
  // Tested before the plan is loaded, so a repeated check of a suspended subscription costs a
  // single read.
  if (s->Status().String() == "suspended") {
    log_->Debug("subscription already suspended, skipping quota check", "subscription_id", subscription_id,
                "subscription_sid", s->SID());
    out.Why = QuotaLookup::Absent::Suspended;
    return out;
  }
  const sub::PlanPtr plan = errors::Observed(
      [&] { return plans_->GetByID(ctx, s->PlanID()); },
      OnFailure(log_, "failed to get plan", "subscription_id", subscription_id, "plan_id", s->PlanID()));
  if (!plan) {
    log_->Warn("plan not found for subscription", "subscription_id", subscription_id, "plan_id", s->PlanID());
    out.Why = QuotaLookup::Absent::PlanMissing;
    return out;
  }

  QuotaCheckResult& r = out.Quota;
  r.SubscriptionID = s->ID();
  r.SubscriptionSID = s->SID();
  r.PlanType = plan->PlanType().String();
  // A limit that cannot be read is logged and counted as 0, so the result says not exceeded and
  // the subscription is not suspended on an unknown limit. Build lets the same failure go up
  // instead, so no cache entry is made from it.
  if (auto failure = shared::errors::Capture([&] { r.LimitBytes = TrafficLimit(*plan); })) {
    log_->Warn("failed to get traffic limit from plan", "subscription_id", subscription_id, "plan_id", plan->ID(),
               "error", failure);
    r.LimitBytes = 0;
  }
  r.PeriodStart = s->CurrentPeriodStart();
  r.PeriodEnd = s->CurrentPeriodEnd();
  const auto used = Used(ctx, s->ID(), r.PlanType, r.PeriodStart, r.PeriodEnd);
  r.UsedBytes = used.Total;
  r.UsedUpload = used.Upload;
  r.UsedDownload = used.Download;
  // Reaching the limit is enough: with a limit of 100, a use of 100 is exceeded with 0 remaining,
  // and a use of 30 leaves 70. Comparing before subtracting keeps the unsigned difference from
  // wrapping. An unlimited plan also shows 0 remaining, so RemainingBytes alone does not tell it
  // from a spent one.
  r.IsExceeded = r.LimitBytes > 0 && r.UsedBytes >= r.LimitBytes;
  r.RemainingBytes = r.UsedBytes < r.LimitBytes ? r.LimitBytes - r.UsedBytes : 0;
  return out;
}

// The result is signed so that it compares directly with CachedQuota's Limit, which went through
// the same clamp.
std::int64_t QuotaService::GetCurrentPeriodUsage(const shared::Context& ctx, std::uint64_t subscription_id,
                                                 shared::Instant period_start, shared::Instant period_end,
                                                 std::string_view plan_type) {
  return SignedLimit(Used(ctx, subscription_id, plan_type, period_start, period_end).Total);
}

// ---------------------------------------------------------------- cache sync

QuotaCacheSyncService::QuotaCacheSyncService(std::shared_ptr<sub::SubscriptionRepository> subscriptions,
                                             std::shared_ptr<sub::PlanRepository> plans,
                                             std::shared_ptr<SubscriptionQuotaCache> cache,
                                             shared::logger::LoggerPtr log)
    : subscriptions_(std::move(subscriptions)),
      plans_(std::move(plans)),
      cache_(std::move(cache)),
      log_(shared::logger::Required(std::move(log), "QuotaCacheSyncService")) {
  if (!subscriptions_) throw std::invalid_argument("QuotaCacheSyncService: no subscription repository");
  if (!plans_) throw std::invalid_argument("QuotaCacheSyncService: no plan repository");
  if (!cache_) throw std::invalid_argument("QuotaCacheSyncService: no quota cache");
}

// Makes the entry for both LoadQuotaByID and SyncQuotaFromSubscription. It throws or returns a
// filled value, and both callers dereference the result untested, so an added empty return would
// need checks there.
std::optional<CachedQuota> QuotaCacheSyncService::Build(const sub::Subscription& s, const sub::Plan& plan) const {
  CachedQuota q;
  q.Limit = errors::Observed([&] { return SignedLimit(TrafficLimit(plan)); },
                             OnFailure(log_, Level::Warn, "failed to get traffic limit from plan", "subscription_id",
                                       s.ID(), "plan_id", plan.ID()));
  q.PeriodStart = s.CurrentPeriodStart();
  q.PeriodEnd = s.CurrentPeriodEnd();
  q.PlanType = plan.PlanType().String();
  // Storing this entry overwrites a flag left by MarkSuspended, which is how Release lets the
  // quick check resume.
  q.Suspended = false;
  return q;
}

// Reads both records, stores the entry and hands it back. Nothing is stored when the subscription
// or plan is missing or the subscription is inactive, so the next cache miss for it reads the
// database again.
std::optional<CachedQuota> QuotaCacheSyncService::LoadQuotaByID(const shared::Context& ctx,
                                                                std::uint64_t subscription_id) {
  const sub::SubscriptionPtr s = errors::Observed(
      [&] { return subscriptions_->GetByID(ctx, subscription_id); },
      OnFailure(log_, Level::Warn, "failed to get subscription for quota loading", "subscription_id", subscription_id));
  if (!s) {
    log_->Debug("subscription not found for quota loading", "subscription_id", subscription_id);
    return std::nullopt;
  }
  if (!s->IsActive()) {
    log_->Debug("subscription not active, skipping quota cache", "subscription_id", subscription_id, "status",
                s->Status().String());
    return std::nullopt;
  }
  const sub::PlanPtr plan = errors::Observed([&] { return plans_->GetByID(ctx, s->PlanID()); },
                                             OnFailure(log_, Level::Warn, "failed to get plan for quota loading",
                                                       "subscription_id", subscription_id, "plan_id", s->PlanID()));
  if (!plan) {
    log_->Warn("plan not found for quota loading", "subscription_id", subscription_id, "plan_id", s->PlanID());
    return std::nullopt;
  }
  auto q = Build(*s, *plan);
  // The quota is usable even when storing it fails, so the failure is only logged and the caller
  // still gets the value.
  if (auto failure = shared::errors::Capture([&] { cache_->SetQuota(ctx, subscription_id, *q); })) {
    log_->Warn("failed to cache quota after loading", "subscription_id", subscription_id, "error", failure);
  } else {
    log_->Debug("quota loaded and cached", "subscription_id", subscription_id, "limit", q->Limit, "plan_type",
                q->PlanType);
  }
  return q;
}

// Works from the record the caller holds, without reading the subscription again or testing
// IsActive. A failed cache write is thrown here, because the write is the whole result. A missing
// plan leaves an existing entry as it was.
void QuotaCacheSyncService::SyncQuotaFromSubscription(const shared::Context& ctx, const sub::Subscription& s) {
  const sub::PlanPtr plan = errors::Observed([&] { return plans_->GetByID(ctx, s.PlanID()); },
                                             OnFailure(log_, Level::Warn, "failed to get plan for quota sync",
                                                       "subscription_id", s.ID(), "plan_id", s.PlanID()));
  if (!plan) {
    log_->Warn("plan not found for quota sync", "subscription_id", s.ID(), "plan_id", s.PlanID());
    return;
  }
  const auto q = Build(s, *plan);
  errors::Observed([&] { cache_->SetQuota(ctx, s.ID(), *q); },
                   OnFailure(log_, Level::Warn, "failed to sync quota cache", "subscription_id", s.ID()));
  log_->Debug("quota cache synced", "subscription_id", s.ID(), "limit", q->Limit, "plan_type", q->PlanType);
}

void QuotaCacheSyncService::InvalidateQuota(const shared::Context& ctx, std::uint64_t subscription_id) {
  errors::Observed(
      [&] { cache_->InvalidateQuota(ctx, subscription_id); },
      OnFailure(log_, Level::Warn, "failed to invalidate quota cache", "subscription_id", subscription_id));
  log_->Debug("quota cache invalidated", "subscription_id", subscription_id);
}

// ---------------------------------------------------------------- enforcement

TrafficLimitEnforcementService::TrafficLimitEnforcementService(std::shared_ptr<QuotaService> quotas,
                                                               std::shared_ptr<SuspendSubscriptionUseCase> suspender,
                                                               std::shared_ptr<QuotaCacheSyncService> cache_sync,
                                                               shared::logger::LoggerPtr log)
    : quotas_(std::move(quotas)),
      suspender_(std::move(suspender)),
      cache_sync_(std::move(cache_sync)),
      log_(shared::logger::Required(std::move(log), "TrafficLimitEnforcementService")) {
  if (!quotas_) throw std::invalid_argument("TrafficLimitEnforcementService: no quota service");
  if (!suspender_) throw std::invalid_argument("TrafficLimitEnforcementService: no suspension use case");
  if (!cache_sync_) throw std::invalid_argument("TrafficLimitEnforcementService: no quota cache sync");
}

// The expected type filters on the plan, not on the traffic: a hybrid plan passes and is judged on
// the use of all its types. CheckAndEnforceLimit passes an empty type, which turns the filter off.
void TrafficLimitEnforcementService::CheckAndEnforceLimitForNode(const shared::Context& ctx, std::uint64_t id) {
  Check(ctx, id, "node");
}
void TrafficLimitEnforcementService::CheckAndEnforceLimitForForward(const shared::Context& ctx, std::uint64_t id) {
  Check(ctx, id, "forward");
}
void TrafficLimitEnforcementService::CheckAndEnforceLimit(const shared::Context& ctx, std::uint64_t id) {
  Check(ctx, id, "");
}

// Logs a failure instead of throwing it, because this also runs inside Check's failure handlers,
// where a second exception would get in the way of the one being reported.
void TrafficLimitEnforcementService::Release(const shared::Context& ctx, std::uint64_t subscription_id) {
  // Reload rather than clear the flag: the entry may be gone or stale.
  if (auto failure = shared::errors::Capture([&] {
        // Dropped first because LoadQuotaByID stores nothing for a subscription that is no longer
        // active; without this step the old marked entry would stay.
        cache_sync_->InvalidateQuota(ctx, subscription_id);
        cache_sync_->LoadQuotaByID(ctx, subscription_id);
      })) {
    log_->Warn("failed to release quota cache entry", "subscription_id", subscription_id, "error", failure);
  }
}

// Decides on freshly loaded records, whatever the cache said. The mismatch, within-limit and
// failure paths end in Release, so a flag set by the quick check does not outlast the decision.
void TrafficLimitEnforcementService::Check(const shared::Context& ctx, std::uint64_t subscription_id,
                                           std::string_view expected_type) {
  log_->Debug("checking traffic limit enforcement", "subscription_id", subscription_id, "expected_type", expected_type);
  // A failed read or suspension is recorded, and the entry goes back to the
  // quick check, before the failure goes up.
  auto releasing = [&](const auto& record) {
    return [&, record](const std::exception_ptr& failure) {
      record(failure);
      Release(ctx, subscription_id);
    };
  };
  const QuotaLookup quota = errors::Observed(
      [&] { return quotas_->GetSubscriptionQuota(ctx, subscription_id); },
      releasing(OnFailure(log_, "failed to get subscription quota", "subscription_id", subscription_id)));
  // None of the absent cases calls Release, so a mark on the cache entry stays and the quick check
  // goes on stopping there.
  switch (quota.Why) {
    case QuotaLookup::Absent::None:
      break;
    case QuotaLookup::Absent::SubscriptionMissing:
      log_->Warn("subscription not found, skipping limit enforcement", "subscription_id", subscription_id);
      return;
    // Suspended already (by another check, maybe of another process, that
    // crossed the limit first), or without a plan (the quota service
    // recorded that): nothing to enforce.
    case QuotaLookup::Absent::Suspended:
    case QuotaLookup::Absent::PlanMissing:
      return;
  }
  // A "node" call on a plan that is now "forward" is dropped, while "hybrid" passes for either.
  // The quick check has already filtered on the cached type, so a mismatch after its call points
  // to an outdated entry, which Release replaces.
  if (!expected_type.empty() && quota->PlanType != expected_type && quota->PlanType != "hybrid") {
    log_->Debug("subscription type mismatch, skipping enforcement", "subscription_id", subscription_id,
                "subscription_sid", quota->SubscriptionSID, "actual_type", quota->PlanType, "expected_type",
                expected_type);
    Release(ctx, subscription_id);
    return;
  }
  // The quick check compared with the cached limit, which the plan may have outgrown since;
  // Release stores the current one.
  if (!quota->IsExceeded) {
    log_->Debug("traffic within limit", "subscription_id", subscription_id, "subscription_sid", quota->SubscriptionSID,
                "used_bytes", quota->UsedBytes, "limit_bytes", quota->LimitBytes);
    Release(ctx, subscription_id);
    return;
  }
  log_->Warn("subscription traffic limit exceeded, suspending subscription", "subscription_id", subscription_id,
             "subscription_sid", quota->SubscriptionSID, "plan_type", quota->PlanType, "used_bytes", quota->UsedBytes,
             "limit_bytes", quota->LimitBytes);
  // A failure here goes through Release, so a later report can trigger another attempt. A result
  // of false ends the check without touching the cache entry.
  const bool suspended_here = errors::Observed(
      [&] {
        return suspender_->Execute(
            ctx, SuspendSubscriptionCommand{subscription_id, std::string(kTrafficLimitExceededReason)});
      },
      releasing(OnFailure(log_, "failed to suspend subscription", "subscription_id", subscription_id)));
  if (!suspended_here) {
    // Another check (of this process or another) suspended it first and
    // told the nodes.
    log_->Debug("subscription suspended by another check", "subscription_id", subscription_id);
    return;
  }
  log_->Info("subscription suspended due to traffic limit exceeded", "subscription_id", subscription_id,
             "subscription_sid", quota->SubscriptionSID, "used_bytes", quota->UsedBytes, "limit_bytes",
             quota->LimitBytes);
}

}  // namespace tavok::application::subscription
