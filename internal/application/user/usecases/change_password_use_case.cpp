/*
 * Changes the password of a signed-in user who supplies the old one. ValidateRequest looks at the
 * request alone; Execute does not call it, so a caller who wants those refusals runs it first.
 * Execute then works on the stored account: load, check both passwords, change, save, and end the
 * sessions if asked.
 */
#include "internal/application/user/usecases/change_password_use_case.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace tavok::application::user {

namespace {
namespace errors = shared::errors;
namespace vo = domain::user::valueobjects;
}  // namespace

ChangePasswordUseCase::ChangePasswordUseCase(std::shared_ptr<domain::user::Repository> users,
                                             std::shared_ptr<domain::user::SessionRepository> sessions,
                                             std::shared_ptr<const domain::user::PasswordHasher> hasher,
                                             shared::logger::LoggerPtr logger)
    : users_(std::move(users)),
      sessions_(std::move(sessions)),
      hasher_(std::move(hasher)),
      logger_(shared::logger::Required(std::move(logger), "ChangePasswordUseCase")) {}

// Empty fields are tested first so that they get "is required" and not the length message. The
// length is size(), which counts bytes: "abcd123" has 7 and is refused, "abcd1234" has 8 and goes
// on.
std::optional<errors::AppError> ChangePasswordUseCase::ValidateRequest(const ChangePasswordRequest& req) const {
  if (req.OldPassword.empty()) return errors::NewValidationError("old password is required");
  if (req.NewPassword.empty()) return errors::NewValidationError("new password is required");
  if (req.NewPassword.size() < 8) return errors::NewValidationError("new password must be at least 8 characters long");
  if (req.OldPassword == req.NewPassword) {
    return errors::NewValidationError("new password must be different from old password");
  }
  return std::nullopt;
}

void ChangePasswordUseCase::Execute(const shared::Context& ctx, std::uint64_t user_id,
                                    const ChangePasswordRequest& req) const {
  const domain::user::UserPtr user =
      errors::WrapErrors("failed to get user", [&] { return users_->GetByID(ctx, user_id); });
  if (!user) throw errors::NewNotFoundError("user not found");

  // The text has no %w, unlike the one for the new password, so it stays the same whichever rule
  // the old password breaks.
  const vo::Password old_password = errors::WrapErrors(errors::NewValidationError("invalid old password format"),
                                                       [&] { return vo::NewPassword(req.OldPassword); });
  const vo::Password new_password = errors::WrapErrors(errors::NewValidationError("invalid new password: %w"),
                                                       [&] { return vo::NewPassword(req.NewPassword); });
  errors::WrapErrors(errors::NewValidationError("%w"),
                     [&] { user->ChangePassword(old_password, new_password, *hasher_); });
  // Must succeed before any session is removed; if it throws, the user's sessions stay as they
  // are.
  errors::WrapErrors("failed to save user updates", [&] { users_->Update(ctx, *user); });

  if (req.LogoutAllDevices) {
    // The new password is stored by now, so a failure here is logged and the call still succeeds.
    if (auto failure = errors::Capture([&] { sessions_->DeleteByUserID(ctx, user->ID()); })) {
      logger_->Warn("failed to delete user sessions", "user_id", user->ID(), "error", failure);
    } else {
      logger_->Info("logged out all devices", "user_id", user->ID());
    }
  }
  logger_->Info("password changed successfully", "user_id", user->ID());
}

}  // namespace tavok::application::user
