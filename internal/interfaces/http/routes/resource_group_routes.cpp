/*
 * Registers the administrators' API for resource groups: the groups, their activation, and three
 * kinds of member, namely nodes, forward agents and forward rules. Both access checks sit on the
 * group, so each route here has them.
 */
#include "internal/interfaces/http/routes/resource_group_routes.hpp"

#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/handlers/resource_group_handler.hpp"
#include "internal/interfaces/http/middleware/admin.hpp"
#include "internal/interfaces/http/middleware/auth_middleware.hpp"

namespace tavok::interfaces::http::routes {

void SetupResourceGroupRoutes(Engine& engine, const ResourceGroupRouteConfig& cfg) {
  auto h = cfg.Handler;
  auto group = engine.Group("/admin/resource-groups", cfg.AuthMiddleware->RequireAuth(),
                            HandlerFunc([](Context& c) { middleware::RequireAdmin(c); }));
  group.POST("", [h](Context& c) { h->Create(c); });
  group.GET("", [h](Context& c) { h->List(c); });
  group.GET("/:id", [h](Context& c) { h->Get(c); });
  group.PATCH("/:id", [h](Context& c) { h->Update(c); });
  group.DELETE("/:id", [h](Context& c) { h->Delete(c); });
  // Activation and deactivation have paths of their own beside the general PATCH.
  group.POST("/:id/activate", [h](Context& c) { h->Activate(c); });
  group.POST("/:id/deactivate", [h](Context& c) { h->Deactivate(c); });
  // Each kind of member has one path, and the HTTP method picks the action. For example, DELETE
  // /admin/resource-groups/:id/nodes reaches RemoveNodes, while DELETE /admin/resource-groups/:id,
  // one part shorter, reaches Delete and concerns the group itself.
  group.POST("/:id/nodes", [h](Context& c) { h->AddNodes(c); });
  group.DELETE("/:id/nodes", [h](Context& c) { h->RemoveNodes(c); });
  group.GET("/:id/nodes", [h](Context& c) { h->ListNodes(c); });
  group.POST("/:id/forward-agents", [h](Context& c) { h->AddForwardAgents(c); });
  group.DELETE("/:id/forward-agents", [h](Context& c) { h->RemoveForwardAgents(c); });
  group.GET("/:id/forward-agents", [h](Context& c) { h->ListForwardAgents(c); });
  group.POST("/:id/forward-rules", [h](Context& c) { h->AddForwardRules(c); });
  group.DELETE("/:id/forward-rules", [h](Context& c) { h->RemoveForwardRules(c); });
  group.GET("/:id/forward-rules", [h](Context& c) { h->ListForwardRules(c); });
}

}  // namespace tavok::interfaces::http::routes
