/*
 * Composes the quota and usage side of the server in two stages and adapts it for other modules.
 * NewQuota builds the period reader, the quota service and the cache; NewUsage later takes that
 * bundle, together with the finished subscription use cases, and adds enforcement, roll-ups,
 * statistics and handlers over the same shared objects. The adapter classes in the unnamed
 * namespace implement ports of the forwarding, node and Telegram layers by passing calls to one of
 * these objects or to the statistics store, so those layers need not know the subscription
 * services.
 */
#include "internal/interfaces/http/wire/usage.hpp"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <utility>

#include "internal/application/forward/ports.hpp"
#include "internal/application/node/usecases/generate_subscription_use_case.hpp"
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
#include "internal/interfaces/http/handlers/subscription_traffic_stats_handler.hpp"
#include "internal/interfaces/http/handlers/traffic_stats_handler.hpp"
#include "internal/interfaces/http/wire/stores.hpp"
#include "internal/interfaces/http/wire/subscription.hpp"
#include "internal/shared/utils/task_lane.hpp"

namespace tavok::interfaces::http::wire {

namespace {

namespace app_sub = application::subscription;

// The forwarding usage's reads: a subscription's forward-rule traffic
// between two instants, as the period reader reads it.
class ForwardPeriodTraffic : public application::forward::SubscriptionForwardTraffic {
 public:
  explicit ForwardPeriodTraffic(std::shared_ptr<app_sub::PeriodUsageReader> usage) : usage_(std::move(usage)) {}
  // Narrows the period reader to the forward-rule resource type and keeps only the total, dropping
  // the split by direction. The instants are passed on unchanged, so the reader's treatment of the
  // bounds is the one callers get.
  std::uint64_t Used(const shared::Context& ctx, std::uint64_t subscription_id, shared::Instant from,
                     shared::Instant to) override {
    return usage_->Read(ctx, subscription_id, std::string(application::traffic::kResourceTypeForwardRule), from, to)
        .Total;
  }

 private:
  std::shared_ptr<app_sub::PeriodUsageReader> usage_;
};

// The traffic reminders' reads: a subscription's period use as its quota
// counts it.
class QuotaPeriodUse : public application::telegram::PeriodUseReader {
 public:
  explicit QuotaPeriodUse(std::shared_ptr<app_sub::QuotaService> quotas) : quotas_(std::move(quotas)) {}
  // The period comes from the entity the caller holds, not from a fresh read: a subscription
  // loaded before its period rolled over yields the use of the old period. The result is a plain
  // figure, without the empty state that GetWholePeriodUse offers QuotaTrafficReader.
  std::uint64_t PeriodUse(const shared::Context& ctx, const domain::subscription::Subscription& s,
                          std::string_view plan_type) override {
    return quotas_->GetPeriodUse(ctx, s.ID(), plan_type, s.CurrentPeriodStart(), s.CurrentPeriodEnd()).Total;
  }

 private:
  std::shared_ptr<app_sub::QuotaService> quotas_;
};

// Older traffic of every type for the bot's summaries.
class TelegramDailyUsage : public application::telegram::DailyUsageReader {
 public:
  explicit TelegramDailyUsage(std::shared_ptr<domain::subscription::SubscriptionUsageStatsRepository> stats)
      : stats_(std::move(stats)) {}
  std::uint64_t PlatformTotal(const shared::Context& ctx, shared::Instant from, shared::Instant to) override {
    // std::nullopt as the resource type sets no filter, so the sum spans node and forwarding
    // traffic alike. The hour buckets are not consulted here; a caller that wants the latest
    // traffic has to add it from there.
    return stats_->GetPlatformTotalUsageByResourceType(ctx, std::nullopt, from, to).Total;
  }

 private:
  std::shared_ptr<domain::subscription::SubscriptionUsageStatsRepository> stats_;
};

// The usage header of the subscription links: the period's use as the
// quota counts it, each direction apart, or nothing when a part of it
// could not be read.
class QuotaTrafficReader : public application::node::usecases::SubscriptionTrafficReader {
 public:
  explicit QuotaTrafficReader(std::shared_ptr<app_sub::QuotaService> quotas) : quotas_(std::move(quotas)) {}
  // The link resolved the subscription (usable, so never suspended) with
  // its plan type and period: no second read of either.
  std::optional<application::node::usecases::SubscriptionTrafficUsage> GetUsage(
      const shared::Context& ctx, const application::node::usecases::SubscriptionValidationResult& sub) override {
    const auto used = quotas_->GetWholePeriodUse(ctx, sub.SubscriptionID, sub.PlanType, sub.PeriodStart, sub.PeriodEnd);
    // Unknown must stay distinct from zero: reporting 0 bytes after a failed read would show the
    // client an untouched quota. The test is on the optional, not on the figures, so a true use of
    // 0 is still returned.
    if (!used) return std::nullopt;
    // Filled by position, upload before download; exchanging the two would still compile and
    // report the directions the wrong way round.
    return application::node::usecases::SubscriptionTrafficUsage{used->Upload, used->Download};
  }

 private:
  std::shared_ptr<app_sub::QuotaService> quotas_;
};

// Hours convert to seconds implicitly because nothing is lost: 1 h becomes 3600 s.
constexpr std::chrono::seconds kQuotaCacheTTL = std::chrono::hours(1);
}  // namespace

QuotaDeps NewQuota(const shared::logger::LoggerPtr& logger,
                   const std::shared_ptr<infrastructure::cache::RedisClient>& redis,
                   const std::shared_ptr<application::traffic::HourlyTrafficCache>& hourly, const Stores& stores,
                   std::shared_ptr<shared::logger::RecordLimit> records) {
  QuotaDeps q;
  q.QuotaCache = std::make_shared<infrastructure::cache::RedisSubscriptionQuotaCache>(redis, kQuotaCacheTTL);
  // Moved before the period reader is built, which is why the reader takes q.Records: the
  // parameter `records` is empty from here on, and passing it below would hand over a null
  // pointer.
  q.Records = std::move(records);
  q.PeriodUsage =
      std::make_shared<app_sub::PeriodUsageReader>(stores.UsageStats, hourly, stores.UsageBases, logger, q.Records);
  // Has to follow the period reader: the shared pointer is copied at construction, so building the
  // service earlier would leave it with a null reader for good.
  q.QuotaService = std::make_shared<app_sub::QuotaService>(stores.Subscriptions, stores.Plans, q.PeriodUsage, logger);
  // Writes to the same cache object that NewUsage later gives to the traffic limit check, so what
  // is stored here is what the check looks up.
  q.QuotaCacheSync =
      std::make_shared<app_sub::QuotaCacheSyncService>(stores.Subscriptions, stores.Plans, q.QuotaCache, logger);
  return q;
}

// `subscriptions` must already be complete, since its Suspend use case is copied during the build.
// Within the function the order follows the dependencies: each service is assigned to its field
// before a later one copies it.
UsageDeps NewUsage(const std::shared_ptr<shared::db::Database>& db, const shared::logger::LoggerPtr& logger,
                   const std::shared_ptr<application::traffic::HourlyTrafficCache>& hourly, const Stores& stores,
                   const QuotaDeps& quota, const SubscriptionDeps& subscriptions,
                   const infrastructure::scheduler::SlotSource& slots,
                   const std::shared_ptr<shared::utils::TaskLane>& tasks) {
  namespace app = application::subscription;
  UsageDeps d;
  d.UsageRepo = std::make_shared<infrastructure::repository::SubscriptionUsageRepositoryImpl>(db, logger);
  // These are copies of pointers, not new services: the subscription use cases and the checks
  // built below work on one cache and one way of counting.
  d.QuotaCache = quota.QuotaCache;
  d.PeriodUsage = quota.PeriodUsage;
  d.QuotaService = quota.QuotaService;
  d.QuotaCacheSync = quota.QuotaCacheSync;
  d.TrafficLimitEnforcement = std::make_shared<app::TrafficLimitEnforcementService>(
      d.QuotaService, subscriptions.UseCases.Suspend, d.QuotaCacheSync, logger);
  // Tested before the lambda below captures the pointer. A missing lane would otherwise show only
  // when the first enforcement is posted, while a report is being handled; the exception stops the
  // composition instead.
  if (!tasks) throw std::invalid_argument("NewUsage: no background tasks");
  // An enforcement leaves the report's path for the background tasks.
  d.TrafficLimitCheck = std::make_shared<app::NodeTrafficLimitCheck>(
      d.QuotaCache, d.QuotaService, d.QuotaCacheSync, d.TrafficLimitEnforcement, logger, quota.Records,
      [tasks](std::function<void()> task) { tasks->Post(std::move(task)); });
  d.Aggregator = std::make_shared<app::AggregateUsageUseCase>(d.UsageRepo, stores.UsageStats, hourly, logger);
  d.UsageAggregationScheduler = std::make_shared<infrastructure::scheduler::UsageAggregationScheduler>(
      d.Aggregator, kUsageRetentionDays, slots, logger);
  d.DashboardHandler =
      std::make_shared<handlers::DashboardHandler>(std::make_shared<application::user::GetDashboardUseCase>(
                                                       stores.Subscriptions, stores.Plans, d.PeriodUsage, logger),
                                                   logger);
  d.SubscriptionUsageStats = std::make_shared<app::GetSubscriptionUsageStatsUseCase>(
      stores.UsageStats, hourly, d.PeriodUsage, stores.Nodes, stores.ForwardRules, logger);
  d.SubscriptionTrafficStatsHandler =
      std::make_shared<handlers::SubscriptionTrafficStatsHandler>(d.SubscriptionUsageStats, logger);
  // Takes the quota's record limit rather than one of its own, so its log records count against
  // the same limit as those of the period reader.
  d.TrafficStats = std::make_shared<app::TrafficStatsUseCases>(stores.UsageStats, hourly, stores.Subscriptions,
                                                               stores.Plans, stores.Users, stores.Nodes,
                                                               stores.ForwardRules, logger, quota.Records);
  d.AdminTrafficStatsHandler = std::make_shared<handlers::TrafficStatsHandler>(d.TrafficStats, logger);
  return d;
}

// Returned as the port's type because the adapter class is local to this source file. It needs
// only the result of NewQuota, so forwarding can be wired before NewUsage has run.
std::shared_ptr<application::forward::SubscriptionForwardTraffic> NewForwardPeriodTraffic(const QuotaDeps& quota) {
  return std::make_shared<ForwardPeriodTraffic>(quota.PeriodUsage);
}

std::shared_ptr<application::telegram::PeriodUseReader> NewTelegramPeriodUse(const QuotaDeps& quota) {
  return std::make_shared<QuotaPeriodUse>(quota.QuotaService);
}

// Takes the stores instead of QuotaDeps because it sums the whole platform's rows and applies no
// plan or period of a subscription.
std::shared_ptr<application::telegram::DailyUsageReader> NewTelegramDailyUsage(const Stores& stores) {
  return std::make_shared<TelegramDailyUsage>(stores.UsageStats);
}

std::shared_ptr<application::node::usecases::SubscriptionTrafficReader> NewSubscriptionTrafficReader(
    const QuotaDeps& quota) {
  return std::make_shared<QuotaTrafficReader>(quota.QuotaService);
}

}  // namespace tavok::interfaces::http::wire
