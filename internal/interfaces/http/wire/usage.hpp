#pragma once

#include <memory>

#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"

namespace tavok::shared::db {
class Database;
}
namespace tavok::shared::utils {
class TaskLane;
}
namespace tavok::domain::subscription {
class SubscriptionUsageStatsRepository;
class SubscriptionUsageRepository;
}  // namespace tavok::domain::subscription
namespace tavok::application::traffic {
class HourlyTrafficCache;
}
namespace tavok::application::forward {
class SubscriptionForwardTraffic;
}
namespace tavok::application::telegram {
class DailyUsageReader;
class PeriodUseReader;
}  // namespace tavok::application::telegram
namespace tavok::application::node::usecases {
class SubscriptionTrafficReader;
}
namespace tavok::application::subscription {
class SubscriptionQuotaCache;
class PeriodUsageReader;
class QuotaService;
class QuotaCacheSyncService;
class TrafficLimitEnforcementService;
class NodeTrafficLimitCheck;
class AggregateUsageUseCase;
class GetSubscriptionUsageStatsUseCase;
class TrafficStatsUseCases;
}  // namespace tavok::application::subscription
namespace tavok::infrastructure::cache {
class RedisClient;
}
namespace tavok::infrastructure::scheduler {
class UsageAggregationScheduler;
struct SlotSource;
}  // namespace tavok::infrastructure::scheduler
namespace tavok::interfaces::http::handlers {
class DashboardHandler;
class SubscriptionTrafficStatsHandler;
class TrafficStatsHandler;
}  // namespace tavok::interfaces::http::handlers

namespace tavok::interfaces::http::wire {

struct Stores;
struct SubscriptionDeps;

// The quota as every reader of use counts it: the cache in Redis, the
// period-use reader (hour buckets and daily rows), the quota service and
// the cache's fill. The subscription use cases clear and rewrite the cache
// through it, so it comes before them.
struct QuotaDeps {
  std::shared_ptr<application::subscription::SubscriptionQuotaCache> QuotaCache;
  std::shared_ptr<application::subscription::PeriodUsageReader> PeriodUsage;
  std::shared_ptr<application::subscription::QuotaService> QuotaService;
  std::shared_ptr<application::subscription::QuotaCacheSyncService> QuotaCacheSync;
  // The process's record limit, which the quota reads' and checks' records
  // go through.
  std::shared_ptr<shared::logger::RecordLimit> Records;
};

// `hourly`: the hour buckets, read with the node traffic staged on its way
// into them, which the quota counts too. `records`: the process's record
// limit, which the period reads' failures go through.
QuotaDeps NewQuota(const shared::logger::LoggerPtr& logger,
                   const std::shared_ptr<infrastructure::cache::RedisClient>& redis,
                   const std::shared_ptr<application::traffic::HourlyTrafficCache>& hourly, const Stores& stores,
                   std::shared_ptr<shared::logger::RecordLimit> records);

// Usage and quotas: the quota of QuotaDeps, the enforcement behind the
// traffic paths' quick check (suspension through the subscription use
// cases), the roll-ups with their scheduler (built, not started), the
// statistics and the dashboard.
struct UsageDeps {
  std::shared_ptr<domain::subscription::SubscriptionUsageRepository> UsageRepo;
  std::shared_ptr<application::subscription::SubscriptionQuotaCache> QuotaCache;
  std::shared_ptr<application::subscription::PeriodUsageReader> PeriodUsage;
  std::shared_ptr<application::subscription::QuotaService> QuotaService;
  std::shared_ptr<application::subscription::QuotaCacheSyncService> QuotaCacheSync;
  std::shared_ptr<application::subscription::TrafficLimitEnforcementService> TrafficLimitEnforcement;
  // The check after each charged report, which the node and forward
  // traffic intakes run off the caller (AgentDeps::QuotaChecks).
  std::shared_ptr<application::subscription::NodeTrafficLimitCheck> TrafficLimitCheck;
  std::shared_ptr<application::subscription::AggregateUsageUseCase> Aggregator;
  std::shared_ptr<infrastructure::scheduler::UsageAggregationScheduler> UsageAggregationScheduler;
  std::shared_ptr<handlers::DashboardHandler> DashboardHandler;
  std::shared_ptr<application::subscription::GetSubscriptionUsageStatsUseCase> SubscriptionUsageStats;
  // GET /subscriptions/:sid/traffic-stats
  std::shared_ptr<handlers::SubscriptionTrafficStatsHandler> SubscriptionTrafficStatsHandler;
  // /admin/traffic-stats
  std::shared_ptr<application::subscription::TrafficStatsUseCases> TrafficStats;
  std::shared_ptr<handlers::TrafficStatsHandler> AdminTrafficStatsHandler;
};

// Raw usage records are kept this many days.
inline constexpr int kUsageRetentionDays = 90;

// Builds the above over the stores (nodes and forwarding rules give the
// statistics the public ids of resources).
// The roll-ups run once per slot across the server processes through
// `slots`.
UsageDeps NewUsage(const std::shared_ptr<shared::db::Database>& db, const shared::logger::LoggerPtr& logger,
                   const std::shared_ptr<application::traffic::HourlyTrafficCache>& hourly, const Stores& stores,
                   const QuotaDeps& quota, const SubscriptionDeps& subscriptions,
                   const infrastructure::scheduler::SlotSource& slots,
                   const std::shared_ptr<shared::utils::TaskLane>& tasks);

// A subscription's forwarding traffic between two instants as the quota's
// period reader reads it, for the forwarding usage.
std::shared_ptr<application::forward::SubscriptionForwardTraffic> NewForwardPeriodTraffic(const QuotaDeps& quota);
// A subscription's use in its current period as its quota counts it, for
// the bot's traffic reminders.
std::shared_ptr<application::telegram::PeriodUseReader> NewTelegramPeriodUse(const QuotaDeps& quota);
// The daily rows of the platform's older traffic (every type) for the
// bot's summaries.
std::shared_ptr<application::telegram::DailyUsageReader> NewTelegramDailyUsage(const Stores& stores);
// A subscription's use in its current period as its quota counts it, for
// the usage header of the subscription links.
std::shared_ptr<application::node::usecases::SubscriptionTrafficReader> NewSubscriptionTrafficReader(
    const QuotaDeps& quota);

}  // namespace tavok::interfaces::http::wire
