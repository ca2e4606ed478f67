/*
 * Turns the account and sign-in routes into use case calls, and their results into JSON, cookies
 * or HTML pages. Each route method does its work inside Respond, so a step that fails throws and
 * the steps after it do not run. The request schemas state what a body must hold before a use case
 * sees it. Password sign-in, the OAuth callback and the refresh all hand their tokens to
 * SetCookies. An OAuth sign-in spans two requests, InitiateOAuth and then HandleOAuthCallback,
 * tied together by a cookie holding a hash of the state. The callback answers with a page, for
 * failures too.
 */
#include "internal/interfaces/http/handlers/auth_handler.hpp"

#include <cctype>
#include <cstdint>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/user/usecases/handle_oauth_callback_use_case.hpp"
#include "internal/application/user/usecases/initiate_oauth_login_use_case.hpp"
#include "internal/application/user/usecases/login_with_password_use_case.hpp"
#include "internal/application/user/usecases/logout_use_case.hpp"
#include "internal/application/user/usecases/refresh_token_use_case.hpp"
#include "internal/application/user/usecases/register_with_password_use_case.hpp"
#include "internal/application/user/usecases/request_password_reset_use_case.hpp"
#include "internal/application/user/usecases/reset_password_use_case.hpp"
#include "internal/application/user/usecases/verify_email_use_case.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/interfaces/http/binding.hpp"
#include "internal/interfaces/http/cookies.hpp"
#include "internal/interfaces/http/handlers/oauth_pages.hpp"
#include "internal/interfaces/http/json_writer.hpp"
#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

namespace user_app = application::user;
namespace errors = shared::errors;
using nlohmann::ordered_json;
using shared::utils::Schema;

constexpr std::int64_t kSecondsPerMinute = 60;
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::string_view kHTMLContentType = "text/html; charset=utf-8";

// A use case the assembly left out fails like any other step.
template <typename T>
T& Require(const std::shared_ptr<T>& use_case) {
  // Register, Login, Refresh, Logout and Users are called without this check, so those must be set
  // when the handler is built.
  if (!use_case) throw errors::Error("operation is not available");
  return *use_case;
}

// Fills an ordered_json, which keeps members in the order to_json adds them. Login, GetCurrentUser
// and the OAuth success page share it, so a user looks the same in all three.
ordered_json DisplayInfoJSON(const domain::user::User& user) {
  ordered_json info;
  domain::user::to_json(info, user.GetDisplayInfo());
  return info;
}

}  // namespace

// The schema is a local static: built on the first call, with concurrent first calls waiting for
// it, and alive until the program ends, so the returned reference stays valid. The other schemas
// here work the same way.
const Schema<RegisterRequest>& RegisterRequest::GetSchema() {
  static const Schema<RegisterRequest> schema =
      Schema<RegisterRequest>("RegisterRequest")
          .Field("email", "Email", &RegisterRequest::Email, "required,email")
          .Field("name", "Name", &RegisterRequest::Name, "required,min=2,max=100,trimmednocontrol")
          .Field("password", "Password", &RegisterRequest::Password, "required,min=8");
  return schema;
}

// The password is only required, without the min=8 of RegisterRequest, so a short one is judged by
// the use case as a credential and not refused as a malformed body. remember_me has no rule and
// may be left out.
const Schema<LoginRequest>& LoginRequest::GetSchema() {
  static const Schema<LoginRequest> schema = Schema<LoginRequest>("LoginRequest")
                                                 .Field("email", "Email", &LoginRequest::Email, "required,email")
                                                 .Field("password", "Password", &LoginRequest::Password, "required")
                                                 .Field("remember_me", "RememberMe", &LoginRequest::RememberMe);
  return schema;
}

const Schema<VerifyEmailRequest>& VerifyEmailRequest::GetSchema() {
  static const Schema<VerifyEmailRequest> schema =
      Schema<VerifyEmailRequest>("VerifyEmailRequest").Field("token", "Token", &VerifyEmailRequest::Token, "required");
  return schema;
}

const Schema<ForgotPasswordRequest>& ForgotPasswordRequest::GetSchema() {
  static const Schema<ForgotPasswordRequest> schema =
      Schema<ForgotPasswordRequest>("ForgotPasswordRequest")
          .Field("email", "Email", &ForgotPasswordRequest::Email, "required,email");
  return schema;
}

// The password rule matches the one in RegisterRequest; keep the two in step, or a reset could set
// a password that registration refuses.
const Schema<ResetPasswordRequest>& ResetPasswordRequest::GetSchema() {
  static const Schema<ResetPasswordRequest> schema =
      Schema<ResetPasswordRequest>("ResetPasswordRequest")
          .Field("token", "Token", &ResetPasswordRequest::Token, "required")
          .Field("password", "Password", &ResetPasswordRequest::Password, "required,min=8");
  return schema;
}

// The field has no "required" rule, because the token may come from the cookie; RefreshToken
// checks for an empty one itself.
const Schema<RefreshTokenRequest>& RefreshTokenRequest::GetSchema() {
  static const Schema<RefreshTokenRequest> schema =
      Schema<RefreshTokenRequest>("RefreshTokenRequest")
          .Field("refresh_token", "RefreshToken", &RefreshTokenRequest::RefreshToken);
  return schema;
}

// Looks for words in the lowercased User-Agent, and the first group that matches wins. Text
// holding both "Android" and "Tablet" therefore gives "mobile", while an empty or unknown one
// gives "web".
std::string DetectDeviceType(std::string_view user_agent) {
  const std::string ua = shared::utils::ToLowerASCII(user_agent);
  auto has = [&ua](std::string_view word) { return ua.find(word) != std::string::npos; };
  if (has("mobile") || has("android") || has("iphone")) return "mobile";
  if (has("tablet") || has("ipad")) return "tablet";
  return "web";
}

// Holds the texts shown on the OAuth error page, keyed by codes of two origins: those a provider
// sends in "error", and those this handler picks itself. A code added to OAuthErrorCodeFor needs
// an entry here, or the user sees the fallback message. The transparent std::less<> lets
// OAuthErrorText search with a string_view.
const std::map<OAuthErrorCode, std::string, std::less<>>& OAuthErrorMessages() {
  static const std::map<OAuthErrorCode, std::string, std::less<>> messages = {
      {"access_denied", "You denied the authorization request. Please try again if you wish to continue."},
      {"invalid_request", "Invalid OAuth request. Please contact support if this persists."},
      {"unauthorized_client", "OAuth application is not authorized. Please contact support."},
      {"server_error", "OAuth provider encountered an error. Please try again later."},
      {"missing_code", "Authorization code is missing. Please try logging in again."},
      {"missing_state", "Security validation failed. Please try logging in again."},
      {"invalid_state", "Invalid security token. This link may have expired."},
      {"expired_state", "Login session expired (10 minutes). Please try again."},
      {"exchange_failed", "Failed to complete authentication. Please try again."},
      {"userinfo_failed", "Failed to retrieve your profile information. Please try again."},
      {"unverified_email",
       "An account with this email already exists. Sign in with your password and verify your email address "
       "before linking this provider."},
  };
  return messages;
}

// An unlisted code, the empty one included, gives the fallback message. The code itself is never
// part of the text, so an "error" value taken from the query does not reach the page this way.
std::string OAuthErrorText(std::string_view code) {
  const auto& messages = OAuthErrorMessages();
  const auto it = messages.find(code);
  return it == messages.end() ? std::string(kOAuthFallbackMessage) : it->second;
}

// Other has no code of its own: it leaves the switch and returns an empty code, which
// OAuthErrorText turns into the fallback message. With no default case, a compiler can warn when a
// new failure is not handled.
OAuthErrorCode OAuthErrorCodeFor(user_app::OAuthFailure failure) {
  switch (failure) {
    case user_app::OAuthFailure::InvalidState:
      return "invalid_state";
    case user_app::OAuthFailure::ExchangeFailed:
      return "exchange_failed";
    case user_app::OAuthFailure::UserInfoFailed:
      return "userinfo_failed";
    case user_app::OAuthFailure::AccountEmailNotVerified:
      return "unverified_email";
    case user_app::OAuthFailure::Other:
      break;
  }
  return {};
}

// The route methods are const and only read deps_; what belongs to one request stays in its
// Context and in locals.
AuthHandler::AuthHandler(AuthHandlerDeps deps) : deps_(std::move(deps)) {
  deps_.Logger = shared::logger::Required(std::move(deps_.Logger), "AuthHandler");
  (void)OAuthErrorMessages();  // filled before any request is served
}

// Cookie lifetimes are given in seconds, while the settings hold minutes for the access token and
// days for the refresh token: 15 minutes become 900, and 7 days become 604800.
void AuthHandler::SetCookies(Context& c, std::string_view access_token, std::string_view refresh_token) const {
  SetAuthCookies(c, deps_.Cookie, access_token, refresh_token, deps_.JWT.AccessExpMinutes * kSecondsPerMinute,
                 deps_.JWT.RefreshExpDays * kSecondsPerDay);
}

void AuthHandler::Register(Context& c) const {
  Respond(c, [&] {
    RegisterRequest req;
    MustBindJSON(c, req);
    const domain::user::UserPtr user =
        deps_.Register->Execute(c.Ctx(), user_app::RegisterWithPasswordCommand{req.Email, req.Name, req.Password});
    // Registering does not sign the user in: no cookie is set and no token is returned.
    ordered_json data = ordered_json::object();
    data["user_id"] = user->SID();
    data["email"] = user->Email().String();
    CreatedResponse(c, data, "registration successful, please verify your email");
  });
}

void AuthHandler::Login(Context& c) const {
  Respond(c, [&] {
    LoginRequest req;
    MustBindJSON(c, req);
    const std::string user_agent = c.GetHeader("User-Agent");
    user_app::LoginWithPasswordCommand cmd;
    cmd.Email = req.Email;
    cmd.Password = req.Password;
    cmd.RememberMe = req.RememberMe;
    cmd.DeviceName = user_agent;
    cmd.DeviceType = "";  // told apart only for OAuth sign-ins
    cmd.IPAddress = c.ClientIP();
    cmd.UserAgent = user_agent;
    const user_app::LoginWithPasswordResult result = deps_.Login->Execute(c.Ctx(), cmd);

    // The tokens travel only in the cookies; the body carries the user and the expiry.
    SetCookies(c, result.AccessToken, result.RefreshToken);
    ordered_json data = ordered_json::object();
    data["user"] = DisplayInfoJSON(*result.User);
    data["expires_in"] = result.ExpiresIn;
    SuccessResponse(c, data, "login successful");
  });
}

void AuthHandler::VerifyEmail(Context& c) const {
  Respond(c, [&] {
    // The token in the query wins, and the body is read only when the query has none or an empty
    // one.
    std::string token = c.Query("token").value_or("");
    if (token.empty()) {
      VerifyEmailRequest req;
      // BindJSON's result is true when binding failed. Whatever was wrong with the body, the
      // caller gets this one message.
      if (BindJSON(c, req)) throw errors::NewUntypedError(errors::ErrorType::Validation, "token is required");
      token = req.Token;
    }
    Require(deps_.VerifyEmail).Execute(c.Ctx(), user_app::VerifyEmailCommand{token});
    SuccessResponse(c, ordered_json(), "email verified successfully");
  });
}

void AuthHandler::ForgotPassword(Context& c) const {
  Respond(c, [&] {
    ForgotPasswordRequest req;
    MustBindJSON(c, req);
    Require(deps_.RequestPasswordReset).Execute(c.Ctx(), user_app::RequestPasswordResetCommand{req.Email});
    // The wording is the same whether or not the address has an account, so it must not come to
    // depend on what the use case found.
    SuccessResponse(c, ordered_json(), "if the email exists, a password reset link has been sent");
  });
}

void AuthHandler::ResetPassword(Context& c) const {
  Respond(c, [&] {
    ResetPasswordRequest req;
    MustBindJSON(c, req);
    Require(deps_.ResetPassword).Execute(c.Ctx(), user_app::ResetPasswordCommand{req.Token, req.Password});
    SuccessResponse(c, ordered_json(), "password reset successfully");
  });
}

// Builds the header both for setting the state cookie and for withdrawing it; the latter passes an
// empty value and a max age of -1, since a browser drops a cookie whose Max-Age is not positive.
std::string AuthHandler::StateCookieHeader(std::string_view value, std::int64_t max_age) const {
  // Lax whatever the session cookies use: the cookie must come back on the
  // provider's top-level redirect to the callback.
  shared::config::CookieConfig cookie = deps_.Cookie;
  cookie.SameSite = "Lax";
  return AuthCookieHeader(cookie, kOAuthStateCookie, value, max_age);
}

void AuthHandler::InitiateOAuth(Context& c) const {
  Respond(c, [&] {
    const user_app::InitiateOAuthLoginResult result =
        Require(deps_.InitiateOAuthLogin).Execute(c.Ctx(), user_app::InitiateOAuthLoginCommand{c.Param("provider")});
    // The cookie holds the SHA-256 of the state, not the state itself. The callback hashes the
    // state it gets back and compares the two, so both places must use the same hash and encoding.
    c.AddHeader("Set-Cookie", StateCookieHeader(shared::utils::SHA256Hex(result.State), kOAuthStateCookieMaxAge));
    c.Redirect(307, result.AuthURL);
  });
}

std::string AuthHandler::GetAllowedOriginsJS() const {
  // An empty list is logged each time a page is built, and the page is still rendered with it.
  if (deps_.AllowedOrigins.empty()) {
    deps_.Logger->Error("SECURITY: allowed_origins not configured, OAuth callback will fail");
  }
  return AllowedOriginsList(deps_.AllowedOrigins);
}

// Ends the attempt: the state cookie is withdrawn, so the user must start again from
// InitiateOAuth. The status is 200 even though the page reports an error.
void AuthHandler::RenderOAuthError(Context& c, std::string_view message) const {
  c.AddHeader("Set-Cookie", StateCookieHeader("", -1));
  c.SetHeader("Cache-Control", "no-store");
  c.Data(200, kHTMLContentType, BuildOAuthErrorPage(message, GetAllowedOriginsJS()));
}

// Receives what the callback threw. The details go to the log, and the user sees only a text
// chosen by the kind of failure: ExchangeFailed gives "exchange_failed" and its message, while an
// exception that is not an OAuthCallbackError counts as Other and gives the fallback.
void AuthHandler::RenderOAuthFailure(Context& c, const std::exception_ptr& failure) const {
  deps_.Logger->Error("OAuth callback failed", "error", failure, "provider", shared::utils::Echo(c.Param("provider")));
  const auto typed = errors::FindError<user_app::OAuthCallbackError>(failure);
  RenderOAuthError(c, OAuthErrorText(OAuthErrorCodeFor(typed ? typed->Failure() : user_app::OAuthFailure::Other)));
}

void AuthHandler::HandleOAuthCallback(Context& c) const {
  const auto sign_in = [&] {
    const std::string provider = c.Param("provider");

    // 1. The provider refused (the user declined, or the request was bad);
    //    its description is only logged.
    const std::string provider_error = c.Query("error").value_or("");
    // A provider error is handled before the code and state are looked at, so it decides the
    // answer even if they are present. For example, "access_denied" shows the text about a denied
    // request. An empty "error" counts as none.
    if (!provider_error.empty()) {
      deps_.Logger->Warn("OAuth provider returned error", "provider", provider, "error_code", provider_error,
                         "error_description", c.Query("error_description").value_or(""));
      RenderOAuthError(c, OAuthErrorText(provider_error));
      return;
    }

    const std::string code = c.Query("code").value_or("");
    if (code.empty()) {
      deps_.Logger->Warn("OAuth callback missing code", "provider", provider);
      RenderOAuthError(c, OAuthErrorText("missing_code"));
      return;
    }
    const std::string state = c.Query("state").value_or("");
    if (state.empty()) {
      deps_.Logger->Warn("OAuth callback missing state", "provider", provider);
      RenderOAuthError(c, OAuthErrorText("missing_state"));
      return;
    }

    // 2. Only the browser that started this sign-in may finish it. Checked
    //    before the use case, which would use the state up.
    const std::string bound = GetTokenFromCookie(c, kOAuthStateCookie);
    // A missing cookie is refused first, before any comparison. The comparison takes constant
    // time, so its duration does not tell how much of the hash matched.
    if (bound.empty() || !shared::utils::ConstantTimeEquals(bound, shared::utils::SHA256Hex(state))) {
      deps_.Logger->Warn("OAuth callback state not bound to this browser", "provider", provider, "has_cookie",
                         !bound.empty());
      RenderOAuthError(c, OAuthErrorText("invalid_state"));
      return;
    }

    const std::string user_agent = c.GetHeader("User-Agent");
    user_app::HandleOAuthCallbackCommand cmd;
    cmd.Provider = provider;
    cmd.Code = code;
    cmd.State = state;
    cmd.DeviceName = user_agent;
    cmd.DeviceType = DetectDeviceType(user_agent);
    cmd.IPAddress = c.ClientIP();
    cmd.UserAgent = user_agent;
    const user_app::HandleOAuthCallbackResult result = Require(deps_.HandleOAuthCallback).Execute(c.Ctx(), cmd);

    // Reached only when the use case succeeded; if it throws, no session cookie is set and
    // RenderOAuthFailure answers instead. The state cookie has done its work and is withdrawn here
    // as well.
    SetCookies(c, result.AccessToken, result.RefreshToken);
    c.AddHeader("Set-Cookie", StateCookieHeader("", -1));
    c.SetHeader("Cache-Control", "no-store");

    OAuthSuccessPageData page;
    // The page carries both tokens in its body, which is why the response above is marked
    // no-store.
    page.AccessToken = result.AccessToken;
    page.RefreshToken = result.RefreshToken;
    page.ExpiresIn = result.ExpiresIn;
    page.UserJSON = DumpJSON(DisplayInfoJSON(*result.User));
    page.OriginsList = GetAllowedOriginsJS();
    page.FrontendCallbackURL = deps_.FrontendCallbackURL;
    c.Data(200, kHTMLContentType, BuildOAuthSuccessPage(page));
  };
  // The third argument replaces Respond's usual error answer, so that the browser window gets a
  // page even when a step throws. The early returns in sign_in have already rendered their own
  // error page.
  Respond(c, sign_in, [this](Context& ctx, const std::exception_ptr& failure) { RenderOAuthFailure(ctx, failure); });
}

void AuthHandler::RefreshToken(Context& c) const {
  Respond(c, [&] {
    // The cookie comes before the body: a "refresh_token" in the body counts only when the cookie
    // is missing or empty. A body that cannot be bound leaves the token empty and ends in the same
    // validation error below.
    std::string token = GetTokenFromCookie(c, kRefreshTokenCookie);
    if (token.empty()) {
      RefreshTokenRequest req;
      if (!BindJSON(c, req)) token = req.RefreshToken;
    }
    if (token.empty()) throw errors::NewUntypedError(errors::ErrorType::Validation, "refresh token is required");

    const user_app::RefreshTokenResult result = deps_.Refresh->Execute(c.Ctx(), user_app::RefreshTokenCommand{token});
    // The use case yields a new access token only. The refresh token that was presented is set
    // again unchanged, which gives its cookie a full lifetime from now.
    SetCookies(c, result.AccessToken, token);
    ordered_json data = ordered_json::object();
    data["expires_in"] = result.ExpiresIn;
    SuccessResponse(c, data, "token refreshed successfully");
  });
}

void AuthHandler::Logout(Context& c) const {
  Respond(c, [&] {
    const std::optional<std::string> session_id = middleware::GetSessionID(c);
    if (!session_id) throw errors::NewUntypedError(errors::ErrorType::Unauthorized, "session not found");
    // Whatever went wrong, a sign-out that did not happen reads the same.
    errors::WrapErrors(errors::NewUntypedError(errors::ErrorType::Internal, "logout failed"),
                       [&] { deps_.Logout->Execute(c.Ctx(), user_app::LogoutCommand{*session_id}); });
    // Cookies are cleared only after the use case has succeeded. If it throws, the browser keeps
    // them and the sign-out can be tried again.
    ClearAuthCookies(c, deps_.Cookie);
    SuccessResponse(c, ordered_json(), "logout successful");
  });
}

void AuthHandler::GetCurrentUser(Context& c) const {
  Respond(c, [&] {
    const std::optional<std::uint64_t> user_id = middleware::GetUserID(c);
    // Without a user id in the context the request ends here, before the store is asked.
    if (!user_id) throw errors::NewUntypedError(errors::ErrorType::Unauthorized, "user not authenticated");
    // A user that is gone is told apart from a store that failed (500).
    const domain::user::UserPtr user =
        errors::WrapErrors("failed to get current user", [&] { return deps_.Users->GetByID(c.Ctx(), *user_id); });
    if (!user) throw errors::NewUntypedError(errors::ErrorType::NotFound, "user not found");
    SuccessResponse(c, DisplayInfoJSON(*user), "success");
  });
}

}  // namespace tavok::interfaces::http::handlers
