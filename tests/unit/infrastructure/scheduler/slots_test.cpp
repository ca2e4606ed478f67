/*
 * Asks slot schedules for their slots around fixed times, without threads or waiting. Each row
 * gives one time to FirstFrom and LastAt and compares the name and due time of both slots as text.
 * The second test goes through SlotSource, which hands back either the schedule it was given or
 * one built on the test interval.
 */
#include "internal/infrastructure/scheduler/slots.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/shared/utils/time_format.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono;
namespace infra_scheduler = infrastructure::scheduler;

// A business-zone (UTC+08:00) local time as an instant.
shared::Instant BizAt(int y, unsigned m, unsigned d, int h, int min = 0, int s = 0) {
  // The local fields are first taken as if they were UTC, then eight hours are removed.
  // BizAt(2025, 3, 10, 3) is 19:00 UTC on 9 March, so early local hours fall on the previous UTC
  // day.
  return sys_days{year{y} / m / d} + hours(h) + minutes(min) + seconds(s) - hours(8);
}

// Joins name and due time so that one comparison covers both and a failure prints both.
std::string SlotText(const infra_scheduler::Slot& s) { return s.Name + " @ " + shared::utils::FormatRFC3339(s.Due); }

// Each schedule's slots around a time: the first due at or after it, the
// last due at or before it, and the names every process gives them.
TEST(SlotScheduleTest, FirstAndLastSlotsAndTheirNames) {
  struct Case {
    const char* name;
    std::shared_ptr<const infra_scheduler::SlotSchedule> schedule;
    shared::Instant now;
    infra_scheduler::Slot first;
    infra_scheduler::Slot last;
  };
  const auto daily = infra_scheduler::DailyAt(3);
  const auto weekly = infra_scheduler::WeeklyAt(1, 9);  // Mondays at 09:00
  const auto monthly = infra_scheduler::MonthlyAt(4);
  const auto every = infra_scheduler::Every(minutes(2));
  // A time exactly on a slot belongs to it, so first and last are then the same slot. Daily and
  // weekly slots are named by local date, monthly ones by year and month, and interval slots by
  // their UTC time. On Sunday 16 March at 20:00 the weekly schedule gives Monday the 17th and
  // Monday the 10th; at 12:01:01 the two-minute one gives 12:02 and 12:00.
  const Case cases[] = {
      {"daily before the hour",
       daily,
       BizAt(2025, 3, 10, 2, 59),
       {"2025-03-10", BizAt(2025, 3, 10, 3)},
       {"2025-03-09", BizAt(2025, 3, 9, 3)}},
      {"daily on the hour",
       daily,
       BizAt(2025, 3, 10, 3),
       {"2025-03-10", BizAt(2025, 3, 10, 3)},
       {"2025-03-10", BizAt(2025, 3, 10, 3)}},
      {"daily after, across a month end",
       daily,
       BizAt(2025, 2, 28, 12),
       {"2025-03-01", BizAt(2025, 3, 1, 3)},
       {"2025-02-28", BizAt(2025, 2, 28, 3)}},
      {"weekly on the Monday before",
       weekly,
       BizAt(2025, 3, 10, 8),
       {"2025-03-10", BizAt(2025, 3, 10, 9)},
       {"2025-03-03", BizAt(2025, 3, 3, 9)}},
      {"weekly on a Sunday",
       weekly,
       BizAt(2025, 3, 16, 20),
       {"2025-03-17", BizAt(2025, 3, 17, 9)},
       {"2025-03-10", BizAt(2025, 3, 10, 9)}},
      {"monthly on the 1st after",
       monthly,
       BizAt(2025, 3, 1, 4, 1),
       {"2025-04", BizAt(2025, 4, 1, 4)},
       {"2025-03", BizAt(2025, 3, 1, 4)}},
      {"monthly in January, across a year",
       monthly,
       BizAt(2026, 1, 1, 3),
       {"2026-01", BizAt(2026, 1, 1, 4)},
       {"2025-12", BizAt(2025, 12, 1, 4)}},
      {"every 2 minutes, between",
       every,
       sys_days{2025y / 3 / 10} + hours(12) + seconds(61),
       {"2025-03-10T12:02:00Z", sys_days{2025y / 3 / 10} + hours(12) + minutes(2)},
       {"2025-03-10T12:00:00Z", sys_days{2025y / 3 / 10} + hours(12)}},
      {"every 2 minutes, on one",
       every,
       sys_days{2025y / 3 / 10} + hours(12),
       {"2025-03-10T12:00:00Z", sys_days{2025y / 3 / 10} + hours(12)},
       {"2025-03-10T12:00:00Z", sys_days{2025y / 3 / 10} + hours(12)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SlotText(c.schedule->FirstFrom(c.now)), SlotText(c.first)) << c.name;
    EXPECT_EQ(SlotText(c.schedule->LastAt(c.now)), SlotText(c.last)) << c.name;
  }
  // The interval is rejected when the schedule is made, before a slot is asked for.
  EXPECT_THROW(infra_scheduler::Every(milliseconds(500)), std::invalid_argument)
      << "two slots of one second share a name";
}

// The test interval replaces every job's own times and shortens the claims.
TEST(SlotScheduleTest, ATestIntervalReplacesEverySchedule) {
  // With TestInterval left unset, the schedule keeps its own period of one day.
  infra_scheduler::SlotSource real;
  EXPECT_EQ(real.Schedule(infra_scheduler::DailyAt(3))->Period(), days(1));
  infra_scheduler::SlotSource test;
  test.TestInterval = seconds(2);
  EXPECT_EQ(test.Schedule(infra_scheduler::DailyAt(3))->Period(), seconds(2));
  // The monthly times no longer count: one second after midnight, the next two-second slot is at
  // 00:00:02, and its name takes the interval form.
  EXPECT_EQ(test.Schedule(infra_scheduler::MonthlyAt(4))->FirstFrom(sys_days{2025y / 3 / 10} + seconds(1)).Name,
            "2025-03-10T00:00:02Z");
}

}  // namespace
}  // namespace tavok::testing
