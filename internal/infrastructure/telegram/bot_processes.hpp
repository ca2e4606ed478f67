#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/infrastructure/cache/redis_claims.hpp"

namespace tavok::shared {
class Context;
}
namespace tavok::infrastructure::cache {
class RedisClient;
}

namespace tavok::infrastructure::telegram {

// What the server processes that run one bot agree on. The Bot API hands a
// bot's updates to one consumer: one process polls at a time. A webhook
// serves every process behind it: it is removed only by the last process
// that runs the bot by webhook. `bot` names the bot without its token.
class BotProcesses {
 public:
  virtual ~BotProcesses() = default;
  // Takes the bot's poller for this process for `hold`, or keeps it; false
  // while another process polls. Throws when the store cannot be reached.
  virtual bool HoldPoller(const shared::Context& ctx, std::string_view bot, std::chrono::milliseconds hold) = 0;
  virtual void ReleasePoller(const shared::Context& ctx, std::string_view bot) = 0;
  // This process runs the bot by webhook for `hold` (kept by joining again).
  virtual void JoinWebhook(const shared::Context& ctx, std::string_view bot, std::chrono::milliseconds hold) = 0;
  // This process no longer does; true when no other process does either.
  virtual bool LeaveWebhook(const shared::Context& ctx, std::string_view bot) = 0;
};

// The name a bot goes by among the processes: a digest of its token.
std::string BotName(std::string_view bot_token);

// Over Redis: the poller is the claim "telegram:poller:<bot>" (held under
// this process's random name), the webhook's processes the sorted set
// "telegram:webhook:<bot>" (each process scored by the end of its hold).
class RedisBotProcesses final : public BotProcesses {
 public:
  RedisBotProcesses(std::shared_ptr<cache::RedisClient> client, std::shared_ptr<cache::RedisClaims> claims);

  bool HoldPoller(const shared::Context& ctx, std::string_view bot, std::chrono::milliseconds hold) override;
  void ReleasePoller(const shared::Context& ctx, std::string_view bot) override;
  void JoinWebhook(const shared::Context& ctx, std::string_view bot, std::chrono::milliseconds hold) override;
  bool LeaveWebhook(const shared::Context& ctx, std::string_view bot) override;

 private:
  std::shared_ptr<cache::RedisClient> client_;
  std::shared_ptr<cache::RedisClaims> claims_;
  std::string process_;
};

}  // namespace tavok::infrastructure::telegram
