/*
 * Builds the two HTML pages that finish a provider sign-in, as plain string concatenation of fixed
 * markup and escaped values. Both start from the shared head and style block, then add a body and
 * an inline script that posts a message object to the window that opened the page. The caller
 * prepares the origins list with AllowedOriginsList and passes the finished text in, so the page
 * builders insert it unquoted. Nothing here keeps state, and each function returns a new string.
 */
#include "internal/interfaces/http/handlers/oauth_pages.hpp"

#include "internal/shared/utils/escape.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

// Shared by both pages, though some rules serve only one: the spinner belongs to the success page,
// the button and the red icon to the error page.
constexpr std::string_view kStyle = R"page(<style>
  body { font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
         display: flex; align-items: center; justify-content: center; min-height: 100vh; margin: 0;
         background: #f4f6f9; color: #1f2937; }
  .card { background: #fff; padding: 40px 48px; border-radius: 12px; box-shadow: 0 8px 30px rgba(0, 0, 0, 0.08);
          text-align: center; max-width: 420px; }
  .icon { width: 64px; height: 64px; line-height: 64px; margin: 0 auto 16px; border-radius: 50%;
          font-size: 34px; color: #fff; }
  .icon.success { background: #16a34a; }
  .icon.error { background: #dc2626; }
  h1 { font-size: 22px; margin: 0 0 12px; }
  p { margin: 0 0 20px; color: #4b5563; line-height: 1.5; }
  .spinner { width: 28px; height: 28px; margin: 8px auto 12px; border: 3px solid #e5e7eb;
             border-top-color: #2563eb; border-radius: 50%; animation: spin 0.9s linear infinite; }
  @keyframes spin { to { transform: rotate(360deg); } }
  button { background: #2563eb; color: #fff; border: 0; border-radius: 8px; padding: 10px 20px; font-size: 15px;
           cursor: pointer; }
  button:hover { background: #1d4ed8; }
</style>
)page";

// Stops after the closing head tag, so the caller must add the body and close the html element.
// The title goes in as it is; both callers pass fixed text, and a variable title would need
// HTMLEscape first.
std::string PageHead(std::string_view title) {
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>";
  out += title;
  out += "</title>\n";
  out += kStyle;
  out += "</head>\n";
  return out;
}

}  // namespace

std::string JSStringLiteral(std::string_view text) {
  return shared::utils::Escaped(text, shared::utils::kScriptString);
}

std::string AllowedOriginsList(const std::vector<std::string>& origins) {
  std::string out;
  for (const auto& origin : origins) {
    // Even an empty origin yields a quoted literal, so out is non-empty after the first entry and
    // the separator is never lost. An empty list gives an empty string, which makes an empty array
    // in the page.
    if (!out.empty()) out += ", ";
    out += JSStringLiteral(origin);
  }
  return out;
}

// With "/cb", "a+b", "r" and 3600 the result is
// "/cb#access_token=a%2Bb&refresh_token=r&token_type=Bearer&expires_in=3600".
std::string FrontendCallbackTarget(std::string_view frontend_callback_url, std::string_view access_token,
                                   std::string_view refresh_token, std::int64_t expires_in) {
  using shared::utils::QueryEscape;
  std::string out(frontend_callback_url);
  out += "#access_token=";
  out += QueryEscape(access_token);
  out += "&refresh_token=";
  out += QueryEscape(refresh_token);
  out += "&token_type=Bearer&expires_in=";
  out += std::to_string(expires_in);
  return out;
}

std::string BuildOAuthSuccessPage(const OAuthSuccessPageData& data) {
  std::string out = PageHead("OAuth Login Successful");
  out += R"page(<body>
<div class="card">
  <div class="icon success">&#10003;</div>
  <h1>Login Successful</h1>
  <div class="spinner"></div>
  <p>Redirecting...</p>
</div>
<script>
(function () {
  var message = {
    type: 'oauth_success',
    access_token: )page";
  out += JSStringLiteral(data.AccessToken);
  out += ",\n    refresh_token: ";
  out += JSStringLiteral(data.RefreshToken);
  out += ",\n    token_type: 'Bearer',\n    expires_in: ";
  out += std::to_string(data.ExpiresIn);
  out += ",\n    user: ";
  // Inserted as a bare JavaScript expression, not a string. Without user data the word null keeps
  // the object literal valid, where an empty insert would be a syntax error that stops the whole
  // script.
  out += data.UserJSON.empty() ? std::string("null") : data.UserJSON;
  out += "\n  };\n  var allowedOrigins = [";
  out += data.OriginsList;
  // The try block sits inside the loop because postMessage throws on a malformed origin; the
  // remaining origins still get their turn.
  out += R"page(];
  if (window.opener) {
    allowedOrigins.forEach(function (origin) {
      try {
        window.opener.postMessage(message, origin);
      } catch (e) {}
    });
    setTimeout(function () {
      window.close();
    }, 1000);
  } else {
    window.location.href = )page";
  // Two layers of escaping apply: the target already has its tokens encoded for the URL, and the
  // whole address is then quoted for the script.
  out += JSStringLiteral(
      FrontendCallbackTarget(data.FrontendCallbackURL, data.AccessToken, data.RefreshToken, data.ExpiresIn));
  out += R"page(;
  }
})();
</script>
</body>
</html>
)page";
  return out;
}

std::string BuildOAuthErrorPage(std::string_view message, std::string_view origins_list) {
  std::string out = PageHead("OAuth Login Failed");
  out += R"page(<body>
<div class="card">
  <div class="icon error">&#10007;</div>
  <h1>Login Failed</h1>
  <p>)page";
  out += HTMLEscape(message);
  out += R"page(</p>
  <button type="button" onclick="window.close()">Close Window</button>
</div>
<script>
(function () {
  var message = {
    type: 'oauth_error',
    error: )page";
  // The same message is used twice, escaped for HTML in the paragraph above and as a script
  // literal here; the two forms are not interchangeable.
  out += JSStringLiteral(message);
  out += "\n  };\n  var allowedOrigins = [";
  out += origins_list;
  out += R"page(];
  if (window.opener) {
    allowedOrigins.forEach(function (origin) {
      try {
        window.opener.postMessage(message, origin);
      } catch (e) {}
    });
  }
})();
</script>
</body>
</html>
)page";
  return out;
}

}  // namespace tavok::interfaces::http::handlers
