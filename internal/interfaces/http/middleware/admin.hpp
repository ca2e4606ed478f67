#pragma once

#include <string_view>

#include "internal/interfaces/http/request_context.hpp"

namespace tavok::interfaces::http::middleware {

inline constexpr std::string_view kAdminRequiredMessage = "admin access required";

// The administrator check, after the authentication middleware: the request
// value "user_role" must be the text "admin" exactly; anything else (absent,
// another type, "Admin") answers 403 {"error": "admin access required"} and
// ends the chain.
void RequireAdmin(Context& c);

}  // namespace tavok::interfaces::http::middleware
