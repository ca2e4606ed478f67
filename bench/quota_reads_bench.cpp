// The reads of the traffic paths' quota check alone, against a database
// and a Redis that a bench prepared: for each active subscription, its
// cached quota (loaded from the database on a miss) and its period's use of
// the types its plan covers, as NodeTrafficLimitCheck reads them (an
// enforcement is never started). One pass over every subscription warms
// the caches first; then THREADS threads check the subscriptions in turn
// for SECONDS seconds, at RATE checks a second in all (0: as fast as they
// can). Printed: the checks and their rate, Redis's CPU time (INFO cpu,
// every thread) and commands (INFO commandstats, those run inside scripts
// included) per check, and the database's SELECT statements and InnoDB
// rows read per check (global status: run it with nothing else on the
// servers).
//
//   tavok_quota_reads_bench CONFIG SECONDS [RATE [THREADS]]

#include <soci/soci.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/application/subscription/services/period_usage.hpp"
#include "internal/application/subscription/services/quota_service.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_subscription_quota_cache.hpp"
#include "internal/infrastructure/cache/traffic_ledger.hpp"
#include "internal/infrastructure/repository/plan_repository.hpp"
#include "internal/infrastructure/repository/subscription_repository.hpp"
#include "internal/infrastructure/repository/usage_base_repository.hpp"
#include "internal/infrastructure/repository/usage_repositories.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/task_lane.hpp"

namespace {

using namespace tavok;
using Clock = std::chrono::steady_clock;

// "name:value" lines of an INFO section.
std::map<std::string, std::string> Info(infrastructure::cache::RedisClient& redis, const char* section) {
  std::map<std::string, std::string> out;
  std::istringstream lines(redis.Do(shared::Context::Background(), {"INFO", section}).AsString());
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon != std::string::npos) out[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return out;
}

struct Sample {
  double redis_cpu = 0;    // seconds
  double redis_calls = 0;  // every command, those inside scripts included
  double selects = 0;      // Com_select
  double rows_read = 0;    // Rows_read
};

Sample Take(infrastructure::cache::RedisClient& redis, shared::db::Database& db) {
  Sample s;
  const auto cpu = Info(redis, "cpu");
  s.redis_cpu = std::stod(cpu.at("used_cpu_sys")) + std::stod(cpu.at("used_cpu_user"));
  for (const auto& [name, value] : Info(redis, "commandstats")) {
    if (name.rfind("cmdstat_", 0) != 0) continue;
    const auto at = value.find("calls=");
    if (at != std::string::npos) s.redis_calls += std::stod(value.substr(at + 6));
  }
  auto conn = db.Acquire(shared::Context::Background());
  soci::rowset<soci::row> rows =
      (conn->prepare << "SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_select', 'Rows_read')");
  for (const auto& r : rows) {
    const double v = std::stod(r.get<std::string>(1));
    (r.get<std::string>(0) == "Com_select" ? s.selects : s.rows_read) = v;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s CONFIG SECONDS [RATE [THREADS]]\n", argv[0]);
    return 2;
  }
  try {
    const auto cfg = shared::config::Load("production", argv[1]);
    const double seconds = std::stod(argv[2]);
    const double rate = argc > 3 ? std::stod(argv[3]) : 0;
    const int threads = argc > 4 ? std::max(1, std::stoi(argv[4])) : 2;
    shared::biztime::MustInit(cfg->Server.Timezone);
    const auto log = shared::logger::NewLoggerTo([](std::string_view) {}, shared::logger::Format::JSON,
                                                 shared::logger::Level::Error);
    auto db = shared::db::Database::Open(cfg->Database, shared::db::Database::OptionsFrom(cfg->Database), log);
    auto redis = infrastructure::cache::RedisClient::New(cfg->Redis);
    namespace repo = infrastructure::repository;
    namespace app = application::subscription;
    auto subscriptions = std::make_shared<repo::SubscriptionRepositoryImpl>(db, log);
    auto plans = std::make_shared<repo::PlanRepositoryImpl>(db, log);
    auto stats = std::make_shared<repo::SubscriptionUsageStatsRepositoryImpl>(db, log);
    auto hourly = std::make_shared<infrastructure::cache::RedisHourlyTrafficCache>(
        redis, log,
        std::make_shared<infrastructure::cache::TrafficLedger>(
            redis, log, std::make_shared<application::common::AgentRecordLimit>(log),
            shared::utils::TaskLane::OnOwnPool("traffic-restore", 1, log)));
    auto cache = std::make_shared<infrastructure::cache::RedisSubscriptionQuotaCache>(redis, std::chrono::hours(1));
    auto quotas = std::make_shared<app::QuotaService>(
        subscriptions, plans,
        std::make_shared<app::PeriodUsageReader>(stats, hourly,
                                                 std::make_shared<repo::PeriodUsageBaseRepositoryImpl>(db, log), log,
                                                 std::make_shared<shared::logger::RecordLimit>(log)),
        log);
    app::QuotaCacheSyncService loader(subscriptions, plans, cache, log);

    std::vector<std::uint64_t> ids;
    {
      auto conn = db->Acquire(shared::Context::Background());
      soci::rowset<soci::row> rows =
          (conn->prepare << "SELECT id FROM subscriptions WHERE status = 'active' AND deleted_at IS NULL ORDER BY id");
      for (const auto& r : rows) ids.push_back(r.get<unsigned long long>(0));
    }
    if (ids.empty()) throw std::runtime_error("no active subscription");

    std::atomic<long long> used{0}, failed{0};
    // As the check does, a failure ends the check (here it is counted).
    const auto check = [&](std::uint64_t id) {
      try {
        const auto ctx = shared::Context::Background();
        auto quota = cache->GetQuota(ctx, id);
        if (!quota) quota = loader.LoadQuotaByID(ctx, id);
        if (!quota || quota->Suspended) return;
        used += quotas->GetCurrentPeriodUsage(ctx, id, quota->PeriodStart, quota->PeriodEnd, quota->PlanType) > 0;
      } catch (...) {
        ++failed;
      }
    };
    const auto warm_began = Clock::now();
    for (const auto id : ids) check(id);
    const std::chrono::duration<double> warm = Clock::now() - warm_began;
    const long long warm_failed = failed.exchange(0);
    used = 0;

    std::atomic<long long> checks{0};
    const Sample before = Take(*redis, *db);
    const auto began = Clock::now();
    const auto end = began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        // Thread t takes the subscriptions t, t + threads, ...; with a rate,
        // each thread keeps its share of it.
        const double gap = rate > 0 ? threads / rate : 0;
        std::size_t next = static_cast<std::size_t>(t) % ids.size();
        for (long long k = 0;; ++k) {
          const auto due = began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(k * gap));
          if (due >= end) break;
          if (gap > 0) std::this_thread::sleep_until(due);
          if (Clock::now() >= end) break;
          check(ids[next]);
          ++checks;
          next = (next + static_cast<std::size_t>(threads)) % ids.size();
        }
      });
    }
    for (auto& w : workers) w.join();
    const std::chrono::duration<double> took = Clock::now() - began;
    const Sample after = Take(*redis, *db);
    const double n = static_cast<double>(checks.load());
    std::printf("subscriptions %zu (warm-up pass %.1f s, %lld failed); checks with use %lld, failed %lld\n", ids.size(),
                warm.count(), warm_failed, used.load(), failed.load());
    std::printf("checks %.0f in %.2f s: %.1f/s (threads %d, rate %s)\n", n, took.count(), n / took.count(), threads,
                rate > 0 ? argv[3] : "unlimited");
    std::printf("redis: %.1f us CPU per check, %.1f commands per check, %.1f%% of a core\n",
                1e6 * (after.redis_cpu - before.redis_cpu) / n, (after.redis_calls - before.redis_calls) / n,
                100 * (after.redis_cpu - before.redis_cpu) / took.count());
    std::printf("mariadb: %.2f SELECTs per check, %.1f rows read per check\n", (after.selects - before.selects) / n,
                (after.rows_read - before.rows_read) / n);
  } catch (...) {
    std::fprintf(stderr, "%s\n", shared::errors::Message(std::current_exception()).c_str());
    return 1;
  }
  return 0;
}
