/*
 * Spreads one handler over four groups with different access: open, signed in, signed in with an
 * administrator check on the writes, and administrators throughout. A group carries what all its
 * routes need, and single routes add to it.
 */
#include "internal/interfaces/http/routes/notification_routes.hpp"

#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/handlers/notification_handler.hpp"
#include "internal/interfaces/http/middleware/admin.hpp"
#include "internal/interfaces/http/middleware/auth_middleware.hpp"

namespace tavok::interfaces::http::routes {

void SetupNotificationRoutes(Engine& engine, const NotificationRouteConfig& cfg) {
  auto h = cfg.NotificationHandler;
  const HandlerFunc require_auth = cfg.AuthMiddleware->RequireAuth();
  const HandlerFunc require_admin = [](Context& c) { middleware::RequireAdmin(c); };

  auto open = engine.Group("/public");
  open.GET("/announcements", [h](Context& c) { h->ListPublicAnnouncements(c); });

  auto notifications = engine.Group("/notifications", require_auth);
  notifications.GET("", [h](Context& c) { h->ListNotifications(c); });
  notifications.GET("/unread-count", [h](Context& c) { h->GetUnreadCount(c); });
  // This path has no id and the next one has. They differ in the number of parts, so neither can
  // catch the other's requests.
  notifications.PATCH("/status", [h](Context& c) { h->UpdateAllNotificationsStatus(c); });
  notifications.PATCH("/:id/status", [h](Context& c) { h->UpdateNotificationStatus(c); });
  notifications.DELETE("/:id", [h](Context& c) { h->DeleteNotification(c); });

  // Reading is for any signed-in user, so the administrator step is listed on the four writes
  // only, where it comes after the group's sign-in step.
  auto announcements = engine.Group("/announcements", require_auth);
  announcements.GET("", [h](Context& c) { h->ListAnnouncements(c); });
  announcements.POST("", require_admin, [h](Context& c) { h->CreateAnnouncement(c); });
  announcements.PATCH("/:id/status", require_admin, [h](Context& c) { h->UpdateAnnouncementStatus(c); });
  announcements.GET("/:id", [h](Context& c) { h->GetAnnouncement(c); });
  announcements.PUT("/:id", require_admin, [h](Context& c) { h->UpdateAnnouncement(c); });
  announcements.DELETE("/:id", require_admin, [h](Context& c) { h->DeleteAnnouncement(c); });

  // All three routes need an administrator, so the check sits on the group and a route added here
  // gets it as well.
  auto templates = engine.Group("/notification-templates", require_auth, require_admin);
  templates.GET("", [h](Context& c) { h->ListTemplates(c); });
  templates.POST("/render", [h](Context& c) { h->RenderTemplate(c); });
  templates.POST("", [h](Context& c) { h->CreateTemplate(c); });
}

}  // namespace tavok::interfaces::http::routes
