#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/shared/services/token_generator.hpp"
#include "internal/domain/subscription/subscription.hpp"
#include "internal/domain/subscription/usage.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::application::subscription {

// Tells the node agents that a subscription became usable, stopped being
// usable, changed, or moved to another plan. Called after the change is
// stored, with a context of its own; a failure is logged and never changes
// the answer.
class SubscriptionChangeNotifier {
 public:
  virtual ~SubscriptionChangeNotifier() = default;
  virtual void NotifySubscriptionActivation(const ::tavok::shared::Context& ctx,
                                            const ::tavok::domain::subscription::Subscription& subscription) = 0;
  virtual void NotifySubscriptionDeactivation(const ::tavok::shared::Context& ctx,
                                              const ::tavok::domain::subscription::Subscription& subscription) = 0;
  virtual void NotifySubscriptionUpdate(const ::tavok::shared::Context& ctx,
                                        const ::tavok::domain::subscription::Subscription& subscription) = 0;
  // An activation on the subscription's (new) plan whose nodes of the plan
  // it left are told to drop it.
  virtual void NotifySubscriptionPlanChange(const ::tavok::shared::Context& ctx,
                                            const ::tavok::domain::subscription::Subscription& subscription,
                                            std::uint64_t left_plan_id) = 0;
};

// Rewrites the cached quota of a subscription from the subscription and its
// plan.
class QuotaCacheSyncer {
 public:
  virtual ~QuotaCacheSyncer() = default;
  virtual void SyncQuotaFromSubscription(const ::tavok::shared::Context& ctx,
                                         const ::tavok::domain::subscription::Subscription& subscription) = 0;
};

// The traffic a period start set to now (a usage reset, a renewal) must not
// count: what the period's use reads already for it, read at the start and
// kept with it, so the period counts only what is reported after it.
class PeriodUsageBases {
 public:
  virtual ~PeriodUsageBases() = default;
  // Read before the start is stored (a byte reported in between is counted
  // in the period rather than lost); throws when the traffic cannot be read.
  virtual std::vector<::tavok::domain::subscription::PeriodUsageBase> ReadAt(const ::tavok::shared::Context& ctx,
                                                                             std::uint64_t subscription_id,
                                                                             ::tavok::shared::Instant start) = 0;
  // Kept with the start, in the transaction the context carries.
  virtual void Keep(const ::tavok::shared::Context& ctx, std::uint64_t subscription_id, ::tavok::shared::Instant start,
                    const std::vector<::tavok::domain::subscription::PeriodUsageBase>& bases) = 0;
};

// What the traffic fast paths need to decide without the database whether a
// subscription has used up its traffic.
struct CachedQuota {
  std::int64_t Limit = 0;  // bytes; 0 = unlimited
  ::tavok::shared::Instant PeriodStart{};
  ::tavok::shared::Instant PeriodEnd{};
  std::string PlanType;
  bool Suspended = false;
};

// The cached quotas of subscriptions, which the traffic paths read; shared
// by every process. Failures are thrown as errors naming the step.
class SubscriptionQuotaCache {
 public:
  virtual ~SubscriptionQuotaCache() = default;
  // Nothing on a miss.
  virtual std::optional<CachedQuota> GetQuota(const ::tavok::shared::Context& ctx, std::uint64_t subscription_id) = 0;
  // Drops the cached quota of a subscription.
  virtual void InvalidateQuota(const ::tavok::shared::Context& ctx, std::uint64_t subscription_id) = 0;
  virtual bool IsSuspended(const ::tavok::shared::Context& ctx, std::uint64_t subscription_id) = 0;
  // Sets the flag only on an entry that exists, in one step; never creates
  // one and leaves its time to live alone.
  virtual void MarkSuspended(const ::tavok::shared::Context& ctx, std::uint64_t subscription_id) = 0;
  virtual void SetQuota(const ::tavok::shared::Context& ctx, std::uint64_t subscription_id,
                        const CachedQuota& quota) = 0;
};

// Issues the plain API tokens of subscriptions: the prefix followed by 64
// lowercase hex characters, and its SHA-256 hash.
class TokenGenerator {
 public:
  virtual ~TokenGenerator() = default;
  virtual ::tavok::domain::shared::services::GeneratedToken Generate(std::string_view prefix) = 0;
  virtual std::string Hash(std::string_view plain_token) const = 0;
};

// The random generator every process uses.
class RandomTokenGenerator final : public TokenGenerator {
 public:
  ::tavok::domain::shared::services::GeneratedToken Generate(std::string_view prefix) override {
    return generator_.Generate(prefix);
  }
  std::string Hash(std::string_view plain_token) const override { return generator_.Hash(plain_token); }

 private:
  ::tavok::domain::shared::services::PrefixedHexTokenGenerator generator_;
};

}  // namespace tavok::application::subscription
