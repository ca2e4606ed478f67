/*
 * Builds the node agents' side of the server: what their requests share, the staging of the
 * traffic they report, and the token check, intake and handler that serve them. NewAgentRequests
 * and NewNodeTraffic come first, because NewAgent takes their results through its ports and its
 * traffic argument. A REST report then passes from the handler to the traffic intake, which uses
 * the served lists, the recorder and the deferred quota checks. One record limit is threaded
 * through nearly all of these objects, so that they draw on the same counts. Building only creates
 * the periodic tasks; the AddStarts functions enter the traffic and agent ones in the start pass.
 */
#include "internal/interfaces/http/wire/agent.hpp"

#include <stdexcept>
#include <utility>

#include "internal/application/common/services/agent_answer_memory.hpp"
#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/application/common/services/agent_requests.hpp"
#include "internal/application/intake/node_traffic_intake.hpp"
#include "internal/application/invalidation/invalidation.hpp"
#include "internal/application/node/services/served_subscription_cache.hpp"
#include "internal/application/node/usecases/get_node_config_use_case.hpp"
#include "internal/application/node/usecases/get_node_subscriptions_use_case.hpp"
#include "internal/application/node/usecases/report_node_status_use_case.hpp"
#include "internal/application/node/usecases/report_online_subscriptions_use_case.hpp"
#include "internal/application/node/usecases/validate_node_token_use_case.hpp"
#include "internal/application/subscription/services/traffic_limit_check.hpp"
#include "internal/domain/node/server_credentials.hpp"
#include "internal/infrastructure/adapters/node_report_adapters.hpp"
#include "internal/infrastructure/cache/redis_subscription_traffic_cache.hpp"
#include "internal/infrastructure/scheduler/periodic_task.hpp"
#include "internal/infrastructure/scheduler/staging_flush.hpp"
#include "internal/interfaces/http/handlers/node/agent_handler.hpp"
#include "internal/interfaces/http/middleware/agent_intake.hpp"
#include "internal/interfaces/http/middleware/node_token.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/utils/start_pass.hpp"

namespace tavok::interfaces::http::wire {

namespace {

namespace node_app = application::node;

// Agents' store calls that may wait on a stalled database at once; more
// wait their turn within their budget.
constexpr std::size_t kAgentStoreCallThreads = 8;
// Node token lookups that may wait on a stalled database at once.
constexpr std::size_t kNodeTokenLookupThreads = 4;
// Reads of the served lists that may wait on the store at once.
constexpr std::size_t kServedReadThreads = 4;
// Traffic passes of the node agents at once.
constexpr std::size_t kNodeIntakeThreads = 2;
// How often the counts of limited records whose minute ended are written.
constexpr std::chrono::seconds kAgentRecordFlushInterval{1};

// Quota checks of the reports that may wait on the store at once.
constexpr std::size_t kReportQuotaCheckThreads = 2;
// A subscription's quota is checked at most once a second; a report within
// that second is checked when it ends, looked for this often.
constexpr std::chrono::seconds kQuotaCheckInterval{1};
// With 100 ms, a check that falls due at 1.00 s is found by about 1.10 s.
constexpr std::chrono::milliseconds kQuotaCheckDueInterval{100};
// How often the websocket traffic held while the store could not tell is
// tried again.
constexpr std::chrono::seconds kHeldTrafficRetryInterval{1};

}  // namespace

AgentRequestDeps NewAgentRequests(const shared::logger::LoggerPtr& logger,
                                  application::invalidation::InvalidationListeners& invalidations,
                                  const TaskPools& pools,
                                  std::shared_ptr<application::common::AgentRecordLimit> records) {
  // Checked before anything is built, because the timer made below calls Flush through this
  // pointer.
  if (!records) throw std::invalid_argument("NewAgentRequests: the agents' record limit is not given");
  AgentRequestDeps d;
  d.Calls = std::make_shared<application::common::AgentStoreCalls>(
      TaskPools::Lane(pools.Tokens, "agent-store", kAgentStoreCallThreads));
  d.Answers = std::make_shared<application::common::AgentAnswerMemory>();
  // Registered before the deps leave this function, so the memory hears invalidations before a
  // request handler can use it.
  invalidations.Listen(d.Answers);
  d.Records = std::move(records);
  // The callback copies the pointer from `d.Records`, since the parameter was emptied by the move
  // above. The copy keeps the limit alive for as long as the timer holds its callback.
  d.RecordFlush = std::make_shared<infrastructure::scheduler::PeriodicTask>(
      "agent-records", kAgentRecordFlushInterval, [records = d.Records] { records->Flush(); }, logger);
  return d;
}

NodeTrafficDeps NewNodeTraffic(const shared::logger::LoggerPtr& logger,
                               std::shared_ptr<infrastructure::cache::RedisClient> redis,
                               std::shared_ptr<application::traffic::StagingClock> clock,
                               const AgentOverrides& overrides,
                               std::shared_ptr<application::common::AgentRecordLimit> records,
                               std::shared_ptr<infrastructure::cache::TrafficLedger> ledger) {
  if (!clock) throw std::invalid_argument("NewNodeTraffic: Redis's clock is not given");
  if (!ledger) throw std::invalid_argument("NewNodeTraffic: the traffic ledger is not given");
  NodeTrafficDeps d;
  // `records` is copied here and again for the buffer; only the committer, its last user, takes it
  // by move. `ledger` has no later user, so it is moved at once.
  auto staging =
      std::make_shared<infrastructure::cache::RedisSubscriptionTrafficCache>(redis, logger, std::move(ledger), records);
  d.SubscriptionTrafficCache = staging;
  auto buffer_options = overrides.Buffer;
  // A limit set by the caller's overrides wins; otherwise the buffer shares the process's. The
  // options are a copy, so `overrides` stays as it was given.
  if (!buffer_options.records) buffer_options.records = records;
  d.SubscriptionTrafficBuffer =
      std::make_shared<infrastructure::services::SubscriptionTrafficBuffer>(staging, logger, buffer_options);
  d.SubscriptionTrafficCommitter = std::make_shared<infrastructure::services::SubscriptionTrafficCommitter>(
      staging, std::move(clock), logger, std::move(records), overrides.Committer);
  // The callback holds the staging by shared pointer, so a flush cannot outlive the store it
  // empties.
  d.SubscriptionTrafficFlush = std::make_shared<infrastructure::scheduler::StagingFlush>(
      "traffic-flush", [staging](const shared::Context& ctx) { staging->FlushToDatabase(ctx); },
      "failed to flush subscription traffic to database", logger);
  // Takes the committer and the buffer, so both have to be built above this line; otherwise it
  // would be given null pointers.
  d.Recorder = std::make_shared<infrastructure::adapters::SubscriptionUsageRecorderAdapter>(
      d.SubscriptionTrafficCommitter, d.SubscriptionTrafficBuffer, logger);
  d.Intake = std::make_shared<middleware::AgentIntake>();
  // One adapter implements both the single and the batch querier, so both fields point at the same
  // object.
  auto status_store = std::make_shared<infrastructure::adapters::NodeSystemStatusQuerierAdapter>(redis, logger);
  d.NodeStatusQuerier = status_store;
  d.MultipleNodeStatusQuerier = status_store;
  return d;
}

std::shared_ptr<const domain::node::NodeServerCredentials> NewNodeCredentials(const shared::config::Config& cfg) {
  const auto& labels = cfg.Node.Credentials;
  // The labels go in by position and have to keep the order of ServerCredentialKeys.
  return std::make_shared<const domain::node::NodeServerCredentials>(domain::node::ServerCredentialKeys{
      labels.TrojanPasswordLabel, labels.ShadowsocksPasswordLabel, labels.SS2022KeyLabel});
}

// Builds from the inside out: first the token check, then the served lists and quota checks, then
// the intake that needs both, and last the handler that needs the intake. Ports that are checked
// throw std::invalid_argument when they are missing, and what was built up to then is released
// with `d`.
AgentDeps NewAgent(const shared::config::Config& cfg, const shared::logger::LoggerPtr& logger,
                   std::shared_ptr<infrastructure::cache::RedisClient> redis, const AgentPorts& ports,
                   const NodeTrafficDeps& traffic,
                   std::shared_ptr<const domain::node::NodeServerCredentials> credentials,
                   const NodeOverrides& overrides) {
  AgentDeps d;
  d.Credentials = credentials;

  if (!ports.ValidatedTokens) throw std::invalid_argument("NewAgent: the memory of validated tokens is not given");
  application::common::RememberedTokens::Options memory;
  memory.records = ports.Requests.Records;
  // The lookups run on a lane of the token pool, apart from the store pool that the served lists
  // and quota checks use, and are bounded by kTokenLookupBound.
  d.ValidateNodeTokenUC = std::make_shared<node_app::ValidateNodeTokenUseCase>(
      ports.Tokens, ports.ValidatedTokens, logger,
      TaskPools::Lane(ports.Pools.Tokens, "node-token", kNodeTokenLookupThreads),
      application::common::kTokenLookupBound, std::move(memory));
  d.NodeToken =
      std::make_shared<middleware::NodeTokenMiddleware>(d.ValidateNodeTokenUC, logger, ports.Requests.Records);
  auto config = std::make_shared<node_app::GetNodeConfigUseCase>(ports.Nodes, credentials, logger);
  // The secret is copied into the callback, so the use case does not depend on the lifetime of
  // `cfg`, and a later change to `cfg` would not reach it.
  auto subscriptions = std::make_shared<node_app::GetNodeSubscriptionsUseCase>(
      ports.Subscribers, ports.Nodes, [secret = cfg.Auth.JWT.Secret] { return secret; }, credentials, logger);
  if (!ports.Activations) throw std::invalid_argument("NewAgent: the recent activations are not given");
  // Shares `ports.Subscribers` with the subscriptions use case above, so the list an agent fetches
  // and the list its traffic is checked against come from one source.
  d.Served = std::make_shared<node_app::ServedSubscriptionCache>(
      ports.Subscribers, logger, TaskPools::Lane(ports.Pools.Store, "served-read", kServedReadThreads),
      ports.Activations);
  d.QuotaChecks = std::make_shared<application::subscription::DeferredTrafficLimitCheck>(
      ports.QuotaCheck, TaskPools::Lane(ports.Pools.Store, "quota-check", kReportQuotaCheckThreads),
      kQuotaCheckInterval);
  // The callback shares ownership of the checks, so a tick cannot find them gone.
  d.QuotaChecksDue = std::make_shared<infrastructure::scheduler::PeriodicTask>(
      "quota-check-due", kQuotaCheckDueInterval, [checks = d.QuotaChecks] { checks->RunDue(); }, logger);
  if (!ports.Requests.Calls || !ports.Requests.Answers || !ports.Requests.Records) {
    throw std::invalid_argument("NewAgent: the agents' request deps are not given");
  }
  application::intake::NodeTrafficIntake::Options intake;
  intake.Records = ports.Requests.Records;
  // The quota checks given here are the deferred wrapper and not `ports.QuotaCheck`, so the
  // once-a-second rule holds for what this intake charges. The passes run on the intake pool, away
  // from the store reads they may wait for.
  d.TrafficIntake = std::make_shared<application::intake::NodeTrafficIntake>(
      d.Served, traffic.Recorder, d.QuotaChecks, logger,
      TaskPools::Lane(ports.Pools.Intake, "node-intake", kNodeIntakeThreads), std::move(intake));
  d.HeldTrafficRetry = std::make_shared<infrastructure::scheduler::PeriodicTask>(
      "node-held-retry", kHeldTrafficRetryInterval, [intake = d.TrafficIntake] { intake->RetryHeld(); }, logger);
  // The override replaces the port's notifier outright: when one is given, the port's hears
  // nothing from this use case. A null override, the default, falls back to the port.
  d.ReportNodeStatusUC = std::make_shared<node_app::ReportNodeStatusUseCase>(
      std::make_shared<infrastructure::adapters::NodeSystemStatusUpdaterAdapter>(redis, logger), ports.LastSeen,
      ports.PublicIPs, overrides.AddressChanges ? overrides.AddressChanges : ports.AddressChanges, ports.Tasks, logger,
      ports.Requests.Records);
  auto online = std::make_shared<node_app::ReportOnlineSubscriptionsUseCase>(
      std::make_shared<infrastructure::adapters::OnlineSubscriptionTrackerAdapter>(logger), ports.SubscriptionIDs,
      logger);
  // `config`, `subscriptions` and `online` are not kept in AgentDeps; the handler is their only
  // user. The intake and the status use case are kept there as well, for other parts to share.
  d.AgentHandler = std::make_shared<handlers::AgentHandler>(
      config, subscriptions, d.TrafficIntake, d.ReportNodeStatusUC, online,
      handlers::AgentAnswering{ports.Requests.Calls, ports.Requests.Answers}, logger);
  return d;
}

// The flush goes last because it empties the staging that the buffer and the committer, added
// before it, write to.
void AddStarts(shared::utils::StartPass& starts, const NodeTrafficDeps& traffic) {
  starts.Add("node traffic buffer", traffic.SubscriptionTrafficBuffer);
  starts.Add("node report committer", traffic.SubscriptionTrafficCommitter);
  starts.Add("node traffic flush", traffic.SubscriptionTrafficFlush);
}

// Both entries are timers that own what they call, the quota checks and the intake, so adding them
// here needs no other part of `agent`.
void AddStarts(shared::utils::StartPass& starts, const AgentDeps& agent) {
  starts.Add("quota checks due", agent.QuotaChecksDue);
  starts.Add("node held traffic retry", agent.HeldTrafficRetry);
}

}  // namespace tavok::interfaces::http::wire
