/*
 * Keeps the outcome of agent token checks in Redis, so that Recall can answer for a token already
 * checked. A caller takes CheckMark first, makes its check, then hands the mark to Remember, whose
 * script compares it with the stamp ForgetAgent leaves. The index set ties an agent to its hashes,
 * so that ForgetAgent finds the entries to delete without scanning the keys.
 */
#include "internal/infrastructure/cache/redis_validated_tokens.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_script.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::cache {

namespace {

// ForgetAgent hands its script this key without the hash as the prefix to extend, so the two
// spellings must change together.
std::string TokenEntryKey(std::string_view kind, std::string_view hash) {
  return "agent_token:" + std::string(kind) + ":" + std::string(hash);
}
std::string TokenIndexKey(std::string_view kind, std::uint64_t agent_id) {
  return "agent_token_index:" + std::string(kind) + ":" + std::to_string(agent_id);
}
std::string TokenRevokedKey(std::string_view kind, std::uint64_t agent_id) {
  return "agent_token_revoked:" + std::string(kind) + ":" + std::to_string(agent_id);
}

// KEYS: entry, index, the agent's revocation. ARGV: when the check began
// (microseconds of Redis's clock), the agent's record, the max age in
// seconds, the hash.
const RedisScript& RememberTokenScript() {
  // A tie counts as revoked: a mark equal to the stored stamp writes nothing and gives 0. Each
  // write starts the index's lifetime anew, since ForgetAgent could not find an entry that
  // outlived the index.
  static const RedisScript script(R"(
local revoked = redis.call('GET', KEYS[3])
if revoked and tonumber(revoked) >= tonumber(ARGV[1]) then return 0 end
redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3])
redis.call('SADD', KEYS[2], ARGV[4])
redis.call('EXPIRE', KEYS[2], ARGV[3])
return 1
)");
  return script;
}

// KEYS: index, the agent's revocation. ARGV: the entries' key prefix, the
// max age in seconds.
const RedisScript& ForgetAgentScript() {
  // Redis runs no other command during a script, so no hash can join the index between its listing
  // and its DEL. A listed hash whose entry has already expired does no harm, as DEL passes over an
  // absent key.
  static const RedisScript script(R"(
local now = redis.call('TIME')
redis.call('SET', KEYS[2], tostring(now[1] * 1000000 + now[2]), 'EX', ARGV[2])
for _, hash in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  redis.call('DEL', ARGV[1] .. hash)
end
redis.call('DEL', KEYS[1])
return 1
)");
  return script;
}

}  // namespace

RedisValidatedTokenStore::RedisValidatedTokenStore(std::shared_ptr<RedisClient> client, std::chrono::seconds max_age)
    : client_(std::move(client)), max_age_(max_age) {}

std::string RedisValidatedTokenStore::CheckMark(const shared::Context& ctx) {
  const Reply now = client_->Do(ctx, {"TIME"});
  const auto& parts = now.AsArray();
  if (parts.size() != 2) throw shared::errors::Error("unexpected reply to TIME");
  // The parts are added as numbers, not joined as text, because the microseconds come without
  // leading zeros: "1700000000" and "42" give 1700000000000042.
  return std::to_string(std::stoll(parts[0].AsString()) * 1000000 + std::stoll(parts[1].AsString()));
}

bool RedisValidatedTokenStore::Remember(const shared::Context& ctx, std::string_view kind, const std::string& hash,
                                        const application::common::RememberedAgent& agent, const std::string& mark) {
  // A name with bytes that are not valid UTF-8 is stored with replacement characters, where dump
  // would otherwise throw; Recall then gives the altered name.
  const nlohmann::json record = {{"id", agent.ID}, {"sid", agent.SID}, {"name", agent.Name}};
  const Reply reply = RememberTokenScript().Run(
      *client_, ctx, {TokenEntryKey(kind, hash), TokenIndexKey(kind, agent.ID), TokenRevokedKey(kind, agent.ID)},
      {mark, record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), std::to_string(max_age_.count()),
       hash});
  // False means that the agent was revoked since the mark and nothing was written.
  return reply.AsInteger() == 1;
}

std::optional<application::common::RememberedAgent> RedisValidatedTokenStore::Recall(const shared::Context& ctx,
                                                                                     std::string_view kind,
                                                                                     const std::string& hash) {
  const auto text = client_->Get(ctx, TokenEntryKey(kind, hash));
  if (!text) return std::nullopt;
  // An entry that is not JSON, or lacks one of the three fields, throws here, so it is told apart
  // from a token not remembered.
  return shared::errors::WrapErrors("failed to read a remembered agent token", [&] {
    const auto record = nlohmann::json::parse(*text);
    return application::common::RememberedAgent{record.at("id").get<std::uint64_t>(),
                                                record.at("sid").get<std::string>(),
                                                record.at("name").get<std::string>()};
  });
}

// The hash stays in the agent's index until the index expires or ForgetAgent drops it.
void RedisValidatedTokenStore::ForgetToken(const shared::Context& ctx, std::string_view kind, const std::string& hash) {
  (void)client_->Del(ctx, {TokenEntryKey(kind, hash)});
}

// The stamp is written even when the agent has no index, so that a check begun earlier is still
// refused by Remember.
void RedisValidatedTokenStore::ForgetAgent(const shared::Context& ctx, std::string_view kind, std::uint64_t agent_id) {
  (void)ForgetAgentScript().Run(*client_, ctx, {TokenIndexKey(kind, agent_id), TokenRevokedKey(kind, agent_id)},
                                {"agent_token:" + std::string(kind) + ":", std::to_string(max_age_.count())});
}

}  // namespace tavok::infrastructure::cache
