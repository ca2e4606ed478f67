#include "internal/interfaces/http/router/router.hpp"

#include <chrono>
#include <utility>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_state_store.hpp"
#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/handlers/auth_handler.hpp"
#include "internal/interfaces/http/handlers/profile_handler.hpp"
#include "internal/interfaces/http/handlers/user_handler.hpp"
#include "internal/interfaces/http/middleware/admin.hpp"
#include "internal/interfaces/http/middleware/auth_middleware.hpp"
#include "internal/interfaces/http/middleware/cors.hpp"
#include "internal/interfaces/http/middleware/rate_limiter.hpp"
#include "internal/interfaces/http/middleware/recovery.hpp"
#include "internal/interfaces/http/middleware/request_logger.hpp"
#include "internal/interfaces/http/wire/users.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/context/context.hpp"

namespace tavok::interfaces::http::router {

namespace {

constexpr int kRateLimit = 100;
constexpr std::chrono::seconds kRateWindow{60};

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
  // Next: the hourly traffic cache over the client and the logger.
  return deps;
}

Router::Router() = default;
Router::~Router() = default;

std::unique_ptr<Router> NewRouter(std::shared_ptr<application::user::ServiceDDD> userService,
                                  std::shared_ptr<shared::db::Database> db, const shared::config::Config& cfg,
                                  const shared::logger::LoggerPtr& logger) {
  return NewRouter(std::move(userService), std::move(db), cfg, logger, wire::UserOverrides{});
}

std::unique_ptr<Router> NewRouter(std::shared_ptr<application::user::ServiceDDD> userService,
                                  std::shared_ptr<shared::db::Database> db, const shared::config::Config& cfg,
                                  const shared::logger::LoggerPtr& logger, const wire::UserOverrides& overrides) {
  auto r = std::make_unique<Router>();
  r->logger = logger;

  // 1. The engine, with no middleware of its own.
  r->engine = std::make_shared<Engine>();
  r->engine->SetTrustedProxies(cfg.Server.TrustedProxies);

  // 2. Redis and the stores over it.
  InfrastructureDeps infra = NewInfrastructure(cfg, logger);

  // 3. Still to come: the two agent release lookups (forward agent:
  //    tavok-inc/tavok-client, node agent: tavok-inc/videdu; 10 s HTTP
  //    time-out each).

  // 4. Users: first, because every other subsystem reads its token service
  //    and user store.
  r->users = std::make_shared<wire::UserDeps>(
      wire::NewUser(db, cfg, logger, std::move(userService), infra.StateStore, overrides));
  r->handlers.User = r->users->UserHandler;
  r->handlers.Auth = r->users->AuthHandler;
  r->handlers.Profile = r->users->ProfileHandler;

  // Still to be assembled here, in this order:
  //  5. the subscription quota cache (1 hour);
  //  6. the forward rule, node and resource-group repositories;
  //  7. plans and subscriptions (with quota service, traffic-limit
  //     enforcement, quota cache sync, usage aggregation scheduler);
  //  8. forwarding (creates the agent hub, starts the rule traffic buffer);
  //  9. nodes (starts the subscription traffic buffer and the change receiver);
  // 10. settings; 11. Telegram; 12. administration;
  // 13. the Telegram side completed with administration's services;
  // 14. NewMiddleware (the rate limiter below moves into it);
  // 15. the administrator event hub and the two event-stream handlers;
  // 16-21. status queriers, checkers and the notifier/quota ports;
  // 22. the agent hub callbacks; 23. the dashboard;
  // 24. the two 120 s traffic flush tasks and their stop channels.
  r->middleware.Auth = std::make_shared<middleware::AuthMiddleware>(r->users->JWTService, r->users->UserRepo, logger);
  r->middleware.RateLimiter = middleware::NewRateLimiter(kRateLimit, kRateWindow);
  return r;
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
  // GET /users/me/dashboard (A) joins here with the dashboard.
  users_group.GET("/email/:email", require_admin, [user](Context& c) { user->GetUserByEmail(c); });
  users_group.GET("/:id", require_admin, [user](Context& c) { user->GetUser(c); });
  users_group.PATCH("/:id", require_admin, [user](Context& c) { user->UpdateUser(c); });
  users_group.DELETE("/:id", require_admin, [user](Context& c) { user->DeleteUser(c); });
  users_group.PATCH("/:id/password", require_admin, [user](Context& c) { user->AdminResetPassword(c); });

  // Still to be registered here, in this order (SO = subscription
  // ownership, NT = node token header):
  //  /admin/subscriptions, /admin/resource-groups, /admin/traffic-stats
  //          (A, AD); /admin/telegram (A, AD; only with its handler);
  //  /subscriptions (A; the /subscriptions/:sid group adds SO);
  //  /payments (callback open, create with A);
  //  /plans (three groups: open /plans/public, A, then A+AD);
  //  SetupNodeRoutes; /agents (NT);
  //  SetupTicketRoutes, SetupNotificationRoutes, SetupTelegramRoutes (with
  //  its handler), SetupForwardRoutes, SetupSubscriptionForwardRoutes,
  //  SetupAgentHubRoutes, SetupSettingRoutes (with its handler).
}

void Router::StartTelegramPolling(const shared::Context& /*ctx*/) {
  // No Telegram bot manager is assembled yet: nothing to start. With one:
  // start it with ctx (its error goes to the caller, and the administrator
  // notification scheduler stays stopped), then start that scheduler.
}

void Router::Shutdown() {
  // Each step is skipped while its member is absent (all of them, for now):
  //  1. close the administrator notification scheduler's stop channel;
  //  2. stop the usage aggregation scheduler;
  //  3. stop the Telegram bot manager;
  //  4. shut the administrator event hub down (ends every event stream);
  //  5. end the forward flush task and wait for it;
  //  6. stop the rule traffic buffer;
  //  7. final forward flush ("failed to flush forward traffic to database on
  //     shutdown");
  //  8. end the subscription flush task and wait for it;
  //  9. stop the subscription traffic buffer;
  // 10. final subscription flush ("failed to flush subscription traffic to
  //     database on shutdown").
}

}  // namespace tavok::interfaces::http::router
