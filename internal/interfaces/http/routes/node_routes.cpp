/*
 * Builds the node API in two calls. The first covers managing nodes, both for administrators and
 * for users with nodes of their own; the second covers events, versions and address changes. Both
 * put routes under /nodes, so a path added in one must be checked against the paths of the other.
 */
#include "internal/interfaces/http/routes/node_routes.hpp"

#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/handlers/node_handler.hpp"
#include "internal/interfaces/http/handlers/node_hub_handler.hpp"
#include "internal/interfaces/http/handlers/node_version_handler.hpp"
#include "internal/interfaces/http/handlers/sse_handler.hpp"
#include "internal/interfaces/http/middleware/admin.hpp"
#include "internal/interfaces/http/middleware/auth_middleware.hpp"
#include "internal/interfaces/http/middleware/node_access.hpp"

namespace tavok::interfaces::http::routes {

void SetupNodeRoutes(Engine& engine, const NodeRouteConfig& cfg) {
  const HandlerFunc require_auth = cfg.AuthMiddleware->RequireAuth();
  const HandlerFunc require_admin = [](Context& c) { middleware::RequireAdmin(c); };

  auto h = cfg.NodeHandler;
  auto admin = engine.Group("/nodes", require_auth, require_admin);
  admin.POST("", [h](Context& c) { h->CreateNode(c); });
  admin.GET("", [h](Context& c) { h->ListNodes(c); });
  admin.PATCH("/:id/status", [h](Context& c) { h->UpdateNodeStatus(c); });
  admin.POST("/:id/tokens", [h](Context& c) { h->GenerateToken(c); });
  admin.GET("/:id/install-script", [h](Context& c) { h->GetInstallScript(c); });
  admin.GET("/:id", [h](Context& c) { h->GetNode(c); });
  admin.PUT("/:id", [h](Context& c) { h->UpdateNode(c); });
  admin.DELETE("/:id", [h](Context& c) { h->DeleteNode(c); });

  auto u = cfg.UserNodeHandler;
  // One ownership step serves the five /:id routes. It is named on each route and not on the
  // group, so a new /:id route has to list it too.
  const HandlerFunc owner = cfg.NodeOwnerMW->RequireOwnership();
  auto user = engine.Group("/user/nodes", require_auth);
  // The limit step stands on creation alone. Creation by an administrator under /nodes does not
  // pass it.
  user.POST("", cfg.NodeQuotaMW->CheckNodeLimit(), [u](Context& c) { u->CreateNode(c); });
  user.GET("", [u](Context& c) { u->ListNodes(c); });
  // There is no owner step here, as the path names no node to check.
  user.GET("/usage", [u](Context& c) { u->GetUsage(c); });
  user.GET("/:id", owner, [u](Context& c) { u->GetNode(c); });
  user.PUT("/:id", owner, [u](Context& c) { u->UpdateNode(c); });
  user.DELETE("/:id", owner, [u](Context& c) { u->DeleteNode(c); });
  user.POST("/:id/regenerate-token", owner, [u](Context& c) { u->RegenerateToken(c); });
  user.GET("/:id/install-script", owner, [u](Context& c) { u->GetInstallScript(c); });
}

void SetupNodeRealtimeRoutes(Engine& engine, const NodeRealtimeRouteConfig& cfg) {
  auto node_sse = cfg.SSEHandler;
  auto node_version = cfg.VersionHandler;
  auto node_hub = cfg.HubHandler;
  auto nodes_admin = engine.Group("/nodes", cfg.AuthMiddleware->RequireAuth(),
                                  HandlerFunc([](Context& c) { middleware::RequireAdmin(c); }));
  // GET /nodes/events also fits GET /nodes/:id from SetupNodeRoutes, so it relies on the literal
  // path being preferred to the parameter.
  nodes_admin.GET("/events", [node_sse](Context& c) { node_sse->Events(c); });
  nodes_admin.POST("/batch-update", [node_version](Context& c) { node_version->BatchTriggerUpdate(c); });
  nodes_admin.GET("/:id/version", [node_version](Context& c) { node_version->GetNodeVersion(c); });
  nodes_admin.POST("/:id/update", [node_version](Context& c) { node_version->TriggerUpdate(c); });
  // Neither call registers a POST /nodes/:id, so the one-part POST paths here have no rival.
  // Adding such a route would give "batch-update" and "broadcast-url-change" a second possible
  // match.
  nodes_admin.POST("/broadcast-url-change", [node_hub](Context& c) { node_hub->BroadcastAPIURLChanged(c); });
  nodes_admin.POST("/:id/url-change", [node_hub](Context& c) { node_hub->NotifyAPIURLChanged(c); });
}

}  // namespace tavok::interfaces::http::routes
