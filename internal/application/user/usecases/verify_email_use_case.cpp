#include "internal/application/user/usecases/verify_email_use_case.hpp"

#include <exception>
#include <utility>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::user {

namespace {
namespace errors = shared::errors;
}  // namespace

VerifyEmailUseCase::VerifyEmailUseCase(std::shared_ptr<domain::user::Repository> users,
                                       shared::logger::LoggerPtr logger)
    : users_(std::move(users)), logger_(logger ? std::move(logger) : shared::logger::NewLogger()) {}

void VerifyEmailUseCase::Execute(const shared::Context& ctx, const VerifyEmailCommand& cmd) const {
  domain::user::UserPtr user;
  try {
    user = users_->GetByVerificationToken(ctx, cmd.Token);
  } catch (...) {
    logger_->Warn("verification token lookup failed", "error", std::current_exception());
  }
  if (!user) throw errors::Error("invalid or expired verification token");

  try {
    user->VerifyEmail(cmd.Token);
  } catch (...) {
    errors::Wrap("failed to verify email");
  }
  if (user->Status().IsPending()) {
    try {
      user->Activate();
    } catch (...) {
      errors::Wrap("failed to activate user");
    }
  }
  try {
    users_->Update(ctx, *user);
  } catch (...) {
    errors::Wrap("failed to update user");
  }
  logger_->Info("email verified successfully", "user_id", user->ID());
}

}  // namespace tavok::application::user
