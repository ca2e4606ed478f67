#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/infrastructure/pubsub/channel_receiver.hpp"
#include "internal/interfaces/http/wire/node.hpp"
#include "internal/interfaces/http/wire/pools.hpp"
#include "internal/interfaces/http/wire/subscription.hpp"
#include "internal/interfaces/http/wire/user.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/start_pass.hpp"

namespace tavok::shared {
class Context;
}
namespace tavok::shared::config {
struct Config;
}
namespace tavok::shared::db {
class Database;
}
namespace tavok::shared::utils {
class TaskLane;
class RelayBase;
}  // namespace tavok::shared::utils
namespace tavok::application::user {
class StateStore;
}  // namespace tavok::application::user
namespace tavok::application::payment {
class PaymentGateway;
}
namespace tavok::application::subscription {
class SubscriptionChangeNotifier;
}
namespace tavok::application::node {
class NodeConfigChangeNotifier;
class NodeAddressChangeNotifier;
}  // namespace tavok::application::node
namespace tavok::application::common {
class AgentRecordLimit;
class ValidatedTokenStore;
}  // namespace tavok::application::common
namespace tavok::infrastructure::cache {
class RedisClaims;
class RedisClient;
class RedisClock;
class TrafficLedger;
}  // namespace tavok::infrastructure::cache
namespace tavok::application::traffic {
class HourlyTrafficCache;
class SubscriptionTrafficCache;
}  // namespace tavok::application::traffic
namespace tavok::infrastructure::pubsub {
class RedisInvalidationBus;
}
namespace tavok::infrastructure::services {
class SubscriptionTrafficBuffer;
}
namespace tavok::infrastructure::scheduler {
class AgentTokenRechecks;
class UsageAggregationScheduler;
class ReminderScheduler;
class SubscriptionStartScheduler;
class StagingFlush;
struct SlotSource;
}  // namespace tavok::infrastructure::scheduler
namespace tavok::interfaces::http {
class Engine;
}
namespace tavok::interfaces::http::handlers {
class UserHandler;
class AuthHandler;
class ProfileHandler;
class SettingHandler;
class TicketHandler;
class PlanHandler;
class ResourceGroupHandler;
class ForwardRuleHandler;
class ForwardAgentHandler;
class NodeHubHandler;
class NodeVersionHandler;
class NodeSSEHandler;
class AgentHandler;
class NotificationHandler;
class SubscriptionHandler;
class SubscriptionTokenHandler;
class NodeHandler;
class UserNodeHandler;
class AdminSubscriptionHandler;
class PaymentHandler;
class DashboardHandler;
class SubscriptionTrafficStatsHandler;
class TrafficStatsHandler;
class TelegramHandler;
class AdminTelegramHandler;
class NodeSubscriptionHandler;
}  // namespace tavok::interfaces::http::handlers
namespace tavok::infrastructure::telegram {
class BotServiceManager;
}
namespace tavok::infrastructure::scheduler {
class AdminNotificationScheduler;
}
namespace tavok::interfaces::http::middleware {
class RateLimiter;
class AuthMiddleware;
class AgentIntake;
class NodeTokenMiddleware;
class SubscriptionOwnerMiddleware;
class NodeOwnerMiddleware;
class NodeQuotaMiddleware;
}  // namespace tavok::interfaces::http::middleware
namespace tavok::interfaces::http::wire {
struct Stores;
struct HubDeps;
struct NodeSyncDeps;
struct ForwardAgentsDeps;
struct NodeTrafficDeps;
struct AgentDeps;
struct AgentRequestDeps;
struct RealtimeDeps;
struct SettingDeps;
struct AdminDeps;
struct SubscriptionDeps;
struct UsageDeps;
struct ForwardDeps;
struct NotificationDeps;
struct TelegramDeps;
struct AdminTelegramDeps;
struct NodeDeps;
struct SubscriptionDeliveryDeps;
}  // namespace tavok::interfaces::http::wire

namespace tavok::interfaces::http::router {

// One reference per HTTP handler object (docs/architecture.md lists the
// ones still to come, in their order).
struct Handlers {
  std::shared_ptr<handlers::UserHandler> User;
  std::shared_ptr<handlers::AuthHandler> Auth;
  std::shared_ptr<handlers::ProfileHandler> Profile;
  std::shared_ptr<handlers::DashboardHandler> Dashboard;
  std::shared_ptr<handlers::SubscriptionTrafficStatsHandler> SubscriptionTrafficStats;
  std::shared_ptr<handlers::TrafficStatsHandler> AdminTrafficStats;
  std::shared_ptr<handlers::ResourceGroupHandler> AdminResourceGroup;
  std::shared_ptr<handlers::AdminSubscriptionHandler> AdminSubscription;
  std::shared_ptr<handlers::SettingHandler> Setting;
  std::shared_ptr<handlers::PlanHandler> Plan;
  std::shared_ptr<handlers::ForwardRuleHandler> ForwardRule;
  std::shared_ptr<handlers::ForwardAgentHandler> ForwardAgent;
  std::shared_ptr<handlers::NodeHubHandler> NodeHub;
  std::shared_ptr<handlers::NodeVersionHandler> NodeVersion;
  std::shared_ptr<handlers::NodeSSEHandler> NodeSSE;
  std::shared_ptr<handlers::AgentHandler> Agent;
  std::shared_ptr<handlers::TicketHandler> Ticket;
  std::shared_ptr<handlers::NotificationHandler> Notification;
  std::shared_ptr<handlers::SubscriptionHandler> Subscription;
  std::shared_ptr<handlers::SubscriptionTokenHandler> SubscriptionToken;
  std::shared_ptr<handlers::NodeHandler> Node;
  std::shared_ptr<handlers::UserNodeHandler> UserNode;
  std::shared_ptr<handlers::PaymentHandler> Payment;
  std::shared_ptr<handlers::TelegramHandler> Telegram;
  std::shared_ptr<handlers::AdminTelegramHandler> AdminTelegram;
  // The public subscription links (/s/:token).
  std::shared_ptr<handlers::NodeSubscriptionHandler> NodeSubscription;
};

// The middleware objects routes attach to themselves.
struct Middleware {
  // RequireAuth over the token service and the user store.
  std::shared_ptr<middleware::AuthMiddleware> Auth;
  // The node agents' token check (X-Node-Token, or the websocket's query).
  std::shared_ptr<middleware::NodeTokenMiddleware> NodeToken;
  // RequireOwnership over the subscription store: /subscriptions/:sid.
  std::shared_ptr<middleware::SubscriptionOwnerMiddleware> SubscriptionOwner;
  // RequireOwnership over the node store: /user/nodes/:id.
  std::shared_ptr<middleware::NodeOwnerMiddleware> NodeOwner;
  // CheckNodeLimit over the node, subscription and plan stores: POST /user/nodes.
  std::shared_ptr<middleware::NodeQuotaMiddleware> NodeQuota;
  // The one limiter (100 requests per 60 s per client address) shared by
  // every rate-limited route.
  std::shared_ptr<middleware::RateLimiter> RateLimiter;
};

// The shared stores every subsystem may use.
struct InfrastructureDeps {
  std::shared_ptr<infrastructure::cache::RedisClient> RedisClient;
  // The OAuth state store ("oauth:state:", 10 minutes).
  std::shared_ptr<application::user::StateStore> StateStore;
  // The hour buckets of traffic accounting, one for every reader and writer.
  std::shared_ptr<application::traffic::HourlyTrafficCache> HourlyTrafficCache;
  // The traffic scripts' one runner and the one restore of lost hour sets,
  // under every traffic store of the process (hours, node and rule staging).
  std::shared_ptr<infrastructure::cache::TrafficLedger> TrafficLedger;
  // Claims every server process sees (waits, de-duplication, short locks),
  // each subsystem under its own key prefix.
  std::shared_ptr<infrastructure::cache::RedisClaims> Claims;
  // Redis's clock as this process reads it (measured every minute): the
  // time on the channels' messages.
  std::shared_ptr<infrastructure::cache::RedisClock> Clock;
  // The channels' options: the deployment's key, its scope (the identity
  // its database keeps, with the Redis database number; computed here
  // once) and the clock.
  infrastructure::pubsub::EventBusOptions Channels;
  // The invalidation channel (its receiver started by the start pass):
  // changes are published through it, and whatever keeps data derived from
  // the stores listens.
  std::shared_ptr<infrastructure::pubsub::RedisInvalidationBus> Invalidation;
  // What every once-per-slot scheduled job is built with: the slots the
  // processes share (over Claims) and, in tests, the interval that
  // replaces the jobs' own times (scheduler.test_slot_seconds).
  std::shared_ptr<const infrastructure::scheduler::SlotSource> Slots;
  // The memory of validated agent tokens every process shares (10 minutes).
  std::shared_ptr<application::common::ValidatedTokenStore> ValidatedTokens;
  // The limit of the records agents' input sets off over and over (once a
  // minute with a count), which the traffic stores share with the agents'
  // requests (flushed by AgentRequestDeps::RecordFlush).
  std::shared_ptr<application::common::AgentRecordLimit> AgentRecords;
};

// What start-up and shutdown reach. A member may be absent; Shutdown skips
// it then.
struct Services {
  // Closed first at shutdown: no agent report is accepted after it.
  std::shared_ptr<middleware::AgentIntake> AgentIntake;
  std::shared_ptr<application::traffic::SubscriptionTrafficCache> SubscriptionTrafficCache;
  std::shared_ptr<infrastructure::services::SubscriptionTrafficBuffer> SubscriptionTrafficBuffer;
  // Moves the staged node traffic into the hour buckets every 120 s.
  std::shared_ptr<infrastructure::scheduler::StagingFlush> SubscriptionTrafficFlush;
  // The daily and monthly roll-ups; the server command starts it.
  std::shared_ptr<infrastructure::scheduler::UsageAggregationScheduler> UsageAggregationScheduler;
  // The Telegram reminders and the announcement of subscriptions whose
  // start came; the server command starts them, Shutdown stops them first.
  std::shared_ptr<infrastructure::scheduler::ReminderScheduler> ReminderScheduler;
  std::shared_ptr<infrastructure::scheduler::SubscriptionStartScheduler> SubscriptionStartScheduler;
  // The Telegram bot (started by StartTelegramPolling) and the
  // administrator alerts and summaries, started after it.
  std::shared_ptr<infrastructure::telegram::BotServiceManager> TelegramBotManager;
  std::shared_ptr<infrastructure::scheduler::AdminNotificationScheduler> AdminNotificationScheduler;
  // The invalidation channel's receiver; it ends when the router goes.
  std::shared_ptr<infrastructure::pubsub::RedisInvalidationBus> Invalidation;
  // The shared clock's measuring thread; it ends when the router goes.
  std::shared_ptr<infrastructure::cache::RedisClock> Clock;
  // Checks again, every few minutes, the tokens of the agents connected to
  // this process, so that their memory lasts while they stay connected.
  std::shared_ptr<infrastructure::scheduler::AgentTokenRechecks> AgentTokenRechecks;
  // The traffic ledger's restores ahead of the flush; drained before the
  // last flushes.
  std::shared_ptr<shared::utils::TaskLane> TrafficRestores;
};

// Connects to Redis (a failed PING ends the process), identifies the
// deployment in the database (ends the process when it cannot) and creates
// the shared stores over them; `restores` is the lane the traffic
// ledger's restores ahead of the flush run on.
InfrastructureDeps NewInfrastructure(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                                     const shared::logger::LoggerPtr& logger,
                                     std::shared_ptr<shared::utils::TaskLane> restores);

// Stand-ins tests put in place of parts of the composition; an empty member
// means the part the process builds itself.
struct Overrides {
  // The mail server and the sign-in providers.
  wire::UserOverrides Users;
  // The payment gateway; the process itself connects none.
  std::shared_ptr<application::payment::PaymentGateway> PaymentGateway;
  // Recorders in place of the pushes that follow a subscription change and
  // a node change (an administrator's, or an address a node reports).
  wire::SubscriptionOverrides Subscriptions;
  wire::NodeOverrides Nodes;
  // The name of a relay the composition is to leave unbound (the start-up
  // check's tests).
  std::string UnboundRelay;
  // The name of a part the start pass is to leave unstarted (the start-up
  // check's tests).
  std::string UnstartedPart;
};

// The process, put together: the HTTP engine (empty until SetupRoutes) and
// everything requests, start-up and shutdown need to reach.
class Router {
 public:
  std::shared_ptr<Engine> engine;
  // The stores several subsystems share.
  std::shared_ptr<wire::Stores> stores;
  // The agent hub, the release lookups and the subscription change bus.
  std::shared_ptr<wire::HubDeps> hub;
  // The forward agents' side of the hub: rule pushes, probes, reports.
  std::shared_ptr<wire::ForwardAgentsDeps> forward_agents;
  // The pushes to node agents (configuration and subscribers).
  std::shared_ptr<wire::NodeSyncDeps> node_sync;
  // The users subsystem: its token service and user store serve the other
  // subsystems and the authentication middleware; the server command seeds
  // the administrator through it.
  std::shared_ptr<wire::UserDeps> users;
  // Node traffic intake: the staging, its buffer and the intake gate.
  std::shared_ptr<wire::NodeTrafficDeps> traffic;
  // The node agents' REST side.
  std::shared_ptr<wire::AgentRequestDeps> agent_requests;
  std::shared_ptr<wire::AgentDeps> agents;
  // Plans, subscriptions and payments: their stores serve the subsystems
  // that read plans and subscriptions.
  std::shared_ptr<wire::SubscriptionDeps> subscriptions;
  // Usage statistics and quotas: the roll-ups, the quota cache and its
  // checks, the dashboard.
  std::shared_ptr<wire::UsageDeps> usage;
  // Forwarding: rule and agent stores, the rule-change pushes and the
  // check node deletion passes.
  std::shared_ptr<wire::ForwardDeps> forward;
  // The administrator event hub and the handlers of the node websocket, the
  // event streams and the version routes.
  std::shared_ptr<wire::RealtimeDeps> realtime;
  // Node management: the node store and the announcer of node changes.
  std::shared_ptr<wire::NodeDeps> nodes;
  // The public subscription links and their node source.
  std::shared_ptr<wire::SubscriptionDeliveryDeps> delivery;
  // The settings stack: the Telegram wiring subscribes to its provider.
  std::shared_ptr<wire::SettingDeps> settings;
  // The administrator side of the subsystems that exist.
  std::shared_ptr<wire::AdminDeps> admin;
  // Announcements, notifications and templates.
  std::shared_ptr<wire::NotificationDeps> notifications;
  // The Telegram bot: the user side (the reminder job is reached through
  // its facade) and the administrator side.
  std::shared_ptr<wire::TelegramDeps> telegram;
  std::shared_ptr<wire::AdminTelegramDeps> admin_telegram;
  Handlers handlers;
  Middleware middleware;
  Services services;
  // The pools that work outside a request runs on, by what it may wait on;
  // each owner posts to a lane of one of them.
  wire::TaskPools pools;
  // Runs the work a request or a report starts and does not wait for: the
  // administrators' notices of new accounts and payments, the forward
  // agents' notice of a node's new address (in order per node) and the
  // traffic-limit enforcements. Shutdown runs what it holds once nothing
  // more can queue there from the agents; a task queued after that is
  // dropped.
  std::shared_ptr<shared::utils::TaskLane> tasks;
  shared::logger::LoggerPtr logger;
  // Every late binding of the composition (where two parts need each
  // other), each bound before NewRouter returns.
  std::vector<std::shared_ptr<shared::utils::RelayBase>> relays;
  // Every part that runs threads of its own, in the order they start. No
  // thread of the router runs before the server command (or a test that
  // serves the router) runs it, once, before serving; the command adds its
  // own scheduled jobs and the bot after the router's parts.
  shared::utils::StartPass starts;

  // Throws shared::utils::RelayUnbound naming the first relay that is not
  // bound; the server command refuses to start then.
  void CheckRelaysBound() const;

  // Registers the global middleware and the route table; once, before
  // serving. Reads server.allowed_origins.
  void SetupRoutes(const shared::config::Config& cfg);

  // Stops what the process runs beside its requests, before the HTTP server
  // goes down; once. In this order: the reminders and the announcement of
  // started subscriptions stop; agent intake closes (new agent requests
  // and websockets are refused, the requests inside finish); every agent
  // websocket is closed ("going away", read until the agent answers) and
  // what the agents sent is handled, then the websocket workers and the
  // hub's threads are joined; the quota checks still queued run, then the
  // background tasks (notices, enforcements) run and their threads are
  // joined; the forward traffic's last flush; the usage
  // roll-ups, the administrator scheduler and the bot stop; the event
  // streams end and their feeding thread is joined; then the node traffic
  // flush task ends, the traffic buffer writes what it holds, and the
  // staging is moved into the hour buckets one last time, so nothing an
  // agent was told was accepted stays unwritten. Afterwards no thread of
  // the router touches a connection of the HTTP server, which may then be
  // destroyed. Later calls do nothing.
  void Shutdown();

  // Starts the bot manager, then, when that succeeded, the administrator
  // notification scheduler; the bot's start failure is thrown and nothing
  // else starts. ctx: a context nothing cancels.
  void StartTelegramPolling(const shared::Context& ctx);

  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

 private:
  // The agent websockets' part of Shutdown.
  void CloseAgentConnections();
  bool shut_down_ = false;
};

// The composition root: connects to Redis and builds every subsystem
// through its wire constructor, each with every part it uses, in the order
// they need one another; the one cycle (the agent hub and what it hands
// on) and the bot's polling handler go through relays, bound last. db: the
// process's database handle.
std::unique_ptr<Router> NewRouter(std::shared_ptr<shared::db::Database> db, const shared::config::Config& cfg,
                                  const shared::logger::LoggerPtr& logger, const Overrides& overrides = {});

}  // namespace tavok::interfaces::http::router
