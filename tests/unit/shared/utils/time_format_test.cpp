/*
 * Checks the conversions between an Instant and its two text forms, RFC 3339 and the MySQL
 * datetime. Most tests walk a table of cases built from one base second plus a nanosecond offset,
 * then compare the formatted text, the parsed instant or both. Formatting and parsing are checked
 * against each other, so a change to the digits one side writes has to be matched on the other.
 * The refusal tables expect errors::Error for text that is malformed or out of range.
 */
#include "internal/shared/utils/time_format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::shared::utils {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2024-05-01T08:09:10Z
constexpr seconds kBase{1714550950};

// A negative ns borrows from the second before: with s = 0 and ns = -1 the result is the last
// nanosecond of 1969.
Instant AtNanos(seconds s, long long ns) { return Instant{s} + nanoseconds{ns}; }

TEST(TimeFormat, RFC3339DropsTrailingZerosAndWholeSecondFraction) {
  struct Case {
    Instant t;
    const char* full;
    const char* seconds_only;
  };
  // Trailing zeros of the fraction go, leading ones stay: 120'000'000 ns gives ".12", while 1 ns
  // needs all nine digits. The seconds form drops the fraction without rounding, so 999'999'999 ns
  // still reads :10.
  const Case cases[] = {
      {AtNanos(kBase, 0), "2024-05-01T08:09:10Z", "2024-05-01T08:09:10Z"},
      {AtNanos(kBase, 500'000'000), "2024-05-01T08:09:10.5Z", "2024-05-01T08:09:10Z"},
      {AtNanos(kBase, 123'456'789), "2024-05-01T08:09:10.123456789Z", "2024-05-01T08:09:10Z"},
      {AtNanos(kBase, 120'000'000), "2024-05-01T08:09:10.12Z", "2024-05-01T08:09:10Z"},
      {AtNanos(kBase, 1), "2024-05-01T08:09:10.000000001Z", "2024-05-01T08:09:10Z"},
      {AtNanos(kBase, 999'999'999), "2024-05-01T08:09:10.999999999Z", "2024-05-01T08:09:10Z"},
      // Before 1970 the fraction still counts forward from the second.
      {AtNanos(seconds{0}, -1), "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {AtNanos(seconds{951782400}, 0), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.full);
    EXPECT_EQ(FormatRFC3339Seconds(c.t), c.seconds_only) << c.full;
    // The full form loses nothing, so parsing it must give back the very same instant.
    EXPECT_EQ(ParseRFC3339(c.full), c.t) << "round trip of " << c.full;
  }
}

TEST(TimeFormat, ParseRFC3339Offsets) {
  struct Case {
    const char* text;
    Instant want;
  };
  // The offset is subtracted from the written time: 13:54:10 at +05:45 is 08:09:10 UTC, and
  // 04:39:10 at -03:30 is the same moment. The last row shows that a lowercase t and z are
  // accepted.
  const Case cases[] = {
      {"2024-05-01T16:09:10+08:00", AtNanos(kBase, 0)},
      {"2024-05-01T08:09:10+00:00", AtNanos(kBase, 0)},
      {"2024-05-01T08:09:10-00:00", AtNanos(kBase, 0)},
      {"2024-05-01T04:39:10-03:30", AtNanos(kBase, 0)},
      {"2024-05-01T13:54:10.25+05:45", AtNanos(kBase, 250'000'000)},
      // The offset may carry the date across midnight.
      {"2024-04-30T23:09:10-09:00", AtNanos(kBase, 0)},
      {"2024-05-01t08:09:10.1z", AtNanos(kBase, 100'000'000)},
  };
  for (const auto& c : cases) {
    // Both sides are formatted again, so a mismatch prints as two readable times.
    EXPECT_EQ(FormatRFC3339(ParseRFC3339(c.text)), FormatRFC3339(c.want)) << c.text;
  }
}

TEST(TimeFormat, ParseRFC3339RefusesMalformedText) {
  // The refusals cover shape, field ranges, the calendar and the range of the type. A tenth
  // fraction digit is an error rather than cut off, and blanks around the text are not skipped.
  const char* bad[] = {
      "",
      "2024-05-01",
      "2024-05-01T08:09:10",   // no zone
      "2024-05-01 08:09:10Z",  // space separator
      "2024-5-01T08:09:10Z",   // one-digit month
      "2024-02-30T08:09:10Z",  // no such day
      "2023-02-29T08:09:10Z",  // not a leap year
      "2024-13-01T08:09:10Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T08:60:10Z",
      "2024-05-01T08:09:60Z",             // leap seconds are not representable
      "2024-05-01T08:09:10.Z",            // dot without digits
      "2024-05-01T08:09:10.1234567891Z",  // ten fraction digits
      "2024-05-01T08:09:10+0800",
      "2024-05-01T08:09:10+08",
      "2024-05-01T08:09:10+24:00",
      "2024-05-01T08:09:10+08:60",
      "2024-05-01T08:09:10Z ",
      " 2024-05-01T08:09:10Z",
      "2024-05-01T08:09:10ZZ",
      "2300-01-01T00:00:00Z",  // beyond what an Instant holds
      "1600-01-01T00:00:00Z",
  };
  for (const char* text : bad) {
    EXPECT_THROW(ParseRFC3339(text), errors::Error) << '"' << text << '"';
  }
}

// The last instant there is: every field at its widest, a fraction with a
// zero inside and none at its end.
TEST(TimeFormat, TheLastInstantKeepsEveryDigit) {
  // The count is a signed 64-bit number of nanoseconds from 1970, so the maximum is
  // 9223372036.854775807 seconds, which falls in April 2262.
  const Instant last{nanoseconds{std::numeric_limits<long long>::max()}};
  EXPECT_EQ(FormatRFC3339(last), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(FormatRFC3339Seconds(last), "2262-04-11T23:47:16Z");
  EXPECT_EQ(FormatMySQLDateTime(last), "2262-04-11 23:47:16.854775");
}

TEST(TimeFormat, MySQLDateTimeKeepsMicroseconds) {
  struct Case {
    Instant t;
    const char* text;
  };
  // Unlike the RFC 3339 form, six fraction digits are written even when they are zeros; 5'000 ns
  // is 5 microseconds and reads ".000005".
  const Case cases[] = {
      {AtNanos(kBase, 0), "2024-05-01 08:09:10.000000"},
      {AtNanos(kBase, 123'456'789), "2024-05-01 08:09:10.123456"},  // cut, not rounded
      {AtNanos(kBase, 999'999'999), "2024-05-01 08:09:10.999999"},
      {AtNanos(kBase, 5'000), "2024-05-01 08:09:10.000005"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatMySQLDateTime(c.t), c.text);
    EXPECT_EQ(ParseMySQLDateTime(c.text), TruncateToMicroseconds(c.t)) << c.text;
  }
}

TEST(TimeFormat, ParseMySQLDateTimeFractionsAndRefusals) {
  struct Case {
    const char* text;
    Instant want;
  };
  // The digits are a decimal fraction, not a count of some unit: ".1" is 100 ms. The parser keeps
  // nine digits although the formatter writes six.
  const Case cases[] = {
      {"2024-05-01 08:09:10", AtNanos(kBase, 0)},
      {"2024-05-01 08:09:10.1", AtNanos(kBase, 100'000'000)},
      {"2024-05-01 08:09:10.123", AtNanos(kBase, 123'000'000)},
      {"2024-05-01 08:09:10.123456789", AtNanos(kBase, 123'456'789)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(ParseMySQLDateTime(c.text)), FormatRFC3339(c.want)) << c.text;
  }
  // This form carries no zone, so a Z or an offset is refused, as are the T separator and the
  // all-zero date.
  const char* bad[] = {"",
                       "2024-05-01T08:09:10",
                       "2024-05-01 08:09:10Z",
                       "2024-05-01 08:09:10+08:00",
                       "0000-00-00 00:00:00",
                       "2024-05-01 08:09",
                       "2024-05-01 08:09:10."};
  for (const char* text : bad) {
    EXPECT_THROW(ParseMySQLDateTime(text), errors::Error) << '"' << text << '"';
  }
}

TEST(TimeFormat, TruncateToMicrosecondsGoesTowardsThePast) {
  EXPECT_EQ(TruncateToMicroseconds(AtNanos(kBase, 123'456'789)), AtNanos(kBase, 123'456'000));
  EXPECT_EQ(TruncateToMicroseconds(AtNanos(kBase, 999)), AtNanos(kBase, 0));
  // One nanosecond before 1970 goes down to -1'000 ns; plain integer division would round towards
  // zero and give 0.
  EXPECT_EQ(TruncateToMicroseconds(AtNanos(seconds{0}, -1)), AtNanos(seconds{0}, -1'000));
}

}  // namespace
}  // namespace tavok::shared::utils
