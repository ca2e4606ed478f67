#include "internal/interfaces/http/middleware/auth_middleware.hpp"

#include <exception>
#include <string>
#include <utility>

#include "internal/domain/user/repository.hpp"
#include "internal/infrastructure/auth/jwt_service.hpp"
#include "internal/interfaces/http/cookies.hpp"
#include "internal/interfaces/http/response.hpp"

namespace tavok::interfaces::http::middleware {

namespace {

void Refuse(Context& c, std::string_view message) {
  ErrorResponse(c, 401, message);
  c.Abort();
}

}  // namespace

AuthMiddleware::AuthMiddleware(std::shared_ptr<const infrastructure::auth::JWTService> jwtService,
                               std::shared_ptr<domain::user::Repository> users, shared::logger::LoggerPtr logger)
    : jwtService_(std::move(jwtService)),
      users_(std::move(users)),
      logger_(logger ? std::move(logger) : shared::logger::NewLogger()) {}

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
      Refuse(c, "missing authorization token");
      return;
    }
    const std::size_t space = header.find(' ');
    if (space == std::string::npos || header.compare(0, space, "Bearer") != 0) {
      Refuse(c, "invalid authorization header format");
      return;
    }
    token = header.substr(space + 1);
  }

  infrastructure::auth::Claims claims;
  try {
    claims = jwtService->Verify(token);
  } catch (...) {
    logger->Warn("failed to verify token", "error", std::current_exception());
    Refuse(c, "invalid or expired token");
    return;
  }

  if (claims.TokenType != "access") {
    Refuse(c, "invalid token type");
    return;
  }

  domain::user::UserPtr user;
  std::exception_ptr lookup_error;
  try {
    user = users->GetBySID(c.Ctx(), claims.UserUUID);
  } catch (...) {
    lookup_error = std::current_exception();
  }
  if (!user) {
    if (lookup_error) {
      logger->Warn("user not found by uuid", "user_uuid", claims.UserUUID, "error", lookup_error);
    } else {
      logger->Warn("user not found by uuid", "user_uuid", claims.UserUUID, "error", nullptr);
    }
    Refuse(c, "user not found");
    return;
  }

  c.Set(std::string(kUserIDKey), std::uint64_t{user->ID()});
  c.Set(std::string(kUserUUIDKey), claims.UserUUID);
  c.Set(std::string(kSessionIDKey), claims.SessionID);
  c.Set(std::string(kUserRoleKey), claims.Role);
  c.Next();
}

}  // namespace tavok::interfaces::http::middleware
