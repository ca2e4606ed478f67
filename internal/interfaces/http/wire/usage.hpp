#pragma once

#include <memory>

#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
class Database;
}
namespace tavok::domain::subscription {
class SubscriptionUsageStatsRepository;
class SubscriptionUsageRepository;
}  // namespace tavok::domain::subscription
namespace tavok::domain::user {
class Repository;
}
namespace tavok::domain::node {
class NodeRepository;
}
namespace tavok::domain::forward {
class Repository;
}
namespace tavok::application::traffic {
class HourlyTrafficCache;
}
namespace tavok::application::forward {
class DailyForwardTraffic;
class ForwardQuotaCheck;
}  // namespace tavok::application::forward
namespace tavok::application::telegram {
class DailyUsageReader;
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
}
namespace tavok::interfaces::http::handlers {
class DashboardHandler;
class SubscriptionTrafficStatsHandler;
class TrafficStatsHandler;
}  // namespace tavok::interfaces::http::handlers

namespace tavok::interfaces::http::wire {

struct SubscriptionDeps;
struct NodeQuotaPorts;

// Usage and quotas: the statistics stores, the quota cache in Redis, the
// period-use reader every reader of use shares, the quota service, the
// cache sync and the enforcement behind the traffic paths' quick check, the
// roll-ups with their scheduler (built, not started), and the dashboard.
struct UsageDeps {
  std::shared_ptr<domain::subscription::SubscriptionUsageStatsRepository> UsageStatsRepo;
  std::shared_ptr<domain::subscription::SubscriptionUsageRepository> UsageRepo;
  std::shared_ptr<application::subscription::SubscriptionQuotaCache> QuotaCache;
  std::shared_ptr<application::subscription::PeriodUsageReader> PeriodUsage;
  std::shared_ptr<application::subscription::QuotaService> QuotaService;
  std::shared_ptr<application::subscription::QuotaCacheSyncService> QuotaCacheSync;
  std::shared_ptr<application::subscription::TrafficLimitEnforcementService> TrafficLimitEnforcement;
  // What the node agents' websocket calls after each accepted traffic
  // report.
  std::shared_ptr<application::subscription::NodeTrafficLimitCheck> NodeTrafficLimitCheck;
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

// Builds the above over the subscription stores (nodes and forwarding rules
// give the statistics the public ids of resources) and hands the quota cache
// and its sync to the subscription use cases (suspension clears an entry;
// unsuspension, renewal, change of plan and usage reset rewrite it).
UsageDeps NewUsage(const std::shared_ptr<shared::db::Database>& db, const shared::logger::LoggerPtr& logger,
                   const std::shared_ptr<infrastructure::cache::RedisClient>& redis,
                   const std::shared_ptr<application::traffic::HourlyTrafficCache>& hourly,
                   const std::shared_ptr<domain::user::Repository>& users,
                   const std::shared_ptr<domain::node::NodeRepository>& nodes,
                   const std::shared_ptr<domain::forward::Repository>& rules, SubscriptionDeps& subscriptions);

// The node websocket's quota ports over the quota cache, its loader, the
// quota service and the enforcement of `usage`.
NodeQuotaPorts NewNodeQuotaPorts(const UsageDeps& usage);

// The daily rows of older traffic for the forwarding usage (forward-rule
// rows) and for the bot's reminders and summaries (every type).
std::shared_ptr<application::forward::DailyForwardTraffic> NewDailyForwardTraffic(const UsageDeps& usage);
std::shared_ptr<application::telegram::DailyUsageReader> NewTelegramDailyUsage(const UsageDeps& usage);
// The forward agents' quick quota check (REST and websocket traffic).
std::shared_ptr<application::forward::ForwardQuotaCheck> NewForwardQuotaCheck(const UsageDeps& usage);

}  // namespace tavok::interfaces::http::wire
