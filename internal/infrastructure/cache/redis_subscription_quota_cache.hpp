#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/application/subscription/usecases/ports.hpp"

namespace tavok::infrastructure::cache {

class RedisClient;

// "subscription:quota:<id>": hash of "limit", "period_start",
// "period_end" (Unix seconds), "plan_type", "suspended" ("1" or "0").
inline constexpr std::string_view kQuotaKeyPrefix = "subscription:quota:";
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
