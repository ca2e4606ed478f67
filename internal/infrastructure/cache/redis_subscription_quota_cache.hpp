#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/application/subscription/usecases/ports.hpp"

namespace tavok::infrastructure::cache {

class RedisClient;

// "subscription:quota:<id>": hash of "limit", "period_start",
// "period_end" (Unix seconds), "plan_type", "suspended" ("1" or "0"), and
// the period's instants in Unix nanoseconds beside the seconds (a reset's
// start has a fraction; older builds read only the seconds).
inline constexpr std::string_view kQuotaKeyPrefix = "subscription:quota:";
inline constexpr std::string_view kPeriodStartNanosField = "period_start_ns";
inline constexpr std::string_view kPeriodEndNanosField = "period_end_ns";
std::string QuotaKey(std::uint64_t subscription_id);

class RedisSubscriptionQuotaCache final : public application::subscription::SubscriptionQuotaCache {
 public:
  RedisSubscriptionQuotaCache(std::shared_ptr<RedisClient> client, std::chrono::seconds ttl);

  std::optional<application::subscription::CachedQuota> GetQuota(const shared::Context& ctx,
                                                                 std::uint64_t subscription_id) override;
  void InvalidateQuota(const shared::Context& ctx, std::uint64_t subscription_id) override;
  bool IsSuspended(const shared::Context& ctx, std::uint64_t subscription_id) override;
  void MarkSuspended(const shared::Context& ctx, std::uint64_t subscription_id) override;
  void SetQuota(const shared::Context& ctx, std::uint64_t subscription_id,
                const application::subscription::CachedQuota& quota) override;

 private:
  std::shared_ptr<RedisClient> client_;
  std::chrono::seconds ttl_;
};

}  // namespace tavok::infrastructure::cache
