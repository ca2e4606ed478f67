#pragma once

#include <memory>

#include "internal/infrastructure/services/subscription_traffic_buffer.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::config {
struct Config;
}
namespace tavok::infrastructure::cache {
class RedisClient;
}
namespace tavok::application::traffic {
class SubscriptionTrafficCache;
}
namespace tavok::domain::node {
class NodeServerCredentials;
}
namespace tavok::application::node {
class ServedSubscriptions;
class NodeTokenSource;
class NodeReader;
class NodeLastSeenUpdater;
class NodePublicIPQuerier;
class NodeSubscriberSource;
class SubscriptionIDResolver;
class NodeAddressChangeNotifier;
class ValidateNodeTokenUseCase;
class ReportNodeStatusUseCase;
class NodeSystemStatusQuerier;
class MultipleNodeSystemStatusQuerier;
class SubscriptionTrafficBufferWriter;
}  // namespace tavok::application::node
namespace tavok::interfaces::http::handlers {
class AgentHandler;
}
namespace tavok::interfaces::http::middleware {
class NodeTokenMiddleware;
class AgentIntake;
}  // namespace tavok::interfaces::http::middleware

namespace tavok::interfaces::http::wire {

// What the node-agent side takes from the node and subscription stores.
struct AgentPorts {
  std::shared_ptr<application::node::NodeTokenSource> Tokens;
  std::shared_ptr<application::node::NodeReader> Nodes;
  std::shared_ptr<application::node::NodeLastSeenUpdater> LastSeen;
  std::shared_ptr<application::node::NodePublicIPQuerier> PublicIPs;
  std::shared_ptr<application::node::NodeSubscriberSource> Subscribers;
  std::shared_ptr<application::node::SubscriptionIDResolver> SubscriptionIDs;
  // The forward agents whose rules lead to a node whose reported public
  // address changed.
  std::shared_ptr<application::node::NodeAddressChangeNotifier> AddressChanges;
};

// Settings tests change.
struct AgentOverrides {
  infrastructure::services::SubscriptionTrafficBuffer::Options Buffer;
};

// Node traffic intake, which needs Redis alone: the staging of node
// traffic with its buffer (started here), the gate that closes agent intake
// at shutdown, and the node status store.
struct NodeTrafficDeps {
  std::shared_ptr<application::traffic::SubscriptionTrafficCache> SubscriptionTrafficCache;
  std::shared_ptr<infrastructure::services::SubscriptionTrafficBuffer> SubscriptionTrafficBuffer;
  // The buffer as the reporting paths (REST and websocket) see it.
  std::shared_ptr<application::node::SubscriptionTrafficBufferWriter> TrafficWriter;
  std::shared_ptr<middleware::AgentIntake> Intake;
  std::shared_ptr<application::node::NodeSystemStatusQuerier> NodeStatusQuerier;
  std::shared_ptr<application::node::MultipleNodeSystemStatusQuerier> MultipleNodeStatusQuerier;
};

NodeTrafficDeps NewNodeTraffic(const shared::logger::LoggerPtr& logger,
                               std::shared_ptr<infrastructure::cache::RedisClient> redis,
                               const AgentOverrides& overrides = {});

// The node agents' REST side: the token check and the handler of the
// /agents routes over the node and subscription stores.
struct AgentDeps {
  std::shared_ptr<handlers::AgentHandler> AgentHandler;
  std::shared_ptr<middleware::NodeTokenMiddleware> NodeToken;
  std::shared_ptr<application::node::ValidateNodeTokenUseCase> ValidateNodeTokenUC;
  std::shared_ptr<application::node::ReportNodeStatusUseCase> ReportNodeStatusUC;
  // Shared with the node websocket: the server credentials of the nodes
  // and the subscriptions each node may charge.
  std::shared_ptr<const domain::node::NodeServerCredentials> Credentials;
  std::shared_ptr<application::node::ServedSubscriptions> Served;
};

AgentDeps NewAgent(const shared::config::Config& cfg, const shared::logger::LoggerPtr& logger,
                   std::shared_ptr<infrastructure::cache::RedisClient> redis, const AgentPorts& ports,
                   const NodeTrafficDeps& traffic);

}  // namespace tavok::interfaces::http::wire
