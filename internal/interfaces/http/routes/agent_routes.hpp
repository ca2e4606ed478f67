#pragma once

#include <memory>

#include "internal/interfaces/http/engine.hpp"

namespace tavok::interfaces::http::handlers {
class AgentHandler;
class NodeHubHandler;
}  // namespace tavok::interfaces::http::handlers

namespace tavok::interfaces::http::routes {

// The node agents' REST routes: the group /agents behind the intake gate
// and the X-Node-Token check, with GET /:nodesid/config, GET
// /:nodesid/subscriptions, POST /:nodesid/traffic, PUT /:nodesid/status and
// PUT /:nodesid/online-subscriptions.
void SetupAgentRoutes(RouterGroup& root, std::shared_ptr<handlers::AgentHandler> handler, HandlerFunc intake,
                      HandlerFunc node_token);

// GET /ws/node-agent: the node agents' websocket, behind the intake gate
// and the token in its query.
void SetupNodeAgentSocketRoute(RouterGroup& root, std::shared_ptr<handlers::NodeHubHandler> handler, HandlerFunc intake,
                               HandlerFunc node_token);

}  // namespace tavok::interfaces::http::routes
