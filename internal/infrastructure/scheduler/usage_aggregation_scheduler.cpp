#include "internal/infrastructure/scheduler/usage_aggregation_scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::scheduler {

namespace {

const char* UsageLoopText(int loop) {
  static const char* names[] = {"daily aggregation", "monthly aggregation", "data cleanup"};
  return names[loop];
}

}  // namespace

shared::Instant NextDailyRunTime(shared::Instant now) { return DailyAt(3)->FirstFrom(now).Due; }
shared::Instant NextMonthlyRunTime(shared::Instant now) { return MonthlyAt(4)->FirstFrom(now).Due; }
shared::Instant NextCleanupRunTime(shared::Instant now) { return DailyAt(5)->FirstFrom(now).Due; }

UsageAggregationScheduler::UsageAggregationScheduler(
    std::shared_ptr<application::subscription::UsageAggregator> aggregator, int retention_days, const SlotSource& slots,
    shared::logger::LoggerPtr log)
    : aggregator_(std::move(aggregator)),
      retention_days_(retention_days),
      day_retry_(slots.TestInterval.count() > 0 ? slots.TestInterval : kDayRollUpRetry),
      log_(std::move(log)) {
  std::tie(stopping_, stop_) = shared::Context::Background().WithCancel();
  if (!aggregator_) throw std::invalid_argument("usage aggregation scheduler needs the aggregator");
  const auto job = [&](Loop loop, const char* name, std::shared_ptr<const SlotSchedule> schedule) {
    SlotJobOptions options;
    options.Name = name;
    options.Schedule = slots.Schedule(std::move(schedule));
    options.RunLatestAtStart = loop == Loop::Daily;
    // A day's rows are checked before its roll-up and replaced only by a
    // read of more hours, compared under the day's lock: processes that
    // each run the slot leave the fullest read.
    options.RunWithoutClaims = loop == Loop::Daily;
    return std::make_unique<SlotJob>(
        options,
        [this, loop](const shared::Context& ctx, const Slot& slot, bool late) {
          return Execute(loop, ctx, slot, late);
        },
        slots, log_);
  };
  daily_ = job(Loop::Daily, "usage-daily", DailyAt(3));
  monthly_ = job(Loop::Monthly, "usage-monthly", MonthlyAt(4));
  cleanup_ = job(Loop::Cleanup, "usage-cleanup", DailyAt(5));
}

UsageAggregationScheduler::~UsageAggregationScheduler() { Stop(); }

void UsageAggregationScheduler::Start() {
  if (started_ || stopped_) return;
  started_ = true;
  log_->Info("starting usage aggregation scheduler", "retention_days", retention_days_);
  daily_->Start();
  monthly_->Start();
  cleanup_->Start();
}

void UsageAggregationScheduler::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (!started_) return;
  log_->Info("stopping usage aggregation scheduler");
  // A last try stops reading hours again and writes what it read.
  stop_();
  daily_->Stop();
  monthly_->Stop();
  cleanup_->Stop();
  for (int loop = 0; loop < 3; ++loop) log_->Info(std::string(UsageLoopText(loop)) + " scheduler stopped");
  log_->Info("usage aggregation scheduler stopped");
}

std::optional<shared::Instant> UsageAggregationScheduler::RollUpDay(const shared::Context& ctx, const Slot& slot,
                                                                    bool late) {
  namespace biztime = shared::biztime;
  using application::subscription::DayRollUp;
  // The day is the slot's, not yesterday: a try after midnight still rolls
  // up the day that failed.
  const shared::Instant day = biztime::StartOfDayUTC(biztime::StartOfDayUTC(slot.Due) - std::chrono::nanoseconds(1));
  const shared::Instant now = biztime::NowUTC();
  const std::optional<application::subscription::DayTryKind> kind = application::subscription::DayTryAt(day, now);
  if (late) {
    // Started after the slot: the day before it (or the slot's own day,
    // when started late enough) can no longer be rolled up.
    const shared::Instant lost = kind ? biztime::StartOfDayUTC(day - std::chrono::nanoseconds(1)) : day;
    const std::string date = biztime::FormatInBizTimezone(lost, "%Y-%m-%d");
    if (told_day_ != date) {
      told_day_ = date;
      if (auto failure = shared::errors::Capture([&] { aggregator_->TellOfDayPastRollingUp(ctx, lost); })) {
        log_->Error("failed to look for daily usage rows of a day past rolling up", "date", date, "error", failure);
      }
    }
  }
  if (!kind) return std::nullopt;
  const std::string date = biztime::FormatInBizTimezone(day, "%Y-%m-%d");
  const auto began = std::chrono::steady_clock::now();
  log_->Info("executing daily usage aggregation", "slot", slot.Name, "date", date);
  DayRollUp result = DayRollUp::Unreadable;
  const auto failure = shared::errors::Capture([&] { result = aggregator_->RollUpDay(ctx, day, {*kind, stopping_}); });
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began);
  if (failure) {
    log_->Error("daily usage aggregation failed", "error", failure, "duration", took, "date", date);
  } else if (result != DayRollUp::Unreadable && result != DayRollUp::Short) {
    log_->Info("daily usage aggregation completed successfully", "duration", took, "date", date);
  }
  // The roll-up told of the hours it could not read; the slot tells of the
  // try to come.
  if ((!failure && result != DayRollUp::Unreadable && result != DayRollUp::Short) || ctx.Cancelled()) {
    return std::nullopt;
  }
  const std::optional<shared::Instant> next = NextDayTry(day, *kind);
  if (!next && result == DayRollUp::Short) {
    log_->Error(
        "daily usage stays without the hours that could not be read: its buckets leave their window before "
        "another try",
        "date", date);
  }
  return next;
}

std::optional<shared::Instant> UsageAggregationScheduler::NextDayTry(shared::Instant day,
                                                                     application::subscription::DayTryKind kind) const {
  namespace app = application::subscription;
  // A try may have taken long (the last one reads hours again): the next
  // comes an interval after it ended.
  const shared::Instant next = shared::biztime::NowUTC() + day_retry_;
  if (kind == app::DayTryKind::Whole) return std::min<shared::Instant>(next, app::LastDayRollUpTry(day));
  if (next >= day + app::kDayRollUpWindow) return std::nullopt;
  return next;
}

std::optional<shared::Instant> UsageAggregationScheduler::RollUpMonth(const shared::Context& ctx, const Slot& slot) {
  namespace biztime = shared::biztime;
  namespace app = application::subscription;
  using app::DayRollUp;
  // The month is the one before the slot's, whenever its tries come.
  const auto due = biztime::ToBizTimezone(slot.Due).Date();
  const std::chrono::year_month slot_month{due.year(), due.month()};
  const std::chrono::year_month rolled = slot_month - std::chrono::months(1);
  const shared::Instant month = biztime::StartOfMonthUTC(static_cast<int>(rolled.year()),
                                                         static_cast<int>(static_cast<unsigned>(rolled.month())));
  const shared::Instant last_day =
      biztime::StartOfDayUTC(biztime::StartOfMonthUTC(static_cast<int>(slot_month.year()),
                                                      static_cast<int>(static_cast<unsigned>(slot_month.month()))) -
                             std::chrono::nanoseconds(1));
  const shared::Instant window_end = last_day + app::kDayRollUpWindow;
  const std::optional<app::DayTryKind> kind = app::DayTryAt(last_day, biztime::NowUTC());
  const auto began = std::chrono::steady_clock::now();
  log_->Info("executing monthly usage aggregation", "slot", slot.Name, "last_try", !kind.has_value());
  // Until the month's last day leaves its window, a try again comes with
  // the daily slot's interval, the last one at the window's end.
  const auto again = [&]() -> std::optional<shared::Instant> {
    if (!kind || ctx.Cancelled()) return std::nullopt;
    return std::min<shared::Instant>(biztime::NowUTC() + day_retry_, window_end);
  };
  const auto took = [&] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began);
  };
  // The month's last day may still be waiting for its rows (its roll-up
  // failed at 03:00), or hold only the hours its last try could read: it
  // is rolled up here first, as its own slot would, and the month waits
  // for it to be whole, or for its buckets to leave their window, after
  // which its rows are all it will ever have.
  if (kind) {
    DayRollUp result = DayRollUp::Unreadable;
    const auto failure = shared::errors::Capture([&] {
      result = aggregator_->RollUpDay(ctx, last_day, {*kind, stopping_});
    });
    if (failure) {
      log_->Error("monthly usage aggregation failed", "error", failure, "duration", took(), "date",
                  biztime::FormatInBizTimezone(last_day, "%Y-%m-%d"));
    }
    if (failure || result == DayRollUp::Unreadable || result == DayRollUp::Short) {
      // The roll-up told of the hours it could not read.
      log_->Info("monthly usage aggregation waits for the month's last day", "slot", slot.Name, "date",
                 biztime::FormatInBizTimezone(last_day, "%Y-%m-%d"));
      return again();
    }
  }
  if (auto failure = shared::errors::Capture([&] { aggregator_->RollUpMonth(ctx, month); })) {
    log_->Error("monthly usage aggregation failed", "error", failure, "duration", took());
    return again();
  }
  log_->Info("monthly usage aggregation completed successfully", "duration", took());
  return std::nullopt;
}

std::optional<shared::Instant> UsageAggregationScheduler::Execute(Loop loop, const shared::Context& ctx,
                                                                  const Slot& slot, bool late) {
  if (loop == Loop::Daily) return RollUpDay(ctx, slot, late);
  if (loop == Loop::Monthly) return RollUpMonth(ctx, slot);
  using std::chrono::steady_clock;
  const auto began = steady_clock::now();
  log_->Info("executing data cleanup", "slot", slot.Name);
  const auto failure = shared::errors::Capture([&] { aggregator_->CleanupOldUsageData(ctx, retention_days_); });
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now() - began);
  if (failure) {
    log_->Error("data cleanup failed", "error", failure, "duration", took, "retention_days", retention_days_);
  } else {
    log_->Info("data cleanup completed successfully", "duration", took, "retention_days", retention_days_);
  }
  return std::nullopt;
}

}  // namespace tavok::infrastructure::scheduler
