/*
 * Checks when usage aggregation is due and what the scheduler does about it. The next-run
 * functions are plain calculations compared in a table. The scheduler tests set a ManualClock,
 * start the scheduler against an aggregator that records its calls, and wait for a call or log
 * record before moving time or stopping. That waiting keeps the order fixed, since the scheduler
 * works on its own thread.
 */
#include "internal/infrastructure/scheduler/usage_aggregation_scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  // Local midnight lies on the previous UTC day: Biz(2025, 3, 9, 0) is 16:00 UTC on 8 March. Days
  // passed to the aggregator are such midnights.
  return sys_days{year{y} / m / d} + hours(h) + minutes(min) + seconds(s) - hours(8);
}

TEST(UsageAggregationScheduleTest, NextRunTimes) {
  struct Case {
    const char* name;
    shared::Instant now;
    // A plain function pointer lets one loop run the daily, monthly and cleanup functions.
    shared::Instant (*next)(shared::Instant);
    shared::Instant want;
  };
  // A time exactly on a run returns that run, while one second later gives the next day's. The
  // monthly rows start from the 31st and from December: the step goes to the 1st of the following
  // month, so 31 January gives 1 February and 15 December gives 1 January 2026.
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

// Counts the calls and keeps the last day of each kind. The counters are atomic, but the strings
// are not, so they are to be read after Stop, when the scheduler no longer writes them.
class RecordingAggregator final : public application::subscription::UsageAggregator {
 public:
  void RollUpMonth(const shared::Context&, shared::Instant) override { ++monthly; }
  void CleanupOldUsageData(const shared::Context&, int) override { ++cleanups; }
  application::subscription::DayRollUp RollUpDay(const shared::Context&, shared::Instant day,
                                                 const application::subscription::DayTry&) override {
    rolled_up = shared::utils::FormatRFC3339(day);
    // Set before the possible exception, so the test wakes whether the roll-up fails or not, and
    // on the first call only, because a promise takes one value.
    if (++roll_ups == 1) caught_up.set_value();
    if (fail_roll_up) throw std::runtime_error("database down");
    return application::subscription::DayRollUp::Written;
  }
  void TellOfDayPastRollingUp(const shared::Context&, shared::Instant day) override {
    told = shared::utils::FormatRFC3339(day);
  }

  std::atomic<int> monthly{0}, cleanups{0}, roll_ups{0};
  std::string rolled_up, told;
  // Not atomic, so it has to be set before the scheduler starts.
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
    // These are thirty seconds of real time, a limit for a stuck thread; the manual clock does not
    // move here.
    ASSERT_EQ(aggregator->caught_up.get_future().wait_for(seconds(30)), std::future_status::ready);
    if (fail) {
      // The retry is announced for 10:10, ten minutes after the clock's 10:00. Waiting for this
      // record means Stop arrives while that retry is pending.
      ASSERT_TRUE(Eventually([&] { return !logs.WithMessage("scheduled slot to be tried again").empty(); }));
      EXPECT_EQ(logs.WithMessage("scheduled slot to be tried again")[0].value("at", ""),
                shared::utils::FormatRFC3339(Biz(2025, 3, 10, 10, 10)));
    }
    scheduler.Stop();
    scheduler.Stop();  // a second stop returns at once
    // One call even in the failing case: the pending retry was dropped by the stop, not run early.
    EXPECT_EQ(aggregator->roll_ups, 1);
    // The slot of 10 March at 03:00 covers the day before it, the 9th. The 8th is the day older
    // than that, which is reported and not rolled up.
    EXPECT_EQ(aggregator->rolled_up, shared::utils::FormatRFC3339(Biz(2025, 3, 9, 0)));
    EXPECT_EQ(aggregator->told, shared::utils::FormatRFC3339(Biz(2025, 3, 8, 0)));
    // The cleanup hour of 05:00 has also passed by 10:00, yet it is not made up at start; the next
    // one falls on the 11th.
    EXPECT_EQ(aggregator->monthly + aggregator->cleanups, 0) << "nothing is due yet";
    EXPECT_EQ(logs.WithMessage("usage aggregation scheduler stopped").size(), 1u);
    EXPECT_EQ(logs.WithMessage("daily usage aggregation failed").size(), fail ? 1u : 0u);
  }
}

// A day that no try reads whole: each try is of the kind its time makes it
// (whole until 23:45 on the next day, then the last one, then fuller ones
// after midnight), and the tries end at the edge of its buckets' window,
// whether the day stays short (one error says so) or a fuller try makes it
// whole first.
TEST(UsageAggregationSchedulerTest, AShortDayIsTriedAgainUntilItsBucketsLeaveTheirWindow) {
  using application::subscription::DayRollUp;
  using application::subscription::DayTryKind;
  // Answers by the kind of try alone: a whole try is unreadable, the last one is short, and a
  // fuller one gives the result chosen by the case. The sequence of tries is then entirely the
  // scheduler's decision.
  class ShortDays final : public application::subscription::UsageAggregator {
   public:
    explicit ShortDays(DayRollUp fuller) : fuller_(fuller) {}
    void RollUpMonth(const shared::Context&, shared::Instant) override {}
    void CleanupOldUsageData(const shared::Context&, int) override {}
    void TellOfDayPastRollingUp(const shared::Context&, shared::Instant) override {}
    DayRollUp RollUpDay(const shared::Context&, shared::Instant day,
                        const application::subscription::DayTry& attempt) override {
      // The scheduler's thread appends here while the test polls Tries, so both take the lock.
      std::lock_guard lock(mu_);
      // Clock time, kind and day go into one string, so a single comparison of lists checks when,
      // how and for which day each try came.
      tries_.push_back(shared::utils::FormatRFC3339(shared::biztime::NowUTC()) + " " + Kind(attempt.Kind) + " " +
                       shared::utils::FormatRFC3339(day));
      if (attempt.Kind == DayTryKind::Whole) return DayRollUp::Unreadable;
      if (attempt.Kind == DayTryKind::Last) return DayRollUp::Short;
      return fuller_;
    }
    std::vector<std::string> Tries() {
      // Returns a copy, because a reference would be read after the lock is released.
      std::lock_guard lock(mu_);
      return tries_;
    }

   private:
    static std::string Kind(DayTryKind k) {
      return k == DayTryKind::Whole ? "whole" : k == DayTryKind::Last ? "last" : "fuller";
    }
    DayRollUp fuller_;
    std::mutex mu_;
    std::vector<std::string> tries_;
  };
  const auto at = [](int d, int h, int min) { return shared::utils::FormatRFC3339(Biz(2025, 3, d, h, min)); };
  const std::string day = shared::utils::FormatRFC3339(Biz(2025, 3, 9, 0));
  struct Case {
    const char* name;
    DayRollUp fuller;
    // The clock's stops after the slot at 03:00 on the 10th.
    std::vector<shared::Instant> stops;
    std::vector<std::string> want;
    bool stays_short;
  };
  // The stops choose the kind: 23:45 is the first moment of the last try, and the three after
  // midnight are fuller ones. In the first case the try at 00:52 would be followed by one at
  // 01:02, which no longer comes, so the error is due then. In the second, Written at 00:02 ends
  // the matter without an error.
  const std::vector<Case> cases = {
      {"short to the end",
       DayRollUp::Short,
       {Biz(2025, 3, 10, 23, 45), Biz(2025, 3, 11, 0, 2), Biz(2025, 3, 11, 0, 12), Biz(2025, 3, 11, 0, 52)},
       {at(10, 3, 0) + " whole " + day, at(10, 23, 45) + " last " + day, at(11, 0, 2) + " fuller " + day,
        at(11, 0, 12) + " fuller " + day, at(11, 0, 52) + " fuller " + day},
       true},
      {"made whole after midnight",
       DayRollUp::Written,
       {Biz(2025, 3, 10, 23, 45), Biz(2025, 3, 11, 0, 2)},
       {at(10, 3, 0) + " whole " + day, at(10, 23, 45) + " last " + day, at(11, 0, 2) + " fuller " + day},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly the slot's time, so the first whole try is made as soon as the scheduler starts.
    ManualClock clock(Biz(2025, 3, 10, 3));
    auto aggregator = std::make_shared<ShortDays>(c.fuller);
    LogCapture logs;
    UsageAggregationScheduler scheduler(aggregator, 90, LocalSlots(), logs.Logger());
    scheduler.Start();
    const std::string again = "scheduled slot to be tried again";
    // The 03:00 try must have ended before the clock moves, or its wait would be counted from the
    // new time.
    ASSERT_TRUE(Eventually([&] { return logs.WithMessage(again).size() == 1; }));
    for (std::size_t i = 0; i < c.stops.size(); ++i) {
      clock.Set(c.stops[i]);
      // One try at start plus one for each stop so far: two at i = 0, five at i = 3. However many
      // ten-minute waits a jump passes over, it brings a single try.
      ASSERT_TRUE(Eventually([&] { return aggregator->Tries().size() >= i + 2; })) << "stop " << i;
      // The final try announces no successor. With five expected tries, the stops 0 to 2 wait for
      // a record and stop 3 does not.
      if (i + 2 < c.want.size()) {
        ASSERT_TRUE(Eventually([&] { return logs.WithMessage(again).size() == i + 2; })) << "stop " << i;
        // The next try comes ten minutes after this one ended.
        EXPECT_EQ(logs.WithMessage(again).back().value("at", ""),
                  shared::utils::FormatRFC3339(c.stops[i] + minutes(10)));
      }
    }
    const std::string stays =
        "daily usage stays without the hours that could not be read: its buckets leave their "
        "window before another try";
    if (c.stays_short) {
      // Awaited before the clock moves on, so the error is tied to the last short try and not to
      // the later time.
      ASSERT_TRUE(Eventually([&] { return logs.WithMessage(stays).size() == 1; }));
    }
    // Past the window's edge nothing tries the day again.
    clock.Set(Biz(2025, 3, 11, 1, 30));
    // A try that should not happen cannot be waited for, so the scheduler gets one and a half real
    // seconds in which a wrong one would show up in the list.
    std::this_thread::sleep_for(milliseconds(1500));
    scheduler.Stop();
    EXPECT_EQ(aggregator->Tries(), c.want);
    EXPECT_EQ(logs.WithMessage(stays).size(), c.stays_short ? 1u : 0u);
    if (c.stays_short) {
      EXPECT_EQ(logs.WithMessage(stays)[0].value("level", ""), "ERROR");
    }
  }
}

}  // namespace
}  // namespace tavok::testing
