#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::application::user {
enum class OAuthFailure;
class RegisterWithPasswordUseCase;
class LoginWithPasswordUseCase;
class VerifyEmailUseCase;
class RequestPasswordResetUseCase;
class ResetPasswordUseCase;
class InitiateOAuthLoginUseCase;
class HandleOAuthCallbackUseCase;
class RefreshTokenUseCase;
class LogoutUseCase;
}  // namespace tavok::application::user
namespace tavok::domain::user {
class Repository;
}

namespace tavok::interfaces::http::handlers {

// ---- request bodies of /auth

struct RegisterRequest {
  std::string Email;
  std::string Name;
  std::string Password;
  static const shared::utils::Schema<RegisterRequest>& GetSchema();
};

struct LoginRequest {
  std::string Email;
  std::string Password;
  bool RememberMe = false;
  static const shared::utils::Schema<LoginRequest>& GetSchema();
};

struct VerifyEmailRequest {
  std::string Token;
  static const shared::utils::Schema<VerifyEmailRequest>& GetSchema();
};

struct ForgotPasswordRequest {
  std::string Email;
  static const shared::utils::Schema<ForgotPasswordRequest>& GetSchema();
};

struct ResetPasswordRequest {
  std::string Token;
  std::string Password;
  static const shared::utils::Schema<ResetPasswordRequest>& GetSchema();
};

struct RefreshTokenRequest {
  std::string RefreshToken;
  static const shared::utils::Schema<RefreshTokenRequest>& GetSchema();
};

// "mobile" when the agent names a phone ("mobile", "android", "iphone"),
// else "tablet" ("tablet", "ipad"), else "web"; letter case is ignored.
std::string DetectDeviceType(std::string_view user_agent);

// ---- provider sign-in failures as the user reads them

using OAuthErrorCode = std::string;

// The provider's error codes and the sign-in's own failures, each with the
// text the failure page shows. Filled on first use (the handler's
// construction) and only read afterwards.
const std::map<OAuthErrorCode, std::string, std::less<>>& OAuthErrorMessages();

// Shown for a code outside the table.
inline constexpr std::string_view kOAuthFallbackMessage =
    "An unexpected error occurred during authentication. Please try again.";

// The table's text for a code, else the fallback.
std::string OAuthErrorText(std::string_view code);

// The code a failed sign-in is shown as, by the step that failed:
// "invalid_state", "exchange_failed", "userinfo_failed",
// "unverified_email"; empty (the fallback text) for any other.
OAuthErrorCode OAuthErrorCodeFor(application::user::OAuthFailure failure);

// The short-lived cookie that ties a started sign-in to the browser that
// started it: it holds the lowercase hex SHA-256 of the state, and a
// callback whose state does not match it is refused before the state is
// used, so a callback link planted by someone else can neither sign this
// browser into another account nor burn the browser's own state.
inline constexpr std::string_view kOAuthStateCookie = "oauth_state";
inline constexpr std::int64_t kOAuthStateCookieMaxAge = 600;

// What AuthHandler is built from, set once by the assembly.
struct AuthHandlerDeps {
  std::shared_ptr<application::user::RegisterWithPasswordUseCase> Register;
  std::shared_ptr<application::user::LoginWithPasswordUseCase> Login;
  std::shared_ptr<application::user::VerifyEmailUseCase> VerifyEmail;
  std::shared_ptr<application::user::RequestPasswordResetUseCase> RequestPasswordReset;
  std::shared_ptr<application::user::ResetPasswordUseCase> ResetPassword;
  std::shared_ptr<application::user::InitiateOAuthLoginUseCase> InitiateOAuthLogin;
  std::shared_ptr<application::user::HandleOAuthCallbackUseCase> HandleOAuthCallback;
  std::shared_ptr<application::user::RefreshTokenUseCase> Refresh;
  std::shared_ptr<application::user::LogoutUseCase> Logout;
  std::shared_ptr<domain::user::Repository> Users;  // read by /auth/me
  shared::logger::LoggerPtr Logger;
  shared::config::CookieConfig Cookie;
  shared::config::JWTConfig JWT;            // lifetimes of the cookies
  std::string FrontendCallbackURL;          // where a sign-in page without an opener goes
  std::vector<std::string> AllowedOrigins;  // the origins the sign-in pages post to
};

// The /auth routes. Built once, then only read. Every route runs inside
// Respond: the use cases' refusals are untyped ({"type": "error"}), with
// the status each carries; any other failure is the bare 500.
class AuthHandler {
 public:
  explicit AuthHandler(AuthHandlerDeps deps);

  // POST /auth/register: 201 {user_id, email}; no session, no cookie.
  void Register(Context& c) const;
  // POST /auth/login: sets both cookies; 200 {user, expires_in}. The tokens
  // travel only in the cookies.
  void Login(Context& c) const;
  // GET and POST /auth/verify-email: the token from ?token=, else the body.
  void VerifyEmail(Context& c) const;
  // POST /auth/forgot-password: the same 200 whether or not the account
  // exists; 400 only for the per-address wait.
  void ForgotPassword(Context& c) const;
  // POST /auth/reset-password: a new password by the mailed token.
  void ResetPassword(Context& c) const;
  // GET /auth/oauth/:provider: 307 to the provider, with the state cookie.
  void InitiateOAuth(Context& c) const;
  // GET /auth/oauth/:provider/callback: always 200 with an HTML page that
  // hands the tokens (or the failure) to the window that opened the
  // sign-in; the state cookie is cleared on every answer.
  void HandleOAuthCallback(Context& c) const;
  // POST /auth/refresh: the token from the refresh_token cookie, else the
  // body; rewrites both cookies (the refresh token unchanged).
  void RefreshToken(Context& c) const;
  // POST /auth/logout (signed in): ends the session, clears the cookies.
  void Logout(Context& c) const;
  // GET /auth/me (signed in): the user's display information.
  void GetCurrentUser(Context& c) const;

  const AuthHandlerDeps& Deps() const { return deps_; }

 private:
  void SetCookies(Context& c, std::string_view access_token, std::string_view refresh_token) const;
  // The allowed origins as the inside of a script list; logs a security
  // error when there are none (nothing can then reach the front end).
  std::string GetAllowedOriginsJS() const;
  void RenderOAuthError(Context& c, std::string_view message) const;
  // The page of a sign-in whose use case failed.
  void RenderOAuthFailure(Context& c, const std::exception_ptr& failure) const;
  std::string StateCookieHeader(std::string_view value, std::int64_t max_age) const;

  AuthHandlerDeps deps_;
};

}  // namespace tavok::interfaces::http::handlers
