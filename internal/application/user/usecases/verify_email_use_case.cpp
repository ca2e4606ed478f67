/*
 * Confirms an e-mail address from the token of a verification mail. The token finds the user, the
 * aggregate checks it again and marks the address verified, a pending account is activated, and
 * one Update stores both changes together. Nothing is stored if an earlier step throws.
 */
#include "internal/application/user/usecases/verify_email_use_case.hpp"

#include <exception>
#include <utility>

#include "internal/application/user/usecases/refusals.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::user {

namespace {
namespace errors = shared::errors;
}  // namespace

VerifyEmailUseCase::VerifyEmailUseCase(std::shared_ptr<domain::user::Repository> users,
                                       shared::logger::LoggerPtr logger)
    : users_(std::move(users)), logger_(shared::logger::Required(std::move(logger), "VerifyEmailUseCase")) {}

void VerifyEmailUseCase::Execute(const shared::Context& ctx, const VerifyEmailCommand& cmd) const {
  domain::user::UserPtr user;
  // Capture hands the exception back as a value, so an unknown token can be told from a broken
  // store. In the unknown case user stays null and meets the refusal below.
  if (auto failure = errors::Capture([&] { user = users_->GetByVerificationToken(ctx, cmd.Token); })) {
    // A store that failed says nothing about the link.
    if (!errors::FindError<domain::user::UserNotFoundError>(failure)) errors::Wrap("failed to get user", failure);
    logger_->Warn("verification token lookup failed", "error", failure);
  }
  if (!user) throw RequestRefusal("invalid or expired verification token");

  // The aggregate's refusals (an expired or mismatching token) are the
  // client's to read.
  errors::WrapErrors(RequestRefusal("failed to verify email: %w"), [&] { user->VerifyEmail(cmd.Token); });
  // Activation comes after the token check, so a refused token cannot activate a pending account.
  if (user->Status().IsPending()) errors::WrapErrors("failed to activate user", [&] { user->Activate(); });
  errors::WrapErrors("failed to update user", [&] { users_->Update(ctx, *user); });
  logger_->Info("email verified successfully", "user_id", user->ID());
}

}  // namespace tavok::application::user
