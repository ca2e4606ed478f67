#include "internal/infrastructure/cache/redis_agent_presence.hpp"

#include <algorithm>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_script.hpp"

namespace tavok::infrastructure::cache {

namespace {

namespace agenthub = application::agenthub;

// KEYS[1]: a mark. ARGV[1]: this process's origin.
const RedisScript& ClearPresenceScript() {
  static const RedisScript script(R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0
)");
  return script;
}

// KEYS: marks of agents this process holds. ARGV[1]: its origin, ARGV[2]:
// the marks' lifetime in milliseconds. A missing mark is put back; one of
// another process (a newer connection of the agent there) is left alone.
const RedisScript& RenewPresenceScript() {
  static const RedisScript script(R"(
for _, key in ipairs(KEYS) do
  local holder = redis.call('GET', key)
  if not holder then
    redis.call('SET', key, ARGV[1], 'PX', ARGV[2])
  elseif holder == ARGV[1] then
    redis.call('PEXPIRE', key, ARGV[2])
  end
end
return 0
)");
  return script;
}

// Redis's own now, in milliseconds, as `now`: the listing's times are on
// one clock whichever process writes or reads them.
constexpr const char* kRedisNow = R"(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
)";

// KEYS[1]: the list of live processes. ARGV[1]: this process's origin,
// ARGV[2]: how long it stays listed, in milliseconds. Listed until Redis's
// own now plus that; those listed past their time go.
const RedisScript& JoinScript() {
  static const RedisScript script(std::string(kRedisNow) + R"(
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now)
redis.call('ZADD', KEYS[1], now + tonumber(ARGV[2]), ARGV[1])
return 0
)");
  return script;
}

// KEYS[1]: the list of live processes. The origins listed live now.
const RedisScript& ProcessesScript() {
  static const RedisScript script(std::string(kRedisNow) + R"(
return redis.call('ZRANGEBYSCORE', KEYS[1], '(' .. now, '+inf')
)");
  return script;
}

constexpr const char* kProcessesKey = "agent_processes";

// Marks renewed by one script call.
constexpr std::size_t kPresenceRenewBatch = 500;

}  // namespace

RedisAgentPresence::RedisAgentPresence(std::shared_ptr<RedisClient> client, std::string origin,
                                       std::chrono::milliseconds ttl)
    : client_(std::move(client)), origin_(std::move(origin)), ttl_ms_(std::to_string(ttl.count())) {}

std::string RedisAgentPresence::Key(agenthub::AgentSide side, std::uint64_t id) {
  return "agent_presence:" + std::string(agenthub::SideName(side)) + ":" + std::to_string(id);
}

void RedisAgentPresence::Mark(const shared::Context& ctx, agenthub::AgentSide side, std::uint64_t id) {
  client_->Do(ctx, {"SET", Key(side, id), origin_, "PX", ttl_ms_});
}

void RedisAgentPresence::Clear(const shared::Context& ctx, agenthub::AgentSide side, std::uint64_t id) {
  ClearPresenceScript().Run(*client_, ctx, {Key(side, id)}, {origin_});
}

void RedisAgentPresence::Renew(const shared::Context& ctx,
                               const std::vector<std::pair<agenthub::AgentSide, std::uint64_t>>& held) {
  Join(ctx);
  std::vector<RedisScript::Call> calls;
  for (std::size_t i = 0; i < held.size(); i += kPresenceRenewBatch) {
    RedisScript::Call call;
    call.args = {origin_, ttl_ms_};
    for (std::size_t j = i; j < std::min(held.size(), i + kPresenceRenewBatch); ++j) {
      call.keys.push_back(Key(held[j].first, held[j].second));
    }
    calls.push_back(std::move(call));
  }
  if (!calls.empty()) ThrowFirstError(RenewPresenceScript().RunMany(*client_, ctx, calls));
}

void RedisAgentPresence::Join(const shared::Context& ctx) {
  JoinScript().Run(*client_, ctx, {kProcessesKey}, {origin_, ttl_ms_});
}

std::vector<std::string> RedisAgentPresence::Processes(const shared::Context& ctx) {
  std::vector<std::string> out;
  for (const auto& origin : ProcessesScript().Run(*client_, ctx, {kProcessesKey}, {}).AsArray()) {
    out.push_back(origin.AsString());
  }
  return out;
}

void RedisAgentPresence::Leave(const shared::Context& ctx) { client_->Do(ctx, {"ZREM", kProcessesKey, origin_}); }

std::optional<std::string> RedisAgentPresence::Holder(const shared::Context& ctx, agenthub::AgentSide side,
                                                      std::uint64_t id) {
  return client_->Get(ctx, Key(side, id));
}

}  // namespace tavok::infrastructure::cache
