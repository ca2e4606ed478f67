#pragma once

#include <memory>

#include "internal/interfaces/http/request_context.hpp"

namespace tavok::interfaces::http {
class Engine;
}
namespace tavok::interfaces::http::handlers {
class AuthHandler;
}
namespace tavok::interfaces::http::middleware {
class AuthMiddleware;
}

namespace tavok::interfaces::http::routes {

struct AuthRouteConfig {
  std::shared_ptr<handlers::AuthHandler> Handler;
  std::shared_ptr<middleware::AuthMiddleware> AuthMiddleware;
  // The one shared rate limiter's step.
  HandlerFunc RateLimit;
};

// The group /auth: POST /register, /login and /forgot-password behind the
// rate limiter; POST and GET /verify-email, POST /reset-password, GET
// /oauth/:provider and its /callback, POST /refresh, all open; POST /logout
// and GET /me signed in.
void SetupAuthRoutes(Engine& engine, const AuthRouteConfig& cfg);

}  // namespace tavok::interfaces::http::routes
