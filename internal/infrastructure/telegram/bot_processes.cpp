/*
 * Records in Redis which processes run a bot, so that they can settle who polls and who may remove
 * the webhook. BotName derives the bot's part of the keys from its token, and process_, random per
 * object, stands for this process in both the claim and the set. Holds end by time, so a process
 * that dies without leaving stops counting by itself.
 */
#include "internal/infrastructure/telegram/bot_processes.hpp"

#include <stdexcept>
#include <utility>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/random.hpp"

namespace tavok::infrastructure::telegram {

namespace {

long long BotMillis(shared::Instant t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string PollerKey(std::string_view bot) { return "telegram:poller:" + std::string(bot); }
std::string WebhookSetKey(std::string_view bot) { return "telegram:webhook:" + std::string(bot); }

// KEYS[1]: the webhook's processes. ARGV[1]: now (ms), ARGV[2]: the leaving
// process. The processes whose hold has not ended that are left.
constexpr const char* kLeaveWebhookScript = R"(
redis.call('ZREM', KEYS[1], ARGV[2])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', ARGV[1])
return redis.call('ZCARD', KEYS[1])
)";

}  // namespace

// The shared keys depend on each process getting the same 16 hex digits from a token; another
// digest or length would put old and new processes on different keys.
std::string BotName(std::string_view bot_token) { return shared::utils::SHA256Hex(bot_token).substr(0, 16); }

RedisBotProcesses::RedisBotProcesses(std::shared_ptr<cache::RedisClient> client,
                                     std::shared_ptr<cache::RedisClaims> claims)
    : client_(std::move(client)), claims_(std::move(claims)), process_(shared::utils::RandomHex(8)) {
  if (!client_ || !claims_) throw std::invalid_argument("the bot's processes need Redis");
}

bool RedisBotProcesses::HoldPoller(const shared::Context& ctx, std::string_view bot, std::chrono::milliseconds hold) {
  return claims_->HoldFor(ctx, PollerKey(bot), process_, shared::biztime::NowUTC(), hold) ==
         cache::RedisClaims::Held::ByCaller;
}

void RedisBotProcesses::ReleasePoller(const shared::Context& ctx, std::string_view bot) {
  claims_->ReleaseHeld(ctx, PollerKey(bot), process_);
}

void RedisBotProcesses::JoinWebhook(const shared::Context& ctx, std::string_view bot, std::chrono::milliseconds hold) {
  // Joining again overwrites the member's score, which extends the hold. At 1000000 ms with a hold
  // of 30000, the score is 1030000 and the key's expiry 86430000 ms.
  const long long until = BotMillis(shared::biztime::NowUTC()) + hold.count();
  const std::string key = WebhookSetKey(bot);
  (void)client_->Do(ctx, {"ZADD", key, std::to_string(until), process_});
  // The set outlives its last member's hold by a day at most.
  (void)client_->Do(ctx, {"PEXPIRE", key, std::to_string(hold.count() + 86400000LL)});
}

// Redis runs the script as one step, so when the last two processes leave together, just the later
// one gets true. Holds that ended at or before this process's current time do not count.
bool RedisBotProcesses::LeaveWebhook(const shared::Context& ctx, std::string_view bot) {
  const cache::Reply left = client_->Do(ctx, {"EVAL", kLeaveWebhookScript, "1", WebhookSetKey(bot),
                                              std::to_string(BotMillis(shared::biztime::NowUTC())), process_});
  return left.AsInteger() == 0;
}

}  // namespace tavok::infrastructure::telegram
