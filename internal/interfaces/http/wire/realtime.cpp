#include "internal/interfaces/http/wire/realtime.hpp"

#include <algorithm>
#include <chrono>

#include "internal/application/adminhub/admin_hub.hpp"
#include "internal/application/adminhub/node_status_querier.hpp"
#include "internal/application/agenthub/agent_callbacks.hpp"
#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/domain/node/repository.hpp"
#include "internal/infrastructure/pubsub/redis_subscription_event_bus.hpp"
#include "internal/infrastructure/services/github_release_service.hpp"
#include "internal/infrastructure/services/http_client.hpp"
#include "internal/interfaces/http/handlers/node_hub_handler.hpp"
#include "internal/interfaces/http/handlers/node_version_handler.hpp"
#include "internal/interfaces/http/handlers/sse_handler.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/query/filter.hpp"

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
                         std::shared_ptr<infrastructure::cache::RedisClient> redis,
                         std::shared_ptr<NodeRepository> nodes) {
  RealtimeDeps d;
  auto store = std::make_shared<NodeStoreAdapter>(nodes);

  d.AgentHub = std::make_shared<application::agenthub::AgentHub>(
      logger, application::agenthub::AgentHubConfig{kNodeStatusTimeoutMs, 0});

  // Status snapshots every second for both kinds of agent; the other
  // settings at their defaults.
  application::adminhub::AdminHubConfig admin;
  admin.StatusThrottleMs = 1000;
  admin.AgentBroadcastMs = 1000;
  admin.NodeBroadcastMs = 1000;
  d.AdminHub = std::make_shared<application::adminhub::AdminHub>(logger, admin);

  d.NodeReleases = NewReleases(cfg, logger, "videdu");
  d.ForwardReleases = NewReleases(cfg, logger, "tavok-client");
  d.EventBus = std::make_shared<infrastructure::pubsub::RedisSubscriptionEventBus>(std::move(redis), logger);

  handlers::NodeHubHandler::Ports ports;
  ports.Nodes = store;
  d.NodeHubHandler = std::make_shared<handlers::NodeHubHandler>(d.AgentHub, ports, logger);
  d.NodeVersionHandler = std::make_shared<handlers::NodeVersionHandler>(store, d.NodeReleases, d.AgentHub, logger);
  d.SSEBase = std::make_shared<handlers::SSEHandlerBase>(d.AdminHub, logger);
  d.NodeSSEHandler = std::make_shared<handlers::NodeSSEHandler>(d.SSEBase);

  application::agenthub::NodeCallbackDeps callbacks;
  callbacks.Nodes = store;
  application::agenthub::SetupAgentHubCallbacks(*d.AgentHub, callbacks, d.AdminHub, nullptr, logger);
  return d;
}

}  // namespace tavok::interfaces::http::wire
