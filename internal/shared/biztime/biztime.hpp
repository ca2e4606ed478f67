#pragma once

#include <functional>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/shared/utils/instant.hpp"

namespace date {
class time_zone;
}

namespace tavok::shared::biztime {

using Instant = ::tavok::shared::Instant;

// Zone used when Init is given an empty name (and by the auto-initialisation
// of Location).
inline constexpr std::string_view kDefaultTimezone = "Asia/Shanghai";

// Loads the business zone once per process. Only the first call does any
// work; every later call, whatever name it passes, repeats the outcome of the
// first: it returns when a zone was loaded and throws errors::Error with the
// loader's text (the same text each time) when it was not.
void Init(std::string_view name);

// Init, turning a failure into "failed to initialize business timezone
// \"<name>\": <error>" (thrown as errors::Error; the caller ends the process).
void MustInit(std::string_view name);

// The business zone. Initialises it with the default name when nothing has
// been initialised yet; throws errors::Error("biztime: failed to
// auto-initialize with default timezone: ...") when no zone can be had.
// Include <date/tz.h> to use the zone directly.
const date::time_zone* Location();

// IANA name of the business zone (initialising it like Location).
std::string Name();

// The current instant.
Instant NowUTC();
// The current instant in whole seconds since the Unix epoch (towards the
// past): the timestamps of agent messages and events.
std::int64_t NowUnix();

// Period boundaries in the business zone, returned as UTC instants.
//
// Local boundaries that fall into a daylight-saving gap resolve to the
// instant the gap ends (the first local time that exists); boundaries that
// fall into an overlap resolve to the earlier of the two instants
// (date::choose::earliest). The default zone has neither.
Instant StartOfDayUTC(Instant t);
// The last nanosecond of the business day that contains t: one nanosecond
// before the next day starts, so that consecutive days tile without gap or
// overlap even on days that are not 24 hours long.
Instant EndOfDayUTC(Instant t);
// Month outside 1..12 is normalised (13 is January of the next year, 0 is
// December of the previous one). Years whose boundaries an Instant cannot
// hold (before 1678, after 2261) throw errors::Error.
Instant StartOfMonthUTC(int year, int month);
Instant StartOfYearUTC(int year);
// The start of the business-zone hour that contains t. When the local hour
// is repeated by a fall-back change, the hour of t's own offset is taken, so
// the result is never after t.
Instant TruncateToHourInBiz(Instant t);

// An instant read in the business zone.
struct BizDateTime {
  Instant utc;
  std::chrono::seconds offset;  // east of UTC
  std::chrono::local_time<std::chrono::nanoseconds> local;

  std::chrono::local_days LocalDays() const { return std::chrono::floor<std::chrono::days>(local); }
  std::chrono::year_month_day Date() const { return std::chrono::year_month_day{LocalDays()}; }
  std::chrono::hh_mm_ss<std::chrono::nanoseconds> TimeOfDay() const {
    return std::chrono::hh_mm_ss<std::chrono::nanoseconds>{local - LocalDays()};
  }
  std::chrono::weekday Weekday() const { return std::chrono::weekday{LocalDays()}; }
};

BizDateTime ToBizTimezone(Instant t);

// The UTC instant of a business-zone local date-time (gaps and overlaps
// resolved as for the period boundaries).
Instant FromBizLocal(std::chrono::local_time<std::chrono::nanoseconds> local);

// t formatted in the business zone with a strftime-style layout as
// date::format takes it ("%Y-%m-%d %H:%M:%S", "%Z", "%z" ...). The instant is
// cut to whole seconds first, so %S never prints a fraction.
std::string FormatInBizTimezone(Instant t, std::string_view layout);

// The business zone's UTC offset now, as "+08:00", "-03:30", "+05:45": the
// form CONVERT_TZ takes.
std::string MySQLTimezoneOffset();
// The same at a given instant (the offset of zones with daylight saving
// depends on it).
std::string MySQLTimezoneOffsetAt(Instant t);

// For tests only: forget the initialisation so that the next Init starts
// afresh. Not safe while other threads use the zone.
namespace testing {
void Reset();
// Makes NowUTC read the given clock until ResetClock; tests only.
void SetClock(std::function<Instant()> clock);
void ResetClock();
}  // namespace testing

}  // namespace tavok::shared::biztime
