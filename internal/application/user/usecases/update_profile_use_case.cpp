/*
 * Changes the name and e-mail of one account, found by its numeric id. Execute loads the user,
 * applies the differing fields to the object in memory, and writes it back with a single Update,
 * so a refusal on the way leaves the stored row as it was. ValidateRequest looks at the request
 * alone and is not called by Execute.
 */
#include "internal/application/user/usecases/update_profile_use_case.hpp"

#include <utility>

#include "internal/application/user/usecases/user_fields.hpp"

namespace tavok::application::user {

namespace {
namespace errors = shared::errors;
}  // namespace

UpdateProfileUseCase::UpdateProfileUseCase(std::shared_ptr<domain::user::Repository> users,
                                           shared::logger::LoggerPtr logger)
    : users_(std::move(users)), logger_(shared::logger::Required(std::move(logger), "UpdateProfileUseCase")) {}

std::optional<errors::AppError> UpdateProfileUseCase::ValidateRequest(const UpdateProfileRequest& req) const {
  if (!req.Name && !req.Email) return errors::NewValidationError("at least one field must be provided for update");
  if (req.Email && req.Email->empty()) return errors::NewValidationError("email cannot be empty");
  if (req.Name && req.Name->empty()) return errors::NewValidationError("name cannot be empty");
  return std::nullopt;
}

UserResponse UpdateProfileUseCase::Execute(const shared::Context& ctx, std::uint64_t user_id,
                                           const UpdateProfileRequest& req) const {
  const domain::user::UserPtr user =
      errors::WrapErrors("failed to get user", [&] { return users_->GetByID(ctx, user_id); });
  if (!user) throw errors::NewNotFoundError("user not found");

  // An address equal to the stored text skips the lookup, which would otherwise find this very
  // account and refuse it.
  if (req.Email && *req.Email != user->Email().String()) {
    if (errors::WrapErrors("failed to check email", [&] { return users_->ExistsByEmail(ctx, *req.Email); })) {
      throw errors::NewValidationError("email already in use");
    }
    ApplyEmail(*user, *req.Email);
  }

  if (req.Name && *req.Name != user->Name().String()) ApplyName(*user, *req.Name);

  // The address can be taken between the check above and this write; the store's EmailInUseError
  // then becomes the same validation error the check gives.
  errors::OnError<domain::user::EmailInUseError>(errors::NewValidationError("email already in use"), [&] {
    errors::WrapErrors("failed to save user updates", [&] { users_->Update(ctx, *user); });
  });
  logger_->Info("profile updated successfully", "user_id", user->ID());
  return ToUserResponse(*user);
}

}  // namespace tavok::application::user
