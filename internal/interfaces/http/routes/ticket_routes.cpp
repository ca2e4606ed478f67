/*
 * Registers the ticket endpoints on one signed-in group, each route forwarding its context to the
 * ticket handler through a lambda that shares ownership of it.
 */
#include "internal/interfaces/http/routes/ticket_routes.hpp"

#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/handlers/ticket_handler.hpp"
#include "internal/interfaces/http/middleware/admin.hpp"
#include "internal/interfaces/http/middleware/auth_middleware.hpp"

namespace tavok::interfaces::http::routes {

void SetupTicketRoutes(Engine& engine, const TicketRouteConfig& cfg) {
  auto h = cfg.TicketHandler;
  // One step reused by the assign and delete routes, placed ahead of their handler. The other
  // routes carry the group's sign-in alone, so the route itself applies no role check there.
  const HandlerFunc require_admin = [](Context& c) { middleware::RequireAdmin(c); };
  auto group = engine.Group("/tickets", cfg.AuthMiddleware->RequireAuth());
  group.POST("", [h](Context& c) { h->CreateTicket(c); });
  group.GET("", [h](Context& c) { h->ListTickets(c); });
  group.POST("/:id/assign", require_admin, [h](Context& c) { h->AssignTicket(c); });
  group.POST("/:id/comments", [h](Context& c) { h->AddComment(c); });
  group.PATCH("/:id/status", [h](Context& c) { h->UpdateTicketStatus(c); });
  group.GET("/:id", [h](Context& c) { h->GetTicket(c); });
  group.DELETE("/:id", require_admin, [h](Context& c) { h->DeleteTicket(c); });
}

}  // namespace tavok::interfaces::http::routes
