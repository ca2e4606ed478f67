/*
 * Binds the Telegram URLs to handler methods: each route is a lambda that passes the request
 * context on. The webhook's group carries no middleware, the user routes sit behind RequireAuth,
 * and the admin group lists RequireAdmin after it.
 */
#include "internal/interfaces/http/routes/telegram_routes.hpp"

#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/handlers/telegram_handler.hpp"
#include "internal/interfaces/http/middleware/admin.hpp"
#include "internal/interfaces/http/middleware/auth_middleware.hpp"

namespace tavok::interfaces::http::routes {

void SetupTelegramRoutes(Engine& engine, const TelegramRouteConfig& cfg) {
  // Every lambda below copies this shared_ptr, so the handler stays alive with the routes once cfg
  // is gone.
  auto h = cfg.Handler;
  engine.Group("/webhooks").POST("/telegram", [h](Context& c) { h->HandleWebhook(c); });
  auto group = engine.Group("/telegram", cfg.AuthMiddleware->RequireAuth());
  group.GET("/binding", [h](Context& c) { h->GetBindingStatus(c); });
  group.DELETE("/binding", [h](Context& c) { h->Unbind(c); });
  group.PATCH("/preferences", [h](Context& c) { h->UpdatePreferences(c); });
}

void SetupAdminTelegramRoutes(Engine& engine, const AdminTelegramRouteConfig& cfg) {
  auto h = cfg.Handler;
  // AuthMiddleware is dereferenced here, during setup, so it must be set before this runs.
  auto group = engine.Group("/admin/telegram", cfg.AuthMiddleware->RequireAuth(),
                            HandlerFunc([](Context& c) { middleware::RequireAdmin(c); }));
  group.GET("/binding", [h](Context& c) { h->GetBindingStatus(c); });
  group.DELETE("/binding", [h](Context& c) { h->Unbind(c); });
  group.PATCH("/preferences", [h](Context& c) { h->UpdatePreferences(c); });
}

}  // namespace tavok::interfaces::http::routes
