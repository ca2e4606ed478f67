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

// A named claim is "<end in ms> <holder>", a closed one "closed". KEYS[1]:
// the claim. ARGV[1]: now, ARGV[2]: the end of the new claim, ARGV[3]: how
// long Redis keeps the key, ARGV[4]: the holder. 1: held by the caller
// now, 0: held by another, 2: closed.
constexpr const char* kHoldScript = R"(
local held = redis.call('GET', KEYS[1])
if held == 'closed' then return 2 end
if held then
  local sep = string.find(held, ' ', 1, true)
  if sep then
    local ending = tonumber(string.sub(held, 1, sep - 1))
    if string.sub(held, sep + 1) ~= ARGV[4] and ending and ending > tonumber(ARGV[1]) then return 0 end
  end
end
redis.call('SET', KEYS[1], ARGV[2] .. ' ' .. ARGV[4], 'PX', ARGV[3])
return 1
)";

// KEYS[1]: the claim, ARGV[1]: the holder that gives it back.
constexpr const char* kReleaseHeldScript = R"(
local held = redis.call('GET', KEYS[1])
if not held then return 0 end
local sep = string.find(held, ' ', 1, true)
if sep and string.sub(held, sep + 1) == ARGV[1] then
  redis.call('DEL', KEYS[1])
  return 1
end
return 0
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

RedisClaims::Held RedisClaims::HoldFor(const shared::Context& ctx, std::string_view key, std::string_view holder,
                                       shared::Instant now, std::chrono::milliseconds hold) {
  const long long keep = std::max<long long>(hold.count(), 1);
  const Reply reply = client_->Do(ctx, {"EVAL", kHoldScript, "1", std::string(key), std::to_string(Millis(now)),
                                        std::to_string(Millis(now) + keep), std::to_string(keep), std::string(holder)});
  switch (reply.AsInteger()) {
    case 1:
      return Held::ByCaller;
    case 2:
      return Held::Closed;
    default:
      return Held::ByOther;
  }
}

void RedisClaims::Close(const shared::Context& ctx, std::string_view key, std::chrono::milliseconds keep) {
  (void)client_->Do(ctx,
                    {"SET", std::string(key), "closed", "PX", std::to_string(std::max<long long>(keep.count(), 1))});
}

void RedisClaims::ReleaseHeld(const shared::Context& ctx, std::string_view key, std::string_view holder) {
  (void)client_->Do(ctx, {"EVAL", kReleaseHeldScript, "1", std::string(key), std::string(holder)});
}

}  // namespace tavok::infrastructure::cache
