#include "internal/application/user/usecases/register_with_password_use_case.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

#include "internal/application/user/usecases/refusals.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"

namespace tavok::application::user {

namespace {
namespace errors = shared::errors;
namespace vo = domain::user::valueobjects;

// Says no more than that the registration failed: not that the address is
// taken.
errors::AppError AddressTaken() {
  return RequestRefusal("registration failed, please check your information or try logging in");
}
}  // namespace

RegisterWithPasswordUseCase::RegisterWithPasswordUseCase(std::shared_ptr<domain::user::Repository> users,
                                                         std::shared_ptr<const domain::user::PasswordHasher> hasher,
                                                         std::shared_ptr<EmailService> email,
                                                         std::shared_ptr<const AuthHelper> auth_helper,
                                                         std::shared_ptr<AdminNewUserNotifier> notifier,
                                                         std::shared_ptr<shared::utils::TaskLane> tasks,
                                                         shared::logger::LoggerPtr logger)
    : users_(std::move(users)),
      hasher_(std::move(hasher)),
      email_(std::move(email)),
      auth_helper_(std::move(auth_helper)),
      notifier_(std::move(notifier)),
      tasks_(std::move(tasks)),
      logger_(shared::logger::Required(std::move(logger), "RegisterWithPasswordUseCase")) {
  if (!tasks_) throw std::invalid_argument("RegisterWithPasswordUseCase: no background tasks");
}

domain::user::UserPtr RegisterWithPasswordUseCase::Execute(const shared::Context& ctx,
                                                           const RegisterWithPasswordCommand& cmd) const {
  const vo::Email email =
      errors::WrapErrors(RequestRefusal("invalid email: %w"), [&] { return vo::NewEmail(cmd.Email); });
  if (errors::WrapErrors("failed to check email existence",
                         [&] { return users_->ExistsByEmail(ctx, email.String()); })) {
    logger_->Info("registration attempt with existing email", "email", email.String());
    throw AddressTaken();
  }
  const vo::Name name = errors::WrapErrors(RequestRefusal("invalid name: %w"), [&] { return vo::NewName(cmd.Name); });
  const vo::Password password =
      errors::WrapErrors(RequestRefusal("invalid password: %w"), [&] { return vo::NewPassword(cmd.Password); });

  const domain::user::UserPtr user = errors::WrapErrors("failed to create user", [&] {
    return domain::user::NewUser(email, name, [] { return shared::id::NewUserID(); });
  });
  errors::WrapErrors("failed to set password", [&] { user->SetPassword(password, *hasher_); });
  // The verification token goes in with the row itself, so no later write
  // can leave a mailed token unstored.
  std::optional<vo::Token> verification;
  if (auto failure = errors::Capture([&] { verification = user->GenerateEmailVerificationToken(); })) {
    logger_->Warn("failed to generate verification token", "error", failure);
  }
  // A sign-up for the same address that got in between the check and the
  // insert reads as the check would have.
  errors::OnError<domain::user::EmailInUseError>(
      AddressTaken(), [&] { errors::WrapErrors("failed to create user", [&] { users_->Create(ctx, *user); }); });

  if (auto failure = errors::Capture([&] { auth_helper_->GrantAdminAndSave(ctx, user); })) {
    logger_->Warn("failed to grant admin role to first user", "user_id", user->ID(), "error", failure);
  }

  // The account is usable at once; the mail only lets the owner prove the
  // address (which linking a sign-in provider to it later requires).
  if (verification && email_) {
    if (auto failure =
            errors::Capture([&] { email_->SendVerificationEmail(user->Email().String(), verification->Value()); })) {
      logger_->Warn("failed to send verification email", "user_id", user->ID(), "error", failure);
    }
  }

  logger_->Info("user registered successfully", "user_id", user->ID(), "email", user->Email().String());
  AnnounceNewUser(notifier_, *tasks_, *user, "", logger_);
  return user;
}

}  // namespace tavok::application::user
