/*
 * Assembles the real-time side of the process in four steps: NewHub makes the agent hub and its
 * channels, NewNodeSync the configuration and subscription sync, NewRealtime the admin hub and the
 * handlers, and ConnectAgentHub ties them together. The hub and the code that receives its events
 * need each other, so the hub is built over empty relays, which the last step binds. Until then
 * nothing stands behind those relays. Work outside a request runs on lanes of the shared pools, so
 * a stalled database holds up only the lanes that use it.
 */
#include "internal/interfaces/http/wire/realtime.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/application/adminhub/admin_hub.hpp"
#include "internal/application/adminhub/node_status_querier.hpp"
#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/application/agents/agent_callbacks.hpp"
#include "internal/application/agents/agent_notices.hpp"
#include "internal/application/agents/agent_reach.hpp"
#include "internal/application/agents/change_announcer.hpp"
#include "internal/application/agents/forward_agent_messages.hpp"
#include "internal/application/agents/node_status_handler.hpp"
#include "internal/application/common/dto/system_status.hpp"
#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/application/forward/agents/agent_use_cases.hpp"
#include "internal/application/forward/agents/config_sync.hpp"
#include "internal/application/forward/agents/probe_service.hpp"
#include "internal/application/node/services/recent_activations.hpp"
#include "internal/application/node/usecases/agent_ports.hpp"
#include "internal/application/nodesync/node_config_sync.hpp"
#include "internal/application/nodesync/subscription_sync.hpp"
#include "internal/application/telegram/alert_ports.hpp"
#include "internal/domain/node/repository.hpp"
#include "internal/infrastructure/adapters/node_group_directory_adapter.hpp"
#include "internal/infrastructure/cache/redis_agent_presence.hpp"
#include "internal/infrastructure/cache/redis_suspended_rule_ledger.hpp"
#include "internal/infrastructure/pubsub/redis_agent_channel.hpp"
#include "internal/infrastructure/pubsub/redis_subscription_event_bus.hpp"
#include "internal/infrastructure/repository/node_subscriber_repository.hpp"
#include "internal/infrastructure/repository/node_sync_repository.hpp"
#include "internal/infrastructure/services/github_release_service.hpp"
#include "internal/infrastructure/services/http_client.hpp"
#include "internal/interfaces/http/handlers/node_hub_handler.hpp"
#include "internal/interfaces/http/handlers/node_version_handler.hpp"
#include "internal/interfaces/http/handlers/sse_handler.hpp"
#include "internal/interfaces/http/wire/forward.hpp"
#include "internal/interfaces/http/wire/stores.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/query/filter.hpp"
#include "internal/shared/utils/json_text.hpp"
#include "internal/shared/utils/random.hpp"

namespace tavok::interfaces::http::wire {

namespace {

using domain::node::NodePtr;
using domain::node::NodeRepository;

constexpr std::chrono::seconds kReleaseHTTPTimeout{10};
constexpr std::int64_t kNodeStatusTimeoutMs = 5000;
// The most a node page holds.
constexpr int kNodePageSize = 100;
// How many of the store pool's threads each owner may hold at once: what
// it had to itself before the pools were shared.
constexpr std::size_t kHubCallbackThreads = 8;
// The change channel's lane only hands each event on to the pushes' lane
// (and runs the repair after a gap); the pushes, every process's changes
// alike, read the store.
constexpr std::size_t kSubscriptionEventThreads = 2;
// The caps are upper limits, not reservations. The store lanes made in this file may ask for 8 + 2
// + 4 + 4 + 1 = 19 threads, while the store pool has 16, so under full load they wait for one
// another and for the pool's other lanes.
constexpr std::size_t kSubscriptionPushThreads = 4;
constexpr std::size_t kNodeSideEffectThreads = 4;
// Pushes a channel notice asks for at once.
constexpr std::size_t kPushThreads = 4;

// An unset version, platform or architecture becomes an empty string, so readers of these facts
// can't tell unset from empty.
handlers::NodeVersionFacts VersionFactsOf(const domain::node::Node& n) {
  return handlers::NodeVersionFacts{n.ID(), n.SID(), n.AgentVersion().value_or(""), n.AgentPlatform().value_or(""),
                                    n.AgentArch().value_or("")};
}

// The node store as each real-time port reads it.
class NodeStoreAdapter final : public handlers::NodeVersionSource,
                               public handlers::NodeIDLookup,
                               public application::agents::NodeFactsReader,
                               public application::adminhub::NodeIdentitySource {
 public:
  explicit NodeStoreAdapter(std::shared_ptr<NodeRepository> nodes) : nodes_(std::move(nodes)) {}

  handlers::NodeVersionFacts GetBySID(const shared::Context& ctx, const std::string& sid) override {
    return VersionFactsOf(*nodes_->GetBySID(ctx, sid));
  }

  // Collects up to limit nodes page by page and returns them with the store's total, which may be
  // larger than the list. The total comes from the last page read. A limit of zero or less reads
  // no page and gives an empty list with total 0.
  std::pair<std::vector<handlers::NodeVersionFacts>, std::int64_t> ListFirst(const shared::Context& ctx,
                                                                             int limit) override {
    std::vector<handlers::NodeVersionFacts> out;
    std::int64_t total = 0;
    // With limit 250 and 301 nodes, pages 1 and 2 give 200 entries, page 3 is cut off after 50 by
    // the inner check, and the total is still 301.
    for (int page = 1; static_cast<int>(out.size()) < limit; ++page) {
      domain::node::NodeFilter filter;
      filter.BaseFilter = shared::query::NewBaseFilter(shared::query::WithPage(page, kNodePageSize));
      auto result = nodes_->List(ctx, filter);
      total = result.Total;
      for (const auto& n : result.Nodes) {
        if (static_cast<int>(out.size()) == limit) break;
        out.push_back(VersionFactsOf(*n));
      }
      // A short page is taken as the last. With 30 nodes that saves a second query; with exactly
      // 100 and a higher limit, page 2 is read, comes back empty and ends the loop. This holds
      // only while the store really serves kNodePageSize rows a page: if it capped pages lower,
      // the first one would already look short and the list would stop there.
      if (result.Nodes.size() < static_cast<std::size_t>(kNodePageSize)) break;
    }
    return {std::move(out), total};
  }

  std::uint64_t GetNodeIDBySID(const shared::Context& ctx, const std::string& sid) override {
    return nodes_->GetBySID(ctx, sid)->ID();
  }

  application::agents::NodeFacts GetNodeFacts(const shared::Context& ctx, std::uint64_t node_id) override {
    NodePtr n = nodes_->GetByID(ctx, node_id);
    return application::agents::NodeFacts{n->SID(), n->Name(), n->MuteNotification(), n->LastSeenAt()};
  }

  // Reads only the metadata of the nodes, and moves the strings out of the rows since they aren't
  // used again.
  std::vector<application::adminhub::NodeIdentity> GetAllIdentities(const shared::Context& ctx) override {
    std::vector<application::adminhub::NodeIdentity> out;
    for (auto& m : nodes_->GetAllMetadata(ctx)) out.push_back({m.ID, std::move(m.SID), std::move(m.Name)});
    return out;
  }

 private:
  std::shared_ptr<NodeRepository> nodes_;
};

// The stored statuses as the event hub's snapshots read them.
class StatusJSONReader final : public application::adminhub::NodeStatusReader {
 public:
  explicit StatusJSONReader(std::shared_ptr<application::node::MultipleNodeSystemStatusQuerier> statuses)
      : statuses_(std::move(statuses)) {}
  // Only nodes the querier returned get an entry; a requested node without a status is missing
  // from the map, not present with an empty text.
  std::map<std::uint64_t, std::string> GetStatusJSON(const shared::Context& ctx,
                                                     const std::vector<std::uint64_t>& node_ids) override {
    std::map<std::uint64_t, std::string> out;
    for (const auto& [id, status] : statuses_->GetMultipleNodeSystemStatus(ctx, node_ids)) {
      out[id] = shared::utils::DumpJSON(application::common::dto::ToJSON(status));
    }
    return out;
  }

 private:
  std::shared_ptr<application::node::MultipleNodeSystemStatusQuerier> statuses_;
};

// The node websocket's connect-time sync.
class SyncOnConnect final : public handlers::SubscriptionSyncer {
 public:
  explicit SyncOnConnect(std::shared_ptr<application::nodesync::SubscriptionSyncService> sync)
      : sync_(std::move(sync)) {}
  // Calls straight through on the caller's thread, so the caller waits for the call to return and
  // receives any exception it throws.
  void SyncSubscriptionsOnNodeConnect(const shared::Context& ctx, std::uint64_t node_id) override {
    sync_->SyncSubscriptionsOnNodeConnect(ctx, node_id);
  }

 private:
  std::shared_ptr<application::nodesync::SubscriptionSyncService> sync_;
};

// Builds a release lookup for one repository, whose name also fills the third field of the
// repository config. Each call creates its own HTTP client, so the node and forward lookups share
// no client, and both get the ten-second timeout.
std::shared_ptr<infrastructure::services::GitHubReleaseService> NewReleases(const shared::config::Config& cfg,
                                                                            const shared::logger::LoggerPtr& logger,
                                                                            const std::string& repo) {
  infrastructure::services::HttpClientOptions options;
  options.Timeout = kReleaseHTTPTimeout;
  return std::make_shared<infrastructure::services::GitHubReleaseService>(
      infrastructure::services::GitHubRepoConfig{"tavok-inc", repo, repo},
      std::make_shared<infrastructure::services::HttpClient>(options), cfg.AgentRelease.GitHubAPIURL, logger);
}

}  // namespace

// Builds what the later steps hang on, in dependency order: the receivers relay before the hub,
// the presence marks before both the hub and the reach, and the channel and the notices relay
// before the reach. The hub's real receivers are made from objects that themselves need this hub,
// so only the relay can be given to it here.
HubDeps NewHub(const shared::config::Config& cfg, const shared::logger::LoggerPtr& logger,
               const std::shared_ptr<infrastructure::cache::RedisClient>& redis,
               const infrastructure::pubsub::EventBusOptions& channels, const TaskPools& pools,
               std::shared_ptr<shared::logger::RecordLimit> records) {
  HubDeps d;
  d.Receivers = application::agenthub::AgentHubReceiversRelay::New("agent hub receivers");
  // This process's name on the agents' channel and in the presence marks.
  const std::string origin = shared::utils::RandomHex(8);
  // One presence object serves both the hub and the reach, and the reach is given the same origin.
  // Separate random names would make this process look like two.
  auto presence = std::make_shared<infrastructure::cache::RedisAgentPresence>(redis, origin);
  d.AgentHub = std::make_shared<application::agenthub::AgentHub>(
      logger,
      application::agenthub::AgentHubConfig{kNodeStatusTimeoutMs,
                                            std::chrono::milliseconds(cfg.Testing.HoldTakeoverMs)},
      d.Receivers, presence, TaskPools::Lane(pools.Store, "hub-callback", kHubCallbackThreads), std::move(records));
  d.AgentChannel = std::make_shared<infrastructure::pubsub::RedisAgentChannel>(redis, logger, channels);
  d.Notices = application::agents::AgentNoticeReceiverRelay::New("agent notice receiver");
  // Joins the local hub, the presence marks and the channel, which together let it deal with
  // agents connected here and with those on other processes. Its lane is on the push pool, away
  // from the threads a stalled database can hold.
  d.Reach =
      std::make_shared<application::agents::AgentReach>(d.AgentHub, origin, presence, d.AgentChannel, d.Notices, logger,
                                                        TaskPools::Lane(pools.Push, "agent-push", kPushThreads));
  d.Changes = std::make_shared<application::agents::ChangeAnnouncer>(d.Reach);
  d.NodeReleases = NewReleases(cfg, logger, "videdu");
  d.ForwardReleases = NewReleases(cfg, logger, "tavok-client");
  d.EventBus = std::make_shared<infrastructure::pubsub::RedisSubscriptionEventBus>(
      redis, logger, TaskPools::Lane(pools.Store, "sub-event", kSubscriptionEventThreads), channels);
  return d;
}

// Builds the configuration sync and the subscription sync over the same hub, node store and
// credentials. The forward agents' notifier is passed in as a port, so this step doesn't need the
// forward side's concrete type.
NodeSyncDeps NewNodeSync(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                         const shared::logger::LoggerPtr& logger,
                         const std::shared_ptr<infrastructure::cache::RedisClient>& redis, const Stores& stores,
                         const HubDeps& hub,
                         const std::shared_ptr<const domain::node::NodeServerCredentials>& credentials,
                         const std::shared_ptr<application::forward::ConfigSyncNotifier>& forward_agents,
                         const TaskPools& pools) {
  NodeSyncDeps d;
  // Shared between the result and the subscription sync below, so both see the same record of
  // activations; a second instance would split it.
  d.Activations = std::make_shared<application::node::RecentActivations>();
  d.ConfigSync =
      std::make_shared<application::nodesync::NodeConfigSyncService>(stores.Nodes, hub.AgentHub, credentials, logger);
  application::nodesync::SubscriptionSyncDeps sync;
  sync.Subscriptions = std::make_shared<infrastructure::repository::NodeSyncRepository>(db);
  sync.Transactions = shared::db::NewTransactionManager(db);
  sync.Nodes = stores.Nodes;
  sync.Subscribers = stores.NodeSubscribers;
  sync.Groups = std::make_shared<infrastructure::adapters::PlanGroupReaderAdapter>(stores.ResourceGroups);
  sync.ForwardRules = stores.ForwardRules;
  sync.RuleLedger = std::make_shared<infrastructure::cache::RedisSuspendedRuleLedger>(redis);
  sync.Hub = hub.AgentHub;
  sync.Events = hub.EventBus;
  sync.Activations = d.Activations;
  sync.ForwardAgents = forward_agents;
  sync.Credentials = credentials;
  // Copies the secret into the function, so the key source doesn't depend on the config object
  // staying alive.
  sync.SubscriberKey = [secret = cfg.Auth.JWT.Secret] { return secret; };
  sync.Pushes = TaskPools::Lane(pools.Store, "sub-push", kSubscriptionPushThreads);
  sync.HoldFirstChange = std::chrono::milliseconds(cfg.Testing.HoldPushMs);
  sync.HoldList = std::chrono::milliseconds(cfg.Testing.HoldListMs);
  // The dependencies are moved into the service, so sync must not be read after this line.
  // Whatever the result also needs, such as Activations, is already held in d.
  d.SubscriptionSync = std::make_shared<application::nodesync::SubscriptionSyncService>(std::move(sync), logger);
  // Works on the same service instance the connect-time sync uses, so events and connects go
  // through one set of state.
  d.EventHandler = std::make_shared<application::nodesync::SubscriptionEventHandler>(d.SubscriptionSync, logger);
  return d;
}

// Builds the admin hub first, since the event stream handlers sit on it, and then the node
// websocket and version handlers over the agent hub and the reach from NewHub. Nothing is bound to
// the agent hub's relays here; ConnectAgentHub does that with the result.
RealtimeDeps NewRealtime(const shared::logger::LoggerPtr& logger, const Stores& stores, const HubDeps& hub,
                         const NodeSyncDeps& node_sync, const RealtimePorts& ports, const TaskPools& pools) {
  RealtimeDeps d;
  // One adapter serves three ports below: identities for the admin hub, the SID lookup of the
  // websocket handler and the version facts of the version handler. It holds nothing but the store
  // pointer, so sharing it adds no shared state.
  auto store = std::make_shared<NodeStoreAdapter>(stores.Nodes);

  // Status snapshots every second for both kinds of agent; the other
  // settings at their defaults.
  application::adminhub::AdminHubConfig admin;
  admin.StatusThrottleMs = 1000;
  admin.AgentBroadcastMs = 1000;
  admin.NodeBroadcastMs = 1000;
  d.AdminHub = std::make_shared<application::adminhub::AdminHub>(
      logger, ports.Records, admin,
      std::make_shared<application::adminhub::NodeStatusQuerierAdapter>(
          store, std::make_shared<StatusJSONReader>(ports.Statuses), logger),
      ports.AgentSnapshots);

  handlers::NodeHubHandler::Ports hub_ports;
  hub_ports.Nodes = store;
  hub_ports.Traffic = ports.Traffic;
  hub_ports.Syncer = std::make_shared<SyncOnConnect>(node_sync.SubscriptionSync);
  hub_ports.Reach = hub.Reach;
  hub_ports.SideEffects = TaskPools::Lane(pools.Store, "node-effect", kNodeSideEffectThreads);
  hub_ports.Records = ports.Records;
  d.NodeHubHandler = std::make_shared<handlers::NodeHubHandler>(hub.AgentHub, hub_ports, logger);
  d.NodeVersionHandler = std::make_shared<handlers::NodeVersionHandler>(store, hub.NodeReleases, hub.Reach, logger);
  // Kept in the result so that other event stream handlers can be built on the same base and admin
  // hub.
  d.SSEBase = std::make_shared<handlers::SSEHandlerBase>(d.AdminHub, logger);
  d.NodeSSEHandler = std::make_shared<handlers::NodeSSEHandler>(d.SSEBase);
  return d;
}

// Closes the circle left open by NewHub: it collects the receivers from the node, forward and
// admin sides and binds them to the hub's two relays. It needs the results of the other three
// steps, so it has to run after them.
void ConnectAgentHub(const HubDeps& hub, const shared::logger::LoggerPtr& logger, const Stores& stores,
                     const NodeSyncDeps& node_sync, const RealtimeDeps& realtime,
                     const ForwardAgentsDeps& forward_agents, const AgentHubLinks& links, const TaskPools& pools) {
  application::agents::ConnectionCallbackDeps callbacks;
  callbacks.NodeConfig = node_sync.ConfigSync;
  callbacks.Nodes = std::make_shared<NodeStoreAdapter>(stores.Nodes);
  // On the forward agents' push lane, behind the rule pushes read before
  // it and ahead of those read after it.
  callbacks.AgentConfig = hub.Reach;
  callbacks.Agents = forward_agents.Facts;
  callbacks.Admin = realtime.AdminHub;
  callbacks.Alerts = links.Alerts;
  callbacks.Relay = hub.Reach;
  callbacks.Records = links.Records;
  callbacks.Logger = logger;
  // ConnectionCallbacks supplies the connection part of the receivers; the status, message and
  // takeover members are filled in below, before the whole is bound.
  auto receivers =
      std::make_shared<application::agenthub::AgentHubReceivers>(application::agents::ConnectionCallbacks(callbacks));
  // The status pool is theirs alone: one thread, no cap. What a stored
  // status reads and writes in the node row waits on the database, so it
  // follows on the store pool, one node row at a time.
  receivers->NodeStatus = std::make_shared<application::agents::NodeStatusHandler>(
      links.NodeStatusReport, logger, TaskPools::Lane(pools.Status, "node-status", 0),
      TaskPools::Lane(pools.Store, "node-contact", 1), links.Records);
  receivers->AgentStatus = forward_agents.StatusHandler;
  // A new kind of forward agent message needs its handler in this list, which is the only place
  // the hub's message receivers are set.
  receivers->AgentMessages = {forward_agents.Probes, forward_agents.ConfigSync, forward_agents.ReportRuleSync,
                              links.RuleTraffic};
  for (const auto& handler : receivers->AgentMessages) {
    logger->Info("message handler registered", "handler", handler->String());
  }
  receivers->Takeovers = hub.Reach;
  // Bound only once every member is set, because from here on the hub can deliver events to them.
  // The pointer is moved away, so receivers must not be used afterwards.
  hub.Receivers->Bind(std::move(receivers));
  // Gives pushes asked for over the channel the same services that local changes use, so an agent
  // connected here is served alike whichever process the request came from.
  hub.Notices->Bind(std::make_shared<application::agents::LocalAgentPushes>(
      application::agents::AgentPushServices{node_sync.ConfigSync, forward_agents.ConfigSync, forward_agents.Probes,
                                             realtime.AdminHub},
      logger));
}

}  // namespace tavok::interfaces::http::wire
