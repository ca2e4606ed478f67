#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "internal/application/subscription/usecases/usage_aggregator.hpp"
#include "internal/application/traffic/hourly_traffic_cache.hpp"
#include "internal/domain/subscription/usage_repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::subscription {

// Turns a day's hour buckets into daily rows, last month's daily rows into
// monthly rows, and prunes raw usage records. A run writes all its rows in
// one store write (the daily ones with their day totals), all or none;
// upserts replace the counters, so running a roll-up again for the same day
// or month rewrites its rows with the same sums. A day is written whole: an
// hour that cannot be read fails its roll-up, but at the day's last try.
// Each run keeps its own map; runs share no state and take no lock (only
// the last day told of at info is remembered).
class AggregateUsageUseCase final : public UsageAggregator {
 public:
  AggregateUsageUseCase(std::shared_ptr<::tavok::domain::subscription::SubscriptionUsageRepository> usage,
                        std::shared_ptr<::tavok::domain::subscription::SubscriptionUsageStatsRepository> stats,
                        std::shared_ptr<traffic::HourlyTrafficCache> hourly, shared::logger::LoggerPtr log);

  // Throws "failed to fetch daily stats (last_id <id>): ..." (nothing
  // written) or "monthly aggregation completed with <n> errors".
  void RollUpMonth(const shared::Context& ctx, shared::Instant month) override;
  void CleanupOldUsageData(const shared::Context& ctx, int retention_days) override;
  // Throws "daily aggregation completed with <n> errors" when the write
  // failed (n: every group, none written).
  DayRollUp RollUpDay(const shared::Context& ctx, shared::Instant day, bool last_try) override;
  void TellOfDayPastRollingUp(const shared::Context& ctx, shared::Instant day) override;

  // How far before a day with no daily rows the catch-up looks for rows
  // that show traffic flowed.
  static constexpr std::chrono::days kTrafficLookBack{7};

 private:
  DayRollUp RollUp(const shared::Context& ctx, shared::Instant day, bool last_try);
  // Whether `day` has daily rows.
  bool HasRows(const shared::Context& ctx, shared::Instant day) const;
  // Whether traffic can have flowed on `day`: the week before it has daily
  // rows, or its own hours or the next day's still have buckets.
  bool TrafficAround(const shared::Context& ctx, shared::Instant day) const;

  std::shared_ptr<::tavok::domain::subscription::SubscriptionUsageRepository> usage_;
  std::shared_ptr<::tavok::domain::subscription::SubscriptionUsageStatsRepository> stats_;
  std::shared_ptr<traffic::HourlyTrafficCache> hourly_;
  shared::logger::LoggerPtr log_;
  std::mutex mu_;
  // The last day told of at info as having no rows and no traffic around.
  std::string quiet_day_;
};

}  // namespace tavok::application::subscription
