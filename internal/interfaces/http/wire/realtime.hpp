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
class NodeServerCredentials;
}  // namespace tavok::domain::node
namespace tavok::domain::forward {
class Repository;
}
namespace tavok::application::agenthub {
class NodeAlertNotifier;
}
namespace tavok::application::node {
class NodeSubscriberSource;
class ServedSubscriptions;
class SubscriptionTrafficBufferWriter;
class ReportNodeStatusExecutor;
class MultipleNodeSystemStatusQuerier;
}  // namespace tavok::application::node
namespace tavok::application::nodesync {
class NodeConfigSyncService;
class SubscriptionSyncService;
class SubscriptionEventHandler;
}  // namespace tavok::application::nodesync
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
class NodeSubscriptionQuotaCache;
class NodeSubscriptionQuotaLoader;
class NodeSubscriptionUsageReader;
class NodeTrafficEnforcer;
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
  // The pushes to node agents, and the receiver of other processes'
  // subscription changes (started here, ended with it).
  std::shared_ptr<application::nodesync::NodeConfigSyncService> ConfigSync;
  std::shared_ptr<application::nodesync::SubscriptionSyncService> SubscriptionSync;
  std::shared_ptr<application::nodesync::SubscriptionEventHandler> EventHandler;
};

// What the real-time side takes from the stores and the node agents' side.
// What the node websocket's quick quota check reads and calls.
struct NodeQuotaPorts {
  std::shared_ptr<handlers::NodeSubscriptionQuotaCache> Cache;
  std::shared_ptr<handlers::NodeSubscriptionQuotaLoader> Loader;
  std::shared_ptr<handlers::NodeSubscriptionUsageReader> Usage;
  std::shared_ptr<handlers::NodeTrafficEnforcer> Enforcer;
};

struct RealtimePorts {
  std::shared_ptr<shared::db::Database> DB;
  std::shared_ptr<domain::node::NodeRepository> Nodes;
  std::shared_ptr<domain::forward::Repository> ForwardRules;
  std::shared_ptr<application::node::NodeSubscriberSource> Subscribers;
  std::shared_ptr<application::node::ServedSubscriptions> Served;
  std::shared_ptr<application::node::SubscriptionTrafficBufferWriter> Traffic;
  std::shared_ptr<application::node::ReportNodeStatusExecutor> StatusReport;
  // The stored node statuses the administrators' snapshots show.
  std::shared_ptr<application::node::MultipleNodeSystemStatusQuerier> Statuses;
  std::shared_ptr<const domain::node::NodeServerCredentials> Credentials;
  // The quick quota check of websocket traffic; without them traffic is
  // counted and never checked.
  NodeQuotaPorts Quota;
  // The administrators' Telegram alerts on node connects and disconnects;
  // may be absent.
  std::shared_ptr<application::agenthub::NodeAlertNotifier> Alerts;
};

// The one place these parts are built. Starts the hubs' background threads
// (the node time-out checker; the event hub's clean-up and status loops)
// and the receiver of the subscription change channel; reaches no other
// outside service: the release lookups ask GitHub (at
// agent_release.github_api_url) only when a version is asked for.
RealtimeDeps NewRealtime(const shared::config::Config& cfg, const shared::logger::LoggerPtr& logger,
                         std::shared_ptr<infrastructure::cache::RedisClient> redis, const RealtimePorts& ports);

}  // namespace tavok::interfaces::http::wire
