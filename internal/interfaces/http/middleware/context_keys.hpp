#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::interfaces::http::middleware {

// Request values the authentication middleware sets for the handlers and
// the administrator check. Read them through the typed getters below: the
// value types are part of the contract (std::any compares types exactly, and
// std::uint64_t is not unsigned long long on every platform).
inline constexpr std::string_view kUserIDKey = "user_id";        // std::uint64_t: the user's internal id
inline constexpr std::string_view kUserUUIDKey = "user_uuid";    // std::string: the user's public id
inline constexpr std::string_view kSessionIDKey = "session_id";  // std::string
inline constexpr std::string_view kUserRoleKey = "user_role";    // std::string: the role the token carries

inline std::optional<std::uint64_t> GetUserID(const Context& c) { return c.GetAs<std::uint64_t>(kUserIDKey); }
inline std::optional<std::string> GetUserUUID(const Context& c) { return c.GetAs<std::string>(kUserUUIDKey); }
inline std::optional<std::string> GetSessionID(const Context& c) { return c.GetAs<std::string>(kSessionIDKey); }
inline std::optional<std::string> GetUserRole(const Context& c) { return c.GetAs<std::string>(kUserRoleKey); }

// Whether the token named the caller an administrator: the role text "admin"
// exactly.
inline bool IsAdmin(const Context& c) { return GetUserRole(c).value_or("") == "admin"; }

// The signed-in caller's id, for handlers inside Respond: refuses with 401
// "user not authenticated" when no id was set (RequireAuth did not run) and
// with 500 "internal error" when the value is not an id.
inline std::uint64_t RequireUserID(const Context& c) {
  namespace errors = shared::errors;
  const std::any* value = c.Get(kUserIDKey);
  if (value == nullptr) throw errors::NewUntypedError(errors::ErrorType::Unauthorized, "user not authenticated");
  if (const auto* id = std::any_cast<std::uint64_t>(value)) return *id;
  throw errors::NewUntypedError(errors::ErrorType::Internal, "internal error");
}

}  // namespace tavok::interfaces::http::middleware
