#pragma once

#include <memory>

#include "internal/interfaces/http/request_context.hpp"

namespace tavok::interfaces::http {
class Engine;
}
namespace tavok::interfaces::http::handlers {
class ForwardRuleHandler;
class ForwardAgentHandler;
class ForwardAgentVersionHandler;
class ForwardAgentSSEHandler;
class ForwardAgentHubHandler;
class ForwardAgentAPIHandler;
class UserForwardRuleHandler;
class SubscriptionForwardRuleHandler;
}  // namespace tavok::interfaces::http::handlers
namespace tavok::interfaces::http::middleware {
class AuthMiddleware;
class ForwardAgentTokenMiddleware;
class SubscriptionOwnerMiddleware;
class ForwardRuleOwnerMiddleware;
class ForwardQuotaMiddleware;
}  // namespace tavok::interfaces::http::middleware

namespace tavok::interfaces::http::routes {

struct ForwardRouteConfig {
  std::shared_ptr<handlers::ForwardRuleHandler> ForwardRuleHandler;
  std::shared_ptr<handlers::ForwardAgentHandler> ForwardAgentHandler;
  std::shared_ptr<handlers::ForwardAgentVersionHandler> VersionHandler;
  std::shared_ptr<handlers::UserForwardRuleHandler> UserForwardHandler;
  std::shared_ptr<middleware::AuthMiddleware> AuthMiddleware;
  std::shared_ptr<middleware::ForwardRuleOwnerMiddleware> ForwardRuleOwnerMiddleware;
  std::shared_ptr<middleware::ForwardQuotaMiddleware> ForwardQuotaMiddleware;
  // Each of these switches its routes off while absent.
  std::shared_ptr<handlers::ForwardAgentSSEHandler> SSEHandler;
  std::shared_ptr<handlers::ForwardAgentHubHandler> HubHandler;
  std::shared_ptr<handlers::ForwardAgentAPIHandler> APIHandler;
  std::shared_ptr<middleware::ForwardAgentTokenMiddleware> TokenMiddleware;
  // In front of every agent route (the intake gate closed at shutdown).
  HandlerFunc AgentGuard;
};

struct SubscriptionForwardRouteConfig {
  std::shared_ptr<handlers::SubscriptionForwardRuleHandler> SubscriptionForwardHandler;
  std::shared_ptr<middleware::AuthMiddleware> AuthMiddleware;
  std::shared_ptr<middleware::SubscriptionOwnerMiddleware> SubscriptionOwnerMiddleware;
  std::shared_ptr<middleware::ForwardRuleOwnerMiddleware> ForwardRuleOwnerMiddleware;
  std::shared_ptr<middleware::ForwardQuotaMiddleware> ForwardQuotaMiddleware;
};

// The group /forward-rules behind RequireAuth and the administrator check:
// create, list, reorder, the four batch routes, and per rule get, update,
// delete, status, enable, disable, reset-traffic and probe, and the rule's
// state on its agents (GET /:id/status). The group /forward-agents behind
// the same checks: create, list, and per agent get, update, delete, enable,
// disable, status, token, regenerate-token, install-script, version,
// update, and batch-update, the event stream, the API address changes.
// GET /user/forward-agents for any signed-in user, and /user/forward-rules:
// create (behind the plan checks), list, usage, reorder, the four batch
// routes, and per rule (behind the ownership check) get, update, delete,
// enable and disable. /forward-agent-api and GET /ws/forward-agent behind
// the agent intake gate and the agent token.
void SetupForwardRoutes(Engine& engine, const ForwardRouteConfig& cfg);

// /subscriptions/:sid/forward-rules behind RequireAuth and the
// subscription's ownership check: create (behind the subscription's plan
// checks), list, usage, reorder, and per rule (behind the check that the
// rule is the subscription's) get, update, delete, enable and disable.
void SetupSubscriptionForwardRoutes(Engine& engine, const SubscriptionForwardRouteConfig& cfg);

}  // namespace tavok::interfaces::http::routes
