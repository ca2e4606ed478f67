#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/application/telegram/ports.hpp"

namespace tavok::infrastructure::cache {

class RedisClient;

// Bind codes: `code_bytes` random bytes as lowercase hex under
// "<prefix><code>", holding the user id in decimal for 10 minutes, consumed
// by the first Verify that finds them (GETDEL). Codes are used exactly as
// received. Each user may mint at most `max_codes` codes per 10 minutes
// (counted under "<prefix>count:<user id>"), so that a client cannot fill
// Redis with codes.
class TelegramVerifyStore : public application::telegram::VerifyCodeStore {
 public:
  static constexpr std::chrono::seconds kCodeTTL{600};
  static constexpr int kDefaultMaxCodes = 10;

  TelegramVerifyStore(std::shared_ptr<RedisClient> client, std::string prefix, std::size_t code_bytes,
                      int max_codes = kDefaultMaxCodes);

  // The users' codes: 12 hex characters under "telegram:verify:".
  static std::shared_ptr<TelegramVerifyStore> ForUsers(std::shared_ptr<RedisClient> client);
  // The administrators': 16 hex characters under "admin_telegram:verify:".
  static std::shared_ptr<TelegramVerifyStore> ForAdmins(std::shared_ptr<RedisClient> client);

  std::string Generate(const shared::Context& ctx, std::uint64_t user_id) override;
  std::uint64_t Verify(const shared::Context& ctx, const std::string& code) override;
  void Delete(const shared::Context& ctx, const std::string& code) override;

 private:
  std::shared_ptr<RedisClient> client_;
  std::string prefix_;
  std::size_t code_bytes_;
  int max_codes_;
};

// "admin_alert:<type>:<resource id>" set to "1" only when absent.
class AlertDeduplicator : public application::telegram::AlertLocks {
 public:
  explicit AlertDeduplicator(std::shared_ptr<RedisClient> client);

  bool TryAcquireAlertLock(const shared::Context& ctx, std::string_view alert_type, std::uint64_t resource_id,
                           std::chrono::seconds ttl) override;
  void ClearAlert(const shared::Context& ctx, std::string_view alert_type, std::uint64_t resource_id) override;
  // True when no lock is held.
  bool ShouldAlert(const shared::Context& ctx, std::string_view alert_type, std::uint64_t resource_id);
  void MarkAlerted(const shared::Context& ctx, std::string_view alert_type, std::uint64_t resource_id,
                   std::chrono::seconds ttl);
  // Whole seconds left; 0 when there is no lock or it has no expiry.
  std::chrono::seconds GetRemainingCooldown(const shared::Context& ctx, std::string_view alert_type,
                                            std::uint64_t resource_id);

 private:
  std::shared_ptr<RedisClient> client_;
};

}  // namespace tavok::infrastructure::cache
