#include "internal/interfaces/http/wire/usage.hpp"

#include <chrono>

#include "internal/application/forward/agents/agent_ports.hpp"
#include "internal/application/forward/ports.hpp"
#include "internal/application/subscription/services/period_usage.hpp"
#include "internal/application/subscription/services/quota_service.hpp"
#include "internal/application/subscription/services/traffic_limit_check.hpp"
#include "internal/application/subscription/usecases/aggregate_usage_use_case.hpp"
#include "internal/application/subscription/usecases/subscription_usage_stats_use_case.hpp"
#include "internal/application/subscription/usecases/traffic_stats_use_cases.hpp"
#include "internal/application/telegram/ports.hpp"
#include "internal/application/traffic/hourly_traffic_cache.hpp"
#include "internal/application/user/usecases/get_dashboard_use_case.hpp"
#include "internal/infrastructure/cache/redis_subscription_quota_cache.hpp"
#include "internal/infrastructure/repository/usage_repositories.hpp"
#include "internal/infrastructure/scheduler/usage_aggregation_scheduler.hpp"
#include "internal/interfaces/http/handlers/dashboard_handler.hpp"
#include "internal/interfaces/http/handlers/node_hub_handler.hpp"
#include "internal/interfaces/http/handlers/subscription_traffic_stats_handler.hpp"
#include "internal/interfaces/http/handlers/traffic_stats_handler.hpp"
#include "internal/interfaces/http/wire/realtime.hpp"
#include "internal/interfaces/http/wire/subscription.hpp"

namespace tavok::interfaces::http::wire {

namespace {

namespace app_sub = application::subscription;

handlers::CachedQuotaInfo ToHub(const app_sub::CachedQuota& q) {
  return {q.Limit, q.PeriodStart, q.PeriodEnd, q.PlanType, q.Suspended};
}

std::optional<handlers::CachedQuotaInfo> ToHub(const std::optional<app_sub::CachedQuota>& q) {
  if (!q) return std::nullopt;
  return ToHub(*q);
}

// Older forward traffic for the forwarding usage: the daily rows of the
// forward-rule type.
class DailyForwardUsage : public application::forward::DailyForwardTraffic {
 public:
  explicit DailyForwardUsage(std::shared_ptr<domain::subscription::SubscriptionUsageStatsRepository> stats)
      : stats_(std::move(stats)) {}
  std::uint64_t Total(const shared::Context& ctx, const std::vector<std::uint64_t>& ids, shared::Instant from,
                      shared::Instant to) override {
    return stats_
        ->GetTotalBySubscriptionIDs(ctx, ids, std::string(application::traffic::kResourceTypeForwardRule),
                                    domain::subscription::Granularity::Daily(), from, to)
        .Total;
  }

 private:
  std::shared_ptr<domain::subscription::SubscriptionUsageStatsRepository> stats_;
};

// Older traffic of every type for the bot's reminders and summaries.
class TelegramDailyUsage : public application::telegram::DailyUsageReader {
 public:
  explicit TelegramDailyUsage(std::shared_ptr<domain::subscription::SubscriptionUsageStatsRepository> stats)
      : stats_(std::move(stats)) {}
  std::uint64_t SubscriptionsTotal(const shared::Context& ctx, const std::vector<std::uint64_t>& ids,
                                   shared::Instant from, shared::Instant to) override {
    return stats_
        ->GetTotalBySubscriptionIDs(ctx, ids, std::nullopt, domain::subscription::Granularity::Daily(), from, to)
        .Total;
  }
  std::uint64_t PlatformTotal(const shared::Context& ctx, shared::Instant from, shared::Instant to) override {
    return stats_->GetPlatformTotalUsageByResourceType(ctx, std::nullopt, from, to).Total;
  }

 private:
  std::shared_ptr<domain::subscription::SubscriptionUsageStatsRepository> stats_;
};

// The forward agents' quick quota check after each rule traffic report.
class ForwardQuota : public application::forward::ForwardQuotaCheck {
 public:
  explicit ForwardQuota(std::shared_ptr<app_sub::NodeTrafficLimitCheck> check) : check_(std::move(check)) {}
  void CheckAfterForwardTraffic(const shared::Context& ctx, std::uint64_t subscription_id) override {
    check_->CheckAndEnforceForwardTrafficLimit(ctx, subscription_id);
  }

 private:
  std::shared_ptr<app_sub::NodeTrafficLimitCheck> check_;
};

class HubQuotaCache : public handlers::NodeSubscriptionQuotaCache {
 public:
  explicit HubQuotaCache(std::shared_ptr<app_sub::SubscriptionQuotaCache> cache) : cache_(std::move(cache)) {}
  std::optional<handlers::CachedQuotaInfo> GetQuota(const shared::Context& ctx, std::uint64_t id) override {
    return ToHub(cache_->GetQuota(ctx, id));
  }
  void MarkSuspended(const shared::Context& ctx, std::uint64_t id) override { cache_->MarkSuspended(ctx, id); }

 private:
  std::shared_ptr<app_sub::SubscriptionQuotaCache> cache_;
};

class HubQuotaLoader : public handlers::NodeSubscriptionQuotaLoader {
 public:
  explicit HubQuotaLoader(std::shared_ptr<app_sub::QuotaCacheSyncService> sync) : sync_(std::move(sync)) {}
  std::optional<handlers::CachedQuotaInfo> LoadQuotaByID(const shared::Context& ctx, std::uint64_t id) override {
    return ToHub(sync_->LoadQuotaByID(ctx, id));
  }

 private:
  std::shared_ptr<app_sub::QuotaCacheSyncService> sync_;
};

class HubUsageReader : public handlers::NodeSubscriptionUsageReader {
 public:
  explicit HubUsageReader(std::shared_ptr<app_sub::QuotaService> quotas) : quotas_(std::move(quotas)) {}
  std::int64_t GetCurrentPeriodUsage(const shared::Context& ctx, std::uint64_t id, shared::Instant start,
                                     shared::Instant end, std::string_view plan_type) override {
    return quotas_->GetCurrentPeriodUsage(ctx, id, start, end, plan_type);
  }

 private:
  std::shared_ptr<app_sub::QuotaService> quotas_;
};

class HubEnforcer : public handlers::NodeTrafficEnforcer {
 public:
  explicit HubEnforcer(std::shared_ptr<app_sub::TrafficLimitEnforcementService> enforcement)
      : enforcement_(std::move(enforcement)) {}
  void CheckAndEnforceLimitForNode(const shared::Context& ctx, std::uint64_t id) override {
    enforcement_->CheckAndEnforceLimitForNode(ctx, id);
  }

 private:
  std::shared_ptr<app_sub::TrafficLimitEnforcementService> enforcement_;
};
constexpr std::chrono::seconds kQuotaCacheTTL = std::chrono::hours(1);
}  // namespace

UsageDeps NewUsage(const std::shared_ptr<shared::db::Database>& db, const shared::logger::LoggerPtr& logger,
                   const std::shared_ptr<infrastructure::cache::RedisClient>& redis,
                   const std::shared_ptr<application::traffic::HourlyTrafficCache>& hourly,
                   const std::shared_ptr<domain::user::Repository>& users,
                   const std::shared_ptr<domain::node::NodeRepository>& nodes,
                   const std::shared_ptr<domain::forward::Repository>& rules, SubscriptionDeps& subscriptions) {
  namespace app = application::subscription;
  UsageDeps d;
  d.UsageStatsRepo = std::make_shared<infrastructure::repository::SubscriptionUsageStatsRepositoryImpl>(db, logger);
  d.UsageRepo = std::make_shared<infrastructure::repository::SubscriptionUsageRepositoryImpl>(db, logger);
  d.QuotaCache = std::make_shared<infrastructure::cache::RedisSubscriptionQuotaCache>(redis, kQuotaCacheTTL);
  d.PeriodUsage = std::make_shared<app::PeriodUsageReader>(d.UsageStatsRepo, hourly, logger);
  d.QuotaService = std::make_shared<app::QuotaService>(subscriptions.SubscriptionRepo,
                                                       subscriptions.SubscriptionPlanRepo, d.PeriodUsage, logger);
  d.QuotaCacheSync = std::make_shared<app::QuotaCacheSyncService>(
      subscriptions.SubscriptionRepo, subscriptions.SubscriptionPlanRepo, d.QuotaCache, logger);
  d.TrafficLimitEnforcement = std::make_shared<app::TrafficLimitEnforcementService>(
      d.QuotaService, subscriptions.UseCases.Suspend, d.QuotaCacheSync, logger);
  d.NodeTrafficLimitCheck = std::make_shared<app::NodeTrafficLimitCheck>(d.QuotaCache, d.QuotaService, d.QuotaCacheSync,
                                                                         d.TrafficLimitEnforcement, logger);
  d.Aggregator = std::make_shared<app::AggregateUsageUseCase>(d.UsageRepo, d.UsageStatsRepo, hourly, logger);
  d.UsageAggregationScheduler =
      std::make_shared<infrastructure::scheduler::UsageAggregationScheduler>(d.Aggregator, kUsageRetentionDays, logger);
  d.DashboardHandler = std::make_shared<handlers::DashboardHandler>(
      std::make_shared<application::user::GetDashboardUseCase>(
          subscriptions.SubscriptionRepo, subscriptions.SubscriptionPlanRepo, d.PeriodUsage, logger),
      logger);
  d.SubscriptionUsageStats = std::make_shared<app::GetSubscriptionUsageStatsUseCase>(
      d.UsageStatsRepo, hourly, d.PeriodUsage, nodes, rules, logger);
  d.SubscriptionTrafficStatsHandler =
      std::make_shared<handlers::SubscriptionTrafficStatsHandler>(d.SubscriptionUsageStats, logger);
  d.TrafficStats =
      std::make_shared<app::TrafficStatsUseCases>(d.UsageStatsRepo, hourly, subscriptions.SubscriptionRepo,
                                                  subscriptions.SubscriptionPlanRepo, users, nodes, rules, logger);
  d.AdminTrafficStatsHandler = std::make_shared<handlers::TrafficStatsHandler>(d.TrafficStats, logger);

  subscriptions.SetQuotaCache(d.QuotaCache);
  subscriptions.SetQuotaCacheSyncer(d.QuotaCacheSync);
  return d;
}

NodeQuotaPorts NewNodeQuotaPorts(const UsageDeps& usage) {
  NodeQuotaPorts ports;
  ports.Cache = std::make_shared<HubQuotaCache>(usage.QuotaCache);
  ports.Loader = std::make_shared<HubQuotaLoader>(usage.QuotaCacheSync);
  ports.Usage = std::make_shared<HubUsageReader>(usage.QuotaService);
  ports.Enforcer = std::make_shared<HubEnforcer>(usage.TrafficLimitEnforcement);
  return ports;
}

std::shared_ptr<application::forward::DailyForwardTraffic> NewDailyForwardTraffic(const UsageDeps& usage) {
  return std::make_shared<DailyForwardUsage>(usage.UsageStatsRepo);
}

std::shared_ptr<application::telegram::DailyUsageReader> NewTelegramDailyUsage(const UsageDeps& usage) {
  return std::make_shared<TelegramDailyUsage>(usage.UsageStatsRepo);
}

std::shared_ptr<application::forward::ForwardQuotaCheck> NewForwardQuotaCheck(const UsageDeps& usage) {
  return std::make_shared<ForwardQuota>(usage.NodeTrafficLimitCheck);
}

}  // namespace tavok::interfaces::http::wire
