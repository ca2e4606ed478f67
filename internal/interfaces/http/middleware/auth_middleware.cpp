/*
 * Authenticates a request by its access token before the guarded route runs. The token is taken
 * from the cookie or the Authorization header, verified, checked for type, and matched to an
 * existing user; the identity is then stored in the request context and the chain continues. Each
 * failing step writes its answer, aborts the chain and returns, so the context values are set
 * after the last check has passed.
 */
#include "internal/interfaces/http/middleware/auth_middleware.hpp"

#include <exception>
#include <string>
#include <utility>

#include "internal/domain/user/repository.hpp"
#include "internal/infrastructure/auth/jwt_service.hpp"
#include "internal/interfaces/http/cookies.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::interfaces::http::middleware {

AuthMiddleware::AuthMiddleware(std::shared_ptr<const infrastructure::auth::JWTService> jwtService,
                               std::shared_ptr<domain::user::Repository> users, shared::logger::LoggerPtr logger)
    : jwtService_(std::move(jwtService)),
      users_(std::move(users)),
      logger_(shared::logger::Required(std::move(logger), "AuthMiddleware")) {}

HandlerFunc AuthMiddleware::RequireAuth() const {
  // The step owns what it uses, so it may outlive this object.
  return [jwt = jwtService_, users = users_, log = logger_](Context& c) { Authenticate(c, jwt, users, log); };
}

void AuthMiddleware::Authenticate(Context& c, const std::shared_ptr<const infrastructure::auth::JWTService>& jwtService,
                                  const std::shared_ptr<domain::user::Repository>& users,
                                  const shared::logger::LoggerPtr& logger) {
  // A cookie token is final: the header is not consulted even when the
  // cookie's token later fails.
  std::string token = GetTokenFromCookie(c, kAccessTokenCookie);
  if (token.empty()) {
    const std::string header = c.GetHeader("Authorization");
    if (header.empty()) {
      AbortWithError(c, 401, "missing authorization token");
      return;
    }
    // The scheme must be exactly "Bearer", case included, followed by a space. In "Bearer abc" the
    // space is at 6, so the token starts at 7; "bearer abc" is refused.
    const std::size_t space = header.find(' ');
    if (space == std::string::npos || header.compare(0, space, "Bearer") != 0) {
      AbortWithError(c, 401, "invalid authorization header format");
      return;
    }
    token = header.substr(space + 1);
  }

  infrastructure::auth::Claims claims;
  try {
    claims = jwtService->Verify(token);
  } catch (...) {
    logger->Warn("failed to verify token", "error", std::current_exception());
    AbortWithError(c, 401, "invalid or expired token");
    return;
  }

  // A valid signature is not enough: a token issued for another purpose verifies as well.
  if (claims.TokenType != "access") {
    AbortWithError(c, 401, "invalid token type");
    return;
  }

  // A store that fails is the server's fault (500): answered as "user not
  // found" it would make the client drop a good token.
  domain::user::UserPtr user;
  // Respond answers a thrown error itself and returns normally, so this flag separates a failed
  // lookup, already answered, from a lookup that found nobody.
  bool looked_up = false;
  Respond(c, [&] {
    user = shared::errors::WrapErrors("failed to get user", [&] { return users->GetBySID(c.Ctx(), claims.UserUUID); });
    looked_up = true;
  });
  if (!looked_up) {
    c.Abort();
    return;
  }
  if (!user) {
    logger->Warn("user not found by uuid", "user_uuid", claims.UserUUID, "error", nullptr);
    AbortWithError(c, 401, "user not found");
    return;
  }

  // Set before Next, because later steps such as RequireAdmin read them. The role is the one in
  // the token, not the one stored with the user.
  c.Set(std::string(kUserIDKey), std::uint64_t{user->ID()});
  c.Set(std::string(kUserUUIDKey), claims.UserUUID);
  c.Set(std::string(kSessionIDKey), claims.SessionID);
  c.Set(std::string(kUserRoleKey), claims.Role);
  c.Next();
}

}  // namespace tavok::interfaces::http::middleware
