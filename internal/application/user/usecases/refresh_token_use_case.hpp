#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/application/user/usecases/auth_helper.hpp"
#include "internal/application/user/usecases/jwt_service.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::user {

struct RefreshTokenCommand {
  std::string RefreshToken;
};

struct RefreshTokenResult {
  std::string AccessToken;
  std::int64_t ExpiresIn = 0;
};

// Replaces the access token of a live session. The refresh token and the
// session's expiry stay as they are.
class RefreshTokenUseCase {
 public:
  RefreshTokenUseCase(std::shared_ptr<domain::user::Repository> users,
                      std::shared_ptr<domain::user::SessionRepository> sessions, std::shared_ptr<JWTService> jwt,
                      std::shared_ptr<const AuthHelper> auth_helper, shared::logger::LoggerPtr logger);

  // The new access token carries the role the user holds now, not the one
  // in the refresh token: a demoted administrator loses the rights at the
  // next refresh, and an account that is no longer active gets none.
  // Refuses with untyped 401s: "invalid or expired refresh token",
  // "session has expired", "user not found", "account is not active",
  // "failed to refresh token: ..." (the token's own signature or expiry),
  // "failed to update session: ..." (the session ended meanwhile). A store
  // that fails is a plain error: "failed to validate user" or "failed to
  // update session: ...".
  RefreshTokenResult Execute(const shared::Context& ctx, const RefreshTokenCommand& cmd) const;

 private:
  std::shared_ptr<domain::user::Repository> users_;
  std::shared_ptr<domain::user::SessionRepository> sessions_;
  std::shared_ptr<JWTService> jwt_;
  std::shared_ptr<const AuthHelper> auth_helper_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::application::user
