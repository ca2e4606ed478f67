#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/config/config.hpp"

namespace tavok::interfaces::http {

inline constexpr std::string_view kAccessTokenCookie = "access_token";
inline constexpr std::string_view kRefreshTokenCookie = "refresh_token";

// Writes the access and then the refresh cookie: HttpOnly, the value
// URL-query-escaped, Path (default "/"), Domain (when set), Secure (when
// set) and SameSite ("Strict" and "None" exactly, anything else Lax) from
// the cookie settings. A max-age of 0 writes no Max-Age (a session cookie).
void SetAuthCookies(Context& c, const shared::config::CookieConfig& cfg, std::string_view access_token,
                    std::string_view refresh_token, std::int64_t access_max_age, std::int64_t refresh_max_age);

// Writes both cookies, in the same order, empty and with Max-Age=0.
void ClearAuthCookies(Context& c, const shared::config::CookieConfig& cfg);

// The cookie's value, unescaped; empty when the request has no such cookie,
// an empty one, or one that is not validly escaped.
std::string GetTokenFromCookie(const Context& c, std::string_view name);

// One Set-Cookie header value as SetAuthCookies writes it. A negative max-age
// writes Max-Age=0.
std::string AuthCookieHeader(const shared::config::CookieConfig& cfg, std::string_view name, std::string_view value,
                             std::int64_t max_age);

}  // namespace tavok::interfaces::http
