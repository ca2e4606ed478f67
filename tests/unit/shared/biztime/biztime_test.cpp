#include "internal/shared/biztime/biztime.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"

namespace tavok::shared::biztime {
namespace {

using utils::FormatRFC3339;
using utils::ParseRFC3339;

Instant At(const char* text) { return ParseRFC3339(text); }

using ::tavok::testing::ErrorText;

// Every test starts with no business zone and leaves none behind.
class BizTimeTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::Reset(); }
  void TearDown() override { testing::Reset(); }
};

TEST_F(BizTimeTest, ShanghaiDayAndHourBoundaries) {
  Init("Asia/Shanghai");
  struct Case {
    const char* at;
    const char* start_of_day;
    const char* end_of_day;
    const char* hour;
  };
  const Case cases[] = {
      // 01:30 local on 2 March: the day began at 16:00 UTC the day before.
      {"2024-03-01T17:30:00Z", "2024-03-01T16:00:00Z", "2024-03-02T15:59:59.999999999Z", "2024-03-01T17:00:00Z"},
      {"2024-03-01T17:59:59Z", "2024-03-01T16:00:00Z", "2024-03-02T15:59:59.999999999Z", "2024-03-01T17:00:00Z"},
      // Exactly local midnight belongs to the new day.
      {"2024-03-01T16:00:00Z", "2024-03-01T16:00:00Z", "2024-03-02T15:59:59.999999999Z", "2024-03-01T16:00:00Z"},
      // One nanosecond earlier is the last instant of 29 February.
      {"2024-03-01T15:59:59.999999999Z", "2024-02-29T16:00:00Z", "2024-03-01T15:59:59.999999999Z",
       "2024-03-01T15:00:00Z"},
      // 07:59 UTC is still the same local day (15:59 local).
      {"2024-03-01T07:59:00Z", "2024-02-29T16:00:00Z", "2024-03-01T15:59:59.999999999Z", "2024-03-01T07:00:00Z"},
  };
  for (const auto& c : cases) {
    const Instant t = At(c.at);
    EXPECT_EQ(FormatRFC3339(StartOfDayUTC(t)), c.start_of_day) << c.at;
    EXPECT_EQ(FormatRFC3339(EndOfDayUTC(t)), c.end_of_day) << c.at;
    EXPECT_EQ(FormatRFC3339(TruncateToHourInBiz(t)), c.hour) << c.at;
  }
}

TEST_F(BizTimeTest, MonthAndYearStartsNormaliseTheMonth) {
  Init("Asia/Shanghai");
  struct Case {
    int year;
    int month;
    const char* want;
  };
  const Case cases[] = {
      {2024, 1, "2023-12-31T16:00:00Z"},   {2024, 3, "2024-02-29T16:00:00Z"},   {2024, 12, "2024-11-30T16:00:00Z"},
      {2024, 13, "2024-12-31T16:00:00Z"},  {2024, 0, "2023-11-30T16:00:00Z"},   {2024, -1, "2023-10-31T16:00:00Z"},
      {2024, -11, "2022-12-31T16:00:00Z"}, {2024, -12, "2022-11-30T16:00:00Z"}, {2024, 25, "2025-12-31T16:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(StartOfMonthUTC(c.year, c.month)), c.want) << c.year << "/" << c.month;
  }
  EXPECT_EQ(FormatRFC3339(StartOfYearUTC(2025)), "2024-12-31T16:00:00Z");

  // Boundaries an Instant cannot hold are refused rather than wrapped.
  EXPECT_THROW(StartOfMonthUTC(2024, INT_MAX), errors::Error);
  EXPECT_THROW(StartOfMonthUTC(INT_MIN, 1), errors::Error);
  EXPECT_THROW(StartOfYearUTC(3000), errors::Error);
}

TEST_F(BizTimeTest, MySQLOffsetOfZonesWithOddOffsets) {
  struct Case {
    const char* zone;
    const char* at;
    const char* want;
  };
  const Case cases[] = {
      {"Asia/Shanghai", "2024-01-15T00:00:00Z", "+08:00"},    {"UTC", "2024-01-15T00:00:00Z", "+00:00"},
      {"America/St_Johns", "2024-01-15T00:00:00Z", "-03:30"}, {"America/St_Johns", "2024-07-15T00:00:00Z", "-02:30"},
      {"Asia/Kathmandu", "2024-07-15T00:00:00Z", "+05:45"},   {"America/Sao_Paulo", "2024-07-15T00:00:00Z", "-03:00"},
  };
  for (const auto& c : cases) {
    testing::Reset();
    Init(c.zone);
    EXPECT_EQ(MySQLTimezoneOffsetAt(At(c.at)), c.want) << c.zone << " at " << c.at;
  }

  testing::Reset();
  Init("Asia/Shanghai");
  EXPECT_EQ(MySQLTimezoneOffset(), "+08:00");
}

TEST_F(BizTimeTest, HourTruncationFollowsLocalHoursNotUTCHours) {
  // Kathmandu is 5:45 ahead: local hours start at :15 past the UTC hour.
  Init("Asia/Kathmandu");
  EXPECT_EQ(FormatRFC3339(TruncateToHourInBiz(At("2024-03-01T10:20:00Z"))), "2024-03-01T10:15:00Z");
  EXPECT_EQ(FormatRFC3339(TruncateToHourInBiz(At("2024-03-01T10:14:59Z"))), "2024-03-01T09:15:00Z");
  EXPECT_EQ(FormatRFC3339(StartOfDayUTC(At("2024-03-01T18:15:00Z"))), "2024-03-01T18:15:00Z");
}

TEST_F(BizTimeTest, DaylightSavingGapsAndOverlaps) {
  // New York falls back at 02:00 EDT on 3 November 2024: 01:00-02:00 local
  // happens twice. Each occurrence truncates to its own start.
  Init("America/New_York");
  EXPECT_EQ(FormatRFC3339(TruncateToHourInBiz(At("2024-11-03T05:30:00Z"))), "2024-11-03T05:00:00Z");
  EXPECT_EQ(FormatRFC3339(TruncateToHourInBiz(At("2024-11-03T06:30:00Z"))), "2024-11-03T06:00:00Z");
  // It springs forward at 02:00 EST on 10 March: 03:30 EDT starts at 03:00.
  EXPECT_EQ(FormatRFC3339(TruncateToHourInBiz(At("2024-03-10T07:30:00Z"))), "2024-03-10T07:00:00Z");
  // The 23-hour and 25-hour days end one nanosecond before the next begins.
  EXPECT_EQ(FormatRFC3339(EndOfDayUTC(At("2024-03-10T12:00:00Z"))), "2024-03-11T03:59:59.999999999Z");
  EXPECT_EQ(FormatRFC3339(EndOfDayUTC(At("2024-11-03T12:00:00Z"))), "2024-11-04T04:59:59.999999999Z");

  // Santiago changes at local midnight. On 8 September 2024 00:00 does not
  // exist (clocks go to 01:00): the day starts when the gap ends.
  testing::Reset();
  Init("America/Santiago");
  EXPECT_EQ(FormatRFC3339(StartOfDayUTC(At("2024-09-08T12:00:00Z"))), "2024-09-08T04:00:00Z");
  // On 6 April 2024 local 23:00-24:00 runs twice (00:00 -03 becomes 23:00
  // -04); both runs belong to 6 April and the 7th starts after the second.
  EXPECT_EQ(FormatRFC3339(EndOfDayUTC(At("2024-04-06T12:00:00Z"))), "2024-04-07T03:59:59.999999999Z");
  EXPECT_EQ(FormatRFC3339(StartOfDayUTC(At("2024-04-07T03:30:00Z"))), "2024-04-06T03:00:00Z");
}

TEST_F(BizTimeTest, LocalFieldsAndFormatting) {
  Init("Asia/Shanghai");
  const Instant t = At("2024-03-01T17:30:05.5Z");
  const BizDateTime local = ToBizTimezone(t);
  EXPECT_EQ(local.utc, t);
  EXPECT_EQ(local.offset, std::chrono::hours{8});
  EXPECT_EQ(local.Date(), std::chrono::year{2024} / 3 / 2);
  EXPECT_EQ(local.TimeOfDay().hours(), std::chrono::hours{1});
  EXPECT_EQ(local.TimeOfDay().minutes(), std::chrono::minutes{30});
  EXPECT_EQ(local.Weekday(), std::chrono::Saturday);
  EXPECT_EQ(FromBizLocal(local.local), t);

  EXPECT_EQ(FormatInBizTimezone(t, "%Y-%m-%d %H:%M:%S"), "2024-03-02 01:30:05");
  EXPECT_EQ(FormatInBizTimezone(t, "%Y-%m"), "2024-03");
  EXPECT_EQ(FormatInBizTimezone(t, "%z"), "+0800");
}

TEST_F(BizTimeTest, InitIsOnceAndDefaultsToShanghai) {
  Init("");
  EXPECT_EQ(Name(), "Asia/Shanghai");

  testing::Reset();
  Init("UTC");
  EXPECT_NO_THROW(Init("Asia/Tokyo"));
  EXPECT_EQ(Name(), "UTC");

  // Without any Init the first use loads the default zone.
  testing::Reset();
  EXPECT_EQ(Name(), "Asia/Shanghai");
  EXPECT_EQ(FormatRFC3339(StartOfDayUTC(At("2024-03-01T17:30:00Z"))), "2024-03-01T16:00:00Z");
}

TEST_F(BizTimeTest, LoadErrorSticksForEveryLaterCall) {
  const std::string first = ErrorText([] { Init("Mars/Olympus_Mons"); });
  ASSERT_NE(first, "<no error>");
  EXPECT_NE(first.find("Mars/Olympus_Mons"), std::string::npos) << first;

  // A valid name later changes nothing: same error, still no zone.
  EXPECT_EQ(ErrorText([] { Init("UTC"); }), first);
  EXPECT_EQ(ErrorText([] { Location(); }), "biztime: failed to auto-initialize with default timezone: " + first);
  EXPECT_EQ(ErrorText([] { MustInit("UTC"); }), "failed to initialize business timezone \"UTC\": " + first);
}

TEST_F(BizTimeTest, MustInitQuotesAndEscapesTheName) {
  const std::string text = ErrorText([] { MustInit("Bad\"Zone\n\\x\x01é"); });
  const std::string want = "failed to initialize business timezone \"Bad\\\"Zone\\n\\\\x\\x01é\": ";
  EXPECT_EQ(text.substr(0, want.size()), want);
}

TEST_F(BizTimeTest, ConcurrentFirstCallsAgreeOnOneZone) {
  const char* zones[] = {"UTC", "Asia/Tokyo", "Europe/Berlin", "Asia/Kathmandu"};
  std::vector<std::string> seen(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      Init(zones[i % 4]);
      seen[i] = Name();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& name : seen) EXPECT_EQ(name, seen[0]);
}

}  // namespace
}  // namespace tavok::shared::biztime
