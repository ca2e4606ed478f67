#include "internal/application/user/usecases/create_user_use_case.hpp"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "internal/shared/id/id.hpp"

namespace tavok::application::user {

namespace {
namespace errors = shared::errors;
namespace vo = domain::user::valueobjects;

constexpr std::chrono::seconds kNotifyTimeout{30};
}  // namespace

CreateUserUseCase::CreateUserUseCase(std::shared_ptr<domain::user::Repository> users,
                                     std::shared_ptr<const domain::user::PasswordHasher> hasher,
                                     std::shared_ptr<AdminNewUserNotifier> notifier, shared::logger::LoggerPtr logger)
    : users_(std::move(users)),
      hasher_(std::move(hasher)),
      notifier_(std::move(notifier)),
      logger_(logger ? std::move(logger) : shared::logger::NewLogger()) {}

std::optional<errors::AppError> CreateUserUseCase::ValidateRequest(const CreateUserRequest& req) const {
  if (req.Email.empty()) return errors::NewValidationError("email is required");
  if (req.Name.empty()) return errors::NewValidationError("name is required");
  if (req.Password.empty()) return errors::NewValidationError("password is required");
  return std::nullopt;
}

UserResponse CreateUserUseCase::Execute(const shared::Context& ctx, const CreateUserRequest& req) const {
  domain::user::UserPtr existing;
  try {
    existing = users_->GetByEmail(ctx, req.Email);
  } catch (...) {
    logger_->Error("database error while checking for existing user", "email", req.Email, "error",
                   std::current_exception());
    errors::Wrap("failed to check existing user");
  }
  if (existing) throw errors::NewConflictError("user with this email already exists", req.Email);

  std::optional<vo::Email> email;
  try {
    email = vo::NewEmail(req.Email);
  } catch (const std::exception& e) {
    throw errors::NewValidationError("invalid email", e.what());
  }
  std::optional<vo::Name> name;
  try {
    name = vo::NewName(req.Name);
  } catch (const std::exception& e) {
    throw errors::NewValidationError("invalid name", e.what());
  }
  std::optional<vo::Password> password;
  try {
    password = vo::NewPassword(req.Password);
  } catch (const std::exception& e) {
    throw errors::NewValidationError("invalid password", e.what());
  }

  domain::user::UserPtr user;
  try {
    user = domain::user::NewUser(email, name, [] { return shared::id::NewUserID(); });
  } catch (...) {
    errors::Wrap("failed to create user");
  }
  try {
    user->SetPassword(password, *hasher_);
  } catch (...) {
    errors::Wrap("failed to set password");
  }
  try {
    users_->Create(ctx, *user);
  } catch (...) {
    errors::Wrap("failed to save user");
  }
  logger_->Info("user created by admin", "user_id", user->ID(), "email", user->Email().String());

  if (notifier_) {
    AdminNewUserCommand cmd{user->ID(), user->SID(),      user->Email().String(), user->Name().String(),
                            "",         user->CreatedAt()};
    // Fresh context: the request may end before the notice is out.
    std::thread([notifier = notifier_, logger = logger_, cmd = std::move(cmd)] {
      try {
        notifier->NotifyNewUser(shared::Context::Background().WithTimeout(kNotifyTimeout), cmd);
      } catch (...) {
        logger->Warn("failed to notify admins about new user", "user_id", cmd.UserID, "error",
                     std::current_exception());
      }
    }).detach();
  }
  return ToShortUserResponse(*user);
}

}  // namespace tavok::application::user
