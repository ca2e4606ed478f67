#include "internal/application/user/usecases/update_user_use_case.hpp"

#include <exception>
#include <string>
#include <utility>

#include "internal/application/user/usecases/user_fields.hpp"
#include "internal/shared/authorization/user_role.hpp"

namespace tavok::application::user {

namespace {
namespace errors = shared::errors;
namespace vo = domain::user::valueobjects;
using shared::authorization::UserRole;

bool IsAssignableRole(const std::string& role) {
  return role == shared::authorization::kRoleUser || role == shared::authorization::kRoleAdmin;
}

template <typename Step>
void StatusStep(const char* refusal, Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    throw errors::NewValidationError(std::string(refusal) + e.what());
  }
}

}  // namespace

UpdateUserUseCase::UpdateUserUseCase(std::shared_ptr<domain::user::Repository> users, shared::logger::LoggerPtr logger)
    : users_(std::move(users)), logger_(logger ? std::move(logger) : shared::logger::NewLogger()) {}

std::optional<errors::AppError> UpdateUserUseCase::ValidateRequest(const UpdateUserRequest& req) const {
  if (!req.Email && !req.Name && !req.Status && !req.Role) {
    return errors::NewValidationError("at least one field must be provided for update");
  }
  if (req.Email && req.Email->empty()) return errors::NewValidationError("email cannot be empty");
  if (req.Name && req.Name->empty()) return errors::NewValidationError("name cannot be empty");
  if (req.Status) {
    try {
      (void)vo::NewStatus(*req.Status);
    } catch (const std::exception& e) {
      return errors::NewValidationError(std::string("invalid status: ") + e.what());
    }
  }
  if (req.Role && !IsAssignableRole(*req.Role)) return errors::NewValidationError("invalid role: " + *req.Role);
  return std::nullopt;
}

UserResponse UpdateUserUseCase::Execute(const shared::Context& ctx, std::string_view sid,
                                        const UpdateUserRequest& req) const {
  domain::user::UserPtr user;
  try {
    user = users_->GetBySID(ctx, sid);
  } catch (...) {
    errors::Wrap("failed to get user");
  }
  if (!user) throw errors::NewNotFoundError("user not found");

  if (req.Email && *req.Email != user->Email().String()) {
    domain::user::UserPtr holder;
    try {
      holder = users_->GetByEmail(ctx, *req.Email);
    } catch (...) {
      errors::Wrap("failed to check email");
    }
    if (holder && holder->ID() != user->ID()) throw errors::NewConflictError("email already in use", *req.Email);
    ApplyEmail(*user, *req.Email);
  }

  if (req.Name && *req.Name != user->Name().String()) ApplyName(*user, *req.Name);

  if (req.Status) {
    const std::string& target = *req.Status;
    if (target == "active") {
      StatusStep("cannot activate user: ", [&] { user->Activate(); });
    } else if (target == "inactive") {
      StatusStep("cannot deactivate user: ", [&] { user->Deactivate("User manually deactivated"); });
    } else if (target == "suspended") {
      StatusStep("cannot suspend user: ", [&] { user->Suspend("User manually suspended"); });
    } else if (target == "deleted") {
      StatusStep("cannot delete user: ", [&] { user->Delete(); });
    } else {
      throw errors::NewValidationError("unsupported status transition to: " + target);
    }
  }

  if (req.Role) {
    if (!IsAssignableRole(*req.Role)) throw errors::NewValidationError("invalid role: " + *req.Role);
    user->SetRole(UserRole(*req.Role));
  }

  try {
    users_->Update(ctx, *user);
  } catch (...) {
    errors::Wrap("failed to save user updates");
  }
  logger_->Info("user updated successfully", "user_id", user->ID(), "user_sid", user->SID());
  return ToShortUserResponse(*user);
}

}  // namespace tavok::application::user
