#include "internal/application/user/usecases/register_with_password_use_case.hpp"

#include <optional>
#include <utility>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"

namespace tavok::application::user {

namespace {
namespace errors = shared::errors;
namespace vo = domain::user::valueobjects;
}  // namespace

RegisterWithPasswordUseCase::RegisterWithPasswordUseCase(std::shared_ptr<domain::user::Repository> users,
                                                         std::shared_ptr<const domain::user::PasswordHasher> hasher,
                                                         std::shared_ptr<EmailService> email,
                                                         std::shared_ptr<const AuthHelper> auth_helper,
                                                         shared::logger::LoggerPtr logger)
    : users_(std::move(users)),
      hasher_(std::move(hasher)),
      email_(std::move(email)),
      auth_helper_(std::move(auth_helper)),
      logger_(logger ? std::move(logger) : shared::logger::NewLogger()) {}

domain::user::UserPtr RegisterWithPasswordUseCase::Execute(const shared::Context& ctx,
                                                           const RegisterWithPasswordCommand& cmd) const {
  std::optional<vo::Email> email;
  try {
    email = vo::NewEmail(cmd.Email);
  } catch (...) {
    errors::Wrap("invalid email");
  }

  bool taken = false;
  try {
    taken = users_->ExistsByEmail(ctx, email->String());
  } catch (...) {
    errors::Wrap("failed to check email existence");
  }
  if (taken) {
    logger_->Info("registration attempt with existing email", "email", email->String());
    throw errors::Error("registration failed, please check your information or try logging in");
  }

  std::optional<vo::Name> name;
  try {
    name = vo::NewName(cmd.Name);
  } catch (...) {
    errors::Wrap("invalid name");
  }
  std::optional<vo::Password> password;
  try {
    password = vo::NewPassword(cmd.Password);
  } catch (...) {
    errors::Wrap("invalid password");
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
  // The verification token goes in with the row itself, so no later write
  // can leave a mailed token unstored.
  std::optional<vo::Token> verification;
  try {
    verification = user->GenerateEmailVerificationToken();
  } catch (...) {
    logger_->Warn("failed to generate verification token", "error", std::current_exception());
  }
  try {
    users_->Create(ctx, *user);
  } catch (...) {
    errors::Wrap("failed to create user");
  }

  try {
    auth_helper_->GrantAdminAndSave(ctx, user);
  } catch (...) {
    logger_->Warn("failed to grant admin role to first user", "user_id", user->ID(), "error", std::current_exception());
  }

  // The account is usable at once; the mail only lets the owner prove the
  // address (which linking a sign-in provider to it later requires).
  if (verification) {
    try {
      if (!email_) throw errors::Error("no mail service");
      email_->SendVerificationEmail(user->Email().String(), verification->Value());
    } catch (...) {
      logger_->Warn("failed to send verification email", "user_id", user->ID(), "error", std::current_exception());
    }
  }

  logger_->Info("user registered successfully", "user_id", user->ID(), "email", user->Email().String());
  return user;
}

}  // namespace tavok::application::user
