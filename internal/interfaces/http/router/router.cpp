#include "internal/interfaces/http/router/router.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "internal/application/forward/agents/agent_messages.hpp"
#include "internal/application/forward/agents/config_sync.hpp"
#include "internal/application/node/usecases/report_node_status_use_case.hpp"
#include "internal/application/node/usecases/update_node_use_cases.hpp"
#include "internal/application/nodesync/node_config_sync.hpp"
#include "internal/application/nodesync/subscription_sync.hpp"
#include "internal/application/traffic/subscription_traffic_cache.hpp"
#include "internal/infrastructure/adapters/node_agent_store_adapter.hpp"
#include "internal/infrastructure/adapters/node_group_directory_adapter.hpp"
#include "internal/infrastructure/cache/redis_claims.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_forward_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_state_store.hpp"
#include "internal/infrastructure/repository/forward_agent_repository.hpp"
#include "internal/infrastructure/repository/forward_rule_repository.hpp"
#include "internal/infrastructure/repository/node_repository.hpp"
#include "internal/infrastructure/repository/node_subscriber_repository.hpp"
#include "internal/infrastructure/repository/resource_group_repository.hpp"
#include "internal/infrastructure/scheduler/periodic_task.hpp"
#include "internal/infrastructure/scheduler/telegram_schedulers.hpp"
#include "internal/infrastructure/scheduler/usage_aggregation_scheduler.hpp"
#include "internal/infrastructure/services/subscription_traffic_buffer.hpp"
#include "internal/infrastructure/telegram/bot_service_manager.hpp"
#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/handlers/admin_subscription_handler.hpp"
#include "internal/interfaces/http/handlers/auth_handler.hpp"
#include "internal/interfaces/http/handlers/dashboard_handler.hpp"
#include "internal/interfaces/http/handlers/forward_agent_api_handler.hpp"
#include "internal/interfaces/http/handlers/node/agent_handler.hpp"
#include "internal/interfaces/http/handlers/node_handler.hpp"
#include "internal/interfaces/http/handlers/node_hub_handler.hpp"
#include "internal/interfaces/http/handlers/node_subscription_handler.hpp"
#include "internal/interfaces/http/handlers/node_version_handler.hpp"
#include "internal/interfaces/http/handlers/payment_handler.hpp"
#include "internal/interfaces/http/handlers/plan_handler.hpp"
#include "internal/interfaces/http/handlers/profile_handler.hpp"
#include "internal/interfaces/http/handlers/resource_group_handler.hpp"
#include "internal/interfaces/http/handlers/setting_handler.hpp"
#include "internal/interfaces/http/handlers/sse_handler.hpp"
#include "internal/interfaces/http/handlers/subscription_handler.hpp"
#include "internal/interfaces/http/handlers/subscription_traffic_stats_handler.hpp"
#include "internal/interfaces/http/handlers/telegram_handler.hpp"
#include "internal/interfaces/http/handlers/ticket_handler.hpp"
#include "internal/interfaces/http/handlers/traffic_stats_handler.hpp"
#include "internal/interfaces/http/handlers/user_handler.hpp"
#include "internal/interfaces/http/middleware/admin.hpp"
#include "internal/interfaces/http/middleware/agent_intake.hpp"
#include "internal/interfaces/http/middleware/auth_middleware.hpp"
#include "internal/interfaces/http/middleware/cors.hpp"
#include "internal/interfaces/http/middleware/node_access.hpp"
#include "internal/interfaces/http/middleware/node_token.hpp"
#include "internal/interfaces/http/middleware/rate_limiter.hpp"
#include "internal/interfaces/http/middleware/recovery.hpp"
#include "internal/interfaces/http/middleware/request_logger.hpp"
#include "internal/interfaces/http/middleware/subscription_owner.hpp"
#include "internal/interfaces/http/routes/agent_routes.hpp"
#include "internal/interfaces/http/routes/forward_routes.hpp"
#include "internal/interfaces/http/routes/node_routes.hpp"
#include "internal/interfaces/http/routes/notification_routes.hpp"
#include "internal/interfaces/http/routes/resource_group_routes.hpp"
#include "internal/interfaces/http/routes/setting_routes.hpp"
#include "internal/interfaces/http/routes/telegram_routes.hpp"
#include "internal/interfaces/http/routes/ticket_routes.hpp"
#include "internal/interfaces/http/wire/admin.hpp"
#include "internal/interfaces/http/wire/agent.hpp"
#include "internal/interfaces/http/wire/forward.hpp"
#include "internal/interfaces/http/wire/node.hpp"
#include "internal/interfaces/http/wire/notification.hpp"
#include "internal/interfaces/http/wire/realtime.hpp"
#include "internal/interfaces/http/wire/setting.hpp"
#include "internal/interfaces/http/wire/subscription.hpp"
#include "internal/interfaces/http/wire/subscription_delivery.hpp"
#include "internal/interfaces/http/wire/telegram.hpp"
#include "internal/interfaces/http/wire/usage.hpp"
#include "internal/interfaces/http/wire/user.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/context/context.hpp"

namespace tavok::interfaces::http::router {

namespace {

constexpr int kRateLimit = 100;
constexpr std::chrono::seconds kRateWindow{60};
// How long shutdown waits for agent requests already inside.
constexpr std::chrono::seconds kAgentDrainTimeout{30};

// A node changed by an administrator or its owner is pushed its new
// configuration by the agent side.
class NodeConfigChangeToAgents : public application::node::NodeConfigChangeNotifier {
 public:
  explicit NodeConfigChangeToAgents(std::shared_ptr<application::nodesync::NodeConfigSyncService> sync)
      : sync_(std::move(sync)) {}
  void NotifyConfigChange(const shared::Context& ctx, std::uint64_t node_id) override {
    sync_->NotifyConfigChange(ctx, node_id);
  }

 private:
  std::shared_ptr<application::nodesync::NodeConfigSyncService> sync_;
};

constexpr int kForwardFlushLeaseAttempts = 60;

// A node whose address moved: the forward agents that deliver to it get
// their rules again.
class NodeAddressToForwardAgents : public application::node::NodeAddressChangeListener,
                                   public application::node::NodeAddressChangeNotifier {
 public:
  explicit NodeAddressToForwardAgents(std::shared_ptr<application::forward::ConfigSyncService> sync)
      : sync_(std::move(sync)) {}
  void NotifyNodeAddressChange(const shared::Context& ctx, std::uint64_t node_id) override {
    sync_->NotifyNodeAddressChange(ctx, node_id);
  }

 private:
  std::shared_ptr<application::forward::ConfigSyncService> sync_;
};

}  // namespace

InfrastructureDeps NewInfrastructure(const shared::config::Config& cfg, const shared::logger::LoggerPtr& logger) {
  InfrastructureDeps deps;
  deps.RedisClient = infrastructure::cache::RedisClient::New(cfg.Redis);
  try {
    deps.RedisClient->Ping(shared::Context::Background());
  } catch (...) {
    shared::logger::ExitFatal(logger, "failed to connect to Redis",
                              shared::logger::MakeFields("error", std::current_exception()),
                              std::source_location::current());
  }
  logger->Info("Redis connection established successfully");
  deps.StateStore = std::make_shared<infrastructure::cache::RedisStateStore>(deps.RedisClient);
  deps.HourlyTrafficCache = std::make_shared<infrastructure::cache::RedisHourlyTrafficCache>(deps.RedisClient, logger);
  deps.Claims = std::make_shared<infrastructure::cache::RedisClaims>(deps.RedisClient);
  return deps;
}

Router::Router() = default;
Router::~Router() = default;

std::unique_ptr<Router> NewRouter(std::shared_ptr<shared::db::Database> db, const shared::config::Config& cfg,
                                  const shared::logger::LoggerPtr& logger) {
  return NewRouter(std::move(db), cfg, logger, wire::UserOverrides{});
}

std::unique_ptr<Router> NewRouter(std::shared_ptr<shared::db::Database> db, const shared::config::Config& cfg,
                                  const shared::logger::LoggerPtr& logger, const wire::UserOverrides& overrides) {
  auto r = std::make_unique<Router>();
  r->logger = logger;

  // The engine, with no middleware of its own.
  r->engine = std::make_shared<Engine>();
  r->engine->SetTrustedProxies(cfg.Server.TrustedProxies);

  // Redis and the stores over it.
  InfrastructureDeps infra = NewInfrastructure(cfg, logger);

  // Users first: every other subsystem reads its token service and user
  // store.
  r->users =
      std::make_shared<wire::UserDeps>(wire::NewUser(db, cfg, logger, infra.StateStore, infra.Claims, overrides));
  r->handlers.User = r->users->UserHandler;
  r->handlers.Auth = r->users->AuthHandler;
  r->handlers.Profile = r->users->ProfileHandler;

  r->subscriptions =
      std::make_shared<wire::SubscriptionDeps>(wire::NewSubscription(db, cfg, r->users->UserRepo, logger));
  r->handlers.Subscription = r->subscriptions->SubscriptionHandler;
  r->handlers.Plan = r->subscriptions->PlanHandler;
  r->handlers.SubscriptionToken = r->subscriptions->SubscriptionTokenHandler;
  r->handlers.Payment = r->subscriptions->PaymentHandler;

  // The one node, forward-rule and group store each, before anything that
  // reads them is built.
  wire::AdminStores stores;
  stores.Users = r->users->UserRepo;
  stores.Plans = r->subscriptions->SubscriptionPlanRepo;
  stores.Nodes = infrastructure::repository::NewNodeRepository(db, logger);
  stores.ForwardRules = infrastructure::repository::NewForwardRuleRepository(db, logger);
  stores.ForwardAgents = std::make_shared<infrastructure::repository::ForwardAgentRepositoryImpl>(db, logger);
  stores.ResourceGroups = std::make_shared<infrastructure::repository::ResourceGroupRepositoryImpl>(db, logger);

  // Usage and quotas over the subscription stores and the hour buckets; it
  // hands the quota cache and its sync to the subscription use cases.
  r->usage = std::make_shared<wire::UsageDeps>(wire::NewUsage(db, logger, infra.RedisClient, infra.HourlyTrafficCache,
                                                              stores.Users, stores.Nodes, stores.ForwardRules,
                                                              *r->subscriptions));
  r->handlers.Dashboard = r->usage->DashboardHandler;
  r->handlers.SubscriptionTrafficStats = r->usage->SubscriptionTrafficStatsHandler;
  r->handlers.AdminTrafficStats = r->usage->AdminTrafficStatsHandler;
  r->services.UsageAggregationScheduler = r->usage->UsageAggregationScheduler;

  r->notifications = std::make_shared<wire::NotificationDeps>(wire::NewNotification(db, r->users->UserRepo, logger));

  wire::NodeSources node_sources;
  node_sources.NodeRepo = stores.Nodes;
  node_sources.SubscriptionRepo = r->subscriptions->SubscriptionRepo;
  node_sources.PlanRepo = r->subscriptions->SubscriptionPlanRepo;
  node_sources.ForwardRuleRepo = stores.ForwardRules;
  node_sources.Groups = std::make_shared<infrastructure::adapters::NodeGroupDirectoryAdapter>(stores.ResourceGroups);
  r->nodes = std::make_shared<wire::NodeDeps>(wire::NewNode(db, cfg, logger, node_sources));
  r->handlers.Node = r->nodes->NodeHandler;
  r->handlers.UserNode = r->nodes->UserNodeHandler;

  // The subscription links read nodes and the forward rules that serve
  // copies of them.
  r->delivery = std::make_shared<wire::SubscriptionDeliveryDeps>(
      wire::NewSubscriptionDelivery(db, cfg, stores.Nodes, stores.ForwardRules, logger));
  r->handlers.NodeSubscription = r->delivery->NodeSubscriptionHandler;

  // Settings, then the administrator side, which takes the settings' and the
  // notifications' handlers over.
  r->settings = std::make_shared<wire::SettingDeps>(wire::NewSetting(db, cfg, logger));
  // The Telegram bot after the settings it follows, before the
  // administrator side.
  r->telegram = std::make_shared<wire::TelegramDeps>(
      wire::NewTelegram(db, cfg, logger, infra.RedisClient, *r->subscriptions, infra.HourlyTrafficCache, *r->settings));
  r->handlers.Telegram = r->telegram->TelegramHandler;
  r->services.TelegramBotManager = r->telegram->TelegramBotManager;
  r->admin = std::make_shared<wire::AdminDeps>(
      wire::NewAdmin(db, logger, stores, *r->subscriptions, *r->settings, *r->notifications));
  r->handlers.AdminSubscription = r->admin->AdminSubscriptionHandler;
  r->handlers.Setting = r->admin->SettingHandler;
  r->handlers.Ticket = r->admin->TicketHandler;
  r->handlers.Notification = r->admin->NotificationHandler;
  r->handlers.AdminResourceGroup = r->admin->AdminResourceGroupHandler;
  r->admin_telegram = std::make_shared<wire::AdminTelegramDeps>(
      wire::NewAdminTelegram(db, logger, infra.RedisClient, r->users->UserRepo, stores.Nodes, stores.ForwardAgents,
                             *r->subscriptions, infra.HourlyTrafficCache, *r->telegram));
  wire::CompleteTelegram(*r->telegram, *r->admin_telegram);
  wire::SetTelegramDailyUsageReader(*r->telegram, *r->admin_telegram, wire::NewTelegramDailyUsage(*r->usage));
  r->handlers.AdminTelegram = r->admin_telegram->AdminTelegramHandler;
  r->services.AdminNotificationScheduler = r->admin_telegram->AdminNotificationScheduler;

  r->forward = std::make_shared<wire::ForwardDeps>(wire::NewForward(
      db, cfg,
      wire::ForwardStores{stores.ForwardRules, stores.ForwardAgents, stores.Nodes, stores.ResourceGroups, stores.Plans,
                          r->subscriptions->SubscriptionRepo, infra.HourlyTrafficCache,
                          wire::NewDailyForwardTraffic(*r->usage), infra.RedisClient, infra.Claims},
      logger));
  r->handlers.ForwardRule = r->forward->RuleHandler;
  r->handlers.ForwardAgent = r->forward->AgentHandler;

  r->middleware.Auth = std::make_shared<middleware::AuthMiddleware>(r->users->JWTService, r->users->UserRepo, logger);
  r->middleware.SubscriptionOwner =
      std::make_shared<middleware::SubscriptionOwnerMiddleware>(r->subscriptions->SubscriptionRepo, logger);
  r->middleware.NodeOwner = std::make_shared<middleware::NodeOwnerMiddleware>(r->nodes->NodeRepo, logger);
  r->middleware.NodeQuota = std::make_shared<middleware::NodeQuotaMiddleware>(
      r->nodes->NodeRepo, r->subscriptions->SubscriptionRepo, r->subscriptions->SubscriptionPlanRepo, logger);
  r->middleware.RateLimiter = middleware::NewRateLimiter(kRateLimit, kRateWindow);

  // Node traffic: reports go through the buffer into the staging, and the
  // flush task moves the staging into the hour buckets.
  r->traffic = std::make_shared<wire::NodeTrafficDeps>(wire::NewNodeTraffic(logger, infra.RedisClient));
  r->services.AgentIntake = r->traffic->Intake;
  r->services.SubscriptionTrafficCache = r->traffic->SubscriptionTrafficCache;
  r->services.SubscriptionTrafficBuffer = r->traffic->SubscriptionTrafficBuffer;
  r->services.SubscriptionTrafficFlush = std::make_shared<infrastructure::scheduler::PeriodicTask>(
      kSubscriptionTrafficFlushInterval, [cache = r->traffic->SubscriptionTrafficCache, logger] {
        if (auto failure = shared::errors::Capture([&] { cache->FlushToDatabase(shared::Context::Background()); })) {
          logger->Error("failed to flush subscription traffic to database", "error", failure);
        }
      });
  r->services.SubscriptionTrafficFlush->Start();

  // The node agents' REST side, over the node store and the subscriptions
  // each node serves.
  auto node_store = std::make_shared<infrastructure::adapters::NodeAgentStoreAdapter>(stores.Nodes, logger);
  auto subscribers = std::make_shared<infrastructure::repository::NodeSubscriberRepository>(db, logger);
  r->agents = std::make_shared<wire::AgentDeps>(wire::NewAgent(
      cfg, logger, infra.RedisClient,
      wire::AgentPorts{node_store, node_store, node_store, node_store, subscribers, subscribers}, *r->traffic));
  r->handlers.Agent = r->agents->AgentHandler;
  r->middleware.NodeToken = r->agents->NodeToken;

  // The agent and administrator hubs, the pushes to node agents and the
  // subscription change channel, over the stores and the agents' side.
  wire::RealtimePorts realtime;
  realtime.DB = db;
  realtime.Nodes = stores.Nodes;
  realtime.ForwardRules = stores.ForwardRules;
  realtime.Subscribers = subscribers;
  realtime.Served = r->agents->Served;
  realtime.Traffic = r->traffic->TrafficWriter;
  realtime.StatusReport = r->agents->ReportNodeStatusUC;
  realtime.Statuses = r->traffic->MultipleNodeStatusQuerier;
  realtime.Credentials = r->agents->Credentials;
  realtime.Quota = wire::NewNodeQuotaPorts(*r->usage);
  realtime.Alerts = wire::NewNodeAlertNotifier(*r->admin_telegram);
  r->realtime = std::make_shared<wire::RealtimeDeps>(wire::NewRealtime(cfg, logger, infra.RedisClient, realtime));
  r->handlers.NodeHub = r->realtime->NodeHubHandler;
  r->handlers.NodeVersion = r->realtime->NodeVersionHandler;
  r->handlers.NodeSSE = r->realtime->NodeSSEHandler;
  r->subscriptions->SetSubscriptionNotifier(r->realtime->SubscriptionSync);
  r->nodes->ChangeAnnouncer->SetConfigChangeNotifier(
      std::make_shared<NodeConfigChangeToAgents>(r->realtime->ConfigSync));
  // The forward agents' side over the same hub; node address changes
  // re-send the rules aimed at the node.
  wire::ForwardAgentPorts forward_ports;
  forward_ports.Hub = r->realtime->AgentHub;
  forward_ports.AdminHub = r->realtime->AdminHub;
  forward_ports.SSEBase = r->realtime->SSEBase;
  forward_ports.Releases = r->realtime->ForwardReleases;
  forward_ports.Hourly = infra.HourlyTrafficCache;
  forward_ports.Nodes = stores.Nodes;
  forward_ports.Subscriptions = r->subscriptions->SubscriptionRepo;
  wire::ConnectForwardAgents(*r->forward, cfg, logger, forward_ports);
  const auto forward_quota = wire::NewForwardQuotaCheck(*r->usage);
  r->forward->TrafficHandler->SetQuotaCheck(forward_quota);
  r->forward->APIHandler->SetQuotaCheck(forward_quota);
  auto node_moves = std::make_shared<NodeAddressToForwardAgents>(r->forward->ConfigSync);
  r->nodes->ChangeAnnouncer->SetAddressChangeNotifier(node_moves);
  r->agents->ReportNodeStatusUC->SetAddressChangeNotifier(node_moves);

  // Websocket traffic stops with the REST reports, before the last flush.
  r->services.AgentIntake->OnClose([hub = r->handlers.NodeHub, forward = r->forward->TrafficHandler] {
    hub->CloseTrafficIntake();
    forward->CloseIntake();
  });
  return r;
}

void Router::Shutdown() {
  Services& s = services;
  if (s.AgentIntake && !s.AgentIntake->Close(std::chrono::steady_clock::now() + kAgentDrainTimeout)) {
    logger->Warn("agent requests still running after the drain time-out", "in_flight", s.AgentIntake->InFlight());
  }
  if (forward && forward->TrafficFlush) {
    forward->TrafficFlush->Stop();
    forward->RuleTrafficBuffer->Stop();
    // The last flush waits for another process's flush to end rather than
    // skip: what this process staged must not wait for the next start.
    for (int attempt = 0; attempt < kForwardFlushLeaseAttempts; ++attempt) {
      bool done = true;
      if (auto failure = shared::errors::Capture(
              [&] { done = forward->TrafficCache->FlushToDatabase(shared::Context::Background()); })) {
        logger->Error("failed to flush forward traffic to database on shutdown", "error", failure);
      }
      if (done) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  if (s.UsageAggregationScheduler) s.UsageAggregationScheduler->Stop();
  if (s.AdminNotificationScheduler) s.AdminNotificationScheduler->Stop();
  if (s.TelegramBotManager) s.TelegramBotManager->Stop();
  if (s.SubscriptionTrafficFlush) s.SubscriptionTrafficFlush->Stop();
  if (s.SubscriptionTrafficBuffer) s.SubscriptionTrafficBuffer->Stop();
  if (s.SubscriptionTrafficCache) {
    if (auto failure = shared::errors::Capture(
            [&] { s.SubscriptionTrafficCache->FlushToDatabase(shared::Context::Background()); })) {
      logger->Error("failed to flush subscription traffic to database on shutdown", "error", failure);
    }
  }
}

void Router::StartTelegramPolling(const shared::Context& ctx) {
  if (!services.TelegramBotManager) return;
  services.TelegramBotManager->Start(ctx);
  if (services.AdminNotificationScheduler) services.AdminNotificationScheduler->Start(ctx);
}

void Router::SetupRoutes(const shared::config::Config& cfg) {
  Engine& e = *engine;

  // Global middleware, for every request, matched or not.
  e.Use(middleware::Logger(logger), middleware::Recovery(logger), middleware::CORS(cfg.Server.AllowedOrigins));

  // Probes: no group, no middleware of their own. They touch nothing that
  // waits, so they are served on the io threads (load balancers poll them).
  auto user = handlers.User;
  auto probes = e.NonBlocking();
  probes.GET("/health", [user](Context& c) { user->HealthCheck(c); });
  probes.GET("/version", [user](Context& c) { user->Version(c); });

  // The route table's marks: A (signed in), AD (administrator), RL (the
  // shared rate limiter).
  const HandlerFunc require_auth = middleware.Auth->RequireAuth();
  const HandlerFunc require_admin = [](Context& c) { middleware::RequireAdmin(c); };
  const HandlerFunc rate_limit = middleware.RateLimiter->Limit();

  auto auth = handlers.Auth;
  auto auth_group = e.Group("/auth");
  auth_group.POST("/register", rate_limit, [auth](Context& c) { auth->Register(c); });
  auth_group.POST("/login", rate_limit, [auth](Context& c) { auth->Login(c); });
  auth_group.POST("/verify-email", [auth](Context& c) { auth->VerifyEmail(c); });
  auth_group.GET("/verify-email", [auth](Context& c) { auth->VerifyEmail(c); });
  auth_group.POST("/forgot-password", rate_limit, [auth](Context& c) { auth->ForgotPassword(c); });
  auth_group.POST("/reset-password", [auth](Context& c) { auth->ResetPassword(c); });
  auth_group.GET("/oauth/:provider", [auth](Context& c) { auth->InitiateOAuth(c); });
  auth_group.GET("/oauth/:provider/callback", [auth](Context& c) { auth->HandleOAuthCallback(c); });
  auth_group.POST("/refresh", [auth](Context& c) { auth->RefreshToken(c); });
  auth_group.POST("/logout", require_auth, [auth](Context& c) { auth->Logout(c); });
  auth_group.GET("/me", require_auth, [auth](Context& c) { auth->GetCurrentUser(c); });

  auto profile = handlers.Profile;
  auto users_group = e.Group("/users", require_auth);
  users_group.POST("", require_admin, [user](Context& c) { user->CreateUser(c); });
  users_group.GET("", require_admin, [user](Context& c) { user->ListUsers(c); });
  users_group.PATCH("/me", [profile](Context& c) { profile->UpdateProfile(c); });
  users_group.PUT("/me/password", [profile](Context& c) { profile->ChangePassword(c); });
  auto dashboard = handlers.Dashboard;
  users_group.GET("/me/dashboard", [dashboard](Context& c) { dashboard->GetDashboard(c); });
  users_group.GET("/email/:email", require_admin, [user](Context& c) { user->GetUserByEmail(c); });
  users_group.GET("/:id", require_admin, [user](Context& c) { user->GetUser(c); });
  users_group.PATCH("/:id", require_admin, [user](Context& c) { user->UpdateUser(c); });
  users_group.DELETE("/:id", require_admin, [user](Context& c) { user->DeleteUser(c); });
  users_group.PATCH("/:id/password", require_admin, [user](Context& c) { user->AdminResetPassword(c); });

  // /admin/subscriptions: any user's, by "sub_..." or number.
  auto admin_sub = handlers.AdminSubscription;
  auto admin_subs = e.Group("/admin/subscriptions", require_auth, require_admin);
  admin_subs.POST("", [admin_sub](Context& c) { admin_sub->Create(c); });
  admin_subs.GET("", [admin_sub](Context& c) { admin_sub->List(c); });
  admin_subs.GET("/:id", [admin_sub](Context& c) { admin_sub->Get(c); });
  admin_subs.PATCH("/:id/status", [admin_sub](Context& c) { admin_sub->UpdateStatus(c); });
  admin_subs.PATCH("/:id/plan", [admin_sub](Context& c) { admin_sub->ChangePlan(c); });
  admin_subs.POST("/:id/suspend", [admin_sub](Context& c) { admin_sub->Suspend(c); });
  admin_subs.POST("/:id/unsuspend", [admin_sub](Context& c) { admin_sub->Unsuspend(c); });
  admin_subs.POST("/:id/reset-usage", [admin_sub](Context& c) { admin_sub->ResetUsage(c); });
  admin_subs.DELETE("/:id", [admin_sub](Context& c) { admin_sub->Delete(c); });

  // /admin/traffic-stats: the platform's traffic over business days.
  auto traffic = handlers.AdminTrafficStats;
  auto stats_group = e.Group("/admin/traffic-stats", require_auth, require_admin);
  stats_group.GET("/overview", [traffic](Context& c) { traffic->GetOverview(c); });
  stats_group.GET("/users", [traffic](Context& c) { traffic->GetUserStats(c); });
  stats_group.GET("/subscriptions", [traffic](Context& c) { traffic->GetSubscriptionStats(c); });
  stats_group.GET("/nodes", [traffic](Context& c) { traffic->GetNodeStats(c); });
  stats_group.GET("/ranking/users", [traffic](Context& c) { traffic->GetUserRanking(c); });
  stats_group.GET("/ranking/subscriptions", [traffic](Context& c) { traffic->GetSubscriptionRanking(c); });
  stats_group.GET("/trend", [traffic](Context& c) { traffic->GetTrend(c); });
  if (handlers.AdminTelegram) {
    routes::SetupAdminTelegramRoutes(e, {handlers.AdminTelegram, middleware.Auth});
  }

  // /subscriptions: everything under :sid adds the ownership check.
  auto subscription = handlers.Subscription;
  auto sub_token = handlers.SubscriptionToken;
  auto subs = e.Group("/subscriptions", require_auth);
  subs.POST("", [subscription](Context& c) { subscription->CreateSubscription(c); });
  subs.GET("", [subscription](Context& c) { subscription->ListUserSubscriptions(c); });
  auto owned = subs.Group("/:sid", middleware.SubscriptionOwner->RequireOwnership());
  owned.GET("", [subscription](Context& c) { subscription->GetSubscription(c); });
  owned.PATCH("/status", [subscription](Context& c) { subscription->UpdateStatus(c); });
  owned.PATCH("/plan", [subscription](Context& c) { subscription->ChangePlan(c); });
  owned.PUT("/link", [subscription](Context& c) { subscription->ResetLink(c); });
  owned.DELETE("", [subscription](Context& c) { subscription->DeleteSubscription(c); });
  owned.POST("/tokens/:token_id/refresh", [sub_token](Context& c) { sub_token->RefreshToken(c); });
  owned.DELETE("/tokens/:token_id", [sub_token](Context& c) { sub_token->RevokeToken(c); });
  owned.POST("/tokens", [sub_token](Context& c) { sub_token->GenerateToken(c); });
  owned.GET("/tokens", [sub_token](Context& c) { sub_token->ListTokens(c); });
  auto traffic_stats = handlers.SubscriptionTrafficStats;
  owned.GET("/traffic-stats", [traffic_stats](Context& c) { traffic_stats->GetTrafficStats(c); });

  // /payments: the gateway's callback is open (the gateway vouches for it).
  auto payment = handlers.Payment;
  e.Group("/payments").POST("/callback", [payment](Context& c) { payment->HandleCallback(c); });
  e.Group("/payments", require_auth).POST("", [payment](Context& c) { payment->CreatePayment(c); });

  // /plans: three groups on one prefix, open, signed in, administrator.
  auto plan = handlers.Plan;
  e.Group("/plans").GET("/public", [plan](Context& c) { plan->GetPublicPlans(c); });
  auto plans_read = e.Group("/plans", require_auth);
  plans_read.GET("", [plan](Context& c) { plan->ListPlans(c); });
  plans_read.GET("/:id", [plan](Context& c) { plan->GetPlan(c); });
  plans_read.GET("/:id/pricings", [plan](Context& c) { plan->GetPlanPricings(c); });
  auto plans_admin = e.Group("/plans", require_auth, require_admin);
  plans_admin.POST("", [plan](Context& c) { plan->CreatePlan(c); });
  plans_admin.PATCH("/:id/status", [plan](Context& c) { plan->UpdatePlanStatus(c); });
  plans_admin.PUT("/:id", [plan](Context& c) { plan->UpdatePlan(c); });
  plans_admin.DELETE("/:id", [plan](Context& c) { plan->DeletePlan(c); });

  routes::SetupResourceGroupRoutes(e, {handlers.AdminResourceGroup, middleware.Auth});
  routes::ForwardRouteConfig forward_routes;
  forward_routes.ForwardRuleHandler = handlers.ForwardRule;
  forward_routes.ForwardAgentHandler = handlers.ForwardAgent;
  forward_routes.VersionHandler = forward->VersionHandler;
  forward_routes.UserForwardHandler = forward->UserRuleHandler;
  forward_routes.AuthMiddleware = middleware.Auth;
  forward_routes.ForwardRuleOwnerMiddleware = forward->RuleOwner;
  forward_routes.ForwardQuotaMiddleware = forward->Quota;
  forward_routes.SSEHandler = forward->SSEHandler;
  forward_routes.HubHandler = forward->HubHandler;
  forward_routes.APIHandler = forward->APIHandler;
  forward_routes.TokenMiddleware = forward->TokenMiddleware;
  forward_routes.AgentGuard = services.AgentIntake->Guard();
  routes::SetupForwardRoutes(e, forward_routes);
  routes::SetupSubscriptionForwardRoutes(e, {forward->SubscriptionRuleHandler, middleware.Auth,
                                             middleware.SubscriptionOwner, forward->RuleOwner, forward->Quota});
  // The node routes of the real-time side, all administrator-only.
  auto node_sse = handlers.NodeSSE;
  auto node_version = handlers.NodeVersion;
  auto node_hub = handlers.NodeHub;
  auto nodes_admin = e.Group("/nodes", require_auth, require_admin);
  nodes_admin.GET("/events", [node_sse](Context& c) { node_sse->Events(c); });
  nodes_admin.POST("/batch-update", [node_version](Context& c) { node_version->BatchTriggerUpdate(c); });
  nodes_admin.GET("/:id/version", [node_version](Context& c) { node_version->GetNodeVersion(c); });
  nodes_admin.POST("/:id/update", [node_version](Context& c) { node_version->TriggerUpdate(c); });
  nodes_admin.POST("/broadcast-url-change", [node_hub](Context& c) { node_hub->BroadcastAPIURLChanged(c); });
  nodes_admin.POST("/:id/url-change", [node_hub](Context& c) { node_hub->NotifyAPIURLChanged(c); });

  // The node agents' websocket, by the token in its query.
  e.GET("/ws/node-agent", services.AgentIntake->Guard(), middleware.NodeToken->RequireNodeTokenWS(),
        [node_hub](Context& c) { node_hub->NodeAgentWS(c); });

  // /agents: node agents, by node token.
  routes::SetupAgentRoutes(e, handlers.Agent, services.AgentIntake->Guard(),
                           middleware.NodeToken->RequireNodeTokenHeader());
  routes::SetupNodeRoutes(
      e, {handlers.Node, handlers.UserNode, middleware.Auth, middleware.NodeOwner, middleware.NodeQuota});
  // The public subscription links: the token in the path is the only
  // credential, so every format sits behind the shared rate limiter.
  auto link = handlers.NodeSubscription;
  auto links = e.Group("/s");
  links.GET("/:token", rate_limit, [link](Context& c) { link->GetSubscription(c); });
  links.GET("/:token/clash", rate_limit, [link](Context& c) { link->GetClashSubscription(c); });
  links.GET("/:token/v2ray", rate_limit, [link](Context& c) { link->GetV2RaySubscription(c); });
  links.GET("/:token/sip008", rate_limit, [link](Context& c) { link->GetSIP008Subscription(c); });
  links.GET("/:token/surge", rate_limit, [link](Context& c) { link->GetSurgeSubscription(c); });

  routes::SetupTicketRoutes(e, {handlers.Ticket, middleware.Auth});
  routes::SetupNotificationRoutes(e, {handlers.Notification, middleware.Auth});
  if (handlers.Telegram) routes::SetupTelegramRoutes(e, {handlers.Telegram, middleware.Auth});

  // Last in the table.
  routes::SetupSettingRoutes(e, {handlers.Setting, middleware.Auth});
}

}  // namespace tavok::interfaces::http::router
