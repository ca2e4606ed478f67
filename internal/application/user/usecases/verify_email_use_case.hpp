#pragma once

#include <memory>
#include <string>

#include "internal/domain/user/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::user {

struct VerifyEmailCommand {
  std::string Token;
};

// Confirms an account's e-mail address by the token of a verification mail.
// A pending account becomes active; any other status stays: verification
// never lifts a suspension or a deactivation.
class VerifyEmailUseCase {
 public:
  VerifyEmailUseCase(std::shared_ptr<domain::user::Repository> users, shared::logger::LoggerPtr logger);

  // Refuses with untyped 400s: "invalid or expired verification token" (no
  // account holds the token), "failed to verify email: ..." (expired or
  // mismatching). A failed step is a plain "failed to activate user: ..." or
  // "failed to update user: ...".
  void Execute(const shared::Context& ctx, const VerifyEmailCommand& cmd) const;

 private:
  std::shared_ptr<domain::user::Repository> users_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::application::user
