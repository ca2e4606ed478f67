#include "internal/infrastructure/cache/redis_subscription_quota_cache.hpp"

#include <utility>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hash.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::cache {

namespace {

using application::subscription::CachedQuota;
using shared::errors::Error;

// Sets the flag only where the hash exists, so an entry that expires
// between a check and the write never comes back holding the flag alone.
constexpr const char* kMarkSuspendedScript = R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 then
  redis.call('HSET', KEYS[1], 'suspended', '1')
  return 1
end
return 0
)lua";

std::int64_t UnixSeconds(shared::Instant t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

std::int64_t UnixNanos(shared::Instant t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t ParseField(const Hash& h, std::string_view field) {
  const auto it = h.find(field);
  if (it == h.end()) return 0;
  const auto v = ParseInt64(it->second);
  if (!v) {
    throw Error("failed to parse " + std::string(field) + ": not a whole number: \"" + it->second + "\"");
  }
  return *v;
}

// The instant of `field` (whole Unix seconds, the form every build writes
// and reads) to the nanosecond when `nanos_field` holds the same second: a
// usage reset or a renewal starts a period at a fraction of a second, and
// the period's base is kept under that exact instant, so the quick check
// must count from the start the full check reads from the subscription's
// row. An entry of an older build has no such field, and an older build's
// rewrite leaves one of an earlier period beside its new second: each is
// read in whole seconds, as before.
shared::Instant ParseInstant(const Hash& h, std::string_view field, std::string_view nanos_field) {
  const shared::Instant whole{std::chrono::seconds(ParseField(h, field))};
  const auto it = h.find(nanos_field);
  if (it == h.end()) return whole;
  const auto nanos = ParseInt64(it->second);
  if (!nanos) return whole;
  const shared::Instant exact{std::chrono::nanoseconds(*nanos)};
  return std::chrono::floor<std::chrono::seconds>(exact) == whole ? exact : whole;
}

}  // namespace

std::string QuotaKey(std::uint64_t subscription_id) {
  return std::string(kQuotaKeyPrefix) + std::to_string(subscription_id);
}

RedisSubscriptionQuotaCache::RedisSubscriptionQuotaCache(std::shared_ptr<RedisClient> client, std::chrono::seconds ttl)
    : client_(std::move(client)), ttl_(ttl) {}

void RedisSubscriptionQuotaCache::SetQuota(const shared::Context& ctx, std::uint64_t subscription_id,
                                           const CachedQuota& quota) {
  const std::string key = QuotaKey(subscription_id);
  const std::vector<Command> commands = {
      {"HSET", key, "limit", std::to_string(quota.Limit), "period_start",
       std::to_string(UnixSeconds(quota.PeriodStart)), "period_end", std::to_string(UnixSeconds(quota.PeriodEnd)),
       "plan_type", quota.PlanType, "suspended", quota.Suspended ? "1" : "0", std::string(kPeriodStartNanosField),
       std::to_string(UnixNanos(quota.PeriodStart)), std::string(kPeriodEndNanosField),
       std::to_string(UnixNanos(quota.PeriodEnd))},
      {"EXPIRE", key, std::to_string(ttl_.count())},
  };
  shared::errors::WrapErrors("failed to set quota cache", [&] { ThrowFirstError(client_->Pipeline(ctx, commands)); });
}

std::optional<CachedQuota> RedisSubscriptionQuotaCache::GetQuota(const shared::Context& ctx,
                                                                 std::uint64_t subscription_id) {
  Hash h = shared::errors::WrapErrors("failed to get quota cache", [&] {
    return ToHash(client_->Do(ctx, {"HGETALL", QuotaKey(subscription_id)}));
  });
  if (h.empty()) return std::nullopt;
  CachedQuota q;
  q.Limit = ParseField(h, "limit");
  q.PeriodStart = ParseInstant(h, "period_start", kPeriodStartNanosField);
  q.PeriodEnd = ParseInstant(h, "period_end", kPeriodEndNanosField);
  if (const auto it = h.find("plan_type"); it != h.end()) q.PlanType = it->second;
  if (const auto it = h.find("suspended"); it != h.end()) q.Suspended = it->second == "1";
  return q;
}

void RedisSubscriptionQuotaCache::InvalidateQuota(const shared::Context& ctx, std::uint64_t subscription_id) {
  shared::errors::WrapErrors("failed to invalidate quota cache", [&] {
    client_->Do(ctx, {"DEL", QuotaKey(subscription_id)});
  });
}

bool RedisSubscriptionQuotaCache::IsSuspended(const shared::Context& ctx, std::uint64_t subscription_id) {
  Reply r = shared::errors::WrapErrors("failed to get suspended status from cache", [&] {
    return client_->Do(ctx, {"HGET", QuotaKey(subscription_id), "suspended"});
  });
  return !r.IsNil() && r.AsString() == "1";
}

void RedisSubscriptionQuotaCache::MarkSuspended(const shared::Context& ctx, std::uint64_t subscription_id) {
  shared::errors::WrapErrors("failed to mark suspended in cache", [&] {
    client_->Do(ctx, {"EVAL", kMarkSuspendedScript, "1", QuotaKey(subscription_id)});
  });
}

}  // namespace tavok::infrastructure::cache
