#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/interfaces/http/context.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::application::user {
class RegisterWithPasswordUseCase;
class LoginWithPasswordUseCase;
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

struct RefreshTokenRequest {
  std::string RefreshToken;
  static const shared::utils::Schema<RefreshTokenRequest>& GetSchema();
};

// "mobile" when the agent names a phone ("mobile", "android", "iphone"),
// else "tablet" ("tablet", "ipad"), else "web"; letter case is ignored.
std::string detectDeviceType(std::string_view user_agent);

// Confirms an e-mail address by its token; throws with the text the client
// sees. The verification use case sits behind it.
using VerifyEmailFunc = std::function<void(const shared::Context& ctx, const std::string& token)>;

// What AuthHandler is built from. The password-reset and OAuth sign-in
// routes join by adding their use cases here and their operations to the
// handler; nothing below changes for them.
struct AuthHandlerDeps {
  std::shared_ptr<application::user::RegisterWithPasswordUseCase> Register;
  std::shared_ptr<application::user::LoginWithPasswordUseCase> Login;
  VerifyEmailFunc VerifyEmail;  // empty: every verification is refused
  // Still to come here: RequestPasswordReset, ResetPassword,
  // InitiateOAuthLogin, HandleOAuthCallback.
  std::shared_ptr<application::user::RefreshTokenUseCase> Refresh;
  std::shared_ptr<application::user::LogoutUseCase> Logout;
  std::shared_ptr<domain::user::Repository> Users;  // read by /auth/me
  shared::logger::LoggerPtr Logger;
  shared::config::CookieConfig Cookie;
  shared::config::JWTConfig JWT;  // lifetimes of the cookies
  std::string FrontendCallbackURL;
  std::vector<std::string> AllowedOrigins;
};

// The /auth routes. Built once, then only read.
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
  // Still to come: ForgotPassword, ResetPassword, InitiateOAuth,
  // HandleOAuthCallback.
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

  AuthHandlerDeps deps_;
};

}  // namespace tavok::interfaces::http::handlers
