#pragma once

#include <memory>

#include "internal/interfaces/http/wire/agent.hpp"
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
class AgentTokenGenerator;
}  // namespace tavok::domain::forward
namespace tavok::application::forward {
class ForwardSubscriptions;
class SubscriptionForwardTraffic;
class ConfigSyncService;
class GetEnabledRulesForAgentUseCase;
class ReportAgentStatusUseCase;
class ReportRuleSyncStatusUseCase;
class ProbeService;
class AgentReleaseLookup;
class AgentConnections;
class TargetNodeReader;
class SubscriptionStatusChecker;
class ValidateForwardAgentTokenUseCase;
}  // namespace tavok::application::forward
namespace tavok::application::agents {
class TrafficMessageHandler;
class ForwardStatusHandler;
class AgentReach;
class ChangeAnnouncer;
class AgentFactsReader;
}  // namespace tavok::application::agents
namespace tavok::application::common {
class ValidatedTokenStore;
}
namespace tavok::application::agenthub {
class AgentHub;
}
namespace tavok::application::adminhub {
class StatusQuerier;
}
namespace tavok::infrastructure::cache {
class RedisClient;
class RedisClaims;
class RedisForwardAgentStatusStore;
class RedisRuleSyncStatusStore;
class RedisForwardTrafficCache;
class TrafficLedger;
}  // namespace tavok::infrastructure::cache
namespace tavok::infrastructure::services {
class RuleTrafficBuffer;
class GitHubReleaseService;
}  // namespace tavok::infrastructure::services
namespace tavok::infrastructure::scheduler {
class PeriodicTask;
class StagingFlush;
}  // namespace tavok::infrastructure::scheduler
namespace tavok::application::traffic {
class HourlyTrafficCache;
class StagingClock;
}  // namespace tavok::application::traffic
namespace tavok::application::intake {
class ForwardTrafficIntake;
}
namespace tavok::application::subscription {
class TrafficLimitCheck;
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

namespace tavok::application::invalidation {
class InvalidationPublisher;
}

namespace tavok::interfaces::http::wire {

struct Stores;

// What reaches the forward agents through the agent hub: their rule pushes
// and the connect-time sync, probes, their status and rule reports, the
// status stores, the release lookup, and what the hub and the
// administrators' event stream read of the agents. Built right after the
// hub, since the subscriptions (their rules switch with them) and the
// nodes (address changes) push through it.
struct ForwardAgentsDeps {
  std::shared_ptr<const domain::forward::AgentTokenGenerator> Tokens;
  // The agents' connections in every server process.
  std::shared_ptr<application::forward::AgentConnections> Connections;
  // The agents of every process as one: commands and probes.
  std::shared_ptr<application::agents::AgentReach> Reach;
  // Where a stored change that concerns forward agents is announced (every
  // process pushes to the agents it holds): rule changes, agent addresses
  // and blocked protocols, tunnel ports, node addresses.
  std::shared_ptr<application::agents::ChangeAnnouncer> Changes;
  // A rule's target node, and which subscriptions give service now.
  std::shared_ptr<application::forward::TargetNodeReader> Targets;
  std::shared_ptr<application::forward::SubscriptionStatusChecker> Usable;
  std::shared_ptr<infrastructure::cache::RedisForwardAgentStatusStore> StatusStore;
  std::shared_ptr<infrastructure::cache::RedisRuleSyncStatusStore> RuleStatusStore;
  // The pushes to the agents connected here (the notices run them) and the
  // connect-time sync.
  std::shared_ptr<application::forward::ConfigSyncService> ConfigSync;
  std::shared_ptr<application::forward::ProbeService> Probes;
  std::shared_ptr<application::forward::ReportAgentStatusUseCase> ReportStatus;
  std::shared_ptr<application::forward::ReportRuleSyncStatusUseCase> ReportRuleSync;
  // The hub's status handler for forward agents.
  std::shared_ptr<application::agents::ForwardStatusHandler> StatusHandler;
  // The forward agent release (tavok-client) as forwarding reads it.
  std::shared_ptr<application::forward::AgentReleaseLookup> Releases;
  // The administrators' status snapshots of enabled agents.
  std::shared_ptr<application::adminhub::StatusQuerier> Snapshots;
  // An agent's public id, name and mute flag for the hub's callbacks.
  std::shared_ptr<application::agents::AgentFactsReader> Facts;
};

// Reaches nothing while building. Reads forward.token_signing_secret.
ForwardAgentsDeps NewForwardAgents(const shared::config::Config& cfg, const shared::logger::LoggerPtr& logger,
                                   const Stores& stores,
                                   const std::shared_ptr<infrastructure::cache::RedisClient>& redis,
                                   const std::shared_ptr<application::agenthub::AgentHub>& hub,
                                   const std::shared_ptr<application::agents::AgentReach>& reach,
                                   const std::shared_ptr<application::agents::ChangeAnnouncer>& changes,
                                   const std::shared_ptr<infrastructure::services::GitHubReleaseService>& releases,
                                   std::shared_ptr<application::common::AgentRecordLimit> records);

// What forwarding gives the rest of the process: the handlers of its
// routes and the checks ahead of the user and subscription rule routes,
// its stores, the agents' REST side, websocket and traffic, and the check
// node deletion must pass.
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
  std::shared_ptr<infrastructure::cache::RedisForwardAgentStatusStore> StatusStore;
  std::shared_ptr<infrastructure::cache::RedisRuleSyncStatusStore> RuleStatusStore;
  std::shared_ptr<infrastructure::cache::RedisForwardTrafficCache> TrafficCache;
  // The forward agents' one traffic intake (REST reports and websocket
  // events), its retries of held traffic (every second), and the
  // websocket's traffic events (the hub's last message handler), which go
  // to it. Router::Shutdown stops the retries and closes the intake once
  // the websocket readers are done.
  std::shared_ptr<application::intake::ForwardTrafficIntake> TrafficIntake;
  std::shared_ptr<infrastructure::scheduler::PeriodicTask> HeldTrafficRetry;
  std::shared_ptr<application::agents::TrafficMessageHandler> TrafficHandler;
  std::shared_ptr<application::forward::GetEnabledRulesForAgentUseCase> GetRules;
  std::shared_ptr<handlers::ForwardAgentSSEHandler> SSEHandler;
  std::shared_ptr<handlers::ForwardAgentHubHandler> HubHandler;
  std::shared_ptr<handlers::ForwardAgentAPIHandler> APIHandler;
  std::shared_ptr<middleware::ForwardAgentTokenMiddleware> TokenMiddleware;
  // The agents' token check, whose connected agents' tokens a background
  // task checks again.
  std::shared_ptr<application::forward::ValidateForwardAgentTokenUseCase> TokenCheck;
  // The rule traffic buffer (5 s) and the 120 s flush task, started with
  // the retries by the router's start pass; Router::Shutdown stops the task, then the buffer, then
  // flushes once more.
  std::shared_ptr<infrastructure::services::RuleTrafficBuffer> RuleTrafficBuffer;
  std::shared_ptr<infrastructure::scheduler::StagingFlush> TrafficFlush;
};

// What forwarding reads of the rest of the process.
struct ForwardPorts {
  std::shared_ptr<application::agenthub::AgentHub> Hub;
  // The event streams' base (GET /forward-agents/events).
  std::shared_ptr<handlers::SSEHandlerBase> SSEBase;
  // The hour buckets the rule traffic is counted into.
  std::shared_ptr<application::traffic::HourlyTrafficCache> HourlyTraffic;
  // A subscription's forwarding traffic as the quota reads a period, for
  // the forwarding usage.
  std::shared_ptr<application::forward::SubscriptionForwardTraffic> PeriodTraffic;
  // The quota check after charged rule traffic (websocket and REST), run
  // off the caller.
  std::shared_ptr<const application::subscription::TrafficLimitCheck> QuotaCheck;
  // The rule traffic staging, its flush lease, and Redis's clock, on which
  // the staging's acknowledged writes carry their deadlines.
  std::shared_ptr<infrastructure::cache::RedisClient> Redis;
  std::shared_ptr<infrastructure::cache::RedisClaims> Claims;
  std::shared_ptr<application::traffic::StagingClock> StagingClock;
  // The process's traffic ledger, over `Redis`.
  std::shared_ptr<infrastructure::cache::TrafficLedger> TrafficLedger;
  // The invalidation channel: agent tokens regenerated here are announced
  // on it.
  std::shared_ptr<application::invalidation::InvalidationPublisher> Invalidation;
  // The memory of validated agent tokens every process shares: the token
  // check reads it while the store cannot answer, and the changes that
  // revoke a token (new token, disabled, deleted) forget it.
  std::shared_ptr<application::common::ValidatedTokenStore> ValidatedTokens;
  // What the agents' requests share (their store calls within budget, the
  // answers last given).
  AgentRequestDeps AgentRequests;
  // Where the traffic passes and the token and rule lookups run.
  TaskPools Pools;
};

// The one place the rest of forwarding is built: the rule and agent use
// cases and handlers over the agents' side, the rule traffic buffer
// and its 120 s flush task (built, not started), the agents' REST handler,
// websocket handler and token check, and the event stream. Reaches nothing
// while building. Reads forward.token_signing_secret and the server's base
// URL.
ForwardDeps NewForward(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                       const Stores& stores, const ForwardAgentsDeps& agents, const ForwardPorts& ports,
                       const shared::logger::LoggerPtr& logger);

}  // namespace tavok::interfaces::http::wire
