#pragma once

#include <memory>

namespace tavok::interfaces::http {
class Engine;
}
namespace tavok::interfaces::http::handlers {
class NodeHandler;
class UserNodeHandler;
class NodeSSEHandler;
class NodeVersionHandler;
class NodeHubHandler;
}  // namespace tavok::interfaces::http::handlers
namespace tavok::interfaces::http::middleware {
class AuthMiddleware;
class NodeOwnerMiddleware;
class NodeQuotaMiddleware;
}  // namespace tavok::interfaces::http::middleware

namespace tavok::interfaces::http::routes {

struct NodeRouteConfig {
  std::shared_ptr<handlers::NodeHandler> NodeHandler;
  std::shared_ptr<handlers::UserNodeHandler> UserNodeHandler;
  std::shared_ptr<middleware::AuthMiddleware> AuthMiddleware;
  std::shared_ptr<middleware::NodeOwnerMiddleware> NodeOwnerMW;
  std::shared_ptr<middleware::NodeQuotaMiddleware> NodeQuotaMW;
};

// /nodes behind RequireAuth and the administrator check: POST and GET
// /nodes, PATCH /:id/status, POST /:id/tokens, GET /:id/install-script,
// GET, PUT and DELETE /:id. /user/nodes behind RequireAuth: POST (with the
// quota check), GET, GET /usage; /:id, PUT and DELETE /:id, POST
// /:id/regenerate-token and GET /:id/install-script with the ownership
// check.
void SetupNodeRoutes(Engine& engine, const NodeRouteConfig& cfg);

struct NodeRealtimeRouteConfig {
  std::shared_ptr<handlers::NodeSSEHandler> SSEHandler;
  std::shared_ptr<handlers::NodeVersionHandler> VersionHandler;
  std::shared_ptr<handlers::NodeHubHandler> HubHandler;
  std::shared_ptr<middleware::AuthMiddleware> AuthMiddleware;
};

// The node routes of the real-time side, all behind sign-in and the
// administrator check: GET /nodes/events, POST /nodes/batch-update, GET
// /nodes/:id/version, POST /nodes/:id/update, POST
// /nodes/broadcast-url-change and POST /nodes/:id/url-change.
void SetupNodeRealtimeRoutes(Engine& engine, const NodeRealtimeRouteConfig& cfg);

}  // namespace tavok::interfaces::http::routes
