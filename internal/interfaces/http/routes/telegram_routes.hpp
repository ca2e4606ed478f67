#pragma once

#include <memory>

namespace tavok::interfaces::http {
class Engine;
}
namespace tavok::interfaces::http::handlers {
class TelegramHandler;
class AdminTelegramHandler;
}  // namespace tavok::interfaces::http::handlers
namespace tavok::interfaces::http::middleware {
class AuthMiddleware;
}

namespace tavok::interfaces::http::routes {

struct TelegramRouteConfig {
  std::shared_ptr<handlers::TelegramHandler> Handler;
  std::shared_ptr<middleware::AuthMiddleware> AuthMiddleware;
};

// POST /webhooks/telegram (the webhook secret, no sign-in), and GET and
// DELETE /telegram/binding and PATCH /telegram/preferences (signed in).
void SetupTelegramRoutes(Engine& engine, const TelegramRouteConfig& cfg);

struct AdminTelegramRouteConfig {
  std::shared_ptr<handlers::AdminTelegramHandler> Handler;
  std::shared_ptr<middleware::AuthMiddleware> AuthMiddleware;
};

// /admin/telegram behind sign-in and the administrator check: GET and
// DELETE /binding, PATCH /preferences.
void SetupAdminTelegramRoutes(Engine& engine, const AdminTelegramRouteConfig& cfg);

}  // namespace tavok::interfaces::http::routes
