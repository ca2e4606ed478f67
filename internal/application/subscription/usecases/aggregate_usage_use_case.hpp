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
// one store write (the daily ones with their day totals and the hours they
// were read from), all or none; upserts replace the counters, so running
// the monthly roll-up again rewrites its rows with the same sums. A day is
// written whole before its last try: an hour that cannot be read fails its
// roll-up. Its last try reads such hours again until just before the day
// leaves the buckets and writes what it read; later tries, while the
// buckets live, replace its rows only with a read of more hours (the
// store compares under the day's lock). Each run keeps its own map; runs
// share no state (only the last day told of at info is remembered).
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
  DayRollUp RollUpDay(const shared::Context& ctx, shared::Instant day, const DayTry& attempt) override;
  void TellOfDayPastRollingUp(const shared::Context& ctx, shared::Instant day) override;

  // How far before a day with no daily rows the catch-up looks for rows
  // that show traffic flowed.
  static constexpr std::chrono::days kTrafficLookBack{7};

 private:
  // What a try read of a day (defined with the use case).
  struct DayRead;
  // `stored`: the hours the day's rows were read from (0: none).
  DayRollUp RollUp(const shared::Context& ctx, shared::Instant day, const DayTry& attempt,
                   ::tavok::domain::subscription::DayHours stored);
  // Reads the hours of the day beginning at `start` that `read` lacks
  // (those that fail stay lacking), or stops at the first that fails.
  void ReadHours(const shared::Context& ctx, shared::Instant start, DayRead& read, bool first_failure_ends) const;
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
