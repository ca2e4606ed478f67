/*
 * Creates an account on an administrator's behalf. Execute looks for the address, validates the
 * fields, builds the user with its password, stores it and then hands the notice to the background
 * tasks. A taken address is caught twice, by the early lookup and by the store's own refusal, and
 * both give the same conflict error.
 */
#include "internal/application/user/usecases/create_user_use_case.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::application::user {

namespace {
namespace errors = shared::errors;
namespace vo = domain::user::valueobjects;
}  // namespace

CreateUserUseCase::CreateUserUseCase(std::shared_ptr<domain::user::Repository> users,
                                     std::shared_ptr<const domain::user::PasswordHasher> hasher,
                                     std::shared_ptr<AdminNewUserNotifier> notifier,
                                     std::shared_ptr<shared::utils::TaskLane> tasks, shared::logger::LoggerPtr logger)
    : users_(std::move(users)),
      hasher_(std::move(hasher)),
      notifier_(std::move(notifier)),
      tasks_(std::move(tasks)),
      logger_(shared::logger::Required(std::move(logger), "CreateUserUseCase")) {
  // Execute dereferences tasks_ even when no notifier is set, so the lane is required while the
  // notifier is not checked.
  if (!tasks_) throw std::invalid_argument("CreateUserUseCase: no background tasks");
}

// Tests for emptiness alone; the format rules are applied in Execute by the value objects.
std::optional<errors::AppError> CreateUserUseCase::ValidateRequest(const CreateUserRequest& req) const {
  if (req.Email.empty()) return errors::NewValidationError("email is required");
  if (req.Name.empty()) return errors::NewValidationError("name is required");
  if (req.Password.empty()) return errors::NewValidationError("password is required");
  return std::nullopt;
}

UserResponse CreateUserUseCase::Execute(const shared::Context& ctx, const CreateUserRequest& req) const {
  // The lookup uses the address as sent and runs before the format checks, so a taken address is
  // answered with the conflict even if the name or password is invalid too.
  const domain::user::UserPtr existing =
      errors::WrapErrors("failed to check existing user", [&] { return users_->GetByEmail(ctx, req.Email); });
  if (existing)
    throw errors::NewConflictError("user with this email already exists", ::tavok::shared::utils::Echo(req.Email));

  const vo::Email email =
      errors::WrapErrors(errors::NewValidationError("invalid email", "%w"), [&] { return vo::NewEmail(req.Email); });
  const vo::Name name =
      errors::WrapErrors(errors::NewValidationError("invalid name", "%w"), [&] { return vo::NewName(req.Name); });
  const vo::Password password = errors::WrapErrors(errors::NewValidationError("invalid password", "%w"),
                                                   [&] { return vo::NewPassword(req.Password); });

  const domain::user::UserPtr user = errors::WrapErrors("failed to create user", [&] {
    return domain::user::NewUser(email, name, [] { return shared::id::NewUserID(); });
  });
  // Set before Create, so the account is never stored without its password. The comment below
  // concerns two requests that both pass the lookup: the second to store gets EmailInUseError,
  // while other store failures keep the "failed to save user" prefix.
  errors::WrapErrors("failed to set password", [&] { user->SetPassword(password, *hasher_); });
  // An administrator who raced another creation of the address is told
  // what the check above would have said.
  errors::OnError<domain::user::EmailInUseError>(
      errors::NewConflictError("user with this email already exists", ::tavok::shared::utils::Echo(req.Email)),
      [&] { errors::WrapErrors("failed to save user", [&] { users_->Create(ctx, *user); }); });
  logger_->Info("user created by admin", "user_id", user->ID(), "email", user->Email().String());

  // Comes after Create so that a failed save announces nobody.
  AnnounceNewUser(notifier_, *tasks_, *user, "", logger_);
  return ToShortUserResponse(*user);
}

}  // namespace tavok::application::user
