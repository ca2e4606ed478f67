#include "internal/infrastructure/cache/redis_claims.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "internal/infrastructure/cache/redis_client.hpp"

namespace tavok::infrastructure::cache {

namespace {

// KEYS[1]: the claim. ARGV[1]: now, ARGV[2]: the end of the new claim (both
// in milliseconds since the epoch), ARGV[3]: how long Redis keeps the key.
// A claim whose end has not come is kept; otherwise the key is taken.
constexpr const char* kClaimScript = R"(
local held = redis.call('GET', KEYS[1])
if held and tonumber(held) and tonumber(held) > tonumber(ARGV[1]) then return 0 end
redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[3])
return 1
)";

long long Millis(shared::Instant t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

RedisClaims::RedisClaims(std::shared_ptr<RedisClient> client) : client_(std::move(client)) {}

bool RedisClaims::Claim(const shared::Context& ctx, std::string_view key, shared::Instant now,
                        std::chrono::milliseconds hold) {
  const long long keep = std::max<long long>(hold.count(), 1);
  const Reply reply = client_->Do(ctx, {"EVAL", kClaimScript, "1", std::string(key), std::to_string(Millis(now)),
                                        std::to_string(Millis(now) + keep), std::to_string(keep)});
  return reply.AsInteger() == 1;
}

void RedisClaims::Release(const shared::Context& ctx, std::string_view key) {
  (void)client_->Del(ctx, {std::string(key)});
}

}  // namespace tavok::infrastructure::cache
