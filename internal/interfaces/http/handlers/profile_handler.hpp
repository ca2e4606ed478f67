#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/application/user/dto/user_dto.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::application::user {
class ServiceDDD;
}

namespace tavok::interfaces::http::handlers {

struct UpdateProfileRequest {
  std::optional<std::string> Name;
  std::optional<std::string> Email;
  static const shared::utils::Schema<UpdateProfileRequest>& GetSchema();
  application::user::UpdateProfileRequest ToApplicationRequest() const;
};

struct ChangePasswordRequest {
  std::string OldPassword;
  std::string NewPassword;
  bool LogoutAllDevices = false;
  static const shared::utils::Schema<ChangePasswordRequest>& GetSchema();
  application::user::ChangePasswordRequest ToApplicationRequest() const;
};

// The signed-in user's own account: name, e-mail and password.
class ProfileHandler {
 public:
  ProfileHandler(std::shared_ptr<application::user::ServiceDDD> service, shared::logger::LoggerPtr log);

  // PATCH /users/me: the full user response.
  void UpdateProfile(Context& c) const;
  // PUT /users/me/password
  void ChangePassword(Context& c) const;

 private:
  // The signed-in user's internal id. Refuses with the untyped 401
  // "authentication required" (none in the request) or 500 "internal error"
  // (a value of another type).
  std::uint64_t RequireUserID(const Context& c) const;

  std::shared_ptr<application::user::ServiceDDD> service_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::interfaces::http::handlers
