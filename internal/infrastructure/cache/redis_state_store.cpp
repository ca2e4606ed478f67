/*
 * Keeps a sign-in's code verifier in Redis between two requests, for one use. Set writes it as
 * JSON with the time of writing, and VerifyAndGet takes it out and decodes it. Both build the key
 * through the same helper and reject an empty state before Redis is asked. A failed step gets its
 * own message prefix, so the log tells a Redis error from a bad record.
 */
#include "internal/infrastructure/cache/redis_state_store.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::infrastructure::cache {

namespace {

using shared::errors::Error;

std::string Key(const std::string& state) { return std::string(RedisStateStore::kKeyPrefix) + state; }

// A missing or null field is left empty, as the record was written by this
// store; a field of another type, or a created_at that is not RFC 3339, is
// not a StateInfo.
StateInfo DecodeStateInfo(const std::string& text) {
  // Malformed JSON throws here, and VerifyAndGet puts its unmarshal prefix before the message.
  // Valid JSON of another kind, such as [], is turned away by the next check as "array".
  const auto j = nlohmann::json::parse(text);
  if (!j.is_object()) throw Error(std::string("cannot unmarshal ") + j.type_name() + " into StateInfo");
  StateInfo info;
  if (auto it = j.find("code_verifier"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) throw Error("field \"code_verifier\" is not a string");
    info.CodeVerifier = it->get<std::string>();
  }
  if (auto it = j.find("created_at"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) throw Error("field \"created_at\" is not a string");
    info.CreatedAt = shared::utils::ParseRFC3339(it->get<std::string>());
  }
  return info;
}

}  // namespace

RedisStateStore::RedisStateStore(std::shared_ptr<RedisClient> client) : client_(std::move(client)) {}

void RedisStateStore::Set(const shared::Context& ctx, const std::string& state, const std::string& code_verifier) {
  if (state.empty()) throw Error("state cannot be empty");
  if (code_verifier.empty()) throw Error("code_verifier cannot be empty");

  const std::string value = shared::errors::WrapErrors("failed to marshal state info", [&] {
    nlohmann::ordered_json j;
    j["code_verifier"] = code_verifier;
    j["created_at"] = shared::utils::FormatRFC3339(shared::biztime::NowUTC());
    return j.dump();
  });
  shared::errors::WrapErrors("failed to store state in redis", [&] {
    // Value and expiry go in one command, so no key can be left without its 600 seconds. A second
    // Set with the same state replaces the verifier and starts the time again.
    client_->Do(ctx, {"SET", Key(state), value, "EX", std::to_string(kTTL.count())});
  });
}

StateInfo RedisStateStore::VerifyAndGet(const shared::Context& ctx, const std::string& state) {
  if (state.empty()) throw Error("state cannot be empty");

  const std::optional<std::string> value = shared::errors::WrapErrors("failed to retrieve state from redis", [&] {
    return client_->Do(ctx, {"GETDEL", Key(state)}).AsOptionalString();
  });
  // A state never stored, one already used and one expired look the same here: the key is not
  // there.
  if (!value) throw application::user::StateNotFoundError();
  // GETDEL has already removed the key, so a record that fails to decode cannot be read by a
  // second try.
  return shared::errors::WrapErrors("failed to unmarshal state info", [&] { return DecodeStateInfo(*value); });
}

}  // namespace tavok::infrastructure::cache
