/*
 * Wires the probe and user endpoints to their handlers. Probes go through the engine's
 * non-blocking registrar, while user routes share a signed-in group in which administrator routes
 * add a step of their own. The lambdas hold shared_ptr copies, which keep the handlers alive after
 * setup.
 */
#include "internal/interfaces/http/routes/user_routes.hpp"

#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/handlers/dashboard_handler.hpp"
#include "internal/interfaces/http/handlers/profile_handler.hpp"
#include "internal/interfaces/http/handlers/user_handler.hpp"
#include "internal/interfaces/http/middleware/admin.hpp"
#include "internal/interfaces/http/middleware/auth_middleware.hpp"

namespace tavok::interfaces::http::routes {

void SetupProbeRoutes(Engine& engine, std::shared_ptr<handlers::UserHandler> handler) {
  auto user = std::move(handler);
  // A handler registered here must not wait on anything, or it would hold up the connections its
  // io thread serves.
  auto probes = engine.NonBlocking();
  probes.GET("/health", [user](Context& c) { user->HealthCheck(c); });
  probes.GET("/version", [user](Context& c) { user->Version(c); });
}

void SetupUserRoutes(Engine& engine, const UserRouteConfig& cfg) {
  auto user = cfg.UserHandler;
  auto profile = cfg.ProfileHandler;
  auto dashboard = cfg.DashboardHandler;
  const HandlerFunc require_admin = [](Context& c) { middleware::RequireAdmin(c); };
  auto users_group = engine.Group("/users", cfg.AuthMiddleware->RequireAuth());
  users_group.POST("", require_admin, [user](Context& c) { user->CreateUser(c); });
  users_group.GET("", require_admin, [user](Context& c) { user->ListUsers(c); });
  // The path /users/me also fits the /:id pattern registered below for PATCH; this literal route
  // is the one without the administrator step, and it goes to the profile handler.
  users_group.PATCH("/me", [profile](Context& c) { profile->UpdateProfile(c); });
  users_group.PUT("/me/password", [profile](Context& c) { profile->ChangePassword(c); });
  users_group.GET("/me/dashboard", [dashboard](Context& c) { dashboard->GetDashboard(c); });
  users_group.GET("/email/:email", require_admin, [user](Context& c) { user->GetUserByEmail(c); });
  users_group.GET("/:id", require_admin, [user](Context& c) { user->GetUser(c); });
  users_group.PATCH("/:id", require_admin, [user](Context& c) { user->UpdateUser(c); });
  users_group.DELETE("/:id", require_admin, [user](Context& c) { user->DeleteUser(c); });
  users_group.PATCH("/:id/password", require_admin, [user](Context& c) { user->AdminResetPassword(c); });
}

}  // namespace tavok::interfaces::http::routes
