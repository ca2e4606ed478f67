#pragma once

#include <memory>

namespace tavok::interfaces::http {
class Engine;
}
namespace tavok::interfaces::http::handlers {
class UserHandler;
class ProfileHandler;
class DashboardHandler;
}  // namespace tavok::interfaces::http::handlers
namespace tavok::interfaces::http::middleware {
class AuthMiddleware;
}

namespace tavok::interfaces::http::routes {

// GET /health and GET /version: no group, no middleware of their own. They
// touch nothing that waits, so they are served on the io threads (load
// balancers poll them).
void SetupProbeRoutes(Engine& engine, std::shared_ptr<handlers::UserHandler> handler);

struct UserRouteConfig {
  std::shared_ptr<handlers::UserHandler> UserHandler;
  std::shared_ptr<handlers::ProfileHandler> ProfileHandler;
  std::shared_ptr<handlers::DashboardHandler> DashboardHandler;
  std::shared_ptr<middleware::AuthMiddleware> AuthMiddleware;
};

// The group /users behind RequireAuth: POST and GET /users (administrators),
// PATCH /me, PUT /me/password, GET /me/dashboard, and for administrators GET
// /email/:email, GET, PATCH and DELETE /:id and PATCH /:id/password.
void SetupUserRoutes(Engine& engine, const UserRouteConfig& cfg);

}  // namespace tavok::interfaces::http::routes
