#pragma once

#include <memory>
#include <string>

#include "internal/application/user/usecases/email_service.hpp"
#include "internal/domain/user/password_hasher.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::user {

struct ResetPasswordCommand {
  std::string Token;
  std::string NewPassword;
};

// Sets a new password by the token of a reset link. The token works once;
// afterwards the failed-login count and lock are cleared and every session
// of the account has ended.
class ResetPasswordUseCase {
 public:
  ResetPasswordUseCase(std::shared_ptr<domain::user::Repository> users,
                       std::shared_ptr<domain::user::SessionRepository> sessions,
                       std::shared_ptr<const domain::user::PasswordHasher> hasher, std::shared_ptr<EmailService> email,
                       shared::logger::LoggerPtr logger);

  // Refuses with untyped 400s: "invalid or expired reset token" (no account
  // holds the token), "invalid password: ...", "failed to reset password:
  // ..." (expired or mismatching token); a failed store is a plain "failed
  // to update user: ...". A failed session removal and a failed notice
  // mail are only logged.
  void Execute(const shared::Context& ctx, const ResetPasswordCommand& cmd) const;

 private:
  std::shared_ptr<domain::user::Repository> users_;
  std::shared_ptr<domain::user::SessionRepository> sessions_;
  std::shared_ptr<const domain::user::PasswordHasher> hasher_;
  std::shared_ptr<EmailService> email_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::application::user
