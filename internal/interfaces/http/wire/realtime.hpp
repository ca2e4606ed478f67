#pragma once

#include <memory>

#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::config {
struct Config;
}
namespace tavok::shared::db {
class Database;
}
namespace tavok::domain::node {
class NodeRepository;
}
namespace tavok::application::agenthub {
class AgentHub;
}
namespace tavok::application::adminhub {
class AdminHub;
}
namespace tavok::infrastructure::cache {
class RedisClient;
}
namespace tavok::infrastructure::services {
class GitHubReleaseService;
}
namespace tavok::infrastructure::pubsub {
class RedisSubscriptionEventBus;
}
namespace tavok::interfaces::http::handlers {
class NodeHubHandler;
class NodeVersionHandler;
class NodeSSEHandler;
class SSEHandlerBase;
}  // namespace tavok::interfaces::http::handlers

namespace tavok::interfaces::http::wire {

// The real-time side of the process: the registry of agent websockets, the
// administrator event hub, the release lookups of both agents, the
// subscription change bus, and the handlers of the node websocket, the
// event streams and the version routes.
struct RealtimeDeps {
  std::shared_ptr<application::agenthub::AgentHub> AgentHub;
  std::shared_ptr<application::adminhub::AdminHub> AdminHub;
  // tavok-inc/videdu and tavok-inc/tavok-client.
  std::shared_ptr<infrastructure::services::GitHubReleaseService> NodeReleases;
  std::shared_ptr<infrastructure::services::GitHubReleaseService> ForwardReleases;
  std::shared_ptr<infrastructure::pubsub::RedisSubscriptionEventBus> EventBus;
  std::shared_ptr<handlers::NodeHubHandler> NodeHubHandler;
  std::shared_ptr<handlers::NodeVersionHandler> NodeVersionHandler;
  // The handler base every event stream (nodes, forward agents) builds on.
  std::shared_ptr<handlers::SSEHandlerBase> SSEBase;
  std::shared_ptr<handlers::NodeSSEHandler> NodeSSEHandler;
};

// The one place these parts are built. Starts the hubs' background threads
// (the node time-out checker; the event hub's clean-up and status loops)
// and reaches no outside service: the release lookups ask GitHub (at
// agent_release.github_api_url) only when a version is asked for.
RealtimeDeps NewRealtime(const shared::config::Config& cfg, const shared::logger::LoggerPtr& logger,
                         std::shared_ptr<infrastructure::cache::RedisClient> redis,
                         std::shared_ptr<domain::node::NodeRepository> nodes);

}  // namespace tavok::interfaces::http::wire
