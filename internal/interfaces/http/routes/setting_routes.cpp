/*
 * Registers the administrators' settings API, with fixed paths for Telegram and a parameter path
 * for settings by category.
 */
#include "internal/interfaces/http/routes/setting_routes.hpp"

#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/handlers/setting_handler.hpp"
#include "internal/interfaces/http/middleware/admin.hpp"
#include "internal/interfaces/http/middleware/auth_middleware.hpp"

namespace tavok::interfaces::http::routes {

void SetupSettingRoutes(Engine& engine, const SettingRouteConfig& cfg) {
  auto h = cfg.Handler;
  auto group = engine.Group("/admin/settings", cfg.AuthMiddleware->RequireAuth(),
                            HandlerFunc([](Context& c) { middleware::RequireAdmin(c); }));
  group.GET("/telegram/config", [h](Context& c) { h->GetTelegramConfig(c); });
  group.PUT("/telegram/config", [h](Context& c) { h->UpdateTelegramConfig(c); });
  group.POST("/telegram/test", [h](Context& c) { h->TestTelegramConnection(c); });
  // Any single path part fits :category, so the routing rules out no name and the handler receives
  // whatever was asked for. A new one-part literal path in this group would compete with it.
  group.GET("/:category", [h](Context& c) { h->GetCategorySettings(c); });
  group.PUT("/:category", [h](Context& c) { h->UpdateCategorySettings(c); });
}

}  // namespace tavok::interfaces::http::routes
