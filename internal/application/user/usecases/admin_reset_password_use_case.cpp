/*
 * Lets an administrator replace the password of an account named by its public SID. Execute loads
 * the user, checks the new password, changes the user object, then leaves storing, session removal
 * and the notice mail to CompletePasswordReset.
 */
#include "internal/application/user/usecases/admin_reset_password_use_case.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "internal/application/user/usecases/password_reset_completion.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::user {

namespace {
namespace errors = shared::errors;
namespace vo = domain::user::valueobjects;
}  // namespace

AdminResetPasswordUseCase::AdminResetPasswordUseCase(std::shared_ptr<domain::user::Repository> users,
                                                     std::shared_ptr<domain::user::SessionRepository> sessions,
                                                     std::shared_ptr<const domain::user::PasswordHasher> hasher,
                                                     std::shared_ptr<EmailService> email,
                                                     shared::logger::LoggerPtr logger)
    : users_(std::move(users)),
      sessions_(std::move(sessions)),
      hasher_(std::move(hasher)),
      email_(std::move(email)),
      logger_(shared::logger::Required(std::move(logger), "AdminResetPasswordUseCase")) {}

void AdminResetPasswordUseCase::Execute(const shared::Context& ctx, const AdminResetPasswordCommand& cmd) const {
  // A store failure throws here with its prefix, while a null result means that no account has
  // this SID.
  const domain::user::UserPtr user =
      errors::WrapErrors("failed to get user", [&] { return users_->GetBySID(ctx, cmd.UserSID); });
  if (!user) throw errors::NewNotFoundError("user not found");

  // The administrator's input, refused like any other validation failure.
  const vo::Password password = errors::WrapErrors(errors::NewValidationError("invalid password: %w"),
                                                   [&] { return vo::NewPassword(cmd.NewPassword); });
  // This works on the loaded object and is given no repository, so a throw here leaves the stored
  // account as it was.
  errors::WrapErrors("failed to reset password", [&] { user->AdminResetPassword(password, *hasher_); });

  // Not wrapped, because the helper's "failed to update user: ..." must reach the caller as it is.
  // Session removal and mail failures are logged there, so the success line below can follow them.
  CompletePasswordReset(ctx, *user, *users_, *sessions_, email_.get(), *logger_);
  logger_->Info("admin reset password successfully", "user_id", user->ID());
}

}  // namespace tavok::application::user
