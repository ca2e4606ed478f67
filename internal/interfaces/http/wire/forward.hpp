#pragma once

#include <memory>

#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::config {
struct Config;
}
namespace tavok::shared::db {
class Database;
}
namespace tavok::domain::forward {
class Repository;
class AgentRepository;
}  // namespace tavok::domain::forward
namespace tavok::domain::node {
class NodeRepository;
}
namespace tavok::domain::resource {
class Repository;
}
namespace tavok::domain::subscription {
class PlanRepository;
class SubscriptionRepository;
}  // namespace tavok::domain::subscription
namespace tavok::application::forward {
class NodeRuleReferences;
class ForwardSubscriptions;
class DailyForwardTraffic;
class ConfigSyncService;
class TrafficMessageHandler;
class GetEnabledRulesForAgentUseCase;
class ReportAgentStatusUseCase;
class ProbeService;
}  // namespace tavok::application::forward
namespace tavok::application::agenthub {
class AgentHub;
}
namespace tavok::application::adminhub {
class AdminHub;
}
namespace tavok::infrastructure::cache {
class RedisClient;
class RedisClaims;
class RedisForwardAgentStatusStore;
class RedisRuleSyncStatusStore;
class RedisForwardTrafficCache;
}  // namespace tavok::infrastructure::cache
namespace tavok::infrastructure::services {
class SubscriptionTrafficBuffer;
class GitHubReleaseService;
}  // namespace tavok::infrastructure::services
namespace tavok::infrastructure::scheduler {
class PeriodicTask;
}
namespace tavok::application::traffic {
class HourlyTrafficCache;
}
namespace tavok::interfaces::http::handlers {
class ForwardRuleHandler;
class ForwardAgentHandler;
class ForwardAgentVersionHandler;
class UserForwardRuleHandler;
class SubscriptionForwardRuleHandler;
class ForwardAgentSSEHandler;
class ForwardAgentHubHandler;
class ForwardAgentAPIHandler;
class SSEHandlerBase;
}  // namespace tavok::interfaces::http::handlers
namespace tavok::interfaces::http::middleware {
class ForwardAgentTokenMiddleware;
class ForwardRuleOwnerMiddleware;
class ForwardQuotaMiddleware;
}  // namespace tavok::interfaces::http::middleware

namespace tavok::interfaces::http::wire {

class ForwardAgentRelay;

// What forwarding gives the rest of the process: the handlers of its
// routes and the checks ahead of the user and subscription rule routes,
// its stores, the agents' side (pushes, reports, traffic, probes) and the
// check node deletion must pass.
struct ForwardDeps {
  std::shared_ptr<handlers::ForwardRuleHandler> RuleHandler;
  std::shared_ptr<handlers::ForwardAgentHandler> AgentHandler;
  std::shared_ptr<handlers::ForwardAgentVersionHandler> VersionHandler;
  std::shared_ptr<handlers::UserForwardRuleHandler> UserRuleHandler;
  std::shared_ptr<handlers::SubscriptionForwardRuleHandler> SubscriptionRuleHandler;
  std::shared_ptr<middleware::ForwardRuleOwnerMiddleware> RuleOwner;
  std::shared_ptr<middleware::ForwardQuotaMiddleware> Quota;
  // The users' forward subscriptions and what they allow.
  std::shared_ptr<application::forward::ForwardSubscriptions> Subscriptions;
  std::shared_ptr<domain::forward::Repository> RuleRepo;
  std::shared_ptr<domain::forward::AgentRepository> AgentRepo;
  std::shared_ptr<application::forward::NodeRuleReferences> NodeReferences;
  // The ports the use cases hold, bound to the agents' side by
  // ConnectForwardAgents.
  std::shared_ptr<ForwardAgentRelay> Relay;
  std::shared_ptr<infrastructure::cache::RedisForwardAgentStatusStore> StatusStore;
  std::shared_ptr<infrastructure::cache::RedisRuleSyncStatusStore> RuleStatusStore;
  std::shared_ptr<infrastructure::cache::RedisForwardTrafficCache> TrafficCache;

  // Filled by ConnectForwardAgents.
  std::shared_ptr<application::forward::ConfigSyncService> ConfigSync;
  std::shared_ptr<application::forward::TrafficMessageHandler> TrafficHandler;
  std::shared_ptr<application::forward::ReportAgentStatusUseCase> ReportStatus;
  std::shared_ptr<application::forward::GetEnabledRulesForAgentUseCase> GetRules;
  std::shared_ptr<application::forward::ProbeService> Probes;
  std::shared_ptr<handlers::ForwardAgentSSEHandler> SSEHandler;
  std::shared_ptr<handlers::ForwardAgentHubHandler> HubHandler;
  std::shared_ptr<handlers::ForwardAgentAPIHandler> APIHandler;
  std::shared_ptr<middleware::ForwardAgentTokenMiddleware> TokenMiddleware;
  // The rule traffic buffer (5 s, started) and the 120 s flush task
  // (started); Router::Shutdown stops the task, then the buffer, then
  // flushes once more.
  std::shared_ptr<infrastructure::services::SubscriptionTrafficBuffer> RuleTrafficBuffer;
  std::shared_ptr<infrastructure::scheduler::PeriodicTask> TrafficFlush;
};

// The process's stores forwarding reads and writes, each the one instance
// the other subsystems share.
struct ForwardStores {
  std::shared_ptr<domain::forward::Repository> Rules;
  std::shared_ptr<domain::forward::AgentRepository> Agents;
  std::shared_ptr<domain::node::NodeRepository> Nodes;
  std::shared_ptr<domain::resource::Repository> Groups;
  std::shared_ptr<domain::subscription::PlanRepository> Plans;
  std::shared_ptr<domain::subscription::SubscriptionRepository> Subscriptions;
  // The hour buckets the forwarding usage reads its recent traffic from.
  std::shared_ptr<application::traffic::HourlyTrafficCache> HourlyTraffic;
  // The daily usage rows of older traffic; empty until the usage
  // statistics exist, when the usage counts the hour buckets alone.
  std::shared_ptr<application::forward::DailyForwardTraffic> DailyTraffic;
  // The agents' reports, the rule traffic staging and its flush lease.
  std::shared_ptr<infrastructure::cache::RedisClient> Redis;
  std::shared_ptr<infrastructure::cache::RedisClaims> Claims;
};

// The one place forwarding is built. Reaches nothing while building.
// Reads forward.token_signing_secret and the server's base URL.
ForwardDeps NewForward(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                       const ForwardStores& stores, const shared::logger::LoggerPtr& logger);

// What the agents' side takes from the real-time side.
struct ForwardAgentPorts {
  std::shared_ptr<application::agenthub::AgentHub> Hub;
  std::shared_ptr<application::adminhub::AdminHub> AdminHub;
  std::shared_ptr<handlers::SSEHandlerBase> SSEBase;
  std::shared_ptr<infrastructure::services::GitHubReleaseService> Releases;
  std::shared_ptr<application::traffic::HourlyTrafficCache> Hourly;
  std::shared_ptr<domain::node::NodeRepository> Nodes;
  std::shared_ptr<domain::subscription::SubscriptionRepository> Subscriptions;
};

// Builds the forward agents' side over the hub and binds it to the use
// cases: the configuration sync (and the hub's forward callbacks), the
// status and rule reports, the rule traffic buffer (started) and its
// 120 s flush task (started), the probes, the websocket and REST handlers,
// the event stream and the token check.
void ConnectForwardAgents(ForwardDeps& deps, const shared::config::Config& cfg, const shared::logger::LoggerPtr& logger,
                          const ForwardAgentPorts& ports);

}  // namespace tavok::interfaces::http::wire
