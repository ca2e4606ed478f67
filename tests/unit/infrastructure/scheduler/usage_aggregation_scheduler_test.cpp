#include "internal/infrastructure/scheduler/usage_aggregation_scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "internal/shared/utils/time_format.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/local_slot_claims.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono;
using infrastructure::scheduler::NextCleanupRunTime;
using infrastructure::scheduler::NextDailyRunTime;
using infrastructure::scheduler::NextMonthlyRunTime;
using infrastructure::scheduler::UsageAggregationScheduler;

// A business-zone (UTC+08:00) local time as an instant.
shared::Instant Biz(int y, unsigned m, unsigned d, int h, int min = 0, int s = 0) {
  return sys_days{year{y} / m / d} + hours(h) + minutes(min) + seconds(s) - hours(8);
}

TEST(UsageAggregationScheduleTest, NextRunTimes) {
  struct Case {
    const char* name;
    shared::Instant now;
    shared::Instant (*next)(shared::Instant);
    shared::Instant want;
  };
  const Case cases[] = {
      {"daily a minute before", Biz(2025, 3, 10, 2, 59), NextDailyRunTime, Biz(2025, 3, 10, 3)},
      {"daily exactly at", Biz(2025, 3, 10, 3), NextDailyRunTime, Biz(2025, 3, 10, 3)},
      {"daily just after", Biz(2025, 3, 10, 3, 0, 1), NextDailyRunTime, Biz(2025, 3, 11, 3)},
      {"daily across a month end", Biz(2025, 2, 28, 12), NextDailyRunTime, Biz(2025, 3, 1, 3)},
      {"monthly on the 1st before", Biz(2025, 3, 1, 3, 59), NextMonthlyRunTime, Biz(2025, 3, 1, 4)},
      {"monthly on the 1st after", Biz(2025, 3, 1, 4, 1), NextMonthlyRunTime, Biz(2025, 4, 1, 4)},
      {"monthly on 31 January", Biz(2025, 1, 31, 5), NextMonthlyRunTime, Biz(2025, 2, 1, 4)},
      {"monthly in December", Biz(2025, 12, 15, 0), NextMonthlyRunTime, Biz(2026, 1, 1, 4)},
      {"cleanup before", Biz(2025, 3, 10, 4), NextCleanupRunTime, Biz(2025, 3, 10, 5)},
      {"cleanup after", Biz(2025, 3, 10, 23), NextCleanupRunTime, Biz(2025, 3, 11, 5)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shared::utils::FormatRFC3339(c.next(c.now)), shared::utils::FormatRFC3339(c.want)) << c.name;
  }
}

class RecordingAggregator final : public application::subscription::UsageAggregator {
 public:
  void RollUpMonth(const shared::Context&, shared::Instant) override { ++monthly; }
  void CleanupOldUsageData(const shared::Context&, int) override { ++cleanups; }
  application::subscription::DayRollUp RollUpDay(const shared::Context&, shared::Instant day, bool) override {
    rolled_up = shared::utils::FormatRFC3339(day);
    if (++roll_ups == 1) caught_up.set_value();
    if (fail_roll_up) throw std::runtime_error("database down");
    return application::subscription::DayRollUp::Written;
  }
  void TellOfDayPastRollingUp(const shared::Context&, shared::Instant day) override {
    told = shared::utils::FormatRFC3339(day);
  }

  std::atomic<int> monthly{0}, cleanups{0}, roll_ups{0};
  std::string rolled_up, told;
  bool fail_roll_up = false;
  std::promise<void> caught_up;
};

// Down over 03:00: at start the slot's day is rolled up, and the day
// before it, past rolling up, is looked at; a failed roll-up waits for its
// next try, which a stop does not wait for.
TEST(UsageAggregationSchedulerTest, CatchesUpAtStartThenWaitsAndStops) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "roll-up fails" : "roll-up runs");
    ManualClock clock(Biz(2025, 3, 10, 10));  // the process was down over 03:00
    auto aggregator = std::make_shared<RecordingAggregator>();
    aggregator->fail_roll_up = fail;
    LogCapture logs;
    UsageAggregationScheduler scheduler(aggregator, 90, LocalSlots(), logs.Logger());
    scheduler.Start();
    ASSERT_EQ(aggregator->caught_up.get_future().wait_for(seconds(30)), std::future_status::ready);
    if (fail) {
      ASSERT_TRUE(Eventually([&] { return !logs.WithMessage("scheduled slot to be tried again").empty(); }));
      EXPECT_EQ(logs.WithMessage("scheduled slot to be tried again")[0].value("at", ""),
                shared::utils::FormatRFC3339(Biz(2025, 3, 10, 10, 10)));
    }
    scheduler.Stop();
    scheduler.Stop();  // a second stop returns at once
    EXPECT_EQ(aggregator->roll_ups, 1);
    EXPECT_EQ(aggregator->rolled_up, shared::utils::FormatRFC3339(Biz(2025, 3, 9, 0)));
    EXPECT_EQ(aggregator->told, shared::utils::FormatRFC3339(Biz(2025, 3, 8, 0)));
    EXPECT_EQ(aggregator->monthly + aggregator->cleanups, 0) << "nothing is due yet";
    EXPECT_EQ(logs.WithMessage("usage aggregation scheduler stopped").size(), 1u);
    EXPECT_EQ(logs.WithMessage("daily usage aggregation failed").size(), fail ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tavok::testing
