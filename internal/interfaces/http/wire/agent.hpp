#pragma once

#include <memory>

#include "internal/infrastructure/cache/redis_subscription_traffic_cache.hpp"
#include "internal/infrastructure/services/subscription_traffic_buffer.hpp"
#include "internal/infrastructure/services/subscription_traffic_committer.hpp"
#include "internal/interfaces/http/wire/node.hpp"
#include "internal/interfaces/http/wire/pools.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::config {
struct Config;
}
namespace tavok::infrastructure::cache {
class RedisClient;
class TrafficLedger;
}  // namespace tavok::infrastructure::cache
namespace tavok::application::traffic {
class StagingClock;
class SubscriptionTrafficCache;
}  // namespace tavok::application::traffic
namespace tavok::domain::node {
class NodeServerCredentials;
}
namespace tavok::application::subscription {
class TrafficLimitCheck;
class DeferredTrafficLimitCheck;
}  // namespace tavok::application::subscription
namespace tavok::shared::utils {
class StartPass;
class TaskLane;
}  // namespace tavok::shared::utils
namespace tavok::application::common {
class ValidatedTokenStore;
}
namespace tavok::infrastructure::scheduler {
class PeriodicTask;
class StagingFlush;
}  // namespace tavok::infrastructure::scheduler
namespace tavok::application::intake {
class NodeTrafficIntake;
class SubscriptionUsageRecorder;
}  // namespace tavok::application::intake
namespace tavok::application::node {
class RecentActivations;
class ServedSubscriptionCache;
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
}  // namespace tavok::application::node
namespace tavok::interfaces::http::handlers {
class AgentHandler;
}
namespace tavok::interfaces::http::middleware {
class NodeTokenMiddleware;
class AgentIntake;
}  // namespace tavok::interfaces::http::middleware

namespace tavok::application::common {
class AgentStoreCalls;
class AgentAnswerMemory;
class AgentRecordLimit;
}  // namespace tavok::application::common
namespace tavok::application::invalidation {
class InvalidationListeners;
}

namespace tavok::interfaces::http::wire {

// What the agents' requests of both kinds share: the lane their store
// calls run on within each request's budget, the answers last given to
// each agent (following the invalidation channel), and the process's record
// limit, with its timer (started by the router's start pass; a minute's
// counts are written when it ends): the warnings an agent's own input sets
// off, and the records every report or check writes while Redis does not
// answer (the traffic stagings' and the quota reads'). Router::Shutdown
// stops the timer and closes the limit last, writing what is left.
struct AgentRequestDeps {
  std::shared_ptr<application::common::AgentStoreCalls> Calls;
  std::shared_ptr<application::common::AgentAnswerMemory> Answers;
  std::shared_ptr<application::common::AgentRecordLimit> Records;
  std::shared_ptr<infrastructure::scheduler::PeriodicTask> RecordFlush;
};

// records: the limit the traffic stores share (InfrastructureDeps).
AgentRequestDeps NewAgentRequests(const shared::logger::LoggerPtr& logger,
                                  application::invalidation::InvalidationListeners& invalidations,
                                  const TaskPools& pools,
                                  std::shared_ptr<application::common::AgentRecordLimit> records);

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
  // The quota check that follows each staged report (run off the request).
  std::shared_ptr<application::subscription::TrafficLimitCheck> QuotaCheck;
  // The memory of validated agent tokens every process shares, which the
  // node token check reads while the store cannot answer.
  std::shared_ptr<application::common::ValidatedTokenStore> ValidatedTokens;
  // Runs the notices a status report starts and does not wait for.
  std::shared_ptr<shared::utils::TaskLane> Tasks;
  AgentRequestDeps Requests;
  // Where the token lookups, served lists' reads, quota checks and traffic
  // passes run.
  TaskPools Pools;
  // The process's recent activations (NodeSyncDeps), which the served lists
  // follow.
  std::shared_ptr<application::node::RecentActivations> Activations;
};

// Settings tests change. The node agents' websocket reports are staged
// within milliseconds (their protocol has no acknowledgement to wait for).
inline infrastructure::services::SubscriptionTrafficBuffer::Options NodeTrafficBufferOptions() {
  infrastructure::services::SubscriptionTrafficBuffer::Options o;
  o.flush_interval = std::chrono::milliseconds(10);
  o.guard_ttl = infrastructure::cache::kStagingWriterTTL;
  return o;
}
struct AgentOverrides {
  infrastructure::services::SubscriptionTrafficBuffer::Options Buffer = NodeTrafficBufferOptions();
  infrastructure::services::SubscriptionTrafficCommitter::Options Committer;
};

// Node traffic intake, which needs Redis alone: the staging of node
// traffic with its buffer for websocket reports, its committer for REST
// reports and its flush into the hour buckets (all three started by the
// router's start pass),
// the gate that closes agent intake at shutdown, and the node status
// store.
struct NodeTrafficDeps {
  std::shared_ptr<application::traffic::SubscriptionTrafficCache> SubscriptionTrafficCache;
  std::shared_ptr<infrastructure::services::SubscriptionTrafficBuffer> SubscriptionTrafficBuffer;
  std::shared_ptr<infrastructure::scheduler::StagingFlush> SubscriptionTrafficFlush;
  std::shared_ptr<infrastructure::services::SubscriptionTrafficCommitter> SubscriptionTrafficCommitter;
  // The staging as the node traffic intake sees it: at once through the
  // committer (REST), or through the buffer (websocket).
  std::shared_ptr<application::intake::SubscriptionUsageRecorder> Recorder;
  std::shared_ptr<middleware::AgentIntake> Intake;
  std::shared_ptr<application::node::NodeSystemStatusQuerier> NodeStatusQuerier;
  std::shared_ptr<application::node::MultipleNodeSystemStatusQuerier> MultipleNodeStatusQuerier;
};

// `clock` is Redis's clock, on which the committer's writes carry their
// deadlines; `records` the process's record limit, through which the
// committer's failures, the staging's refused writes and its day sums held
// at their maximum are written; `ledger` the process's traffic ledger, over
// `redis`.
NodeTrafficDeps NewNodeTraffic(const shared::logger::LoggerPtr& logger,
                               std::shared_ptr<infrastructure::cache::RedisClient> redis,
                               std::shared_ptr<application::traffic::StagingClock> clock,
                               const AgentOverrides& overrides,
                               std::shared_ptr<application::common::AgentRecordLimit> records,
                               std::shared_ptr<infrastructure::cache::TrafficLedger> ledger);
// Adds what of it runs threads to the start pass, in the order it starts:
// the buffer, the committer, the flush.
void AddStarts(shared::utils::StartPass& starts, const NodeTrafficDeps& traffic);

// The server credentials the node agents are given, from the configuration.
std::shared_ptr<const domain::node::NodeServerCredentials> NewNodeCredentials(const shared::config::Config& cfg);

// The node agents' side of traffic and tokens: the token check and the
// handler of the /agents routes over the node and subscription stores, and
// the node traffic intake, which takes the REST reports and the websocket's
// traffic events. It charges only what the memory of served subscriptions
// allows (`Served`, whose reads run on a lane of the store pool) and hands
// what it charged to the deferred quota check (`QuotaChecks`, another lane
// of it, which the forward traffic intake shares: each subscription at most
// once a second, a report within that second checked at its end, which
// `QuotaChecksDue` looks for ten times a second). Traffic the intake holds
// while the store cannot tell is tried again every second
// (`HeldTrafficRetry`). Both tasks are started by the router's start pass.
// Router::Shutdown stops them, closes the intake once the websocket readers
// are done, then stops the quota checks (running those still due) and the
// reads.
struct AgentDeps {
  std::shared_ptr<handlers::AgentHandler> AgentHandler;
  std::shared_ptr<middleware::NodeTokenMiddleware> NodeToken;
  std::shared_ptr<application::node::ValidateNodeTokenUseCase> ValidateNodeTokenUC;
  std::shared_ptr<application::node::ReportNodeStatusUseCase> ReportNodeStatusUC;
  // Shared with the node websocket: the server credentials of the nodes.
  std::shared_ptr<const domain::node::NodeServerCredentials> Credentials;
  std::shared_ptr<application::node::ServedSubscriptionCache> Served;
  std::shared_ptr<application::subscription::DeferredTrafficLimitCheck> QuotaChecks;
  std::shared_ptr<infrastructure::scheduler::PeriodicTask> QuotaChecksDue;
  std::shared_ptr<application::intake::NodeTrafficIntake> TrafficIntake;
  std::shared_ptr<infrastructure::scheduler::PeriodicTask> HeldTrafficRetry;
};

// overrides.AddressChanges, when given, hears of the public addresses the
// nodes report in place of ports.AddressChanges.
AgentDeps NewAgent(const shared::config::Config& cfg, const shared::logger::LoggerPtr& logger,
                   std::shared_ptr<infrastructure::cache::RedisClient> redis, const AgentPorts& ports,
                   const NodeTrafficDeps& traffic,
                   std::shared_ptr<const domain::node::NodeServerCredentials> credentials,
                   const NodeOverrides& overrides = {});
// Adds what of it runs threads of its own to the start pass: the retries
// of what the intake holds (its lanes' pools start with the router's).
void AddStarts(shared::utils::StartPass& starts, const AgentDeps& agent);

}  // namespace tavok::interfaces::http::wire
