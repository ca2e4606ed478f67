#pragma once

#include <memory>

namespace tavok::interfaces::http {
class Engine;
}
namespace tavok::interfaces::http::handlers {
class SettingHandler;
}
namespace tavok::interfaces::http::middleware {
class AuthMiddleware;
}

namespace tavok::interfaces::http::routes {

struct SettingRouteConfig {
  std::shared_ptr<handlers::SettingHandler> Handler;
  std::shared_ptr<middleware::AuthMiddleware> AuthMiddleware;
};

// The group /admin/settings behind RequireAuth and RequireAdmin: GET and PUT
// telegram/config, POST telegram/test, GET and PUT :category. The two-part
// Telegram paths win over :category, so GET /admin/settings/telegram is the
// category view of "telegram".
void SetupSettingRoutes(Engine& engine, const SettingRouteConfig& cfg);

}  // namespace tavok::interfaces::http::routes
