#include "internal/infrastructure/scheduler/usage_aggregation_scheduler.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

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
    : aggregator_(std::move(aggregator)), retention_days_(retention_days), log_(std::move(log)) {
  if (!aggregator_) throw std::invalid_argument("usage aggregation scheduler needs the aggregator");
  const auto job = [&](Loop loop, const char* name, std::shared_ptr<const SlotSchedule> schedule) {
    SlotJobOptions options;
    options.Name = name;
    options.Schedule = slots.Schedule(std::move(schedule));
    options.RunLatestAtStart = loop == Loop::Daily;
    return std::make_unique<SlotJob>(
        options,
        [this, loop](const shared::Context& ctx, const Slot& slot, bool late) { Execute(loop, ctx, slot, late); },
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
  daily_->Stop();
  monthly_->Stop();
  cleanup_->Stop();
  for (int loop = 0; loop < 3; ++loop) log_->Info(std::string(UsageLoopText(loop)) + " scheduler stopped");
  log_->Info("usage aggregation scheduler stopped");
}

void UsageAggregationScheduler::CatchUp(const shared::Context& ctx) {
  if (auto failure = shared::errors::Capture([&] { aggregator_->CatchUpDailyUsage(ctx); })) {
    log_->Error("daily usage catch-up failed", "error", failure);
  }
}

void UsageAggregationScheduler::Execute(Loop loop, const shared::Context& ctx, const Slot& slot, bool late) {
  if (loop == Loop::Daily && late) {
    CatchUp(ctx);
    return;
  }
  using std::chrono::steady_clock;
  const auto began = steady_clock::now();
  const char* before = loop == Loop::Daily     ? "executing daily usage aggregation"
                       : loop == Loop::Monthly ? "executing monthly usage aggregation"
                                               : "executing data cleanup";
  log_->Info(before, "slot", slot.Name);
  std::exception_ptr failure;
  switch (loop) {
    case Loop::Daily:
      failure = shared::errors::Capture([&] { aggregator_->AggregateDailyUsage(ctx); });
      break;
    case Loop::Monthly:
      failure = shared::errors::Capture([&] { aggregator_->AggregateMonthlyUsage(ctx); });
      break;
    case Loop::Cleanup:
      CatchUp(ctx);
      failure = shared::errors::Capture([&] { aggregator_->CleanupOldUsageData(ctx, retention_days_); });
      break;
  }
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now() - began);
  const std::string what = loop == Loop::Daily     ? "daily usage aggregation"
                           : loop == Loop::Monthly ? "monthly usage aggregation"
                                                   : "data cleanup";
  if (failure) {
    log_->Error(what + " failed", "error", failure, "duration", took, "retention_days", retention_days_);
  } else {
    log_->Info(what + " completed successfully", "duration", took, "retention_days", retention_days_);
  }
}

}  // namespace tavok::infrastructure::scheduler
