#pragma once

// The traffic stores on the real Redis (a database of the test's own) and
// a migrated MariaDB of the test's own, with the daily roll-up over them.
#include <memory>
#include <string>

#include "internal/application/subscription/usecases/aggregate_usage_use_case.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_subscription_traffic_cache.hpp"
#include "internal/infrastructure/repository/usage_repositories.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::testing {

struct TrafficStores {
  TrafficStores(const std::string& tag, const shared::logger::LoggerPtr& log)
      : store(std::make_unique<MigratedDatabase>(tag)),
        redis(infrastructure::cache::RedisClient::New(ScratchRedisConfig())),
        stats(std::make_shared<infrastructure::repository::SubscriptionUsageStatsRepositoryImpl>(store->DB(), log)),
        hourly(std::make_shared<infrastructure::cache::RedisHourlyTrafficCache>(redis, log)),
        staging(std::make_shared<infrastructure::cache::RedisSubscriptionTrafficCache>(redis, log)),
        aggregator(std::make_shared<application::subscription::AggregateUsageUseCase>(
            std::make_shared<infrastructure::repository::SubscriptionUsageRepositoryImpl>(store->DB(), log), stats,
            hourly, log)) {}

  std::unique_ptr<MigratedDatabase> store;
  std::shared_ptr<infrastructure::cache::RedisClient> redis;
  std::shared_ptr<infrastructure::repository::SubscriptionUsageStatsRepositoryImpl> stats;
  std::shared_ptr<infrastructure::cache::RedisHourlyTrafficCache> hourly;
  std::shared_ptr<infrastructure::cache::RedisSubscriptionTrafficCache> staging;
  std::shared_ptr<application::subscription::AggregateUsageUseCase> aggregator;
};

}  // namespace tavok::testing
