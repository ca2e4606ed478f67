#pragma once

#include <memory>

#include "internal/shared/logger/logger.hpp"

namespace tavok::shared {
class Context;
}
namespace tavok::shared::config {
struct Config;
}
namespace tavok::shared::db {
class Database;
}
namespace tavok::application::user {
class ServiceDDD;
class StateStore;
}  // namespace tavok::application::user
namespace tavok::infrastructure::cache {
class RedisClient;
}
namespace tavok::interfaces::http {
class Engine;
}
namespace tavok::interfaces::http::handlers {
class UserHandler;
class AuthHandler;
class ProfileHandler;
}  // namespace tavok::interfaces::http::handlers
namespace tavok::interfaces::http::middleware {
class RateLimiter;
class AuthMiddleware;
}  // namespace tavok::interfaces::http::middleware
namespace tavok::interfaces::http::wire {
struct UserDeps;
struct UserOverrides;
}  // namespace tavok::interfaces::http::wire

namespace tavok::interfaces::http::router {

// One reference per HTTP handler object. The members of the other
// subsystems join in this order as they land: Dashboard,
// Subscription, AdminSubscription, AdminResourceGroup, AdminTrafficStats,
// AdminTelegram, Setting, Plan, SubscriptionToken, Payment, Node,
// NodeSubscription, UserNode, Agent, Ticket, Notification, Telegram,
// ForwardRule, ForwardAgent, ForwardAgentVersion, ForwardAgentSSE,
// ForwardAgentAPI, UserForwardRule, SubscriptionForwardRule, AgentHub,
// NodeHub, NodeVersion, NodeSSE.
struct Handlers {
  std::shared_ptr<handlers::UserHandler> User;
  std::shared_ptr<handlers::AuthHandler> Auth;
  std::shared_ptr<handlers::ProfileHandler> Profile;
};

// The middleware objects routes attach to themselves. Still to come, in this
// order between Auth and RateLimiter: SubscriptionOwner, NodeToken,
// NodeOwner, NodeQuota, ForwardAgentToken, ForwardRuleOwner, ForwardQuota.
struct Middleware {
  // RequireAuth over the token service and the user store.
  std::shared_ptr<middleware::AuthMiddleware> Auth;
  // The one limiter (100 requests per 60 s per client address) shared by
  // every rate-limited route.
  std::shared_ptr<middleware::RateLimiter> RateLimiter;
};

// What start-up and shutdown reach; any member may be absent and every user
// skips an absent one. Members to come, in this order: AgentHub, AdminHub,
// ConfigSync, TrafficLimitEnforcement, ForwardTrafficCache,
// RuleTrafficBuffer, SubscriptionTrafficCache, SubscriptionTrafficBuffer,
// AdminNotificationScheduler, UsageAggregationScheduler, AdminNotification,
// Setting, Telegram, TelegramBotManager, RuleTrafficFlushDone,
// SubscriptionTrafficFlushDone.
struct Services {};

struct InfrastructureDeps {
  std::shared_ptr<infrastructure::cache::RedisClient> RedisClient;
  // The OAuth state store ("oauth:state:", 10 minutes).
  std::shared_ptr<application::user::StateStore> StateStore;
  // HourlyTrafficCache joins with the traffic work.
};

// Connects to Redis (a failed PING ends the process) and creates the shared
// stores over it.
InfrastructureDeps NewInfrastructure(const shared::config::Config& cfg, const shared::logger::LoggerPtr& logger);

// The process, put together: the HTTP engine (empty until SetupRoutes) and
// everything requests, start-up and shutdown need to reach.
class Router {
 public:
  std::shared_ptr<Engine> engine;
  // The users subsystem: its token service and user store serve the other
  // subsystems and the authentication middleware.
  std::shared_ptr<wire::UserDeps> users;
  Handlers handlers;
  Middleware middleware;
  Services services;
  shared::logger::LoggerPtr logger;

  // Registers the global middleware and the route table; once, before
  // serving. Reads server.allowed_origins.
  void SetupRoutes(const shared::config::Config& cfg);

  // Starts the Telegram bot (and then the administrator notification
  // scheduler); throws what the bot's start reports. Nothing to start
  // without a bot manager.
  void StartTelegramPolling(const shared::Context& ctx);

  // Stops the schedulers, the bot, the event hub and the traffic flush tasks
  // with their final flushes, in that order. Once, before the HTTP server
  // shuts down.
  void Shutdown();

  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
};

// The composition root. userService: the user service facade the server
// command built; db: the process's database handle.
std::unique_ptr<Router> NewRouter(std::shared_ptr<application::user::ServiceDDD> userService,
                                  std::shared_ptr<shared::db::Database> db, const shared::config::Config& cfg,
                                  const shared::logger::LoggerPtr& logger);

// The same with loopback stand-ins for the mail server and the sign-in
// providers (tests); an empty override means the configured service.
std::unique_ptr<Router> NewRouter(std::shared_ptr<application::user::ServiceDDD> userService,
                                  std::shared_ptr<shared::db::Database> db, const shared::config::Config& cfg,
                                  const shared::logger::LoggerPtr& logger, const wire::UserOverrides& overrides);

}  // namespace tavok::interfaces::http::router
