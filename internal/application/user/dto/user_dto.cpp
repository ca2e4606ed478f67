/*
 * Turns a user entity into the answer structs, and those into JSON. Both forms of a user start
 * from Base; the full one then adds the display fields and metadata. The JSON library picks the
 * to_json overloads by argument type, so writing a list goes on through its users, their metadata
 * and the pagination.
 */
#include "internal/application/user/dto/user_dto.hpp"

#include <nlohmann/json.hpp>

#include "internal/shared/utils/time_format.hpp"

namespace tavok::application::user {

namespace {

UserResponse Base(const domain::user::User& user) {
  UserResponse r;
  r.ID = user.SID();
  r.Email = user.Email().String();
  r.Name = user.Name().String();
  r.Role = user.Role().String();
  r.Status = user.Status().String();
  r.CreatedAt = shared::utils::FormatRFC3339(user.CreatedAt());
  r.UpdatedAt = shared::utils::FormatRFC3339(user.UpdatedAt());
  return r;
}

}  // namespace

UserResponse ToUserResponse(const domain::user::User& user) {
  UserResponse r = Base(user);
  const domain::user::UserDisplayInfo info = user.GetDisplayInfo();
  r.DisplayName = info.DisplayName;
  r.Initials = info.Initials;
  r.Metadata.IsBusinessEmail = user.IsBusinessEmail();
  r.Metadata.CanPerformActions = user.CanPerformActions();
  r.Metadata.RequiresVerification = user.RequiresVerification();
  r.Metadata.EmailDomain = user.Email().Domain();
  return r;
}

UserResponse ToShortUserResponse(const domain::user::User& user) { return Base(user); }

// An ordered_json keeps keys in the order they are first assigned, so the order of these lines is
// the order in the answer; a new key has to go in at its sorted place.
void to_json(nlohmann::ordered_json& j, const UserMetadata& metadata) {
  j = nlohmann::ordered_json::object();
  j["can_perform_actions"] = metadata.CanPerformActions;
  j["email_domain"] = metadata.EmailDomain;
  j["is_business_email"] = metadata.IsBusinessEmail;
  j["requires_verification"] = metadata.RequiresVerification;
}

void to_json(nlohmann::ordered_json& j, const UserResponse& response) {
  j = nlohmann::ordered_json::object();
  j["id"] = response.ID;
  j["email"] = response.Email;
  j["name"] = response.Name;
  // Written even when empty: the short form yields "display_name": "" rather than leaving the key
  // out.
  j["display_name"] = response.DisplayName;
  j["initials"] = response.Initials;
  j["role"] = response.Role;
  j["status"] = response.Status;
  j["created_at"] = response.CreatedAt;
  j["updated_at"] = response.UpdatedAt;
  j["metadata"] = response.Metadata;
}

void to_json(nlohmann::ordered_json& j, const PaginationResponse& pagination) {
  j = nlohmann::ordered_json::object();
  j["page"] = pagination.Page;
  j["page_size"] = pagination.PageSize;
  j["total"] = pagination.Total;
  j["total_pages"] = pagination.TotalPages;
}

void to_json(nlohmann::ordered_json& j, const ListUsersResponse& response) {
  j = nlohmann::ordered_json::object();
  // Each user goes through its own to_json; a list without users becomes [], not null.
  j["users"] = response.Users;
  j["pagination"] = response.Pagination;
}

}  // namespace tavok::application::user
