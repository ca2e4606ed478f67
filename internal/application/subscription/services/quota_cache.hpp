#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/shared/context/context.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::application::subscription {

// What the traffic fast paths need to decide without the database whether a
// subscription has used up its traffic.
struct CachedQuota {
  std::int64_t Limit = 0;  // bytes; 0 = unlimited
  shared::Instant PeriodStart{};
  shared::Instant PeriodEnd{};
  std::string PlanType;
  bool Suspended = false;
};

// Per-subscription quota entries shared by every process. Failures are
// thrown as errors naming the step.
class SubscriptionQuotaCache {
 public:
  virtual ~SubscriptionQuotaCache() = default;
  // Nothing on a miss.
  virtual std::optional<CachedQuota> GetQuota(const shared::Context& ctx, std::uint64_t subscription_id) = 0;
  virtual void InvalidateQuota(const shared::Context& ctx, std::uint64_t subscription_id) = 0;
  virtual bool IsSuspended(const shared::Context& ctx, std::uint64_t subscription_id) = 0;
  // Sets the flag only on an entry that exists, in one step; never creates
  // one and leaves its time to live alone.
  virtual void MarkSuspended(const shared::Context& ctx, std::uint64_t subscription_id) = 0;
  virtual void SetQuota(const shared::Context& ctx, std::uint64_t subscription_id, const CachedQuota& quota) = 0;
};

}  // namespace tavok::application::subscription
