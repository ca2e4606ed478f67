#pragma once

#include <memory>

namespace tavok::interfaces::http {
class Engine;
}
namespace tavok::interfaces::http::handlers {
class ResourceGroupHandler;
}
namespace tavok::interfaces::http::middleware {
class AuthMiddleware;
}

namespace tavok::interfaces::http::routes {

struct ResourceGroupRouteConfig {
  std::shared_ptr<handlers::ResourceGroupHandler> Handler;
  std::shared_ptr<middleware::AuthMiddleware> AuthMiddleware;
};

// The group /admin/resource-groups behind RequireAuth and RequireAdmin: the
// groups themselves, their status, and their nodes (the member DELETE
// carries a JSON body like its POST twin).
void SetupResourceGroupRoutes(Engine& engine, const ResourceGroupRouteConfig& cfg);

}  // namespace tavok::interfaces::http::routes
