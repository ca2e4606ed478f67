#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/domain/user/user.hpp"

namespace tavok::application::user {

// ---- requests of the user service

struct CreateUserRequest {
  std::string Email;
  std::string Name;
  std::string Password;
};

// Absent fields leave their attribute as it is.
struct UpdateUserRequest {
  std::optional<std::string> Email;
  std::optional<std::string> Name;
  std::optional<std::string> Status;
  std::optional<std::string> Role;
};

struct UpdateProfileRequest {
  std::optional<std::string> Name;
  std::optional<std::string> Email;
};

struct ListUsersRequest {
  int Page = 0;
  int PageSize = 0;
  std::string Email;
  std::string Name;
  std::string Status;
  std::string Role;
  std::string OrderBy;
  std::string Order;
};

struct ChangePasswordRequest {
  std::string OldPassword;
  std::string NewPassword;
  bool LogoutAllDevices = false;
};

struct AdminResetPasswordCommand {
  std::string UserSID;
  std::string NewPassword;
};

// ---- answers

// {"can_perform_actions", "email_domain", "is_business_email",
// "requires_verification"}: a map in the data, so its keys are sorted.
struct UserMetadata {
  bool IsBusinessEmail = false;
  bool CanPerformActions = false;
  bool RequiresVerification = false;
  std::string EmailDomain;
};

// {"id", "email", "name", "display_name", "initials", "role", "status",
// "created_at", "updated_at", "metadata"}; metadata is always written.
struct UserResponse {
  std::string ID;  // the public id
  std::string Email;
  std::string Name;  // as stored
  std::string DisplayName;
  std::string Initials;
  std::string Role;
  std::string Status;
  std::string CreatedAt;  // RFC 3339
  std::string UpdatedAt;
  UserMetadata Metadata;
};

struct PaginationResponse {
  int Page = 0;
  int PageSize = 0;
  std::int64_t Total = 0;
  std::int64_t TotalPages = 0;
};

struct ListUsersResponse {
  std::vector<UserResponse> Users;
  PaginationResponse Pagination;
};

// The full form: display name, initials and metadata filled in (reads,
// lists, the profile).
UserResponse ToUserResponse(const domain::user::User& user);
// The short form of create and administrator update: display name and
// initials empty, metadata with false flags and an empty domain.
UserResponse ToShortUserResponse(const domain::user::User& user);

void to_json(nlohmann::ordered_json& j, const UserMetadata& metadata);
void to_json(nlohmann::ordered_json& j, const UserResponse& response);
void to_json(nlohmann::ordered_json& j, const PaginationResponse& pagination);
void to_json(nlohmann::ordered_json& j, const ListUsersResponse& response);

}  // namespace tavok::application::user
