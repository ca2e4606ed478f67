/*
 * Exchanges a reset token and a new password for a changed account: find the user by token,
 * validate the password, let the user object apply both, then leave storing, ending sessions and
 * mailing to CompletePasswordReset. Changes live only in the loaded object until that last call.
 */
#include "internal/application/user/usecases/reset_password_use_case.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "internal/application/user/usecases/password_reset_completion.hpp"
#include "internal/application/user/usecases/refusals.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::user {

namespace {
namespace errors = shared::errors;
namespace vo = domain::user::valueobjects;
}  // namespace

ResetPasswordUseCase::ResetPasswordUseCase(std::shared_ptr<domain::user::Repository> users,
                                           std::shared_ptr<domain::user::SessionRepository> sessions,
                                           std::shared_ptr<const domain::user::PasswordHasher> hasher,
                                           std::shared_ptr<EmailService> email, shared::logger::LoggerPtr logger)
    : users_(std::move(users)),
      sessions_(std::move(sessions)),
      hasher_(std::move(hasher)),
      email_(std::move(email)),
      logger_(shared::logger::Required(std::move(logger), "ResetPasswordUseCase")) {}

void ResetPasswordUseCase::Execute(const shared::Context& ctx, const ResetPasswordCommand& cmd) const {
  domain::user::UserPtr user;
  if (auto failure = errors::Capture([&] { user = users_->GetByPasswordResetToken(ctx, cmd.Token); })) {
    // A store that failed says nothing about the link.
    if (!errors::FindError<domain::user::UserNotFoundError>(failure)) errors::Wrap("failed to get user", failure);
    logger_->Warn("password reset token lookup failed", "error", failure);
  }
  // Covers both ways of finding nobody: a UserNotFoundError, logged above with user still null,
  // and a lookup that returns null. Checked before the password, so a dead link is reported even
  // when the password is bad too.
  if (!user) throw RequestRefusal("invalid or expired reset token");

  const vo::Password password =
      errors::WrapErrors(RequestRefusal("invalid password: %w"), [&] { return vo::NewPassword(cmd.NewPassword); });
  // Whatever the user object throws becomes a 400 with its text in place of %w.
  errors::WrapErrors(RequestRefusal("failed to reset password: %w"),
                     [&] { user->ResetPassword(cmd.Token, password, *hasher_); });

  // The mail service is lent as a raw pointer and may be null. A failed user update throws through
  // here, so success is logged only for a stored reset.
  CompletePasswordReset(ctx, *user, *users_, *sessions_, email_.get(), *logger_);
  logger_->Info("password reset successfully", "user_id", user->ID());
}

}  // namespace tavok::application::user
