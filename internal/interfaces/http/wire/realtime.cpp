#include "internal/interfaces/http/wire/realtime.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/application/adminhub/admin_hub.hpp"
#include "internal/application/adminhub/node_status_querier.hpp"
#include "internal/application/agenthub/agent_callbacks.hpp"
#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/application/agenthub/node_status_handler.hpp"
#include "internal/application/common/dto/system_status.hpp"
#include "internal/application/node/usecases/agent_ports.hpp"
#include "internal/application/nodesync/node_config_sync.hpp"
#include "internal/application/nodesync/subscription_sync.hpp"
#include "internal/domain/node/repository.hpp"
#include "internal/infrastructure/cache/redis_suspended_rule_ledger.hpp"
#include "internal/infrastructure/pubsub/redis_subscription_event_bus.hpp"
#include "internal/infrastructure/repository/node_sync_repository.hpp"
#include "internal/infrastructure/services/github_release_service.hpp"
#include "internal/infrastructure/services/http_client.hpp"
#include "internal/interfaces/http/handlers/node_hub_handler.hpp"
#include "internal/interfaces/http/handlers/node_version_handler.hpp"
#include "internal/interfaces/http/handlers/sse_handler.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/query/filter.hpp"
#include "internal/shared/utils/json_text.hpp"

namespace tavok::interfaces::http::wire {

namespace {

using domain::node::NodePtr;
using domain::node::NodeRepository;

constexpr std::chrono::seconds kReleaseHTTPTimeout{10};
constexpr std::int64_t kNodeStatusTimeoutMs = 5000;
// The most a node page holds.
constexpr int kNodePageSize = 100;

handlers::NodeVersionFacts VersionFactsOf(const domain::node::Node& n) {
  return handlers::NodeVersionFacts{n.ID(), n.SID(), n.AgentVersion().value_or(""), n.AgentPlatform().value_or(""),
                                    n.AgentArch().value_or("")};
}

// The node store as each real-time port reads it.
class NodeStoreAdapter final : public handlers::NodeVersionSource,
                               public handlers::NodeIDLookup,
                               public application::agenthub::NodeFactsReader,
                               public application::adminhub::NodeIdentitySource {
 public:
  explicit NodeStoreAdapter(std::shared_ptr<NodeRepository> nodes) : nodes_(std::move(nodes)) {}

  handlers::NodeVersionFacts GetBySID(const shared::Context& ctx, const std::string& sid) override {
    return VersionFactsOf(*nodes_->GetBySID(ctx, sid));
  }

  std::pair<std::vector<handlers::NodeVersionFacts>, std::int64_t> ListFirst(const shared::Context& ctx,
                                                                             int limit) override {
    std::vector<handlers::NodeVersionFacts> out;
    std::int64_t total = 0;
    for (int page = 1; static_cast<int>(out.size()) < limit; ++page) {
      domain::node::NodeFilter filter;
      filter.BaseFilter = shared::query::NewBaseFilter(shared::query::WithPage(page, kNodePageSize));
      auto result = nodes_->List(ctx, filter);
      total = result.Total;
      for (const auto& n : result.Nodes) {
        if (static_cast<int>(out.size()) == limit) break;
        out.push_back(VersionFactsOf(*n));
      }
      if (result.Nodes.size() < static_cast<std::size_t>(kNodePageSize)) break;
    }
    return {std::move(out), total};
  }

  std::uint64_t GetNodeIDBySID(const shared::Context& ctx, const std::string& sid) override {
    return nodes_->GetBySID(ctx, sid)->ID();
  }

  application::agenthub::NodeFacts GetNodeFacts(const shared::Context& ctx, std::uint64_t node_id) override {
    NodePtr n = nodes_->GetByID(ctx, node_id);
    return application::agenthub::NodeFacts{n->SID(), n->Name(), n->MuteNotification(), n->LastSeenAt()};
  }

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
  void SyncSubscriptionsOnNodeConnect(const shared::Context& ctx, std::uint64_t node_id) override {
    sync_->SyncSubscriptionsOnNodeConnect(ctx, node_id);
  }

 private:
  std::shared_ptr<application::nodesync::SubscriptionSyncService> sync_;
};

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

RealtimeDeps NewRealtime(const shared::config::Config& cfg, const shared::logger::LoggerPtr& logger,
                         std::shared_ptr<infrastructure::cache::RedisClient> redis, const RealtimePorts& ports) {
  RealtimeDeps d;
  auto store = std::make_shared<NodeStoreAdapter>(ports.Nodes);

  d.AgentHub = std::make_shared<application::agenthub::AgentHub>(
      logger, application::agenthub::AgentHubConfig{kNodeStatusTimeoutMs, 0});

  // Status snapshots every second for both kinds of agent; the other
  // settings at their defaults.
  application::adminhub::AdminHubConfig admin;
  admin.StatusThrottleMs = 1000;
  admin.AgentBroadcastMs = 1000;
  admin.NodeBroadcastMs = 1000;
  d.AdminHub = std::make_shared<application::adminhub::AdminHub>(logger, admin);
  if (ports.Statuses) {
    d.AdminHub->SetNodeStatusQuerier(std::make_shared<application::adminhub::NodeStatusQuerierAdapter>(
        store, std::make_shared<StatusJSONReader>(ports.Statuses), logger));
  }

  d.NodeReleases = NewReleases(cfg, logger, "videdu");
  d.ForwardReleases = NewReleases(cfg, logger, "tavok-client");
  d.EventBus = std::make_shared<infrastructure::pubsub::RedisSubscriptionEventBus>(redis, logger);

  d.ConfigSync = std::make_shared<application::nodesync::NodeConfigSyncService>(ports.Nodes, d.AgentHub,
                                                                                ports.Credentials, logger);
  auto sync_store = std::make_shared<infrastructure::repository::NodeSyncRepository>(ports.DB);
  application::nodesync::SubscriptionSyncDeps sync;
  sync.Nodes = ports.Nodes;
  sync.Subscribers = ports.Subscribers;
  sync.Groups = sync_store;
  sync.ForwardRules = ports.ForwardRules;
  sync.RuleLedger = std::make_shared<infrastructure::cache::RedisSuspendedRuleLedger>(redis);
  sync.Hub = d.AgentHub;
  sync.Credentials = ports.Credentials;
  sync.SubscriberKey = [secret = cfg.Auth.JWT.Secret] { return secret; };
  d.SubscriptionSync = std::make_shared<application::nodesync::SubscriptionSyncService>(std::move(sync), logger);
  d.SubscriptionSync->SetEventPublisher(d.EventBus);
  d.EventHandler =
      std::make_shared<application::nodesync::SubscriptionEventHandler>(sync_store, d.SubscriptionSync, logger);
  d.EventHandler->StartSubscriber(shared::Context::Background(), d.EventBus);

  handlers::NodeHubHandler::Ports hub_ports;
  hub_ports.Nodes = store;
  hub_ports.TrafficBuffer = ports.Traffic;
  hub_ports.Served = ports.Served;
  hub_ports.QuotaCache = ports.Quota.Cache;
  hub_ports.QuotaLoader = ports.Quota.Loader;
  hub_ports.UsageReader = ports.Quota.Usage;
  hub_ports.TrafficEnforcer = ports.Quota.Enforcer;
  hub_ports.Syncer = std::make_shared<SyncOnConnect>(d.SubscriptionSync);
  d.NodeHubHandler = std::make_shared<handlers::NodeHubHandler>(d.AgentHub, hub_ports, logger);
  d.NodeVersionHandler = std::make_shared<handlers::NodeVersionHandler>(store, d.NodeReleases, d.AgentHub, logger);
  d.SSEBase = std::make_shared<handlers::SSEHandlerBase>(d.AdminHub, logger);
  d.NodeSSEHandler = std::make_shared<handlers::NodeSSEHandler>(d.SSEBase);

  if (ports.StatusReport) {
    d.AgentHub->RegisterNodeStatusHandler(
        std::make_shared<application::agenthub::NodeStatusHandler>(ports.StatusReport, logger));
  }
  application::agenthub::NodeCallbackDeps callbacks;
  callbacks.ConfigSync = d.ConfigSync;
  callbacks.Nodes = store;
  application::agenthub::SetupAgentHubCallbacks(*d.AgentHub, callbacks, d.AdminHub, ports.Alerts, logger);
  return d;
}

}  // namespace tavok::interfaces::http::wire
