#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/utils/strings.hpp"

namespace tavok::interfaces::http::handlers {

// The pages that end a provider sign-in in the browser window the front end
// opened. Everything interpolated into them (tokens, configuration, texts)
// is escaped for where it lands, so no value can end the script or add
// markup.

// A single-quoted JavaScript string literal that is also safe inside an
// HTML <script> element: backslash, both quotes, "<", ">", "&", control
// characters and U+2028/U+2029 are written as escapes.
std::string JSStringLiteral(std::string_view text);

using shared::utils::HTMLEscape;

// The entries as JavaScript string literals joined by ", " (the inside of
// the list literal both pages post to).
std::string AllowedOriginsList(const std::vector<std::string>& origins);

// Where a page without an opener sends the browser: the front end's
// callback address with the form-encoded access_token, refresh_token,
// token_type and expires_in, in that order, after "#". A fragment never
// reaches a server, a referrer or a proxy log, which a query would.
std::string FrontendCallbackTarget(std::string_view frontend_callback_url, std::string_view access_token,
                                   std::string_view refresh_token, std::int64_t expires_in);

struct OAuthSuccessPageData {
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresIn = 0;
  std::string UserJSON;     // JSON text with "<", ">", "&" already escaped
  std::string OriginsList;  // from AllowedOriginsList
  std::string FrontendCallbackURL;
};

// "OAuth Login Successful": posts {type "oauth_success", access_token,
// refresh_token, token_type "Bearer", expires_in, user} to the opener once
// per allowed origin and closes after 1000 ms; without an opener it
// navigates to FrontendCallbackTarget.
std::string BuildOAuthSuccessPage(const OAuthSuccessPageData& data);

// "OAuth Login Failed": shows the message with a "Close Window" button and
// posts {type "oauth_error", error} to the opener once per allowed origin.
std::string BuildOAuthErrorPage(std::string_view message, std::string_view origins_list);

}  // namespace tavok::interfaces::http::handlers
