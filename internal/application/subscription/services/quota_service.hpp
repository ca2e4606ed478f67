#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/application/subscription/services/period_usage.hpp"
#include "internal/application/subscription/usecases/ports.hpp"
#include "internal/application/subscription/usecases/subscription_change_use_cases.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::subscription {

// A subscription's use in its current period against its plan's limit.
struct QuotaCheckResult {
  std::uint64_t SubscriptionID = 0;
  std::string SubscriptionSID;
  std::string PlanType;
  std::uint64_t UsedBytes = 0;   // of the resource types the plan covers
  std::uint64_t UsedUpload = 0;  // the same use, each direction apart
  std::uint64_t UsedDownload = 0;
  std::uint64_t LimitBytes = 0;  // 0 = unlimited
  shared::Instant PeriodStart{};
  shared::Instant PeriodEnd{};
  bool IsExceeded = false;
  std::uint64_t RemainingBytes = 0;
};

// A subscription's quota, or why there is none to check.
struct QuotaLookup {
  enum class Absent {
    None,                 // Quota holds the check
    SubscriptionMissing,  // no such subscription (or it was deleted)
    Suspended,            // suspended already: nothing to enforce
    PlanMissing,          // its plan is gone
  };
  Absent Why = Absent::None;
  QuotaCheckResult Quota;  // when Why is None

  explicit operator bool() const { return Why == Absent::None; }
  const QuotaCheckResult* operator->() const { return &Quota; }
};

// The resource type a plan type's use counts: "forward_rule" for forward
// plans, every type (none) for hybrid plans, "node" for the rest.
std::optional<std::string> ResourceTypeForPlan(std::string_view plan_type);

// Use and limits computed afresh on every call from the hour buckets and
// the daily rows (PeriodUsageReader), plus, for periods that have not
// ended, the node traffic staged and not yet moved into the buckets (so a
// limit is seen seconds after the report that crosses it, not at the next
// move); nothing is stored.
class QuotaService {
 public:
  QuotaService(std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> subscriptions,
               std::shared_ptr<::tavok::domain::subscription::PlanRepository> plans,
               std::shared_ptr<PeriodUsageReader> usage, shared::logger::LoggerPtr log);

  // The quota, or which of a missing subscription, a suspended one and a
  // missing plan left none to check; a failed load of either is thrown.
  QuotaLookup GetSubscriptionQuota(const shared::Context& ctx, std::uint64_t subscription_id);
  // The use between two instants of the types `plan_type` covers (the
  // traffic paths pass the cached plan type, so they compare the same use
  // that enforcement does), capped at the largest signed 64-bit value.
  std::int64_t GetCurrentPeriodUsage(const shared::Context& ctx, std::uint64_t subscription_id,
                                     shared::Instant period_start, shared::Instant period_end,
                                     std::string_view plan_type);
  // The same use, each direction apart, for a caller that has read the
  // subscription's period and plan type already (the traffic reminders).
  traffic::TrafficSummary GetPeriodUse(const shared::Context& ctx, std::uint64_t subscription_id,
                                       std::string_view plan_type, shared::Instant period_start,
                                       shared::Instant period_end) {
    return Used(ctx, subscription_id, plan_type, period_start, period_end);
  }
  // GetPeriodUse, or nothing when a part of the use could not be read (the
  // subscription links, which then show no figure rather than a part).
  std::optional<traffic::TrafficSummary> GetWholePeriodUse(const shared::Context& ctx, std::uint64_t subscription_id,
                                                           std::string_view plan_type, shared::Instant period_start,
                                                           shared::Instant period_end);

 private:
  // The buckets' and daily rows' use, with the staged node traffic when
  // the plan counts node traffic and the period is running. A store that
  // cannot be read adds nothing (logged): the next check reads it again.
  traffic::TrafficSummary Used(const shared::Context& ctx, std::uint64_t subscription_id, std::string_view plan_type,
                               shared::Instant period_start, shared::Instant period_end);

  std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> subscriptions_;
  std::shared_ptr<::tavok::domain::subscription::PlanRepository> plans_;
  std::shared_ptr<PeriodUsageReader> usage_;
  shared::logger::LoggerPtr log_;
};

// Fills the quota cache from the subscription and plan records.
class QuotaCacheSyncService final : public QuotaCacheSyncer {
 public:
  QuotaCacheSyncService(std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> subscriptions,
                        std::shared_ptr<::tavok::domain::subscription::PlanRepository> plans,
                        std::shared_ptr<SubscriptionQuotaCache> cache, shared::logger::LoggerPtr log);

  // Writes the entry (not suspended) from the given record.
  void SyncQuotaFromSubscription(const shared::Context& ctx,
                                 const ::tavok::domain::subscription::Subscription& subscription) override;
  void InvalidateQuota(const shared::Context& ctx, std::uint64_t subscription_id);
  // The cache fill of the traffic paths: nothing for a subscription that is
  // missing, not active or trialing, or expired (nothing is written then).
  std::optional<CachedQuota> LoadQuotaByID(const shared::Context& ctx, std::uint64_t subscription_id);

 private:
  std::optional<CachedQuota> Build(const ::tavok::domain::subscription::Subscription& subscription,
                                   const ::tavok::domain::subscription::Plan& plan) const;

  std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> subscriptions_;
  std::shared_ptr<::tavok::domain::subscription::PlanRepository> plans_;
  std::shared_ptr<SubscriptionQuotaCache> cache_;
  shared::logger::LoggerPtr log_;
};

inline constexpr std::string_view kTrafficLimitExceededReason = "traffic_limit_exceeded";

// The authoritative check behind the traffic paths' quick one: reloads the
// subscription and plan, counts the plan's types and suspends at the limit.
// When it finds the use within the limit, or fails, it rewrites the cache
// entry as not suspended, so the quick check resumes at the next report
// instead of skipping the subscription until the entry expires.
class TrafficLimitEnforcementService {
 public:
  TrafficLimitEnforcementService(std::shared_ptr<QuotaService> quotas,
                                 std::shared_ptr<SuspendSubscriptionUseCase> suspender,
                                 std::shared_ptr<QuotaCacheSyncService> cache_sync, shared::logger::LoggerPtr log);

  void CheckAndEnforceLimitForNode(const shared::Context& ctx, std::uint64_t subscription_id);
  void CheckAndEnforceLimitForForward(const shared::Context& ctx, std::uint64_t subscription_id);
  void CheckAndEnforceLimit(const shared::Context& ctx, std::uint64_t subscription_id);

 private:
  void Check(const shared::Context& ctx, std::uint64_t subscription_id, std::string_view expected_type);
  void Release(const shared::Context& ctx, std::uint64_t subscription_id);

  std::shared_ptr<QuotaService> quotas_;
  std::shared_ptr<SuspendSubscriptionUseCase> suspender_;
  std::shared_ptr<QuotaCacheSyncService> cache_sync_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::subscription
