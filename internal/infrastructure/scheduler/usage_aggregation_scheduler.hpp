#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/application/subscription/usecases/usage_aggregator.hpp"
#include "internal/infrastructure/scheduler/slot_job.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::infrastructure::scheduler {

// Next run times in the business zone: today's (or this month's) slot when
// now is not past it, else the next day's (month's).
shared::Instant NextDailyRunTime(shared::Instant now);    // 03:00 every day
shared::Instant NextMonthlyRunTime(shared::Instant now);  // 04:00 on the 1st
shared::Instant NextCleanupRunTime(shared::Instant now);  // 05:00 every day

// How often a day whose roll-up failed, or a month waiting for its last
// day, is tried again (under scheduler.test_slot_seconds, every test slot
// interval).
inline constexpr std::chrono::minutes kDayRollUpRetry{10};

// Runs the daily roll-up at 03:00, the monthly one on the 1st at 04:00 and
// the clean-up at 05:00 (business zone), each once per slot across the
// server processes ("usage-daily", "usage-monthly", "usage-cleanup"; see
// SlotJob), on a thread of its own. A daily slot rolls up the day before
// its date unless that day has whole rows; a try that could not read every
// hour (or failed) writes nothing, and the slot is tried again every
// kDayRollUpRetry until the day's last try, which reads the hours that
// fail again until just before the day leaves the buckets and then writes
// what it read. A day so written without some hours is tried again every
// kDayRollUpRetry while its buckets live (kDayRollUpWindow), its rows
// replaced only by a read of more hours. A monthly slot rolls up the
// month before its own once the month's last day is whole, or its buckets
// have left their window: it rolls that day up first, and while that day
// is unread or short, or the month's rows cannot be written, it is tried
// again as the daily slot is, its last try at the end of the day's window.
// When the claims cannot be reached the daily slot is run all the same. A
// daily roll-up that no process ran is caught up at start: the last daily
// slot, unless it ran. Stop ends a last try's waits (it writes what it
// read), waits for a running roll-up to finish, without a time limit, and
// not for a try to come.
class UsageAggregationScheduler {
 public:
  UsageAggregationScheduler(std::shared_ptr<application::subscription::UsageAggregator> aggregator, int retention_days,
                            const SlotSource& slots, shared::logger::LoggerPtr log);
  ~UsageAggregationScheduler();
  UsageAggregationScheduler(const UsageAggregationScheduler&) = delete;
  UsageAggregationScheduler& operator=(const UsageAggregationScheduler&) = delete;

  void Start();
  void Stop();

 private:
  enum class Loop { Daily, Monthly, Cleanup };
  // What the loop's slot runs; when to try it again, if it is to be.
  std::optional<shared::Instant> Execute(Loop loop, const shared::Context& ctx, const Slot& slot, bool late);
  std::optional<shared::Instant> RollUpDay(const shared::Context& ctx, const Slot& slot, bool late);
  std::optional<shared::Instant> RollUpMonth(const shared::Context& ctx, const Slot& slot);
  // When a day whose try of `kind` did not finish it is tried again, if it
  // is to be.
  std::optional<shared::Instant> NextDayTry(shared::Instant day, application::subscription::DayTryKind kind) const;

  std::shared_ptr<application::subscription::UsageAggregator> aggregator_;
  int retention_days_;
  std::chrono::milliseconds day_retry_;
  shared::logger::LoggerPtr log_;
  std::unique_ptr<SlotJob> daily_;
  std::unique_ptr<SlotJob> monthly_;
  std::unique_ptr<SlotJob> cleanup_;
  // Cancelled at Stop, before the jobs are stopped: a day's last try ends
  // its waits for hours to read again (DayTry::Stop).
  shared::Context stopping_;
  shared::Context::Canceller stop_;
  bool started_ = false;
  bool stopped_ = false;
  // The last day past rolling up told of at start (the daily job's thread
  // alone): a start-up slot's tries again tell of it once.
  std::string told_day_;
};

}  // namespace tavok::infrastructure::scheduler
