#include "internal/application/user/usecases/refresh_token_use_case.hpp"

#include <exception>
#include <utility>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::user {

namespace {
namespace errors = shared::errors;
}  // namespace

RefreshTokenUseCase::RefreshTokenUseCase(std::shared_ptr<domain::user::Repository> users,
                                         std::shared_ptr<domain::user::SessionRepository> sessions,
                                         std::shared_ptr<JWTService> jwt, std::shared_ptr<const AuthHelper> auth_helper,
                                         shared::logger::LoggerPtr logger)
    : users_(std::move(users)),
      sessions_(std::move(sessions)),
      jwt_(std::move(jwt)),
      auth_helper_(std::move(auth_helper)),
      logger_(logger ? std::move(logger) : shared::logger::NewLogger()) {}

RefreshTokenResult RefreshTokenUseCase::Execute(const shared::Context& ctx, const RefreshTokenCommand& cmd) const {
  domain::user::Session session;
  try {
    session = sessions_->GetByRefreshTokenHash(AuthHelper::HashToken(cmd.RefreshToken));
  } catch (...) {
    logger_->Warn("refresh token lookup failed", "error", std::current_exception());
    throw errors::Error("invalid or expired refresh token");
  }
  if (session.IsExpired()) throw errors::Error("session has expired");

  domain::user::UserPtr user;
  try {
    user = users_->GetByID(ctx, session.UserID);
  } catch (...) {
    logger_->Error("failed to get user during token refresh", "user_id", session.UserID, "error",
                   std::current_exception());
    throw errors::Error("failed to validate user");
  }
  if (!user) throw errors::Error("user not found");

  if (auto refusal = auth_helper_->ValidateUserCanPerformAction(user)) {
    logger_->Warn("user cannot perform actions during token refresh", "user_id", user->ID(), "error",
                  refusal->Message());
    throw errors::Error("account is not active");
  }

  std::string access_token;
  try {
    access_token = jwt_->Refresh(cmd.RefreshToken, user->Role());
  } catch (...) {
    errors::Wrap("failed to refresh token");
  }

  try {
    auth_helper_->UpdateSessionAccessToken(session, access_token);
  } catch (...) {
    errors::Wrap("failed to update session");
  }

  logger_->Info("token refreshed successfully", "user_id", user->ID(), "session_id", session.ID);
  return RefreshTokenResult{std::move(access_token), jwt_->AccessTokenExpiresIn()};
}

}  // namespace tavok::application::user
