#pragma once

#include <memory>

namespace tavok::interfaces::http {
class Engine;
}
namespace tavok::interfaces::http::handlers {
class ForwardRuleHandler;
class ForwardAgentHandler;
class ForwardAgentVersionHandler;
}  // namespace tavok::interfaces::http::handlers
namespace tavok::interfaces::http::middleware {
class AuthMiddleware;
}

namespace tavok::interfaces::http::routes {

struct ForwardRouteConfig {
  std::shared_ptr<handlers::ForwardRuleHandler> ForwardRuleHandler;
  std::shared_ptr<handlers::ForwardAgentHandler> ForwardAgentHandler;
  std::shared_ptr<handlers::ForwardAgentVersionHandler> VersionHandler;
  std::shared_ptr<middleware::AuthMiddleware> AuthMiddleware;
};

// The group /forward-rules behind RequireAuth and the administrator check:
// create, list, reorder, the four batch routes, and per rule get, update,
// delete, status, enable, disable, reset-traffic and probe, and the rule's
// state on its agents (GET /:id/status). The group /forward-agents behind
// the same checks: create, list, and per agent get, update, delete, enable,
// disable, status, token, regenerate-token, install-script, version,
// update, and batch-update. GET /user/forward-agents for any signed-in
// user.
void SetupForwardRoutes(Engine& engine, const ForwardRouteConfig& cfg);

}  // namespace tavok::interfaces::http::routes
