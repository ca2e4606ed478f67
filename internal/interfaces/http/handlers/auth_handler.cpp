#include "internal/interfaces/http/handlers/auth_handler.hpp"

#include <cctype>
#include <cstdint>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/user/usecases/login_with_password_use_case.hpp"
#include "internal/application/user/usecases/logout_use_case.hpp"
#include "internal/application/user/usecases/refresh_token_use_case.hpp"
#include "internal/application/user/usecases/register_with_password_use_case.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/interfaces/http/binding.hpp"
#include "internal/interfaces/http/cookies.hpp"
#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

namespace app = application::user;
namespace errors = shared::errors;
using nlohmann::ordered_json;
using shared::utils::Schema;

constexpr std::int64_t kSecondsPerMinute = 60;
constexpr std::int64_t kSecondsPerDay = 86400;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

ordered_json DisplayInfoJSON(const domain::user::User& user) {
  ordered_json info;
  domain::user::to_json(info, user.GetDisplayInfo());
  return info;
}

}  // namespace

const Schema<RegisterRequest>& RegisterRequest::GetSchema() {
  static const Schema<RegisterRequest> schema =
      Schema<RegisterRequest>("RegisterRequest")
          .Field("email", "Email", &RegisterRequest::Email, "required,email")
          .Field("name", "Name", &RegisterRequest::Name, "required,min=2,max=100")
          .Field("password", "Password", &RegisterRequest::Password, "required,min=8");
  return schema;
}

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

const Schema<RefreshTokenRequest>& RefreshTokenRequest::GetSchema() {
  static const Schema<RefreshTokenRequest> schema =
      Schema<RefreshTokenRequest>("RefreshTokenRequest")
          .Field("refresh_token", "RefreshToken", &RefreshTokenRequest::RefreshToken);
  return schema;
}

std::string detectDeviceType(std::string_view user_agent) {
  const std::string ua = Lower(user_agent);
  auto has = [&ua](std::string_view word) { return ua.find(word) != std::string::npos; };
  if (has("mobile") || has("android") || has("iphone")) return "mobile";
  if (has("tablet") || has("ipad")) return "tablet";
  return "web";
}

AuthHandler::AuthHandler(AuthHandlerDeps deps) : deps_(std::move(deps)) {
  if (!deps_.Logger) deps_.Logger = shared::logger::NewLogger();
}

void AuthHandler::SetCookies(Context& c, std::string_view access_token, std::string_view refresh_token) const {
  SetAuthCookies(c, deps_.Cookie, access_token, refresh_token, deps_.JWT.AccessExpMinutes * kSecondsPerMinute,
                 deps_.JWT.RefreshExpDays * kSecondsPerDay);
}

void AuthHandler::Register(Context& c) const {
  RegisterRequest req;
  if (auto err = BindJSON(c, req)) {
    ErrorResponse(c, 400, *err);
    return;
  }
  domain::user::UserPtr user;
  try {
    user = deps_.Register->Execute(c.Ctx(), app::RegisterWithPasswordCommand{req.Email, req.Name, req.Password});
  } catch (const std::exception& e) {
    deps_.Logger->Error("registration failed", "error", e.what());
    ErrorResponse(c, 400, e.what());
    return;
  }
  ordered_json data = ordered_json::object();
  data["user_id"] = user->SID();
  data["email"] = user->Email().String();
  CreatedResponse(c, data, "registration successful, please verify your email");
}

void AuthHandler::Login(Context& c) const {
  LoginRequest req;
  if (auto err = BindJSON(c, req)) {
    ErrorResponse(c, 400, *err);
    return;
  }
  const std::string user_agent = c.GetHeader("User-Agent");
  app::LoginWithPasswordCommand cmd;
  cmd.Email = req.Email;
  cmd.Password = req.Password;
  cmd.RememberMe = req.RememberMe;
  cmd.DeviceName = user_agent;
  cmd.DeviceType = "";  // told apart only for OAuth sign-ins
  cmd.IPAddress = c.ClientIP();
  cmd.UserAgent = user_agent;

  app::LoginWithPasswordResult result;
  try {
    result = deps_.Login->Execute(c.Ctx(), cmd);
  } catch (const std::exception& e) {
    deps_.Logger->Error("login failed", "error", e.what(), "email", req.Email);
    ErrorResponse(c, 401, e.what());
    return;
  }

  SetCookies(c, result.AccessToken, result.RefreshToken);
  ordered_json data = ordered_json::object();
  data["user"] = DisplayInfoJSON(*result.User);
  data["expires_in"] = result.ExpiresIn;
  SuccessResponse(c, data, "login successful");
}

void AuthHandler::VerifyEmail(Context& c) const {
  std::string token = c.Query("token").value_or("");
  if (token.empty()) {
    VerifyEmailRequest req;
    if (BindJSON(c, req)) {
      ErrorResponse(c, 400, "token is required");
      return;
    }
    token = req.Token;
  }
  try {
    if (!deps_.VerifyEmail) throw errors::Error("email verification is not available");
    deps_.VerifyEmail(c.Ctx(), token);
  } catch (const std::exception& e) {
    deps_.Logger->Error("email verification failed", "error", e.what());
    ErrorResponse(c, 400, e.what());
    return;
  }
  SuccessResponse(c, ordered_json(), "email verified successfully");
}

void AuthHandler::RefreshToken(Context& c) const {
  std::string token = GetTokenFromCookie(c, kRefreshTokenCookie);
  if (token.empty()) {
    RefreshTokenRequest req;
    if (!BindJSON(c, req)) token = req.RefreshToken;
  }
  if (token.empty()) {
    ErrorResponse(c, 400, "refresh token is required");
    return;
  }

  app::RefreshTokenResult result;
  try {
    result = deps_.Refresh->Execute(c.Ctx(), app::RefreshTokenCommand{token});
  } catch (const std::exception& e) {
    deps_.Logger->Error("token refresh failed", "error", e.what());
    ErrorResponse(c, 401, e.what());
    return;
  }

  SetCookies(c, result.AccessToken, token);
  ordered_json data = ordered_json::object();
  data["expires_in"] = result.ExpiresIn;
  SuccessResponse(c, data, "token refreshed successfully");
}

void AuthHandler::Logout(Context& c) const {
  const std::optional<std::string> session_id = middleware::GetSessionID(c);
  if (!session_id) {
    ErrorResponse(c, 401, "session not found");
    return;
  }
  try {
    deps_.Logout->Execute(app::LogoutCommand{*session_id});
  } catch (const std::exception& e) {
    deps_.Logger->Error("logout failed", "error", e.what(), "session_id", *session_id);
    ErrorResponse(c, 500, "logout failed");
    return;
  }
  ClearAuthCookies(c, deps_.Cookie);
  SuccessResponse(c, ordered_json(), "logout successful");
}

void AuthHandler::GetCurrentUser(Context& c) const {
  const std::optional<std::uint64_t> user_id = middleware::GetUserID(c);
  if (!user_id) {
    ErrorResponse(c, 401, "user not authenticated");
    return;
  }
  domain::user::UserPtr user;
  try {
    user = deps_.Users->GetByID(c.Ctx(), *user_id);
    if (!user) throw errors::Error("user not found");
  } catch (const std::exception& e) {
    deps_.Logger->Error("failed to get current user", "error", e.what(), "user_id", *user_id);
    ErrorResponse(c, 404, "user not found");
    return;
  }
  SuccessResponse(c, DisplayInfoJSON(*user), "success");
}

}  // namespace tavok::interfaces::http::handlers
