#include "internal/shared/biztime/biztime.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include <date/tz.h>

#include "internal/shared/errors/app_error.hpp"

// The zone data must come from the host's tz database (/usr/share/zoneinfo),
// kept current by the OS, never from a download at run time.
#if !defined(USE_OS_TZDB) || !USE_OS_TZDB
#error "date/tz must be built against the OS tz database (USE_OS_TZDB=1)"
#endif

namespace tavok::shared::biztime {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using LocalNs = date::local_time<nanoseconds>;

// Set once by the first Init. `done` is published with release order after
// `zone` and `error` are written, so readers that see it need no lock.
struct State {
  std::mutex mu;
  std::atomic<bool> done{false};
  const date::time_zone* zone = nullptr;
  std::string error;
};

State& GetState() {
  static State state;
  return state;
}

// The zone name in double quotes, with quotes, backslashes, control bytes
// and bytes that are not UTF-8 escaped, so that an odd name in the config
// shows up unambiguously in the message.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  const auto hex = [&out](unsigned char c) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            hex(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Keep a well-formed multi-byte sequence as it is.
    const std::size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    bool valid = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    }
    if (valid) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      hex(c);
      ++i;
    }
  }
  out += '"';
  return out;
}

Instant ToInstant(date::sys_time<nanoseconds> t) { return Instant{t.time_since_epoch()}; }
date::sys_time<nanoseconds> ToSys(Instant t) { return date::sys_time<nanoseconds>{t.time_since_epoch()}; }

// Local date-time to UTC, choosing the earlier instant in an overlap and the
// end of the gap in a gap (date::choose::earliest does both).
Instant LocalToUTC(const date::time_zone* zone, LocalNs local) {
  return ToInstant(zone->to_sys(local, date::choose::earliest));
}

// Instants outside these years cannot hold every boundary of the year.
constexpr int kMinYear = 1678;
constexpr int kMaxYear = 2261;

void CheckYear(long long year) {
  if (year < kMinYear || year > kMaxYear) {
    throw errors::Error("biztime: year out of range: " + std::to_string(year));
  }
}

std::string FormatOffset(seconds offset) {
  const long long total = offset.count();
  const long long abs_total = total < 0 ? -total : total;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", total < 0 ? '-' : '+', abs_total / 3600, abs_total % 3600 / 60);
  return buf;
}

}  // namespace

void Init(std::string_view name) {
  State& state = GetState();
  if (!state.done.load(std::memory_order_acquire)) {
    std::lock_guard lock(state.mu);
    if (!state.done.load(std::memory_order_relaxed)) {
      const std::string zone_name{name.empty() ? kDefaultTimezone : name};
      try {
        state.zone = date::locate_zone(zone_name);
      } catch (const std::exception& e) {
        state.zone = nullptr;
        state.error = e.what();
        if (state.error.empty()) state.error = "unknown time zone " + zone_name;
      }
      state.done.store(true, std::memory_order_release);
    }
  }
  if (state.zone == nullptr) throw errors::Error(state.error);
}

void MustInit(std::string_view name) {
  try {
    Init(name);
  } catch (const std::exception& e) {
    throw errors::Error("failed to initialize business timezone " + Quote(name) + ": " + e.what());
  }
}

const date::time_zone* Location() {
  State& state = GetState();
  if (state.done.load(std::memory_order_acquire) && state.zone != nullptr) return state.zone;
  try {
    Init("");
  } catch (const std::exception& e) {
    throw errors::Error(std::string("biztime: failed to auto-initialize with default timezone: ") + e.what());
  }
  return state.zone;
}

std::string Name() { return std::string(Location()->name()); }

namespace {
// A test clock, read through an atomic flag so production pays one relaxed
// load per call.
std::atomic<bool> g_clock_overridden{false};
std::mutex g_clock_mu;
std::function<Instant()> g_clock;
}  // namespace

Instant NowUTC() {
  if (g_clock_overridden.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_clock_mu);
    if (g_clock) return g_clock();
  }
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::int64_t NowUnix() { return std::chrono::floor<std::chrono::seconds>(NowUTC()).time_since_epoch().count(); }

Instant StartOfDayUTC(Instant t) {
  const auto* zone = Location();
  const auto local_day = date::floor<date::days>(zone->to_local(ToSys(t)));
  return LocalToUTC(zone, LocalNs{local_day});
}

Instant EndOfDayUTC(Instant t) {
  const auto* zone = Location();
  const auto next_day = date::floor<date::days>(zone->to_local(ToSys(t))) + date::days{1};
  return LocalToUTC(zone, LocalNs{next_day}) - nanoseconds{1};
}

Instant StartOfMonthUTC(int year, int month) {
  // Months counted from year 0 make any int month land in the right year.
  const long long months = static_cast<long long>(year) * 12 + (static_cast<long long>(month) - 1);
  long long norm_year = months / 12;
  long long norm_month = months % 12;
  if (norm_month < 0) {
    norm_month += 12;
    norm_year -= 1;
  }
  CheckYear(norm_year);
  const date::local_days first{date::year{static_cast<int>(norm_year)} /
                               date::month{static_cast<unsigned>(norm_month + 1)} / date::day{1}};
  return LocalToUTC(Location(), LocalNs{first});
}

Instant StartOfYearUTC(int year) {
  CheckYear(year);
  const date::local_days first{date::year{year} / date::January / date::day{1}};
  return LocalToUTC(Location(), LocalNs{first});
}

Instant TruncateToHourInBiz(Instant t) {
  const auto* zone = Location();
  const auto info = zone->get_info(ToSys(t));
  const LocalNs local{ToSys(t).time_since_epoch() + info.offset};
  const LocalNs hour_start = date::floor<std::chrono::hours>(local);
  const auto at = zone->get_info(hour_start);
  switch (at.result) {
    case date::local_info::unique:
      return ToInstant(date::sys_time<nanoseconds>{hour_start.time_since_epoch() - at.first.offset});
    case date::local_info::ambiguous: {
      // The hour occurs twice: take the occurrence on t's own side of the
      // change.
      const auto offset = at.second.offset == info.offset ? at.second.offset : at.first.offset;
      return ToInstant(date::sys_time<nanoseconds>{hour_start.time_since_epoch() - offset});
    }
    case date::local_info::nonexistent:
    default:
      // The hour begins inside a gap: it starts when the gap ends.
      return ToInstant(date::sys_time<nanoseconds>{at.first.end.time_since_epoch()});
  }
}

BizDateTime ToBizTimezone(Instant t) {
  const auto info = Location()->get_info(ToSys(t));
  return BizDateTime{t, info.offset, std::chrono::local_time<nanoseconds>{t.time_since_epoch() + info.offset}};
}

Instant FromBizLocal(std::chrono::local_time<nanoseconds> local) {
  return LocalToUTC(Location(), LocalNs{local.time_since_epoch()});
}

std::string FormatInBizTimezone(Instant t, std::string_view layout) {
  const date::zoned_time<seconds> zoned{Location(), date::floor<seconds>(ToSys(t))};
  return date::format(std::string(layout), zoned);
}

std::string MySQLTimezoneOffset() { return MySQLTimezoneOffsetAt(NowUTC()); }

std::string MySQLTimezoneOffsetAt(Instant t) { return FormatOffset(Location()->get_info(ToSys(t)).offset); }

namespace testing {
void Reset() {
  State& state = GetState();
  std::lock_guard lock(state.mu);
  state.zone = nullptr;
  state.error.clear();
  state.done.store(false, std::memory_order_release);
}

void SetClock(std::function<Instant()> clock) {
  std::lock_guard lock(g_clock_mu);
  g_clock = std::move(clock);
  g_clock_overridden.store(true, std::memory_order_release);
}

void ResetClock() {
  std::lock_guard lock(g_clock_mu);
  g_clock_overridden.store(false, std::memory_order_release);
  g_clock = nullptr;
}
}  // namespace testing

}  // namespace tavok::shared::biztime
