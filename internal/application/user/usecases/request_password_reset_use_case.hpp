#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/application/user/usecases/email_service.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::application::user {

struct RequestPasswordResetCommand {
  std::string Email;
};

// The forgotten-password request: mails a one-time reset link, at most once
// a minute per address as typed. The wait is kept in this object's memory,
// so it holds per process and is gone after a restart.
class RequestPasswordResetUseCase {
 public:
  static constexpr std::chrono::seconds kRateLimitWindow{60};
  // How often the map is purged, and the age beyond which an entry goes.
  static constexpr std::chrono::minutes kRateLimitCleanupInterval{10};

  RequestPasswordResetUseCase(std::shared_ptr<domain::user::Repository> users, std::shared_ptr<EmailService> email,
                              shared::logger::LoggerPtr logger);

  // Succeeds whether or not an account exists, so the answer does not tell.
  // Refuses with the untyped 400 "please wait before requesting another
  // password reset" (only an address that was sent a link within the
  // window); a failed step is a plain "failed to generate reset token: ..."
  // or "failed to update user: ...". The mail
  // goes to the address stored on the account, never to the text typed:
  // the lookup ignores case and accents, so the two may differ.
  void Execute(const shared::Context& ctx, const RequestPasswordResetCommand& cmd) const;

 private:
  void CheckRateLimit(const std::string& email) const;
  void RecordRateLimit(const std::string& email) const;
  // Caller holds rate_limiter_mu_.
  void CleanupExpiredEntries(shared::Instant now) const;

  std::shared_ptr<domain::user::Repository> users_;
  std::shared_ptr<EmailService> email_;
  shared::logger::LoggerPtr logger_;

  // The check and the record are separate short steps: requests for one
  // address arriving together may each pass the check. No store or mail
  // call runs under the lock.
  mutable std::mutex rate_limiter_mu_;
  mutable std::map<std::string, shared::Instant, std::less<>> rate_limiter_;
  mutable shared::Instant last_cleanup_;
};

}  // namespace tavok::application::user
