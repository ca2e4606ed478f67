/*
 * Applies an administrator's partial change to an account found by its public id. Execute works on
 * the loaded user field by field, in the order e-mail, name, status, role, and saves once at the
 * end, so a refusal at any step discards the earlier changes with the object. ValidateRequest
 * tests the request without the store; Execute does not call it and repeats the status and role
 * checks in its own way.
 */
#include "internal/application/user/usecases/update_user_use_case.hpp"

#include <exception>
#include <string>
#include <utility>

#include "internal/application/user/usecases/user_fields.hpp"
#include "internal/shared/authorization/user_role.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::application::user {

namespace {
namespace errors = shared::errors;
namespace vo = domain::user::valueobjects;
using shared::authorization::UserRole;

// The comparison is exact, so a role in another letter case is refused. ValidateRequest and
// Execute share this test and so accept the same roles.
bool IsAssignableRole(const std::string& role) {
  return role == shared::authorization::kRoleUser || role == shared::authorization::kRoleAdmin;
}

}  // namespace

UpdateUserUseCase::UpdateUserUseCase(std::shared_ptr<domain::user::Repository> users, shared::logger::LoggerPtr logger)
    : users_(std::move(users)), logger_(shared::logger::Required(std::move(logger), "UpdateUserUseCase")) {}

std::optional<errors::AppError> UpdateUserUseCase::ValidateRequest(const UpdateUserRequest& req) const {
  if (!req.Email && !req.Name && !req.Status && !req.Role) {
    return errors::NewValidationError("at least one field must be provided for update");
  }
  if (req.Email && req.Email->empty()) return errors::NewValidationError("email cannot be empty");
  if (req.Name && req.Name->empty()) return errors::NewValidationError("name cannot be empty");
  if (req.Status) {
    // NewStatus is called only for its refusal; the value it builds is dropped and its message
    // becomes the tail of the validation error.
    if (auto failure = errors::Capture([&] { (void)vo::NewStatus(*req.Status); })) {
      return errors::NewValidationError("invalid status: " + errors::Message(failure));
    }
  }
  if (req.Role && !IsAssignableRole(*req.Role))
    return errors::NewValidationError("invalid role: " + ::tavok::shared::utils::Echo(*req.Role));
  return std::nullopt;
}

UserResponse UpdateUserUseCase::Execute(const shared::Context& ctx, std::string_view sid,
                                        const UpdateUserRequest& req) const {
  const domain::user::UserPtr user =
      errors::WrapErrors("failed to get user", [&] { return users_->GetBySID(ctx, sid); });
  if (!user) throw errors::NewNotFoundError("user not found");

  if (req.Email && *req.Email != user->Email().String()) {
    const domain::user::UserPtr holder =
        errors::WrapErrors("failed to check email", [&] { return users_->GetByEmail(ctx, *req.Email); });
    // Finding the account under edit is no conflict, so the holder is compared by ID and not
    // merely tested for presence.
    if (holder && holder->ID() != user->ID())
      throw errors::NewConflictError("email already in use", ::tavok::shared::utils::Echo(*req.Email));
    ApplyEmail(*user, *req.Email);
  }

  if (req.Name && *req.Name != user->Name().String()) ApplyName(*user, *req.Name);

  if (req.Status) {
    const std::string& target = *req.Status;
    // Each target goes through the aggregate's own method, so its transition rules decide. A
    // refused "inactive", for instance, is answered with "cannot deactivate user: " and the
    // aggregate's reason in place of %w.
    if (target == "active") {
      errors::WrapErrors(errors::NewValidationError("cannot activate user: %w"), [&] { user->Activate(); });
    } else if (target == "inactive") {
      errors::WrapErrors(errors::NewValidationError("cannot deactivate user: %w"),
                         [&] { user->Deactivate("User manually deactivated"); });
    } else if (target == "suspended") {
      errors::WrapErrors(errors::NewValidationError("cannot suspend user: %w"),
                         [&] { user->Suspend("User manually suspended"); });
    } else if (target == "deleted") {
      errors::WrapErrors(errors::NewValidationError("cannot delete user: %w"), [&] { user->Delete(); });
    } else {
      // Reached by any text other than the four above, even one that NewStatus accepts: a new
      // status needs its own branch here before it can be set.
      throw errors::NewValidationError("unsupported status transition to: " + ::tavok::shared::utils::Echo(target));
    }
  }

  if (req.Role) {
    // Checked here as well, so an unassignable role cannot reach SetRole when a caller has skipped
    // ValidateRequest.
    if (!IsAssignableRole(*req.Role))
      throw errors::NewValidationError("invalid role: " + ::tavok::shared::utils::Echo(*req.Role));
    user->SetRole(UserRole(*req.Role));
  }

  // Another user who took the address after the check above loses nothing:
  // the store refuses, and the answer is the check's.
  errors::OnError<domain::user::EmailInUseError>(
      errors::NewConflictError("email already in use", ::tavok::shared::utils::Echo(req.Email.value_or(""))),
      [&] { errors::WrapErrors("failed to save user updates", [&] { users_->Update(ctx, *user); }); });
  logger_->Info("user updated successfully", "user_id", user->ID(), "user_sid", user->SID());
  return ToShortUserResponse(*user);
}

}  // namespace tavok::application::user
