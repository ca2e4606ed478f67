#include "internal/application/subscription/usecases/aggregate_usage_use_case.hpp"

#include <chrono>
#include <exception>
#include <map>
#include <string>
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

std::string DayText(shared::Instant day) { return biztime::FormatInBizTimezone(day, "%Y-%m-%d"); }

// Every group in one write: the rows of a day (and its day totals) land
// together or not at all. A failure fails every group of the run.
std::pair<std::size_t, std::size_t> Upsert(const shared::Context& ctx, sub::SubscriptionUsageStatsRepository& stats,
                                           Groups& groups, shared::logger::Interface& log) {
  std::vector<sub::UsageStatsPtr> rows;
  rows.reserve(groups.size());
  for (auto& [key, entity] : groups) rows.push_back(std::move(entity));
  if (auto failure = shared::errors::Capture([&] { stats.UpsertAll(ctx, rows); })) {
    log.Error("failed to upsert usage stats", "error", failure, "groups", rows.size());
    return {0, rows.size()};
  }
  return {rows.size(), 0};
}

}  // namespace

AggregateUsageUseCase::AggregateUsageUseCase(std::shared_ptr<sub::SubscriptionUsageRepository> usage,
                                             std::shared_ptr<sub::SubscriptionUsageStatsRepository> stats,
                                             std::shared_ptr<traffic::HourlyTrafficCache> hourly,
                                             shared::logger::LoggerPtr log)
    : usage_(std::move(usage)), stats_(std::move(stats)), hourly_(std::move(hourly)), log_(std::move(log)) {}

DayRollUp AggregateUsageUseCase::RollUpDay(const shared::Context& ctx, shared::Instant day, bool last_try) {
  // A day with rows was rolled up (whole, or at its last try): a later try
  // could only read fewer buckets.
  if (HasRows(ctx, day)) {
    log_->Info("daily usage rows already written, day not rolled up again", "date", DayText(day));
    return DayRollUp::AlreadyRolledUp;
  }
  return RollUp(ctx, day, last_try);
}

DayRollUp AggregateUsageUseCase::RollUp(const shared::Context& ctx, shared::Instant start, bool last_try) {
  const std::string date = DayText(start);
  log_->Info("starting daily usage aggregation from Redis hourly buckets", "date", date, "start_utc",
             shared::utils::FormatRFC3339(start), "last_try", last_try);
  Groups groups;
  int hours_processed = 0;
  std::size_t total_records = 0;
  // At the last try, the hours that could not be read (a short day beats no
  // day); before it, the first such hour ends the try.
  std::string missing;
  std::exception_ptr missing_cause;
  for (int h = 0; h < 24; ++h) {
    const shared::Instant hour = start + std::chrono::hours(h);
    std::vector<traffic::HourlyTrafficData> buckets;
    if (auto failure = shared::errors::Capture([&] { buckets = hourly_->GetAllHourlyTraffic(ctx, hour); })) {
      if (!last_try) {
        log_->Error("failed to get hourly traffic from Redis, daily usage not rolled up", "date", date, "hour",
                    biztime::FormatInBizTimezone(hour, "%Y-%m-%d %H:%M"), "error", failure);
        return DayRollUp::Unreadable;
      }
      missing += (missing.empty() ? "" : ", ") + biztime::FormatInBizTimezone(hour, "%H:%M");
      if (!missing_cause) missing_cause = failure;
      continue;
    }
    if (buckets.empty()) continue;
    total_records += buckets.size();
    ++hours_processed;
    for (const auto& b : buckets) {
      auto& entity = groups[Key{b.SubscriptionID, b.ResourceType, b.ResourceID}];
      if (!entity) {
        if (auto failure = shared::errors::Capture([&] {
              entity = sub::NewSubscriptionUsageStats(
                  b.ResourceType, b.ResourceID,
                  b.SubscriptionID == 0 ? std::nullopt : std::optional<std::uint64_t>(b.SubscriptionID),
                  sub::Granularity::Daily(), start);
            })) {
          log_->Error("failed to create usage stats entity", "error", failure, "resource_type", b.ResourceType,
                      "resource_id", b.ResourceID);
          groups.erase(Key{b.SubscriptionID, b.ResourceType, b.ResourceID});
          continue;
        }
      }
      entity->Accumulate(shared::utils::SafeInt64ToUint64(b.Upload), shared::utils::SafeInt64ToUint64(b.Download));
    }
  }
  if (!missing.empty()) {
    log_->Error("daily usage rolled up at its last try without the hours that could not be read", "date", date,
                "missing_hours", missing, "error", missing_cause);
  }
  if (total_records == 0) {
    log_->Info("no hourly traffic data found in Redis for aggregation", "date", date);
    return DayRollUp::NoTraffic;
  }
  const auto [ok, failed] = Upsert(ctx, *stats_, groups, *log_);
  log_->Info("daily usage aggregation completed", "date", date, "hours_processed", hours_processed, "total_records",
             total_records, "aggregated_groups", groups.size(), "success_count", ok, "error_count", failed);
  if (failed > 0) throw Error("daily aggregation completed with " + std::to_string(failed) + " errors");
  return DayRollUp::Written;
}

bool AggregateUsageUseCase::HasRows(const shared::Context& ctx, shared::Instant day) const {
  return !stats_->GetDailyStatsByPeriod(ctx, day, NextDay(day), 0, 1).empty();
}

void AggregateUsageUseCase::TellOfDayPastRollingUp(const shared::Context& ctx, shared::Instant day) {
  if (HasRows(ctx, day)) return;
  const std::string date = DayText(day);
  // A warning when traffic flowed around it; a deployment with no traffic
  // yet (every look finds nothing) is told once a day, at info.
  if (TrafficAround(ctx, day)) {
    log_->Warn("no daily usage rows for a day that can no longer be rolled up; its traffic is lost if it had any",
               "date", date);
    return;
  }
  std::lock_guard lock(mu_);
  if (quiet_day_ != date) {
    quiet_day_ = date;
    log_->Info("no daily usage rows for a day that can no longer be rolled up, and no traffic around it", "date", date);
  }
}

bool AggregateUsageUseCase::TrafficAround(const shared::Context& ctx, shared::Instant day) const {
  // What cannot be told is taken as traffic: the warning stays.
  bool around = true;
  if (auto failure = shared::errors::Capture([&] {
        // The week before it, rolled up; its own hours and the next day's
        // still in the window.
        around = !stats_->GetDailyStatsByPeriod(ctx, day - kTrafficLookBack, day, 0, 1).empty();
        if (!around) {
          const shared::Instant after_next = NextDay(NextDay(day));
          const auto left = hourly_->GetPlatformTotalTraffic(ctx, "", day, after_next - std::chrono::nanoseconds(1));
          around = left.Upload > 0 || left.Download > 0;
        }
      })) {
    log_->Warn("failed to look for traffic around a day with no daily usage rows", "error", failure);
    return true;
  }
  return around;
}

void AggregateUsageUseCase::RollUpMonth(const shared::Context& ctx, shared::Instant first_day) {
  const auto date = biztime::ToBizTimezone(first_day).Date();
  const std::chrono::year_month rolled{date.year(), date.month()};
  const std::chrono::year_month next = rolled + std::chrono::months(1);
  const int year = static_cast<int>(rolled.year());
  const int month = static_cast<int>(static_cast<unsigned>(rolled.month()));
  const shared::Instant start = biztime::StartOfMonthUTC(year, month);
  const shared::Instant end =
      biztime::StartOfMonthUTC(static_cast<int>(next.year()), static_cast<int>(static_cast<unsigned>(next.month())));
  log_->Info("starting monthly usage aggregation from daily stats", "year", year, "month", month, "start_utc",
             shared::utils::FormatRFC3339(start), "end_utc", shared::utils::FormatRFC3339(end));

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
