/*
 * Fronts the user use cases with one object that checks input and hands the work on. Where a use
 * case offers ValidateRequest, it runs first, and Execute is reached only if it gave no refusal.
 * Reads go straight to the get-user use case, and deletion to the removal store. The methods are
 * const and keep no state of their own between calls.
 */
#include "internal/application/user/services/user_facade.hpp"

#include <utility>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"

namespace tavok::application::user {

namespace {

namespace errors = shared::errors;

// A failed prefix check reaches the caller as this validation error, before a use case is asked.
// Only the form of the id is judged, not whether such a user exists.
void RequireUserPrefix(std::string_view sid) {
  errors::WrapErrors(errors::NewValidationError("invalid user ID format"),
                     [&] { shared::id::ValidatePrefix(sid, shared::id::kUserPrefix); });
}

}  // namespace

ServiceDDD::ServiceDDD(std::shared_ptr<domain::user::Repository> users, std::shared_ptr<UserRemovalStore> removal,
                       std::shared_ptr<CreateUserUseCase> create_user, std::shared_ptr<UpdateUserUseCase> update_user,
                       std::shared_ptr<GetUserUseCase> get_user, std::shared_ptr<UpdateProfileUseCase> update_profile,
                       std::shared_ptr<ChangePasswordUseCase> change_password, shared::logger::LoggerPtr logger)
    : users_(std::move(users)),
      removal_(std::move(removal)),
      create_user_(std::move(create_user)),
      update_user_(std::move(update_user)),
      get_user_(std::move(get_user)),
      update_profile_(std::move(update_profile)),
      change_password_(std::move(change_password)),
      logger_(shared::logger::Required(std::move(logger), "ServiceDDD")) {}

UserResponse ServiceDDD::CreateUser(const shared::Context& ctx, const CreateUserRequest& req) const {
  // The refusal is handed back as a value, not thrown, so it has to be thrown here; dropping this
  // line would let an invalid request reach Execute.
  if (auto refusal = create_user_->ValidateRequest(req)) throw *refusal;
  return create_user_->Execute(ctx, req);
}

UserResponse ServiceDDD::GetUserByUUID(const shared::Context& ctx, std::string_view sid) const {
  RequireUserPrefix(sid);
  return get_user_->ExecuteBySID(ctx, sid);
}

UserResponse ServiceDDD::GetUserByEmail(const shared::Context& ctx, std::string_view email) const {
  return get_user_->ExecuteByEmail(ctx, email);
}

ListUsersResponse ServiceDDD::ListUsers(const shared::Context& ctx, const ListUsersRequest& req) const {
  return get_user_->ExecuteList(ctx, req);
}

UserResponse ServiceDDD::UpdateUser(const shared::Context& ctx, std::string_view sid,
                                    const UpdateUserRequest& req) const {
  // The id is checked before the body, so a request with both wrong is answered for its id.
  RequireUserPrefix(sid);
  if (auto refusal = update_user_->ValidateRequest(req)) throw *refusal;
  return update_user_->Execute(ctx, sid, req);
}

void ServiceDDD::DeleteUser(const shared::Context& ctx, std::string_view sid) const {
  removal_->DeleteUserWithCredentials(ctx, sid);
  // Reached only when the removal did not throw, so a failed deletion, an unknown user included,
  // leaves no "user deleted" entry.
  logger_->Info("user deleted", "user_sid", sid);
}

// Takes the numeric user id rather than the public one, so there is no prefix to check.
UserResponse ServiceDDD::UpdateProfile(const shared::Context& ctx, std::uint64_t user_id,
                                       const UpdateProfileRequest& req) const {
  if (auto refusal = update_profile_->ValidateRequest(req)) throw *refusal;
  return update_profile_->Execute(ctx, user_id, req);
}

void ServiceDDD::ChangePassword(const shared::Context& ctx, std::uint64_t user_id,
                                const ChangePasswordRequest& req) const {
  // As in the other writes, a refused request ends here, before the password change is attempted.
  if (auto refusal = change_password_->ValidateRequest(req)) throw *refusal;
  change_password_->Execute(ctx, user_id, req);
}

}  // namespace tavok::application::user
