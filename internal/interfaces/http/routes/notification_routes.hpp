#pragma once

#include <memory>

namespace tavok::interfaces::http {
class Engine;
}
namespace tavok::interfaces::http::handlers {
class NotificationHandler;
}
namespace tavok::interfaces::http::middleware {
class AuthMiddleware;
}

namespace tavok::interfaces::http::routes {

struct NotificationRouteConfig {
  std::shared_ptr<handlers::NotificationHandler> NotificationHandler;
  std::shared_ptr<middleware::AuthMiddleware> AuthMiddleware;
};

// The fifteen routes of announcements, notifications and templates, on the
// engine's root: GET /public/announcements for anybody; /notifications and
// /announcements for signed-in users, with the writes of announcements for
// administrators; /notification-templates for administrators.
void SetupNotificationRoutes(Engine& engine, const NotificationRouteConfig& cfg);

}  // namespace tavok::interfaces::http::routes
