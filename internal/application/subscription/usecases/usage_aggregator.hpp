#pragma once

#include "internal/shared/context/context.hpp"

namespace tavok::application::subscription {

// What the usage aggregation scheduler drives: the daily and monthly
// roll-ups, the clean-up of raw usage records, and the catch-up of a daily
// roll-up missed while the process was down.
class UsageAggregator {
 public:
  virtual ~UsageAggregator() = default;
  virtual void AggregateDailyUsage(const shared::Context& ctx) = 0;
  virtual void AggregateMonthlyUsage(const shared::Context& ctx) = 0;
  virtual void CleanupOldUsageData(const shared::Context& ctx, int retention_days) = 0;
  // Rolls yesterday up when it has no daily rows yet; returns whether it ran.
  virtual bool CatchUpDailyUsage(const shared::Context& ctx) = 0;
};

}  // namespace tavok::application::subscription
