/*
 * Lets a request continue down the chain when its "user_role" value equals the admin role, and
 * otherwise answers 403 and aborts.
 */
#include "internal/interfaces/http/middleware/admin.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "internal/shared/authorization/user_role.hpp"

namespace tavok::interfaces::http::middleware {

void RequireAdmin(Context& c) {
  namespace authz = shared::authorization;
  std::string role = c.GetAs<std::string>("user_role").value_or(std::string());
  // The value may be stored as a UserRole instead of text, so that type is tried second.
  if (role.empty()) {
    if (auto typed = c.GetAs<authz::UserRole>("user_role")) role = typed->String();
  }
  if (role == authz::kRoleAdmin) {
    c.Next();
    return;
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = std::string(kAdminRequiredMessage);
  c.JSON(403, body);
  c.Abort();
}

}  // namespace tavok::interfaces::http::middleware
