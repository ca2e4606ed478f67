#pragma once

#include <memory>

#include "internal/interfaces/http/wire/pools.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/relay.hpp"
#include "internal/shared/utils/start_pass.hpp"

namespace tavok::shared::config {
struct Config;
}
namespace tavok::shared::db {
class Database;
}
namespace tavok::domain::node {
class NodeServerCredentials;
}
namespace tavok::application::agenthub {
class AgentHub;
class MessageHandler;
struct AgentHubReceivers;
}  // namespace tavok::application::agenthub
namespace tavok::application::agents {
class AgentReach;
class ChangeAnnouncer;
class AgentNoticeReceiver;
}  // namespace tavok::application::agents
namespace tavok::application::adminhub {
class AdminHub;
class StatusQuerier;
}  // namespace tavok::application::adminhub
namespace tavok::application::intake {
class NodeTrafficIntake;
}
namespace tavok::application::node {
class RecentActivations;
class ReportNodeStatusExecutor;
class MultipleNodeSystemStatusQuerier;
}  // namespace tavok::application::node
namespace tavok::application::nodesync {
class NodeConfigSyncService;
class SubscriptionSyncService;
class SubscriptionEventHandler;
}  // namespace tavok::application::nodesync
namespace tavok::application::forward {
class ConfigSyncNotifier;
}
namespace tavok::application::telegram {
class AgentAlertNotifier;
}
namespace tavok::infrastructure::cache {
class RedisClient;
}
namespace tavok::infrastructure::services {
class GitHubReleaseService;
}
namespace tavok::infrastructure::pubsub {
class RedisSubscriptionEventBus;
class RedisAgentChannel;
struct EventBusOptions;
}  // namespace tavok::infrastructure::pubsub
namespace tavok::interfaces::http::handlers {
class NodeHubHandler;
class NodeVersionHandler;
class NodeSSEHandler;
class SSEHandlerBase;
}  // namespace tavok::interfaces::http::handlers

namespace tavok::application::common {
class AgentRecordLimit;
}

namespace tavok::interfaces::http::wire {

struct Stores;
struct ForwardAgentsDeps;

// The one agent hub of the process (node and forward agents), the release
// lookups of both agents and the subscription change bus. The hub is built
// first: the pushes of almost every subsystem go through it, while what it
// hands on (connections, reports, messages) reaches those subsystems, so
// it takes them through a relay that ConnectAgentHub binds last.
//
// With it the agents of every server process as one (Reach): stored
// changes are announced on the agents' channel and pushed by the process
// that holds the agent, and what asks whether an agent is online or sends
// to it reaches the agents of the other processes too (their presence
// marks in Redis, requests on the channel). The channel's receiver starts
// in the router's start pass once ConnectAgentHub has bound what it hands
// on; Router::Shutdown stops it.
struct HubDeps {
  std::shared_ptr<application::agenthub::AgentHub> AgentHub;
  std::shared_ptr<application::agents::AgentReach> Reach;
  // The stored changes that concern agents, announced through the reach:
  // what the use cases' change notifier ports are bound to.
  std::shared_ptr<application::agents::ChangeAnnouncer> Changes;
  std::shared_ptr<infrastructure::pubsub::RedisAgentChannel> AgentChannel;
  std::shared_ptr<shared::utils::Relay<const application::agenthub::AgentHubReceivers>> Receivers;
  // What the notices ask of the agents held here (the wing's table of
  // pushes), bound with the receivers.
  std::shared_ptr<shared::utils::Relay<application::agents::AgentNoticeReceiver>> Notices;
  // tavok-inc/videdu and tavok-inc/tavok-client.
  std::shared_ptr<infrastructure::services::GitHubReleaseService> NodeReleases;
  std::shared_ptr<infrastructure::services::GitHubReleaseService> ForwardReleases;
  std::shared_ptr<infrastructure::pubsub::RedisSubscriptionEventBus> EventBus;
};

// Builds the hub (its threads start in the router's start pass); reaches no outside
// service: the release lookups ask GitHub (at agent_release.github_api_url)
// only when a version is asked for.
// channels: the deployment's key, scope and clock (router::NewInfrastructure).
// records: the process's record limit, which the hub's presence writes
// fail through while Redis is away.
HubDeps NewHub(const shared::config::Config& cfg, const shared::logger::LoggerPtr& logger,
               const std::shared_ptr<infrastructure::cache::RedisClient>& redis,
               const infrastructure::pubsub::EventBusOptions& channels, const TaskPools& pools,
               std::shared_ptr<shared::logger::RecordLimit> records);

// The pushes to node agents: their configuration, and their subscribers,
// with the subscriptions' forward rules switched along and each activation
// or deactivation published to the other server processes, whose changes
// come back through the receiver (started by the router's start pass, ended
// with it).
struct NodeSyncDeps {
  // The activations the sync notes (its own and those heard of on the
  // change channel), and the group changes the invalidation channel
  // carries, which the node agents' served lists follow; the router makes
  // it listen on the invalidation channel.
  std::shared_ptr<application::node::RecentActivations> Activations;
  std::shared_ptr<application::nodesync::NodeConfigSyncService> ConfigSync;
  std::shared_ptr<application::nodesync::SubscriptionSyncService> SubscriptionSync;
  std::shared_ptr<application::nodesync::SubscriptionEventHandler> EventHandler;
};

// forward_agents: where the rules a subscription change switches are
// announced to the forward agents.
NodeSyncDeps NewNodeSync(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                         const shared::logger::LoggerPtr& logger,
                         const std::shared_ptr<infrastructure::cache::RedisClient>& redis, const Stores& stores,
                         const HubDeps& hub,
                         const std::shared_ptr<const domain::node::NodeServerCredentials>& credentials,
                         const std::shared_ptr<application::forward::ConfigSyncNotifier>& forward_agents,
                         const TaskPools& pools);

// What the real-time handlers take from the node agents' side.
struct RealtimePorts {
  // Where the node websocket's traffic events go (resolved, staged and
  // checked against the quota off the connections' readers).
  std::shared_ptr<application::intake::NodeTrafficIntake> Traffic;
  // The stored node statuses the administrators' snapshots show.
  std::shared_ptr<application::node::MultipleNodeSystemStatusQuerier> Statuses;
  // The forward agents' status snapshots.
  std::shared_ptr<application::adminhub::StatusQuerier> AgentSnapshots;
  // The process's record limit, which the snapshots' failed reads go
  // through.
  std::shared_ptr<shared::logger::RecordLimit> Records;
};

// The administrator event hub (status snapshots of both kinds of agent),
// the handlers of the node websocket, the event streams and the version
// routes.
struct RealtimeDeps {
  std::shared_ptr<application::adminhub::AdminHub> AdminHub;
  std::shared_ptr<handlers::NodeHubHandler> NodeHubHandler;
  std::shared_ptr<handlers::NodeVersionHandler> NodeVersionHandler;
  // The handler base every event stream (nodes, forward agents) builds on.
  std::shared_ptr<handlers::SSEHandlerBase> SSEBase;
  std::shared_ptr<handlers::NodeSSEHandler> NodeSSEHandler;
};

// Builds the event hub and the handlers of the node websocket, the event
// streams and the version routes.
RealtimeDeps NewRealtime(const shared::logger::LoggerPtr& logger, const Stores& stores, const HubDeps& hub,
                         const NodeSyncDeps& node_sync, const RealtimePorts& ports, const TaskPools& pools);

// Binds the hub's receivers, once everything they reach exists: the
// connection callbacks (the connect-time syncs, the administrators'
// browsers and their Telegram alerts), the node status reports, the
// forward agents' status reports and their message handlers in order:
// probes, configuration acknowledgements, rule sync reports, traffic; and
// the pushes the agents' notices ask for. The node status writes join
// `starts`; the agents' channel receiver starts after it, in the router's
// start pass.
struct AgentHubLinks {
  // The node status report each node "status" message becomes.
  std::shared_ptr<application::node::ReportNodeStatusExecutor> NodeStatusReport;
  // The forward agents' traffic events, the last message handler.
  std::shared_ptr<application::agenthub::MessageHandler> RuleTraffic;
  // The administrators' Telegram alerts.
  std::shared_ptr<application::telegram::AgentAlertNotifier> Alerts;
  // The agents' limited warnings: an agent that disconnects has its
  // counts written.
  std::shared_ptr<application::common::AgentRecordLimit> Records;
};
void ConnectAgentHub(const HubDeps& hub, const shared::logger::LoggerPtr& logger, const Stores& stores,
                     const NodeSyncDeps& node_sync, const RealtimeDeps& realtime,
                     const ForwardAgentsDeps& forward_agents, const AgentHubLinks& links, const TaskPools& pools);

}  // namespace tavok::interfaces::http::wire
