/*
 * Binds the node agents' REST paths and their websocket path to handler methods. Each closure
 * holds its own shared_ptr copy, so the handler lives at least as long as the routes that call it.
 */
#include "internal/interfaces/http/routes/agent_routes.hpp"

#include <utility>

#include "internal/interfaces/http/handlers/node/agent_handler.hpp"
#include "internal/interfaces/http/handlers/node_hub_handler.hpp"

namespace tavok::interfaces::http::routes {

void SetupAgentRoutes(RouterGroup& root, std::shared_ptr<handlers::AgentHandler> h, HandlerFunc intake,
                      HandlerFunc node_token) {
  // The two steps arrive by value and are used once, so they can be moved on. The intake gate is
  // listed ahead of the token check.
  auto agents = root.Group("/agents", std::move(intake), std::move(node_token));
  agents.GET("/:nodesid/config", [h](Context& c) { h->GetConfig(c); });
  agents.GET("/:nodesid/subscriptions", [h](Context& c) { h->GetSubscriptions(c); });
  agents.POST("/:nodesid/traffic", [h](Context& c) { h->ReportTraffic(c); });
  agents.PUT("/:nodesid/status", [h](Context& c) { h->UpdateStatus(c); });
  agents.PUT("/:nodesid/online-subscriptions", [h](Context& c) { h->UpdateOnlineSubscriptions(c); });
}

void SetupNodeAgentSocketRoute(RouterGroup& root, std::shared_ptr<handlers::NodeHubHandler> h, HandlerFunc intake,
                               HandlerFunc node_token) {
  root.GET("/ws/node-agent", std::move(intake), std::move(node_token), [h](Context& c) { h->NodeAgentWS(c); });
}

}  // namespace tavok::interfaces::http::routes
