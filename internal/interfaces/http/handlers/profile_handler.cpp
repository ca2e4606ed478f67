#include "internal/interfaces/http/handlers/profile_handler.hpp"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/user/services/service_ddd.hpp"
#include "internal/interfaces/http/binding.hpp"
#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "internal/interfaces/http/response.hpp"

namespace tavok::interfaces::http::handlers {

namespace {
namespace app = application::user;
using nlohmann::ordered_json;
using shared::utils::Schema;
}  // namespace

const Schema<UpdateProfileRequest>& UpdateProfileRequest::GetSchema() {
  static const Schema<UpdateProfileRequest> schema =
      Schema<UpdateProfileRequest>("UpdateProfileRequest")
          .Field("name", "Name", &UpdateProfileRequest::Name, "omitempty,min=2,max=100")
          .Field("email", "Email", &UpdateProfileRequest::Email, "omitempty,email");
  return schema;
}

app::UpdateProfileRequest UpdateProfileRequest::ToApplicationRequest() const { return {Name, Email}; }

const Schema<ChangePasswordRequest>& ChangePasswordRequest::GetSchema() {
  static const Schema<ChangePasswordRequest> schema =
      Schema<ChangePasswordRequest>("ChangePasswordRequest")
          .Field("old_password", "OldPassword", &ChangePasswordRequest::OldPassword, "required,min=8")
          .Field("new_password", "NewPassword", &ChangePasswordRequest::NewPassword, "required,min=8")
          .Field("logout_all_devices", "LogoutAllDevices", &ChangePasswordRequest::LogoutAllDevices);
  return schema;
}

app::ChangePasswordRequest ChangePasswordRequest::ToApplicationRequest() const {
  return {OldPassword, NewPassword, LogoutAllDevices};
}

ProfileHandler::ProfileHandler(std::shared_ptr<app::ServiceDDD> service, shared::logger::LoggerPtr log)
    : service_(std::move(service)), log_(log ? std::move(log) : shared::logger::NewLogger()) {}

std::optional<std::uint64_t> ProfileHandler::RequireUserID(Context& c) const {
  if (c.Get(middleware::kUserIDKey) == nullptr) {
    log_->Warn("user_id not found in context");
    ErrorResponse(c, 401, "authentication required");
    return std::nullopt;
  }
  auto id = middleware::GetUserID(c);
  if (!id) {
    log_->Error("invalid user_id type in context");
    ErrorResponse(c, 500, "internal error");
  }
  return id;
}

void ProfileHandler::UpdateProfile(Context& c) const {
  const auto user_id = RequireUserID(c);
  if (!user_id) return;
  UpdateProfileRequest req;
  if (auto err = BindJSON(c, req)) {
    log_->Warn("invalid request body for update profile", "user_id", *user_id, "error", *err);
    ErrorResponse(c, 400, *err);
    return;
  }
  log_->Info("update profile request", "user_id", *user_id, "has_name", req.Name.has_value(), "has_email",
             req.Email.has_value());
  try {
    const app::UserResponse user = service_->UpdateProfile(c.Ctx(), *user_id, req.ToApplicationRequest());
    ordered_json data;
    app::to_json(data, user);
    SuccessResponse(c, data, "profile updated successfully");
  } catch (...) {
    ErrorResponseWithError(c, std::current_exception());
  }
}

void ProfileHandler::ChangePassword(Context& c) const {
  const auto user_id = RequireUserID(c);
  if (!user_id) return;
  ChangePasswordRequest req;
  if (auto err = BindJSON(c, req)) {
    log_->Warn("invalid request body for change password", "user_id", *user_id, "error", *err);
    ErrorResponse(c, 400, *err);
    return;
  }
  log_->Info("change password request", "user_id", *user_id, "logout_all_devices", req.LogoutAllDevices);
  try {
    service_->ChangePassword(c.Ctx(), *user_id, req.ToApplicationRequest());
    SuccessResponse(c, ordered_json(), "password changed successfully");
  } catch (...) {
    ErrorResponseWithError(c, std::current_exception());
  }
}

}  // namespace tavok::interfaces::http::handlers
