#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/application/user/usecases/email_service.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::application::user {

struct RequestPasswordResetCommand {
  std::string Email;
};

// Waits that every server process sees (Redis): a key held until an
// instant, taken in one step so that of requests racing for it exactly one
// gets it.
class ResetWaits {
 public:
  virtual ~ResetWaits() = default;
  // Takes `key` until now + hold unless it is held past now; true when
  // taken by this call.
  virtual bool Claim(const shared::Context& ctx, const std::string& key, shared::Instant now,
                     std::chrono::milliseconds hold) = 0;
  virtual void Release(const shared::Context& ctx, const std::string& key) = 0;
};

// The forgotten-password request: mails a one-time reset link, at most once
// a minute per address. The wait is claimed before anything is looked up,
// for every address alike, so the answer is the same whether or not an
// account has it.
class RequestPasswordResetUseCase {
 public:
  static constexpr std::chrono::seconds kRateLimitWindow{60};
  static constexpr std::string_view kWaitKeyPrefix = "password_reset:wait:";

  RequestPasswordResetUseCase(std::shared_ptr<domain::user::Repository> users, std::shared_ptr<EmailService> email,
                              std::shared_ptr<ResetWaits> waits, shared::logger::LoggerPtr logger);

  // Refuses with the untyped 400 "please wait before requesting another
  // password reset" when the address (trimmed, in lower case) was asked for
  // within the window, whether or not it has an account; otherwise
  // succeeds whether or not it has one. Fails with a plain error when the
  // wait cannot be claimed ("failed to claim the reset wait: ...") or a
  // link cannot be stored ("failed to generate reset token: ...", "failed
  // to update user: ..."); the last two give the wait back. The mail goes to
  // the address stored on the account, never to the text typed: the lookup
  // ignores case and accents, so the two may differ, and the account's own
  // address is held for the window too, so variants of it send no second
  // link.
  void Execute(const shared::Context& ctx, const RequestPasswordResetCommand& cmd) const;

 private:
  bool Claim(const shared::Context& ctx, const std::string& address) const;
  void Release(const shared::Context& ctx, const std::string& address) const;

  std::shared_ptr<domain::user::Repository> users_;
  std::shared_ptr<EmailService> email_;
  std::shared_ptr<ResetWaits> waits_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::application::user
