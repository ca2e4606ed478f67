#include "internal/application/user/usecases/refresh_token_use_case.hpp"

#include <exception>
#include <utility>

#include "internal/application/user/usecases/refusals.hpp"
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
      logger_(shared::logger::Required(std::move(logger), "RefreshTokenUseCase")) {}

RefreshTokenResult RefreshTokenUseCase::Execute(const shared::Context& ctx, const RefreshTokenCommand& cmd) const {
  domain::user::Session session;
  if (auto failure = errors::Capture(
          [&] { session = sessions_->GetByRefreshTokenHash(ctx, AuthHelper::HashToken(cmd.RefreshToken)); })) {
    // Only a session that is not there refuses the token; a store that
    // failed must not make the client throw a good token away.
    if (!errors::IsNotFoundError(failure)) errors::Wrap("failed to get session", failure);
    logger_->Warn("refresh token lookup failed", "error", failure);
    throw CredentialRefusal("invalid or expired refresh token");
  }
  if (session.IsExpired()) throw CredentialRefusal("session has expired");

  domain::user::UserPtr user;
  if (auto failure = errors::Capture([&] { user = users_->GetByID(ctx, session.UserID); })) {
    logger_->Error("failed to get user during token refresh", "user_id", session.UserID, "error", failure);
    throw errors::Error("failed to validate user");
  }
  if (!user) throw CredentialRefusal("user not found");

  if (auto refusal = auth_helper_->ValidateUserCanPerformAction(user)) {
    logger_->Warn("user cannot perform actions during token refresh", "user_id", user->ID(), "error",
                  refusal->Message());
    throw CredentialRefusal("account is not active");
  }

  // The token matched a live session, so a failure here is the token's own
  // (its signature or its expiry): a refusal like the ones above.
  std::string access_token = errors::WrapErrors(CredentialRefusal("failed to refresh token: %w"),
                                                [&] { return jwt_->Refresh(cmd.RefreshToken, user->Role()); });
  if (auto failure = errors::Capture([&] { auth_helper_->UpdateSessionAccessToken(ctx, session, access_token); })) {
    // A session ended meanwhile (logout, a password reset) refuses the
    // token like any ended session; anything else is a failure.
    if (errors::IsNotFoundError(failure)) errors::ThrowAs(CredentialRefusal("failed to update session: %w"), failure);
    errors::Wrap("failed to update session", failure);
  }

  logger_->Info("token refreshed successfully", "user_id", user->ID(), "session_id", session.ID);
  return RefreshTokenResult{std::move(access_token), jwt_->AccessTokenExpiresIn()};
}

}  // namespace tavok::application::user
