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
      logger_(logger ? std::move(logger) : shared::logger::NewLogger()) {}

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
  domain::user::UserPtr user;
  try {
    user = users_->GetByID(ctx, user_id);
  } catch (...) {
    errors::Wrap("failed to get user");
  }
  if (!user) throw errors::NewNotFoundError("user not found");

  std::optional<vo::Password> old_password;
  try {
    old_password = vo::NewPassword(req.OldPassword);
  } catch (...) {
    throw errors::NewValidationError("invalid old password format");
  }
  std::optional<vo::Password> new_password;
  try {
    new_password = vo::NewPassword(req.NewPassword);
  } catch (const std::exception& e) {
    throw errors::NewValidationError(std::string("invalid new password: ") + e.what());
  }

  try {
    user->ChangePassword(*old_password, *new_password, *hasher_);
  } catch (const std::exception& e) {
    throw errors::NewValidationError(e.what());
  }

  try {
    users_->Update(ctx, *user);
  } catch (...) {
    errors::Wrap("failed to save user updates");
  }

  if (req.LogoutAllDevices) {
    try {
      sessions_->DeleteByUserID(user->ID());
      logger_->Info("logged out all devices", "user_id", user->ID());
    } catch (...) {
      logger_->Warn("failed to delete user sessions", "user_id", user->ID(), "error", std::current_exception());
    }
  }
  logger_->Info("password changed successfully", "user_id", user->ID());
}

}  // namespace tavok::application::user
