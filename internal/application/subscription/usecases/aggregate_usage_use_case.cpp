/*
 * Turns Redis hour buckets into daily usage rows and daily rows into monthly ones, and deletes raw
 * usage records past a retention period. A daily run goes from RollUpDay, which skips a day
 * already held whole, through RollUp and ReadHours, which gather the buckets into one DayRead, to
 * a single ReplaceDay write that carries the mask of the hours read. That mask decides whether a
 * day counts as whole or short. The monthly run reads stored daily rows and no buckets, so the
 * daily runs of its month have to come first. Both sum into a map keyed by subscription, type and
 * resource, where subscription 0 stands for none.
 */
#include "internal/application/subscription/usecases/aggregate_usage_use_case.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/safe_int.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::application::subscription {

namespace {

namespace biztime = shared::biztime;
namespace sub = ::tavok::domain::subscription;
using shared::errors::Error;

using Key = std::tuple<std::uint64_t, std::string, std::uint64_t>;  // subscription, type, resource
using Groups = std::map<Key, sub::UsageStatsPtr>;

// The start of the business day after the one that begins at `day`.
shared::Instant NextDay(shared::Instant day) { return biztime::StartOfDayUTC(day + std::chrono::hours(36)); }

// Formats in the business timezone because the UTC date can differ: in a zone eight hours ahead of
// UTC a day begins at 16:00 UTC of the date before.
std::string DayText(shared::Instant day) { return biztime::FormatInBizTimezone(day, "%Y-%m-%d"); }

const char* TryText(DayTryKind kind) {
  switch (kind) {
    case DayTryKind::Whole:
      return "whole";
    case DayTryKind::Last:
      return "last";
    case DayTryKind::Fuller:
      return "fuller";
  }
  // Reached by a value that no case names. The switch has no default, so a compiler can warn when
  // a new kind lacks its case.
  return "whole";
}

// The hours of the day beginning at `start` that `hours` lacks, as
// "05:00, 06:00".
std::string MissingHours(shared::Instant start, sub::DayHours hours) {
  std::string out;
  for (int h = 0; h < 24; ++h) {
    if ((hours & (sub::DayHours{1} << h)) != 0) continue;
    // The label is made from the instant and not from `h`, so it shows what the business clock
    // read at that hour.
    out += (out.empty() ? "" : ", ") + biztime::FormatInBizTimezone(start + std::chrono::hours(h), "%H:%M");
  }
  return out;
}

// Waits until the business clock reaches `due`, reading it at least five
// times a second (a test's clock moves it); false when `stop` is cancelled
// first.
bool WaitOnBusinessClock(shared::Instant due, const shared::Context& stop) {
  // Caps a single sleep, so a cancelled `stop` is noticed within about 200 ms even when `due` is
  // minutes away.
  constexpr std::chrono::milliseconds kLongestWait{200};
  for (;;) {
    // Checked before the clock, so a cancelled wait answers false even when `due` has already
    // passed.
    if (stop.Cancelled()) return false;
    const shared::Instant now = biztime::NowUTC();
    if (now >= due) return true;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(due - now, kLongestWait));
  }
}

// Every group of a month in one write: its rows land together or not at
// all. A failure fails every group of the run.
std::pair<std::size_t, std::size_t> Upsert(const shared::Context& ctx, sub::SubscriptionUsageStatsRepository& stats,
                                           Groups& groups, shared::logger::Interface& log) {
  std::vector<sub::UsageStatsPtr> rows;
  rows.reserve(groups.size());
  // Takes the entities out of the map but leaves its keys: the caller may still use groups.size()
  // afterwards, but not the entities.
  for (auto& [key, entity] : groups) rows.push_back(std::move(entity));
  if (auto failure = shared::errors::Capture([&] { stats.UpsertAll(ctx, rows); })) {
    log.Error("failed to upsert usage stats", "error", failure, "groups", rows.size());
    return {0, rows.size()};
  }
  return {rows.size(), 0};
}

}  // namespace

// Grows over several ReadHours calls of one try. `groups` holds the traffic of the hours marked in
// `hours`, so a repeated call adds what was lacking and counts nothing twice.
struct AggregateUsageUseCase::DayRead {
  Groups groups;
  // The hours read (bit h: hour h).
  sub::DayHours hours = 0;
  // Counts buckets, not hours. Zero means there is nothing to write, even if hours were read and
  // found empty.
  std::size_t records = 0;
  int hours_with_traffic = 0;
  // The last failure and its hour.
  std::exception_ptr cause;
  // Has a meaning only once `cause` is set. Neither is cleared when the hour is read later, so
  // they are logged only while hours are missing.
  shared::Instant failed_hour{};
};

AggregateUsageUseCase::AggregateUsageUseCase(std::shared_ptr<sub::SubscriptionUsageRepository> usage,
                                             std::shared_ptr<sub::SubscriptionUsageStatsRepository> stats,
                                             std::shared_ptr<traffic::HourlyTrafficCache> hourly,
                                             shared::logger::LoggerPtr log)
    : usage_(std::move(usage)), stats_(std::move(stats)), hourly_(std::move(hourly)), log_(std::move(log)) {}

// Asks the store before touching Redis, so a repeated call for a finished day costs one store
// read. `day` has to be the start of a business day, since the hours are found by adding 0 to 23
// hours to it.
DayRollUp AggregateUsageUseCase::RollUpDay(const shared::Context& ctx, shared::Instant day, const DayTry& attempt) {
  // Whole rows were read from every hour: a later try could read no more.
  const std::optional<sub::DayHours> held = stats_->GetDayHours(ctx, day);
  // An empty optional equals no mask, so a day without rows goes on to be rolled up.
  if (held == sub::kWholeDayHours) {
    log_->Info("daily usage rows already written, day not rolled up again", "date", DayText(day));
    return DayRollUp::AlreadyRolledUp;
  }
  return RollUp(ctx, day, attempt, held.value_or(0));
}

// Marks an hour only after its fetch succeeded and came early enough. A failed hour leaves the
// groups and counts untouched, so calling again with the same `read` retries just the lacking
// hours.
void AggregateUsageUseCase::ReadHours(const shared::Context& ctx, shared::Instant start, DayRead& read,
                                      bool first_failure_ends) const {
  for (int h = 0; h < 24; ++h) {
    const sub::DayHours bit = sub::DayHours{1} << h;
    // Reading a marked hour again would add its traffic to the groups a second time.
    if ((read.hours & bit) != 0) continue;
    const shared::Instant hour = start + std::chrono::hours(h);
    std::vector<traffic::HourlyTrafficData> buckets;
    auto failure = shared::errors::Capture([&] { buckets = hourly_->GetAllHourlyTraffic(ctx, hour); });
    // A bucket lives 49 hours after its last write, which came in its hour
    // or later: read after that, an empty answer may be one that expired.
    if (!failure && biztime::NowUTC() >= hour + kDayRollUpWindow) {
      // The clock is read after the fetch: checked before it, a bucket could expire in between and
      // the empty answer would pass for no traffic. A late answer with buckets in it is refused
      // too, since others of that hour may be gone.
      failure = std::make_exception_ptr(Error("the hour's buckets may have expired before they were read"));
    }
    if (failure) {
      read.cause = failure;
      read.failed_hour = hour;
      // A Whole try writes nothing once one hour is missing, so reading the remaining hours would
      // be wasted.
      if (first_failure_ends) return;
      continue;
    }
    // An empty hour is marked as well: that there was no traffic is a result, and without the bit
    // the day could not become whole.
    read.hours |= bit;
    if (buckets.empty()) continue;
    read.records += buckets.size();
    ++read.hours_with_traffic;
    for (const auto& b : buckets) {
      // For a new key this inserts a null entity, which is filled just below. A key seen in two
      // hours with uploads of 100 and 50 ends as one daily row of 150.
      auto& entity = read.groups[Key{b.SubscriptionID, b.ResourceType, b.ResourceID}];
      if (!entity) {
        if (auto bad = shared::errors::Capture([&] {
              entity = sub::NewSubscriptionUsageStats(
                  b.ResourceType, b.ResourceID,
                  b.SubscriptionID == 0 ? std::nullopt : std::optional<std::uint64_t>(b.SubscriptionID),
                  sub::Granularity::Daily(), start);
            })) {
          log_->Error("failed to create usage stats entity", "error", bad, "resource_type", b.ResourceType,
                      "resource_id", b.ResourceID);
          // Removes the null entry, which would otherwise be handed to the store among the rows.
          // `entity` refers into the map, so it must not be used after this.
          read.groups.erase(Key{b.SubscriptionID, b.ResourceType, b.ResourceID});
          continue;
        }
      }
      entity->Accumulate(shared::utils::SafeInt64ToUint64(b.Upload), shared::utils::SafeInt64ToUint64(b.Download));
    }
  }
}

// Writes at most once, so a return before ReplaceDay leaves the stored rows as they were. The
// kinds differ in what a missing hour means: Whole gives up, Last reads again and then writes what
// it has, and the remaining kind writes at once and lets the store compare.
DayRollUp AggregateUsageUseCase::RollUp(const shared::Context& ctx, shared::Instant start, const DayTry& attempt,
                                        sub::DayHours stored) {
  const std::string date = DayText(start);
  log_->Info("starting daily usage aggregation from Redis hourly buckets", "date", date, "start_utc",
             shared::utils::FormatRFC3339(start), "try", TryText(attempt.Kind));
  DayRead read;
  ReadHours(ctx, start, read, attempt.Kind == DayTryKind::Whole);
  if (attempt.Kind == DayTryKind::Whole && read.hours != sub::kWholeDayHours) {
    log_->Error("failed to get hourly traffic from Redis, daily usage not rolled up", "date", date, "hour",
                biztime::FormatInBizTimezone(read.failed_hour, "%Y-%m-%d %H:%M"), "error", read.cause);
    return DayRollUp::Unreadable;
  }
  // The last try reads the hours it could not read again, until the day
  // must have its rows: a Redis that hangs over it costs no hour.
  int read_again = 0;
  if (attempt.Kind == DayTryKind::Last) {
    // Ends the retries a margin before the day leaves its buckets, which leaves time for the write
    // after the loop.
    const shared::Instant until = DayLeavesBuckets(start) - kLastTryWriteMargin;
    while (read.hours != sub::kWholeDayHours) {
      const shared::Instant now = biztime::NowUTC();
      // Sleeps until the next retry or `until`, whichever is nearer, so one more read can happen
      // at `until` itself before the loop ends. A cancelled Stop ends the retries but not the run:
      // what was read is still written.
      if (now >= until || !WaitOnBusinessClock(std::min(now + kLastTryReadAgain, until), attempt.Stop)) break;
      // Passes false so that one hour that keeps failing does not hold back the others.
      ReadHours(ctx, start, read, false);
      ++read_again;
    }
  }
  const bool whole = read.hours == sub::kWholeDayHours;
  const std::string missing = whole ? std::string() : MissingHours(start, read.hours);
  // Called only when hours are missing, so `read.cause` is set. A Whole try with missing hours has
  // returned by then; the last try logs an error and a later one a warning.
  const auto tell_short = [&](std::size_t rows) {
    if (attempt.Kind == DayTryKind::Last) {
      log_->Error("daily usage rolled up at its last try without the hours that could not be read", "date", date,
                  "missing_hours", missing, "rows", rows, "error", read.cause, "tried_again_until",
                  shared::utils::FormatRFC3339(start + kDayRollUpWindow));
    } else {
      log_->Warn("daily usage still without hours that could not be read", "date", date, "missing_hours", missing,
                 "rows", rows, "error", read.cause, "tried_again_until",
                 shared::utils::FormatRFC3339(start + kDayRollUpWindow));
    }
  };
  if (read.records == 0) {
    // NoTraffic needs both a complete read and no stored hours. A complete but empty read of a day
    // that has rows falls through and leaves them alone.
    if (whole && stored == 0) {
      log_->Info("no hourly traffic data found in Redis for aggregation", "date", date);
      return DayRollUp::NoTraffic;
    }
    // Nothing read to write: rows the day has stay (a Redis that lost its
    // buckets reads empty, but holds no more hours for it).
    if (!whole) tell_short(0);
    return stored == sub::kWholeDayHours ? DayRollUp::AlreadyRolledUp : DayRollUp::Short;
  }
  std::vector<sub::UsageStatsPtr> rows;
  rows.reserve(read.groups.size());
  for (auto& [key, entity] : read.groups) rows.push_back(std::move(entity));
  sub::DayReplacement written;
  // The mask goes along with the rows so that the store can compare it with the hours it holds,
  // and the end of the window so that a write coming too late can be refused.
  if (auto failure = shared::errors::Capture(
          [&] { written = stats_->ReplaceDay(ctx, start, read.hours, rows, start + kDayRollUpWindow); })) {
    log_->Error("failed to upsert usage stats", "error", failure, "groups", rows.size());
    log_->Info("daily usage aggregation completed", "date", date, "hours_processed", read.hours_with_traffic,
               "total_records", read.records, "aggregated_groups", rows.size(), "success_count", 0, "error_count",
               rows.size());
    // The write is all or none, so the error count is the number of groups: with 12 groups the
    // text ends in "12 errors".
    throw Error("daily aggregation completed with " + std::to_string(rows.size()) + " errors");
  }
  using Outcome = sub::DayReplacement::Outcome;
  if (written.Result != Outcome::Written) {
    // Another write of the day read at least as many hours (another
    // process's try), or its buckets may have expired meanwhile.
    log_->Info(written.Result == Outcome::HasFuller ? "daily usage rows kept: they were read from as many hours"
                                                    : "daily usage read too late to replace its rows",
               "date", date, "hours_read", std::popcount(read.hours), "hours_kept", std::popcount(written.Hours));
    // Judges by the hours the store kept, not by those read here: if another try has made the day
    // whole, the answer is the same as if RollUpDay had found it so.
    return written.Hours == sub::kWholeDayHours ? DayRollUp::AlreadyRolledUp : DayRollUp::Short;
  }
  log_->Info("daily usage aggregation completed", "date", date, "hours_processed", read.hours_with_traffic,
             "total_records", read.records, "aggregated_groups", rows.size(), "success_count", rows.size(),
             "error_count", 0, "hours_read", std::popcount(read.hours), "read_again", read_again);
  if (whole) return DayRollUp::Written;
  tell_short(rows.size());
  // The rows are stored at this point. Short says that hours are missing from them, so a later try
  // may still replace them.
  return DayRollUp::Short;
}

// Only logs. Any recorded hours silence it, even an incomplete set: a day held with 23 hours is
// not told of here.
void AggregateUsageUseCase::TellOfDayPastRollingUp(const shared::Context& ctx, shared::Instant day) {
  if (stats_->GetDayHours(ctx, day)) return;
  const std::string date = DayText(day);
  // A warning when traffic flowed around it; a deployment with no traffic
  // yet (every look finds nothing) is told once a day, at info.
  if (TrafficAround(ctx, day)) {
    log_->Warn("no daily usage rows for a day that can no longer be rolled up; its traffic is lost if it had any",
               "date", date);
    return;
  }
  // Taken after TrafficAround, so no store or Redis read happens under the lock, which guards only
  // `quiet_day_`.
  std::lock_guard lock(mu_);
  // Remembers a single day: looking at the same day again stays quiet, but going back to it after
  // another day logs it again.
  if (quiet_day_ != date) {
    quiet_day_ = date;
    log_->Info("no daily usage rows for a day that can no longer be rolled up, and no traffic around it", "date", date);
  }
}

// Asks the store first, for one row, since a single row is proof enough, and turns to Redis only
// when there is none.
bool AggregateUsageUseCase::TrafficAround(const shared::Context& ctx, shared::Instant day) const {
  // What cannot be told is taken as traffic: the warning stays.
  bool around = true;
  if (auto failure = shared::errors::Capture([&] {
        // The week before it, rolled up; its own hours and the next day's
        // still in the window.
        around = !stats_->GetDailyStatsByPeriod(ctx, day - kTrafficLookBack, day, 0, 1).empty();
        if (!around) {
          // Two steps give the end of the following day. From 10 March 00:00, 36 hours lead to
          // noon of the 11th, cut back to its start, and the second step gives 12 March 00:00; the
          // range then ends a nanosecond earlier. Stepping by 36 hours also crosses days of 23 or
          // 25 hours correctly.
          const shared::Instant after_next = NextDay(NextDay(day));
          const auto left = hourly_->GetPlatformTotalTraffic(ctx, "", day, after_next - std::chrono::nanoseconds(1));
          around = left.Upload > 0 || left.Download > 0;
        }
      })) {
    log_->Warn("failed to look for traffic around a day with no daily usage rows", "error", failure);
    // `around` may already be false when it was the Redis read that failed, so true is returned
    // outright.
    return true;
  }
  return around;
}

// Accepts any instant of the month, since it is reduced to its business year and month. Rows are
// written after the last page has been read, so a failed page leaves the monthly rows unchanged.
void AggregateUsageUseCase::RollUpMonth(const shared::Context& ctx, shared::Instant first_day) {
  const auto date = biztime::ToBizTimezone(first_day).Date();
  const std::chrono::year_month rolled{date.year(), date.month()};
  // Month arithmetic carries the year: December 2024 plus one month is January 2025.
  const std::chrono::year_month next = rolled + std::chrono::months(1);
  const int year = static_cast<int>(rolled.year());
  const int month = static_cast<int>(static_cast<unsigned>(rolled.month()));
  const shared::Instant start = biztime::StartOfMonthUTC(year, month);
  const shared::Instant end =
      biztime::StartOfMonthUTC(static_cast<int>(next.year()), static_cast<int>(static_cast<unsigned>(next.month())));
  log_->Info("starting monthly usage aggregation from daily stats", "year", year, "month", month, "start_utc",
             shared::utils::FormatRFC3339(start), "end_utc", shared::utils::FormatRFC3339(end));

  // A write of the month's last day under way (a try begun before its
  // buckets left their window) lands before the month reads its rows.
  shared::errors::WrapErrors(
      "failed to fetch daily stats (last_id 0)",
      [&] { stats_->GetDayHours(ctx, biztime::StartOfDayUTC(end - std::chrono::nanoseconds(1))); },
      shared::logger::OnFailure(log_, "failed to fetch daily stats for monthly aggregation", "last_id", 0));
  // Pages follow the row id, which relies on the rows coming in ascending id order. With 250000
  // rows the reads give 100000, 100000 and 50000, and the short page ends the loop; with exactly
  // 200000 a third, empty page ends it.
  constexpr int kPageSize = 100000;
  Groups groups;
  std::size_t total_records = 0;
  int pages = 0;
  std::uint64_t last_id = 0;
  for (;;) {
    const std::vector<sub::UsageStatsPtr> page = shared::errors::WrapErrors(
        "failed to fetch daily stats (last_id " + std::to_string(last_id) + ")",
        [&] { return stats_->GetDailyStatsByPeriod(ctx, start, end, last_id, kPageSize); },
        shared::logger::OnFailure(log_, "failed to fetch daily stats for monthly aggregation", "last_id", last_id));
    if (page.empty()) break;
    for (const auto& row : page) {
      const std::uint64_t subscription = row->SubscriptionID().value_or(0);
      auto& entity = groups[Key{subscription, row->ResourceType(), row->ResourceID()}];
      if (!entity) {
        if (auto failure = shared::errors::Capture([&] {
              entity = sub::NewSubscriptionUsageStats(row->ResourceType(), row->ResourceID(), row->SubscriptionID(),
                                                      sub::Granularity::Monthly(), start);
            })) {
          log_->Error("failed to create monthly usage stats entity", "error", failure, "resource_type",
                      row->ResourceType(), "resource_id", row->ResourceID());
          // As in ReadHours, a null entity must not stay in the map, because Upsert passes on
          // whatever it finds there.
          groups.erase(Key{subscription, row->ResourceType(), row->ResourceID()});
          continue;
        }
      }
      entity->Accumulate(row->Upload(), row->Download());
    }
    total_records += page.size();
    ++pages;
    if (page.size() < static_cast<std::size_t>(kPageSize)) break;
    last_id = page.back()->ID();
  }
  // A month without daily rows is no failure: it is warned of and nothing is written or thrown.
  if (total_records == 0) {
    log_->Warn("no daily stats found for monthly aggregation, ensure daily aggregation runs first", "year", year,
               "month", month);
    return;
  }
  const auto [ok, failed] = Upsert(ctx, *stats_, groups, *log_);
  log_->Info("monthly usage aggregation completed", "year", year, "month", month, "total_daily_records", total_records,
             "pages_processed", pages, "aggregated_groups", groups.size(), "success_count", ok, "error_count", failed);
  if (failed > 0) throw Error("monthly aggregation completed with " + std::to_string(failed) + " errors");
}

// Deletes raw records through `usage_` and leaves the daily and monthly rows alone. The cutoff is
// an exact moment and not a day's start: with 90 days at 15:30 UTC it is 15:30 UTC ninety days
// earlier, and with 0 it is now.
void AggregateUsageUseCase::CleanupOldUsageData(const shared::Context& ctx, int retention_days) {
  const shared::Instant cutoff = biztime::NowUTC() - std::chrono::days(retention_days);
  log_->Info("starting cleanup of old usage data", "retention_days", retention_days, "cutoff_time",
             shared::utils::FormatRFC3339(cutoff));
  shared::errors::WrapErrors(
      "failed to cleanup old usage data", [&] { usage_->DeleteOldRecords(ctx, cutoff); },
      shared::logger::OnFailure(log_, "failed to cleanup old usage data", "retention_days", retention_days,
                                "cutoff_time", shared::utils::FormatRFC3339(cutoff)));
  log_->Info("old usage data cleanup completed successfully", "retention_days", retention_days, "cutoff_time",
             shared::utils::FormatRFC3339(cutoff));
}

}  // namespace tavok::application::subscription
