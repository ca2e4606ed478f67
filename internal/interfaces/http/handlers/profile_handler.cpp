/*
 * Lets a signed-in user change their own profile and password. Both handlers follow the same
 * order: take the user id from the context, bind the body, log the request, convert it for the
 * user service and answer. The id comes from the context and not from the body, so a request
 * cannot name another user.
 */
#include "internal/interfaces/http/handlers/profile_handler.hpp"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/user/services/user_facade.hpp"
#include "internal/interfaces/http/binding.hpp"
#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::interfaces::http::handlers {

namespace {
namespace user_app = application::user;
namespace errors = shared::errors;
using nlohmann::ordered_json;
using shared::utils::Schema;
}  // namespace

// The omitempty rule skips the checks after it when a field is not given, so a body may change the
// name, the email or both.
const Schema<UpdateProfileRequest>& UpdateProfileRequest::GetSchema() {
  static const Schema<UpdateProfileRequest> schema =
      Schema<UpdateProfileRequest>("UpdateProfileRequest")
          .Field("name", "Name", &UpdateProfileRequest::Name, "omitempty,min=2,max=100")
          .Field("email", "Email", &UpdateProfileRequest::Email, "omitempty,email");
  return schema;
}

// Filled by position; both fields go on as optionals, so the service can tell which were sent.
user_app::UpdateProfileRequest UpdateProfileRequest::ToApplicationRequest() const { return {Name, Email}; }

const Schema<ChangePasswordRequest>& ChangePasswordRequest::GetSchema() {
  static const Schema<ChangePasswordRequest> schema =
      Schema<ChangePasswordRequest>("ChangePasswordRequest")
          .Field("old_password", "OldPassword", &ChangePasswordRequest::OldPassword, "required,min=8")
          .Field("new_password", "NewPassword", &ChangePasswordRequest::NewPassword, "required,min=8")
          .Field("logout_all_devices", "LogoutAllDevices", &ChangePasswordRequest::LogoutAllDevices);
  return schema;
}

// The two passwords are both strings matched by position, so swapping them would still compile.
user_app::ChangePasswordRequest ChangePasswordRequest::ToApplicationRequest() const {
  return {OldPassword, NewPassword, LogoutAllDevices};
}

ProfileHandler::ProfileHandler(std::shared_ptr<user_app::ServiceDDD> service, shared::logger::LoggerPtr log)
    : service_(std::move(service)), log_(shared::logger::Required(std::move(log), "ProfileHandler")) {}

// Tells two cases apart: no value under the key means nobody signed in, while a value that
// GetUserID cannot read is a fault on the server's side and gives an internal error.
std::uint64_t ProfileHandler::RequireUserID(const Context& c) const {
  if (c.Get(middleware::kUserIDKey) == nullptr) {
    throw errors::NewUntypedError(errors::ErrorType::Unauthorized, "authentication required");
  }
  const auto id = middleware::GetUserID(c);
  if (!id) throw errors::NewUntypedError(errors::ErrorType::Internal, "internal error");
  return *id;
}

void ProfileHandler::UpdateProfile(Context& c) const {
  Respond(c, [&] {
    const std::uint64_t user_id = RequireUserID(c);
    UpdateProfileRequest req;
    MustBindJSON(c, req);
    // Records whether each field was sent, not its content, which keeps names and addresses out of
    // the log.
    log_->Info("update profile request", "user_id", user_id, "has_name", req.Name.has_value(), "has_email",
               req.Email.has_value());
    ordered_json data;
    user_app::to_json(data, service_->UpdateProfile(c.Ctx(), user_id, req.ToApplicationRequest()));
    SuccessResponse(c, data, "profile updated successfully");
  });
}

void ProfileHandler::ChangePassword(Context& c) const {
  Respond(c, [&] {
    const std::uint64_t user_id = RequireUserID(c);
    ChangePasswordRequest req;
    MustBindJSON(c, req);
    // Written before the service is called, so the entry shows an attempt and not a completed
    // change. The passwords are left out.
    log_->Info("change password request", "user_id", user_id, "logout_all_devices", req.LogoutAllDevices);
    service_->ChangePassword(c.Ctx(), user_id, req.ToApplicationRequest());
    // A default-built ordered_json is the JSON null, so the answer carries its message without
    // data.
    SuccessResponse(c, ordered_json(), "password changed successfully");
  });
}

}  // namespace tavok::interfaces::http::handlers
