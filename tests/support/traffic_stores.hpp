#pragma once

// The traffic stores on the real Redis (a database of the test's own) and
// a migrated MariaDB of the test's own, with the daily roll-up over them.
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "internal/application/subscription/usecases/aggregate_usage_use_case.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_subscription_traffic_cache.hpp"
#include "internal/infrastructure/cache/traffic_ledger.hpp"
#include "internal/infrastructure/repository/usage_repositories.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "tests/support/bucket_writer.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/traffic_ledger.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::testing {

// One process's traffic caches over one Redis client: like a server's, they
// share the process's one ledger (one restore of a day's hour sets at a
// time). A test of two processes builds one of these for each.
struct ProcessTraffic {
  // Every record of the caches written as it comes.
  ProcessTraffic(std::shared_ptr<infrastructure::cache::RedisClient> client, const shared::logger::LoggerPtr& log)
      : ProcessTraffic(std::move(client), log, UnlimitedRecords<application::common::AgentRecordLimit>(log)) {}
  ProcessTraffic(std::shared_ptr<infrastructure::cache::RedisClient> client, const shared::logger::LoggerPtr& log,
                 std::shared_ptr<application::common::AgentRecordLimit> records)
      : redis(std::move(client)),
        ledger(NewTrafficLedger(redis, log, records)),
        hourly(std::make_shared<infrastructure::cache::RedisHourlyTrafficCache>(redis, log, ledger)),
        staging(std::make_shared<infrastructure::cache::RedisSubscriptionTrafficCache>(redis, log, ledger, records)),
        buckets(std::make_shared<BucketWriter>(redis, ledger, log)) {}

  std::shared_ptr<infrastructure::cache::RedisClient> redis;
  std::shared_ptr<infrastructure::cache::TrafficLedger> ledger;
  std::shared_ptr<infrastructure::cache::RedisHourlyTrafficCache> hourly;
  std::shared_ptr<infrastructure::cache::RedisSubscriptionTrafficCache> staging;
  // Lays traffic down in the current hour's buckets as the server does.
  std::shared_ptr<BucketWriter> buckets;
};

// The daily slot's roll-up of yesterday (the business clock's), as the
// scheduler runs it: a day with rows is left as it is.
inline application::subscription::DayRollUp RollUpYesterday(application::subscription::UsageAggregator& aggregator,
                                                            const shared::Context& ctx) {
  namespace biztime = shared::biztime;
  const shared::Instant yesterday =
      biztime::StartOfDayUTC(biztime::StartOfDayUTC(biztime::NowUTC()) - std::chrono::nanoseconds(1));
  return aggregator.RollUpDay(ctx, yesterday, {application::subscription::DayTryKind::Whole});
}

struct TrafficStores : ProcessTraffic {
  TrafficStores(const std::string& tag, const shared::logger::LoggerPtr& log)
      : ProcessTraffic(infrastructure::cache::RedisClient::New(ScratchRedisConfig()), log),
        store(std::make_unique<MigratedDatabase>(tag)),
        stats(std::make_shared<infrastructure::repository::SubscriptionUsageStatsRepositoryImpl>(store->DB(), log)),
        aggregator(std::make_shared<application::subscription::AggregateUsageUseCase>(
            std::make_shared<infrastructure::repository::SubscriptionUsageRepositoryImpl>(store->DB(), log), stats,
            hourly, log)) {}

  std::unique_ptr<MigratedDatabase> store;
  std::shared_ptr<infrastructure::repository::SubscriptionUsageStatsRepositoryImpl> stats;
  std::shared_ptr<application::subscription::AggregateUsageUseCase> aggregator;
};

}  // namespace tavok::testing
