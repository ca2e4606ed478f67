/*
 * Keeps two kinds of expiring keys in Redis: codes that lead back to a user id, and marks that
 * hold an alert back for a time. Generate counts the request before it draws and stores a code,
 * and Verify takes the code out as it reads it. The alert methods share one key per type and
 * resource, so a lock from TryAcquireAlertLock and a mark from MarkAlerted look the same to
 * ShouldAlert and GetRemainingCooldown.
 */
#include "internal/infrastructure/cache/telegram_stores.hpp"

#include <charconv>
#include <utility>

#include "internal/domain/telegram/errors.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/utils/random.hpp"

namespace tavok::infrastructure::cache {

namespace {

namespace errors = shared::errors;
namespace dt = domain::telegram;

constexpr const char* kAlertPrefix = "admin_alert:";

std::string AlertKey(std::string_view type, std::uint64_t id) {
  return std::string(kAlertPrefix) + std::string(type) + ":" + std::to_string(id);
}

}  // namespace

TelegramVerifyStore::TelegramVerifyStore(std::shared_ptr<RedisClient> client, std::string prefix,
                                         std::size_t code_bytes, int max_codes)
    : client_(std::move(client)), prefix_(std::move(prefix)), code_bytes_(code_bytes), max_codes_(max_codes) {}

std::shared_ptr<TelegramVerifyStore> TelegramVerifyStore::ForUsers(std::shared_ptr<RedisClient> client) {
  return std::make_shared<TelegramVerifyStore>(std::move(client), "telegram:verify:", 6);
}

// The prefix of its own keeps codes and counts apart from the users': the same id has a separate
// allowance in each store.
std::shared_ptr<TelegramVerifyStore> TelegramVerifyStore::ForAdmins(std::shared_ptr<RedisClient> client) {
  return std::make_shared<TelegramVerifyStore>(std::move(client), "admin_telegram:verify:", 8);
}

std::string TelegramVerifyStore::Generate(const shared::Context& ctx, std::uint64_t user_id) {
  const std::string counter = prefix_ + "count:" + std::to_string(user_id);
  std::vector<Reply> counted;
  errors::WrapErrors("failed to store verify code", [&] {
    // NX leaves a running expiry alone, so the ten minutes run from the first request counted and
    // later ones do not push the end back.
    counted = client_->Pipeline(ctx, {{"INCR", counter}, {"EXPIRE", counter, std::to_string(kCodeTTL.count()), "NX"}});
    // A failed INCR arrives as a reply, and must be thrown before the count is read from it below.
    if (counted.at(0).IsError()) throw RedisError(counted[0].str);
  });
  // The count includes this request: with a limit of 10 the tenth call reads 10 and passes, the
  // eleventh reads 11 and throws. Refused calls are counted too.
  if (counted[0].AsInteger() > max_codes_) throw dt::TooManyVerifyCodesError();

  std::string code =
      errors::WrapErrors("failed to generate random bytes", [&] { return shared::utils::RandomHex(code_bytes_); });
  // The code's own ten minutes start here, so it can outlive the counter that admitted it.
  errors::WrapErrors("failed to store verify code",
                     [&] { client_->Set(ctx, prefix_ + code, std::to_string(user_id), kCodeTTL); });
  return code;
}

std::uint64_t TelegramVerifyStore::Verify(const shared::Context& ctx, const std::string& code) {
  if (code.empty()) throw dt::VerifyCodeInvalidError();
  // Reading and deleting are one command, so of two calls racing with the same code just one gets
  // the id.
  std::optional<std::string> value = errors::WrapErrors("failed to get verify code", [&] {
    return client_->Do(ctx, {"GETDEL", prefix_ + code}).AsOptionalString();
  });
  if (!value) throw dt::VerifyCodeInvalidError();
  std::uint64_t user_id = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), user_id);
  // The whole value must be a number: "42x" stops at the x, and a value beyond 64 bits gives an
  // error code. The code is already gone from Redis by then, so a retry finds nothing.
  if (ec != std::errc() || end != value->data() + value->size() || value->empty()) {
    errors::Wrap("invalid user ID in verify code",
                 std::make_exception_ptr(errors::Error("not an unsigned decimal number: " + *value)));
  }
  return user_id;
}

// The user's count is not lowered, so a deleted code still uses up one of the allowance.
void TelegramVerifyStore::Delete(const shared::Context& ctx, const std::string& code) {
  if (code.empty()) return;
  client_->Del(ctx, {prefix_ + code});
}

AlertDeduplicator::AlertDeduplicator(std::shared_ptr<RedisClient> client) : client_(std::move(client)) {}

// Test, write and expiry are one command, so of several processes asking at once one gets true;
// the others get nil, read as false. The ttl must be positive, as Redis refuses EX 0.
bool AlertDeduplicator::TryAcquireAlertLock(const shared::Context& ctx, std::string_view alert_type,
                                            std::uint64_t resource_id, std::chrono::seconds ttl) {
  return errors::WrapErrors("failed to acquire alert lock", [&] {
    const Reply r =
        client_->Do(ctx, {"SET", AlertKey(alert_type, resource_id), "1", "EX", std::to_string(ttl.count()), "NX"});
    return !r.IsNil();
  });
}

void AlertDeduplicator::ClearAlert(const shared::Context& ctx, std::string_view alert_type, std::uint64_t resource_id) {
  errors::WrapErrors("failed to clear alert", [&] { client_->Del(ctx, {AlertKey(alert_type, resource_id)}); });
}

// Only looks and takes nothing, so two callers may both get true; where just one may go ahead,
// TryAcquireAlertLock is the call to use.
bool AlertDeduplicator::ShouldAlert(const shared::Context& ctx, std::string_view alert_type,
                                    std::uint64_t resource_id) {
  return errors::WrapErrors("failed to check alert key", [&] {
    return client_->Do(ctx, {"EXISTS", AlertKey(alert_type, resource_id)}).AsInteger() == 0;
  });
}

// Written without NX, so a mark already there is replaced and its cooldown starts again from the
// full ttl.
void AlertDeduplicator::MarkAlerted(const shared::Context& ctx, std::string_view alert_type, std::uint64_t resource_id,
                                    std::chrono::seconds ttl) {
  errors::WrapErrors("failed to mark alert", [&] { client_->Set(ctx, AlertKey(alert_type, resource_id), "1", ttl); });
}

std::chrono::seconds AlertDeduplicator::GetRemainingCooldown(const shared::Context& ctx, std::string_view alert_type,
                                                             std::uint64_t resource_id) {
  return errors::WrapErrors("failed to get cooldown", [&] {
    const long long ttl = client_->Do(ctx, {"TTL", AlertKey(alert_type, resource_id)}).AsInteger();
    // Redis answers -2 for an absent key and -1 for one without expiry; both become 0.
    return std::chrono::seconds(ttl > 0 ? ttl : 0);
  });
}

}  // namespace tavok::infrastructure::cache
