/*
 * Binds the administrators' HTTP endpoints to two handler objects, one for managing subscriptions
 * and one for traffic statistics. Both route groups carry the same two guards, so a route added to
 * either group inherits them.
 */
#include "internal/interfaces/http/routes/admin_routes.hpp"

#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/handlers/admin_subscription_handler.hpp"
#include "internal/interfaces/http/handlers/traffic_stats_handler.hpp"
#include "internal/interfaces/http/middleware/admin.hpp"
#include "internal/interfaces/http/middleware/auth_middleware.hpp"

namespace tavok::interfaces::http::routes {

// cfg.AuthMiddleware is dereferenced during this call, the two handlers only when a request
// reaches one of their routes, so a null handler would not show at registration.
void SetupAdminRoutes(Engine& engine, const AdminRouteConfig& cfg) {
  const HandlerFunc require_auth = cfg.AuthMiddleware->RequireAuth();
  const HandlerFunc require_admin = [](Context& c) { middleware::RequireAdmin(c); };

  // The lambdas capture this copy by value, never cfg, so the routes do not depend on cfg
  // outliving the call.
  auto admin_sub = cfg.SubscriptionHandler;
  // The authentication guard is listed ahead of the administrator check. Paths below are relative
  // to the prefix: "" is /admin/subscriptions itself, and "/:id/plan" becomes
  // /admin/subscriptions/:id/plan.
  auto admin_subs = engine.Group("/admin/subscriptions", require_auth, require_admin);
  admin_subs.POST("", [admin_sub](Context& c) { admin_sub->Create(c); });
  admin_subs.GET("", [admin_sub](Context& c) { admin_sub->List(c); });
  admin_subs.GET("/:id", [admin_sub](Context& c) { admin_sub->Get(c); });
  admin_subs.PATCH("/:id/status", [admin_sub](Context& c) { admin_sub->UpdateStatus(c); });
  admin_subs.PATCH("/:id/plan", [admin_sub](Context& c) { admin_sub->ChangePlan(c); });
  admin_subs.POST("/:id/suspend", [admin_sub](Context& c) { admin_sub->Suspend(c); });
  admin_subs.POST("/:id/unsuspend", [admin_sub](Context& c) { admin_sub->Unsuspend(c); });
  admin_subs.POST("/:id/reset-usage", [admin_sub](Context& c) { admin_sub->ResetUsage(c); });
  admin_subs.DELETE("/:id", [admin_sub](Context& c) { admin_sub->Delete(c); });

  auto traffic = cfg.TrafficStatsHandler;
  auto stats_group = engine.Group("/admin/traffic-stats", require_auth, require_admin);
  stats_group.GET("/overview", [traffic](Context& c) { traffic->GetOverview(c); });
  stats_group.GET("/users", [traffic](Context& c) { traffic->GetUserStats(c); });
  stats_group.GET("/subscriptions", [traffic](Context& c) { traffic->GetSubscriptionStats(c); });
  stats_group.GET("/nodes", [traffic](Context& c) { traffic->GetNodeStats(c); });
  stats_group.GET("/ranking/users", [traffic](Context& c) { traffic->GetUserRanking(c); });
  stats_group.GET("/ranking/subscriptions", [traffic](Context& c) { traffic->GetSubscriptionRanking(c); });
  stats_group.GET("/trend", [traffic](Context& c) { traffic->GetTrend(c); });
}

}  // namespace tavok::interfaces::http::routes
