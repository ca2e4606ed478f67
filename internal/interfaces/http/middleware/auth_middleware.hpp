#pragma once

#include <memory>

#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::domain::user {
class Repository;
}
namespace tavok::infrastructure::auth {
class JWTService;
}

namespace tavok::interfaces::http::middleware {

// Guards the routes that need a signed-in user. Holds no mutable state; one
// instance serves every request thread.
class AuthMiddleware {
 public:
  AuthMiddleware(std::shared_ptr<const infrastructure::auth::JWTService> jwtService,
                 std::shared_ptr<domain::user::Repository> users, shared::logger::LoggerPtr logger);

  // The step that runs ahead of a guarded route. It takes the access token
  // from the "access_token" cookie or, when there is none, from
  // "Authorization: Bearer <token>"; checks its signature, expiry and type;
  // makes sure the user still exists; and then sets user_id, user_uuid,
  // session_id and user_role (see context_keys.hpp) and passes the request
  // on. Any failure answers 401 through ErrorResponse and ends the chain.
  //
  // It reads neither the session row nor the user's status or stored role:
  // an access token stays usable until it expires.
  HandlerFunc RequireAuth() const;

 private:
  static void Authenticate(Context& c, const std::shared_ptr<const infrastructure::auth::JWTService>& jwtService,
                           const std::shared_ptr<domain::user::Repository>& users,
                           const shared::logger::LoggerPtr& logger);

  std::shared_ptr<const infrastructure::auth::JWTService> jwtService_;
  std::shared_ptr<domain::user::Repository> users_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::interfaces::http::middleware
