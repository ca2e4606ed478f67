#include "internal/interfaces/http/router/router.hpp"

#include <chrono>
#include <cstddef>
#include <thread>
#include <utility>

#include "internal/application/adminhub/admin_hub.hpp"
#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/application/agents/agent_reach.hpp"
#include "internal/application/agents/change_announcer.hpp"
#include "internal/application/agents/forward_agent_messages.hpp"
#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/application/forward/agents/agent_use_cases.hpp"
#include "internal/application/forward/agents/config_sync.hpp"
#include "internal/application/intake/forward_traffic_intake.hpp"
#include "internal/application/node/services/recent_activations.hpp"
#include "internal/application/node/services/served_subscription_cache.hpp"
#include "internal/application/node/usecases/report_node_status_use_case.hpp"
#include "internal/application/node/usecases/validate_node_token_use_case.hpp"
#include "internal/application/nodesync/node_config_sync.hpp"
#include "internal/application/nodesync/subscription_sync.hpp"
#include "internal/application/subscription/services/traffic_limit_check.hpp"
#include "internal/application/telegram/services/admin_telegram_service.hpp"
#include "internal/application/traffic/subscription_traffic_cache.hpp"
#include "internal/infrastructure/adapters/node_agent_store_adapter.hpp"
#include "internal/infrastructure/cache/redis_claims.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_clock.hpp"
#include "internal/infrastructure/cache/redis_forward_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_state_store.hpp"
#include "internal/infrastructure/cache/redis_validated_tokens.hpp"
#include "internal/infrastructure/cache/traffic_ledger.hpp"
#include "internal/infrastructure/pubsub/redis_agent_channel.hpp"
#include "internal/infrastructure/pubsub/redis_invalidation_bus.hpp"
#include "internal/infrastructure/pubsub/redis_subscription_event_bus.hpp"
#include "internal/infrastructure/repository/deployment_identity.hpp"
#include "internal/infrastructure/repository/node_subscriber_repository.hpp"
#include "internal/infrastructure/scheduler/agent_token_rechecks.hpp"
#include "internal/infrastructure/scheduler/slots.hpp"
#include "internal/infrastructure/scheduler/staging_flush.hpp"
#include "internal/infrastructure/scheduler/subscription_start_scheduler.hpp"
#include "internal/infrastructure/scheduler/telegram_schedulers.hpp"
#include "internal/infrastructure/scheduler/usage_aggregation_scheduler.hpp"
#include "internal/infrastructure/services/github_release_service.hpp"
#include "internal/infrastructure/services/subscription_traffic_buffer.hpp"
#include "internal/infrastructure/telegram/bot_service_manager.hpp"
#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/handlers/admin_subscription_handler.hpp"
#include "internal/interfaces/http/handlers/auth_handler.hpp"
#include "internal/interfaces/http/handlers/dashboard_handler.hpp"
#include "internal/interfaces/http/handlers/forward_agent_api_handler.hpp"
#include "internal/interfaces/http/handlers/forward_agent_hub_handler.hpp"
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
#include "internal/interfaces/http/routes/admin_routes.hpp"
#include "internal/interfaces/http/routes/agent_routes.hpp"
#include "internal/interfaces/http/routes/auth_routes.hpp"
#include "internal/interfaces/http/routes/forward_routes.hpp"
#include "internal/interfaces/http/routes/node_routes.hpp"
#include "internal/interfaces/http/routes/notification_routes.hpp"
#include "internal/interfaces/http/routes/resource_group_routes.hpp"
#include "internal/interfaces/http/routes/setting_routes.hpp"
#include "internal/interfaces/http/routes/subscription_routes.hpp"
#include "internal/interfaces/http/routes/telegram_routes.hpp"
#include "internal/interfaces/http/routes/ticket_routes.hpp"
#include "internal/interfaces/http/routes/user_routes.hpp"
#include "internal/interfaces/http/wire/admin.hpp"
#include "internal/interfaces/http/wire/agent.hpp"
#include "internal/interfaces/http/wire/forward.hpp"
#include "internal/interfaces/http/wire/node.hpp"
#include "internal/interfaces/http/wire/notification.hpp"
#include "internal/interfaces/http/wire/realtime.hpp"
#include "internal/interfaces/http/wire/setting.hpp"
#include "internal/interfaces/http/wire/stores.hpp"
#include "internal/interfaces/http/wire/subscription.hpp"
#include "internal/interfaces/http/wire/subscription_delivery.hpp"
#include "internal/interfaces/http/wire/telegram.hpp"
#include "internal/interfaces/http/wire/usage.hpp"
#include "internal/interfaces/http/wire/user.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/utils/deployment_scope.hpp"
#include "internal/shared/utils/relay.hpp"
#include "internal/shared/utils/task_lane.hpp"

namespace tavok::interfaces::http::router {

namespace {

constexpr int kRateLimit = 100;
constexpr std::chrono::seconds kRateWindow{60};
// How long shutdown waits for agent requests already inside.
constexpr std::chrono::seconds kAgentDrainTimeout{30};
// How long agents get to answer the shutdown's close of their websockets.
constexpr std::chrono::seconds kAgentCloseTimeout{5};

constexpr int kForwardFlushLeaseAttempts = 60;
// The background tasks' threads: notices wait on the bot and the agents,
// enforcements on the stores, none long.
constexpr std::size_t kBackgroundTaskThreads = 4;
// The traffic ledger's restores ahead of the flush: one at a time anyway.
constexpr std::size_t kTrafficRestoreThreads = 1;

}  // namespace

InfrastructureDeps NewInfrastructure(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                                     const shared::logger::LoggerPtr& logger,
                                     std::shared_ptr<shared::utils::TaskLane> restores) {
  InfrastructureDeps deps;
  // Its first connection, and each after Redis was lost, reads Redis's
  // eviction policy and says so when it may evict traffic keys.
  infrastructure::cache::RedisOptions redis_options;
  redis_options.eviction_log = logger;
  deps.RedisClient = infrastructure::cache::RedisClient::New(cfg.Redis, redis_options);
  try {
    deps.RedisClient->Ping(shared::Context::Background());
  } catch (...) {
    shared::logger::ExitFatal(logger, "failed to connect to Redis",
                              shared::logger::MakeFields("error", std::current_exception()),
                              std::source_location::current());
  }
  logger->Info("Redis connection established successfully");
  deps.StateStore = std::make_shared<infrastructure::cache::RedisStateStore>(deps.RedisClient);
  deps.AgentRecords = std::make_shared<application::common::AgentRecordLimit>(logger);
  deps.TrafficLedger = std::make_shared<infrastructure::cache::TrafficLedger>(deps.RedisClient, logger,
                                                                              deps.AgentRecords, std::move(restores));
  deps.HourlyTrafficCache =
      std::make_shared<infrastructure::cache::RedisHourlyTrafficCache>(deps.RedisClient, logger, deps.TrafficLedger);
  deps.Claims = std::make_shared<infrastructure::cache::RedisClaims>(deps.RedisClient);
  // The channels between the processes: sealed with the key every process
  // derives from its secret, stamped on Redis's clock, and named for the
  // deployment that the database itself identifies.
  deps.Clock = std::make_shared<infrastructure::cache::RedisClock>(
      deps.RedisClient, logger,
      infrastructure::cache::RedisClock::TestingStep{std::chrono::milliseconds(cfg.Testing.ClockStepAfterMs),
                                                     std::chrono::milliseconds(cfg.Testing.RedisClockStepMs)});
  if (cfg.Testing.RedisClockStepMs != 0) {
    logger->Warn("testing.redis_clock_step_ms is set: the reading of Redis's clock is stepped (tests only)", "step_ms",
                 cfg.Testing.RedisClockStepMs, "after_ms", cfg.Testing.ClockStepAfterMs);
  }
  std::string identity;
  try {
    deps.Clock->Measure(shared::Context::Background());
    identity = infrastructure::repository::ReadOrCreateDeploymentIdentity(*db, shared::Context::Background());
  } catch (...) {
    shared::logger::ExitFatal(logger, "failed to identify the deployment",
                              shared::logger::MakeFields("error", std::current_exception()),
                              std::source_location::current());
  }
  deps.Channels.identity.key = infrastructure::pubsub::ChannelKey(cfg.Auth.JWT.Secret);
  deps.Channels.identity.scope = shared::utils::DeploymentScope(identity, cfg.Redis.DB);
  deps.Channels.identity.clock = deps.Clock;
  logger->Info("deployment identified", "scope", deps.Channels.identity.scope);
  deps.Invalidation =
      std::make_shared<infrastructure::pubsub::RedisInvalidationBus>(deps.RedisClient, logger, deps.Channels);
  deps.Slots = std::make_shared<const infrastructure::scheduler::SlotSource>(infrastructure::scheduler::NewSlotSource(
      deps.Claims, std::chrono::seconds(cfg.Scheduler.TestSlotSeconds), deps.AgentRecords));
  if (cfg.Scheduler.TestSlotSeconds > 0) {
    logger->Warn("scheduler.test_slot_seconds is set: scheduled jobs run every few seconds (tests only)", "seconds",
                 cfg.Scheduler.TestSlotSeconds);
  }
  deps.ValidatedTokens = std::make_shared<infrastructure::cache::RedisValidatedTokenStore>(deps.RedisClient);
  return deps;
}

Router::Router() = default;
// A router dropped without a shutdown (a start that failed, a test) still
// stops what runs on threads of its own before its parts go. Then the
// relays let go of their targets: those reach back to what holds the
// relays, and until released the parts would keep each other alive, their
// threads running on into process exit. The bot manager and the settings it
// follows, and the invalidation bus and its listeners, hold each other
// likewise.
Router::~Router() {
  if (auto failure = shared::errors::Capture([&] { Shutdown(); })) {
    if (logger) logger->Error("failed to shut the router down", "error", failure);
  }
  for (const auto& relay : relays) relay->Release();
  if (telegram) wire::ReleaseTelegram(*telegram);
  if (services.Invalidation) services.Invalidation->Stop();
  if (services.Clock) services.Clock->Stop();
}

void Router::CheckRelaysBound() const { shared::utils::CheckRelaysBound(relays); }

std::unique_ptr<Router> NewRouter(std::shared_ptr<shared::db::Database> db, const shared::config::Config& cfg,
                                  const shared::logger::LoggerPtr& logger, const Overrides& overrides) {
  auto r = std::make_unique<Router>();
  r->logger = logger;
  r->pools = wire::NewTaskPools(logger);
  r->tasks = wire::TaskPools::Lane(r->pools.Store, "bg-task", kBackgroundTaskThreads);
  // Each part joins the start pass where it is built, after what it posts
  // to or reads from: the pools every lane posts to first.
  wire::AddStarts(r->starts, r->pools);

  // The engine, with no middleware of its own.
  r->engine = std::make_shared<Engine>(cfg.Server.TrustedProxies);

  // Redis and the stores over it; the database stores every subsystem
  // shares.
  r->services.TrafficRestores = wire::TaskPools::Lane(r->pools.Store, "traffic-restore", kTrafficRestoreThreads);
  InfrastructureDeps infra = NewInfrastructure(db, cfg, logger, r->services.TrafficRestores);
  r->services.Invalidation = infra.Invalidation;
  r->services.Clock = infra.Clock;
  r->starts.Add("redis clock", infra.Clock);
  r->starts.Add("invalidation bus", infra.Invalidation);
  // A staging active set without its mark (a fresh or restarted Redis, or
  // one lost) makes every read of staged traffic count it pair by pair:
  // it is restored now, not at the first flush two minutes on.
  r->starts.Add("staging active set restore", [ledger = infra.TrafficLedger] {
    ledger->RestoreActiveSoon(infrastructure::cache::TrafficLedger::ActiveSet::Pairs);
  });
  r->stores = std::make_shared<wire::Stores>(wire::NewStores(db, logger, infra.Invalidation));
  const wire::Stores& stores = *r->stores;
  const auto daily_usage = wire::NewTelegramDailyUsage(stores);
  // The quota as every reader of use counts it (the staged node traffic
  // included): the reminders, the subscriptions' changes, the usage, the
  // forwarding usage and the links read it.
  const wire::QuotaDeps quota =
      wire::NewQuota(logger, infra.RedisClient, infra.HourlyTrafficCache, stores, infra.AgentRecords);

  // The Telegram bot first: administrators hear through it of new
  // accounts, payments and agents coming and going. It follows the
  // settings store; the settings use cases test tokens through it.
  const wire::SettingStore setting_store = wire::NewSettingStore(db, cfg, logger, infra.Invalidation);
  r->telegram = std::make_shared<wire::TelegramDeps>(
      wire::NewTelegram(db, logger, infra.RedisClient, infra.Claims, stores, setting_store,
                        wire::NewTelegramPeriodUse(quota), *infra.Slots));
  r->relays.push_back(r->telegram->UpdateHandler);
  r->services.TelegramBotManager = r->telegram->TelegramBotManager;
  r->services.ReminderScheduler = r->telegram->ReminderScheduler;
  r->admin_telegram = std::make_shared<wire::AdminTelegramDeps>(wire::NewAdminTelegram(
      db, logger, infra.RedisClient, stores, infra.HourlyTrafficCache, daily_usage, *r->telegram, *infra.Slots));
  r->handlers.AdminTelegram = r->admin_telegram->AdminTelegramHandler;
  r->services.AdminNotificationScheduler = r->admin_telegram->AdminNotificationScheduler;
  const auto& admin_notices = r->admin_telegram->AdminNotificationService;
  r->settings = std::make_shared<wire::SettingDeps>(
      wire::NewSetting(db, cfg, logger, setting_store, r->telegram->TelegramBotManager));

  // Users: every other subsystem reads its token service and user store.
  r->users = std::make_shared<wire::UserDeps>(wire::NewUser(db, cfg, logger, stores.Users, infra.StateStore,
                                                            infra.Claims, admin_notices, r->tasks, overrides.Users));
  r->handlers.User = r->users->UserHandler;
  r->handlers.Auth = r->users->AuthHandler;
  r->handlers.Profile = r->users->ProfileHandler;

  // The agent hub, then the forward agents' side of it: the rule pushes
  // that subscription and node changes reach. Changes that concern agents
  // are announced through the reach, so that the process holding each
  // agent pushes to it.
  r->hub = std::make_shared<wire::HubDeps>(
      wire::NewHub(cfg, logger, infra.RedisClient, infra.Channels, r->pools, infra.AgentRecords));
  r->relays.push_back(r->hub->Receivers);
  r->relays.push_back(r->hub->Notices);
  r->starts.Add("agent hub", r->hub->AgentHub);
  r->starts.Add("subscription event bus", r->hub->EventBus);
  // What the agents' requests share: their store calls within each
  // request's budget, the answers last given, and the process's record
  // limit (their warnings, and what reports and checks write while Redis
  // does not answer), made with the infrastructure, whose traffic stores
  // write through it too.
  r->agent_requests = std::make_shared<wire::AgentRequestDeps>(
      wire::NewAgentRequests(logger, *infra.Invalidation, r->pools, infra.AgentRecords));
  r->starts.Add("agent record flush", r->agent_requests->RecordFlush);
  r->forward_agents = std::make_shared<wire::ForwardAgentsDeps>(
      wire::NewForwardAgents(cfg, logger, stores, infra.RedisClient, r->hub->AgentHub, r->hub->Reach, r->hub->Changes,
                             r->hub->ForwardReleases, r->agent_requests->Records));
  const auto& agent_changes = r->hub->Changes;

  // Node traffic: reports go through the buffer into the staging, and the
  // flush task moves the staging into the hour buckets.
  r->traffic = std::make_shared<wire::NodeTrafficDeps>(wire::NewNodeTraffic(
      logger, infra.RedisClient, infra.Clock, {}, r->agent_requests->Records, infra.TrafficLedger));
  r->services.AgentIntake = r->traffic->Intake;
  wire::AddStarts(r->starts, *r->traffic);
  r->services.SubscriptionTrafficCache = r->traffic->SubscriptionTrafficCache;
  r->services.SubscriptionTrafficBuffer = r->traffic->SubscriptionTrafficBuffer;
  r->services.SubscriptionTrafficFlush = r->traffic->SubscriptionTrafficFlush;

  // The pushes to node agents; subscription changes switch the
  // subscriptions' forward rules and tell their agents.
  const auto node_credentials = wire::NewNodeCredentials(cfg);
  r->node_sync = std::make_shared<wire::NodeSyncDeps>(wire::NewNodeSync(
      db, cfg, logger, infra.RedisClient, stores, *r->hub, node_credentials, agent_changes, r->pools));
  infra.Invalidation->Listen(r->node_sync->Activations);
  r->starts.Add("subscription event receiver", [handler = r->node_sync->EventHandler, bus = r->hub->EventBus] {
    handler->StartSubscriber(shared::Context::Background(), bus);
  });

  // Plans, subscriptions and payments, over the quota they clear and
  // rewrite; then usage, whose enforcement suspends through them.
  wire::SubscriptionPorts subscription_ports;
  subscription_ports.Notifier = r->node_sync->SubscriptionSync;
  subscription_ports.QuotaCache = quota.QuotaCache;
  subscription_ports.QuotaSyncer = quota.QuotaCacheSync;
  subscription_ports.UsageBases = quota.PeriodUsage;
  subscription_ports.PaymentGateway = overrides.PaymentGateway;
  subscription_ports.PaymentNotifier = admin_notices;
  subscription_ports.Tasks = r->tasks;
  r->subscriptions = std::make_shared<wire::SubscriptionDeps>(
      wire::NewSubscription(db, cfg, stores, subscription_ports, logger, overrides.Subscriptions));
  r->handlers.Subscription = r->subscriptions->SubscriptionHandler;
  r->handlers.Plan = r->subscriptions->PlanHandler;
  r->handlers.SubscriptionToken = r->subscriptions->SubscriptionTokenHandler;
  r->handlers.Payment = r->subscriptions->PaymentHandler;
  r->services.SubscriptionStartScheduler =
      wire::NewSubscriptionStarts(stores, r->subscriptions->Notifier, infra.Invalidation, *infra.Slots, logger);
  r->usage = std::make_shared<wire::UsageDeps>(
      wire::NewUsage(db, logger, infra.HourlyTrafficCache, stores, quota, *r->subscriptions, *infra.Slots, r->tasks));
  r->handlers.Dashboard = r->usage->DashboardHandler;
  r->handlers.SubscriptionTrafficStats = r->usage->SubscriptionTrafficStatsHandler;
  r->handlers.AdminTrafficStats = r->usage->AdminTrafficStatsHandler;
  r->services.UsageAggregationScheduler = r->usage->UsageAggregationScheduler;

  // The node agents' REST side; a reported change of a node's public
  // address re-sends the forward rules aimed at it, and each staged report
  // is checked against the quota.
  auto node_store = std::make_shared<infrastructure::adapters::NodeAgentStoreAdapter>(stores.Nodes);
  wire::AgentPorts agent_ports{node_store,
                               node_store,
                               node_store,
                               node_store,
                               stores.NodeSubscribers,
                               stores.NodeSubscribers,
                               agent_changes,
                               r->usage->TrafficLimitCheck,
                               infra.ValidatedTokens,
                               r->tasks,
                               *r->agent_requests,
                               r->pools,
                               r->node_sync->Activations};
  r->agents = std::make_shared<wire::AgentDeps>(
      wire::NewAgent(cfg, logger, infra.RedisClient, agent_ports, *r->traffic, node_credentials, overrides.Nodes));
  r->handlers.Agent = r->agents->AgentHandler;
  wire::AddStarts(r->starts, *r->agents);
  r->middleware.NodeToken = r->agents->NodeToken;

  // The event hub and the node websocket, whose traffic is checked against
  // the quota.
  wire::RealtimePorts realtime;
  realtime.Traffic = r->agents->TrafficIntake;
  realtime.Statuses = r->traffic->MultipleNodeStatusQuerier;
  realtime.AgentSnapshots = r->forward_agents->Snapshots;
  realtime.Records = infra.AgentRecords;
  r->realtime = std::make_shared<wire::RealtimeDeps>(
      wire::NewRealtime(logger, stores, *r->hub, *r->node_sync, realtime, r->pools));
  r->handlers.NodeHub = r->realtime->NodeHubHandler;
  r->handlers.NodeVersion = r->realtime->NodeVersionHandler;
  r->handlers.NodeSSE = r->realtime->NodeSSEHandler;
  r->starts.Add("administrator event hub", r->realtime->AdminHub);
  r->starts.Add("node websocket", r->realtime->NodeHubHandler);
  r->starts.Add("event stream feeder", r->realtime->SSEBase);

  // Forwarding: rules and agents, the agents' REST side, websocket and
  // traffic.
  wire::ForwardPorts forward_ports;
  forward_ports.Hub = r->hub->AgentHub;
  forward_ports.SSEBase = r->realtime->SSEBase;
  forward_ports.HourlyTraffic = infra.HourlyTrafficCache;
  forward_ports.PeriodTraffic = wire::NewForwardPeriodTraffic(quota);
  forward_ports.QuotaCheck = r->agents->QuotaChecks;
  forward_ports.Redis = infra.RedisClient;
  forward_ports.Claims = infra.Claims;
  forward_ports.StagingClock = infra.Clock;
  forward_ports.TrafficLedger = infra.TrafficLedger;
  forward_ports.Invalidation = infra.Invalidation;
  forward_ports.ValidatedTokens = infra.ValidatedTokens;
  forward_ports.AgentRequests = *r->agent_requests;
  forward_ports.Pools = r->pools;
  r->forward =
      std::make_shared<wire::ForwardDeps>(wire::NewForward(db, cfg, stores, *r->forward_agents, forward_ports, logger));
  r->handlers.ForwardRule = r->forward->RuleHandler;
  r->handlers.ForwardAgent = r->forward->AgentHandler;
  r->starts.Add("forward agent websocket", r->forward->HubHandler);
  r->starts.Add("rule traffic buffer", r->forward->RuleTrafficBuffer);
  r->starts.Add("forward held traffic retry", r->forward->HeldTrafficRetry);
  r->starts.Add("rule traffic flush", r->forward->TrafficFlush);

  // The tokens of the agents connected here are checked again while they
  // stay connected, so that every process keeps admitting them from memory
  // during a database stall, however long ago they connected.
  r->services.AgentTokenRechecks = std::make_shared<infrastructure::scheduler::AgentTokenRechecks>(
      r->agents->ValidateNodeTokenUC, r->forward->TokenCheck, r->hub->AgentHub, logger);
  r->starts.Add("agent token rechecks", r->services.AgentTokenRechecks);

  // Node management: the views carry the agents' live status and the
  // update flag; a stored change is pushed to the node's agent, and a move
  // of its address to the forward agents that deliver to it.
  wire::NodeSources node_sources;
  node_sources.LiveStatus = r->traffic->MultipleNodeStatusQuerier;
  node_sources.LatestVersion = r->hub->NodeReleases;
  node_sources.ConfigChanges = agent_changes;
  node_sources.AddressChanges = agent_changes;
  node_sources.Invalidation = infra.Invalidation;
  node_sources.ValidatedTokens = infra.ValidatedTokens;
  node_sources.Records = infra.AgentRecords;
  r->nodes = std::make_shared<wire::NodeDeps>(wire::NewNode(cfg, logger, stores, node_sources, overrides.Nodes));
  r->handlers.Node = r->nodes->NodeHandler;
  r->handlers.UserNode = r->nodes->UserNodeHandler;

  // The subscription links read nodes and the forward rules that serve
  // copies of them; their usage header counts as the quota does. Their
  // read model follows the invalidation channel.
  r->delivery = std::make_shared<wire::SubscriptionDeliveryDeps>(wire::NewSubscriptionDelivery(
      db, cfg, stores.Nodes, stores.ForwardRules, wire::NewSubscriptionTrafficReader(quota), stores.UsageBases,
      infra.Invalidation, logger, infra.AgentRecords));
  r->handlers.NodeSubscription = r->delivery->NodeSubscriptionHandler;

  // Announcements and notifications; the administrator side, which takes
  // the settings' and the notifications' handlers over.
  r->notifications = std::make_shared<wire::NotificationDeps>(wire::NewNotification(db, stores.Users, logger));
  r->admin = std::make_shared<wire::AdminDeps>(
      wire::NewAdmin(db, logger, stores, *r->subscriptions, *r->settings, *r->notifications));
  r->handlers.AdminSubscription = r->admin->AdminSubscriptionHandler;
  r->handlers.Setting = r->admin->SettingHandler;
  r->handlers.Ticket = r->admin->TicketHandler;
  r->handlers.Notification = r->admin->NotificationHandler;
  r->handlers.AdminResourceGroup = r->admin->AdminResourceGroupHandler;

  r->middleware.Auth = std::make_shared<middleware::AuthMiddleware>(r->users->JWTService, stores.Users, logger);
  r->middleware.SubscriptionOwner =
      std::make_shared<middleware::SubscriptionOwnerMiddleware>(stores.Subscriptions, logger);
  r->middleware.NodeOwner = std::make_shared<middleware::NodeOwnerMiddleware>(stores.Nodes, logger);
  r->middleware.NodeQuota =
      std::make_shared<middleware::NodeQuotaMiddleware>(stores.Nodes, stores.Subscriptions, stores.Plans, logger);
  r->middleware.RateLimiter = middleware::NewRateLimiter(kRateLimit, kRateWindow);
  r->starts.Add("rate limiter", r->middleware.RateLimiter);

  // Last, the two late bindings: the bot's command handlers, and what the
  // hub hands on.
  if (overrides.UnboundRelay != r->telegram->UpdateHandler->Name()) {
    wire::CompleteTelegram(*r->telegram, *r->admin_telegram, cfg, logger, setting_store);
  }
  r->handlers.Telegram = r->telegram->TelegramHandler;
  if (overrides.UnboundRelay != r->hub->Receivers->Name()) {
    wire::ConnectAgentHub(
        *r->hub, logger, stores, *r->node_sync, *r->realtime, *r->forward_agents,
        {r->agents->ReportNodeStatusUC, r->forward->TrafficHandler, admin_notices, r->agent_requests->Records},
        r->pools);
    // The other processes' notices and requests are taken once the hub
    // hands on what they ask for.
    r->starts.Add("agents channel", [hub = r->hub] { hub->AgentChannel->Start(hub->Reach); });
  }
  if (!overrides.UnstartedPart.empty()) r->starts.LeaveOut(overrides.UnstartedPart);
  return r;
}

void Router::CloseAgentConnections() {
  const auto deadline = std::chrono::steady_clock::now() + kAgentCloseTimeout;
  if (hub && hub->AgentHub && !hub->AgentHub->CloseConnections(deadline)) {
    logger->Warn("agent websockets did not all end their close handshake in time");
  }
  // What the agents sent before they saw the close is handled now, on the
  // websocket workers, which are then joined.
  if (handlers.NodeHub) handlers.NodeHub->Shutdown();
  if (forward && forward->HubHandler) forward->HubHandler->Shutdown();
  // Nothing an agent sends is buffered after the last flush.
  if (handlers.NodeHub) handlers.NodeHub->CloseTrafficIntake();
  if (forward && forward->TrafficIntake) forward->TrafficIntake->Close();
  // The time-out checker and the connection callbacks: nothing of the hub
  // touches a connection any more.
  if (hub && hub->AgentHub) hub->AgentHub->Shutdown();
}

void Router::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  Services& s = services;
  // Nothing scheduled starts after this; the announcement's pushes are
  // queued before the pushes drain.
  if (s.ReminderScheduler) s.ReminderScheduler->Stop();
  if (s.SubscriptionStartScheduler) s.SubscriptionStartScheduler->Stop();
  if (s.AgentTokenRechecks) s.AgentTokenRechecks->Stop();
  if (s.AgentIntake && !s.AgentIntake->Close(std::chrono::steady_clock::now() + kAgentDrainTimeout)) {
    logger->Warn("agent requests still running after the drain time-out", "in_flight", s.AgentIntake->InFlight());
  }
  // Every acknowledged report is staged by now.
  if (traffic && traffic->SubscriptionTrafficCommitter) traffic->SubscriptionTrafficCommitter->Stop();
  // Pushes that stored changes queued reach the agents still connected;
  // the other processes' notices and requests are no longer taken.
  if (node_sync && node_sync->SubscriptionSync) node_sync->SubscriptionSync->DrainPushes();
  if (hub && hub->AgentChannel) hub->AgentChannel->Stop();
  if (hub && hub->Reach) hub->Reach->Stop();
  if (agents && agents->HeldTrafficRetry) agents->HeldTrafficRetry->Stop();
  if (forward && forward->HeldTrafficRetry) forward->HeldTrafficRetry->Stop();
  // Checks still due run when the quota checks stop, below.
  if (agents && agents->QuotaChecksDue) agents->QuotaChecksDue->Stop();
  CloseAgentConnections();
  // The quota checks both kinds of report asked for run before the stores
  // go; nothing resolves served subscriptions any more.
  if (agents && agents->QuotaChecks) agents->QuotaChecks->Stop();
  if (agents && agents->Served) agents->Served->Stop();
  // The notices and enforcements queued so far run while the stores and
  // the bot are still there; so does a restore of the staging active set
  // under way (the last flushes would wait for it anyway).
  if (tasks) tasks->Stop();
  if (s.TrafficRestores) s.TrafficRestores->Stop();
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
  // Open event streams end here rather than hold the HTTP server's grace,
  // and their feeding thread lets go of the connections before the server
  // (and its I/O loop) goes.
  if (realtime && realtime->AdminHub) realtime->AdminHub->Shutdown();
  if (realtime && realtime->SSEBase) realtime->SSEBase->Stop();
  if (s.SubscriptionTrafficFlush) s.SubscriptionTrafficFlush->Stop();
  if (s.SubscriptionTrafficBuffer) s.SubscriptionTrafficBuffer->Stop();
  if (s.SubscriptionTrafficCache) {
    if (auto failure = shared::errors::Capture(
            [&] { s.SubscriptionTrafficCache->FlushToDatabase(shared::Context::Background()); })) {
      logger->Error("failed to flush subscription traffic to database on shutdown", "error", failure);
    }
  }
  // The counts of the limited records, once the agents, the checks and the
  // flushes are done; what the HTTP server's last requests write comes as
  // it comes.
  if (agent_requests) {
    agent_requests->RecordFlush->Stop();
    agent_requests->Records->Close();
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

  // The one rate limiter every route marked with it shares.
  const HandlerFunc rate_limit = middleware.RateLimiter->Limit();
  const auto& auth = middleware.Auth;

  routes::SetupProbeRoutes(e, handlers.User);
  routes::SetupAuthRoutes(e, {handlers.Auth, auth, rate_limit});
  routes::SetupUserRoutes(e, {handlers.User, handlers.Profile, handlers.Dashboard, auth});
  routes::SetupAdminRoutes(e, {handlers.AdminSubscription, handlers.AdminTrafficStats, auth});
  if (handlers.AdminTelegram) routes::SetupAdminTelegramRoutes(e, {handlers.AdminTelegram, auth});
  routes::SetupSubscriptionRoutes(e, {handlers.Subscription, handlers.SubscriptionToken,
                                      handlers.SubscriptionTrafficStats, auth, middleware.SubscriptionOwner});
  routes::SetupPaymentRoutes(e, {handlers.Payment, auth});
  routes::SetupPlanRoutes(e, {handlers.Plan, auth});
  routes::SetupResourceGroupRoutes(e, {handlers.AdminResourceGroup, auth});
  routes::ForwardRouteConfig forward_routes;
  forward_routes.ForwardRuleHandler = handlers.ForwardRule;
  forward_routes.ForwardAgentHandler = handlers.ForwardAgent;
  forward_routes.VersionHandler = forward->VersionHandler;
  forward_routes.UserForwardHandler = forward->UserRuleHandler;
  forward_routes.AuthMiddleware = auth;
  forward_routes.ForwardRuleOwnerMiddleware = forward->RuleOwner;
  forward_routes.ForwardQuotaMiddleware = forward->Quota;
  forward_routes.SSEHandler = forward->SSEHandler;
  forward_routes.HubHandler = forward->HubHandler;
  forward_routes.APIHandler = forward->APIHandler;
  forward_routes.TokenMiddleware = forward->TokenMiddleware;
  forward_routes.AgentGuard = services.AgentIntake->Guard();
  routes::SetupForwardRoutes(e, forward_routes);
  routes::SetupSubscriptionForwardRoutes(
      e, {forward->SubscriptionRuleHandler, auth, middleware.SubscriptionOwner, forward->RuleOwner, forward->Quota});
  routes::SetupNodeRealtimeRoutes(e, {handlers.NodeSSE, handlers.NodeVersion, handlers.NodeHub, auth});
  routes::SetupNodeAgentSocketRoute(e, handlers.NodeHub, services.AgentIntake->Guard(),
                                    middleware.NodeToken->RequireNodeTokenWS());
  routes::SetupAgentRoutes(e, handlers.Agent, services.AgentIntake->Guard(),
                           middleware.NodeToken->RequireNodeTokenHeader());
  routes::SetupNodeRoutes(e, {handlers.Node, handlers.UserNode, auth, middleware.NodeOwner, middleware.NodeQuota});
  routes::SetupSubscriptionLinkRoutes(e, {handlers.NodeSubscription, rate_limit});
  routes::SetupTicketRoutes(e, {handlers.Ticket, auth});
  routes::SetupNotificationRoutes(e, {handlers.Notification, auth});
  if (handlers.Telegram) routes::SetupTelegramRoutes(e, {handlers.Telegram, auth});

  // Last in the table.
  routes::SetupSettingRoutes(e, {handlers.Setting, auth});
}

}  // namespace tavok::interfaces::http::router
