#include "internal/interfaces/cli/server/server_command.hpp"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "internal/infrastructure/database/named_lock.hpp"
#include "internal/infrastructure/scheduler/subscription_start_scheduler.hpp"
#include "internal/infrastructure/scheduler/telegram_schedulers.hpp"
#include "internal/infrastructure/scheduler/usage_aggregation_scheduler.hpp"
#include "internal/interfaces/cli/server/migration_check.hpp"
#include "internal/interfaces/cli/server/secrets_check.hpp"
#include "internal/interfaces/cli/server/seed_admin.hpp"
#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/router/router.hpp"
#include "internal/interfaces/http/server/http_server.hpp"
#include "internal/interfaces/http/wire/telegram.hpp"
#include "internal/interfaces/http/wire/user.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::interfaces::cli::server {

namespace {

namespace logger = shared::logger;
namespace errors = shared::errors;

constexpr std::chrono::seconds kReadTimeout{15};
// How long a starting process waits while another seeds the administrator.
constexpr std::chrono::seconds kSeedLockWait{30};
constexpr std::chrono::seconds kWriteTimeout{15};
constexpr std::chrono::seconds kIdleTimeout{60};
constexpr std::chrono::seconds kShutdownTimeout{30};
// Reported by "starting server" whatever the build's own version text is.
constexpr const char* kStartupVersion = "1.0.0";

// The HTTP layer's mode for an environment name, compared exactly.
std::string ModeFor(const std::string& env) {
  if (env == "prod" || env == "production" || env == "release") return "release";
  if (env == "test" || env == "testing") return "test";
  return "debug";
}

// Tests only: testing.clock_step_after_ms from now the business clock (this
// host's wall clock as the process reads it) steps by
// testing.wall_clock_step_ms, as a host's clock does when it is set.
void StepWallClockForTesting(const shared::config::TestingConfig& testing, const logger::LoggerPtr& log) {
  if (testing.WallClockStepMs == 0) return;
  log->Warn("testing.wall_clock_step_ms is set: the business clock steps (tests only)", "step_ms",
            testing.WallClockStepMs, "after_ms", testing.ClockStepAfterMs);
  const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(testing.ClockStepAfterMs);
  const auto step = std::chrono::milliseconds(testing.WallClockStepMs);
  shared::biztime::testing::SetClock([at, step] {
    const auto now = std::chrono::time_point_cast<shared::Instant::duration>(std::chrono::system_clock::now());
    return std::chrono::steady_clock::now() >= at ? now + step : now;
  });
}

[[noreturn]] void Fatal(const logger::LoggerPtr& log, const char* msg, std::exception_ptr error,
                        std::source_location where = std::source_location::current()) {
  logger::ExitFatal(log, msg, logger::MakeFields("error", error), where);
}

}  // namespace

void Run(const Flags& flags) {
  // SIGINT and SIGTERM are taken only by the sigwait below: blocked here,
  // before any thread exists, so every thread started later inherits the
  // mask. After the first one they stay blocked, so a second signal during
  // shutdown neither ends the process nor starts shutdown again.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string env = flags.env;
  if (const char* from_env = std::getenv("ENV"); from_env != nullptr && *from_env != '\0') env = from_env;
  const std::string mode = ModeFor(env);

  std::shared_ptr<shared::config::Config> cfg;
  try {
    cfg = shared::config::Load(env, flags.config);
  } catch (...) {
    errors::Wrap("failed to load config");
  }
  // The mode comes from the environment name only; whatever the file or the
  // environment put into server.mode is replaced.
  cfg->Server.Mode = mode;

  try {
    logger::Init(cfg->Logger);
  } catch (...) {
    errors::Wrap("failed to initialize logger");
  }
  logger::LoggerPtr log = logger::Get();

  // A guessable token key would let any client sign its own administrator
  // token: refuse to start before anything listens.
  try {
    ValidateSecrets(*cfg);
  } catch (...) {
    log->Error("refusing to start: insecure configuration", "error", std::current_exception());
    errors::Wrap("invalid configuration");
  }

  log->Info("starting server", "environment", env, "version", kStartupVersion);

  http::SetMode(mode);

  shared::biztime::MustInit(cfg->Server.Timezone);
  log->Info("business timezone initialized", "timezone", shared::biztime::Name());
  StepWallClockForTesting(cfg->Testing, log);

  try {
    shared::db::Init(cfg->Database);
  } catch (...) {
    Fatal(log, "failed to initialize database", std::current_exception());
  }

  HandleMigrations(env, flags.skip_migration_check);

  // Every subsystem, the users first; the administrator is seeded through
  // the users subsystem before anything is served.
  std::unique_ptr<http::router::Router> router = http::router::NewRouter(shared::db::Get(), *cfg, log);
  // A part of the composition left without what it hands on would do
  // nothing at all: refuse to start, naming it.
  try {
    router->CheckRelaysBound();
  } catch (...) {
    Fatal(log, "server composition is incomplete", std::current_exception());
  }
  try {
    SeedAdminUser(*cfg, *router->users->UserRepo, *router->users->Hasher, log,
                  std::make_shared<infrastructure::database::NamedLock>(
                      shared::db::Get(), infrastructure::database::NamedLock::kFirstAdminLockName, kSeedLockWait));
  } catch (...) {
    log->Warn("failed to seed admin user", "error", std::current_exception());
  }
  router->SetupRoutes(*cfg);

  AddScheduledStarts(*router, log);
  // Every thread of the router and of the jobs starts here, in the order
  // the composition gave; a part the pass left unstarted would fail quietly
  // later, so the server refuses to serve, naming it.
  try {
    router->starts.Run();
    router->starts.CheckStarted();
  } catch (...) {
    Fatal(log, "server composition is incomplete", std::current_exception());
  }

  http::server::Options options;
  options.address = cfg->Server.GetAddr();
  options.read_timeout = kReadTimeout;
  options.write_timeout = kWriteTimeout;
  options.idle_timeout = kIdleTimeout;
  options.logger = log;
  auto server = std::make_unique<http::server::HttpServer>(options, router->engine);

  log->Info("server starting", "address", options.address, "mode", mode);
  try {
    server->Listen();
  } catch (...) {
    Fatal(log, "failed to start server", std::current_exception());
  }
  // Serve names this thread the first of the HTTP I/O threads.
  std::thread serving([&server, &log] {
    try {
      server->Serve();
    } catch (...) {
      Fatal(log, "failed to start server", std::current_exception());
    }
  });

  int received = 0;
  sigwait(&signals, &received);

  log->Info("shutting down server...");
  router->Shutdown();

  const bool graceful = StopHTTPServer(*server, std::chrono::steady_clock::now() + kShutdownTimeout, log);
  serving.join();
  if (!graceful) {
    // Handlers that outlived the deadline still run on worker threads
    // (the traffic is already written): the process ends here, so that
    // neither the server, nor what its handlers use, nor the process's
    // static state is torn down under them.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  shared::db::Close();
}

void AddScheduledStarts(http::router::Router& router, const logger::LoggerPtr& log) {
  auto& starts = router.starts;
  const auto& services = router.services;
  starts.Add("usage aggregation scheduler", [jobs = services.UsageAggregationScheduler, log] {
    jobs->Start();
    log->Info("usage aggregation scheduler started");
  });
  starts.Add("subscription start scheduler", services.SubscriptionStartScheduler);
  // The bot, then (only when it started) the administrator alerts and
  // summaries; the reminders run whatever became of the bot.
  starts.Add("telegram bot", [&router, log] {
    try {
      router.StartTelegramPolling(shared::Context::Background());
    } catch (...) {
      log->Warn("failed to start telegram bot service", "error", std::current_exception());
    }
  });
  starts.Add("telegram reminder scheduler", [jobs = services.ReminderScheduler, log] {
    jobs->Start();
    log->Info("telegram reminder scheduler started");
  });
}

bool StopHTTPServer(http::server::HttpServer& server, std::chrono::steady_clock::time_point deadline,
                    const logger::LoggerPtr& log) {
  try {
    server.Shutdown(deadline);
  } catch (...) {
    log->Error("server forced to shutdown", "error", std::current_exception());
    log->Info("server exited after forced shutdown");
    return false;
  }
  log->Info("server exited gracefully");
  return true;
}

}  // namespace tavok::interfaces::cli::server
