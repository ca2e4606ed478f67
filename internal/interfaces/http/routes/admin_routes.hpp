#pragma once

#include <memory>

namespace tavok::interfaces::http {
class Engine;
}
namespace tavok::interfaces::http::handlers {
class AdminSubscriptionHandler;
class TrafficStatsHandler;
}  // namespace tavok::interfaces::http::handlers
namespace tavok::interfaces::http::middleware {
class AuthMiddleware;
}

namespace tavok::interfaces::http::routes {

struct AdminRouteConfig {
  std::shared_ptr<handlers::AdminSubscriptionHandler> SubscriptionHandler;
  std::shared_ptr<handlers::TrafficStatsHandler> TrafficStatsHandler;
  std::shared_ptr<middleware::AuthMiddleware> AuthMiddleware;
};

// Behind sign-in and the administrator check: /admin/subscriptions (any
// user's, by "sub_..." or number: POST and GET, GET /:id, PATCH /:id/status
// and /:id/plan, POST /:id/suspend, /:id/unsuspend and /:id/reset-usage,
// DELETE /:id) and /admin/traffic-stats (the platform's traffic over
// business days: GET /overview, /users, /subscriptions, /nodes,
// /ranking/users, /ranking/subscriptions, /trend).
void SetupAdminRoutes(Engine& engine, const AdminRouteConfig& cfg);

}  // namespace tavok::interfaces::http::routes
