#include "internal/infrastructure/scheduler/usage_aggregation_scheduler.hpp"

#include <chrono>
#include <utility>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::scheduler {

namespace {

namespace biztime = shared::biztime;
using namespace std::chrono;

// Today at hh:00 in the business zone, or tomorrow's when now is past it.
shared::Instant NextAtHour(shared::Instant now, int hour) {
  const auto local = biztime::ToBizTimezone(now).LocalDays();
  const shared::Instant today = biztime::FromBizLocal(local_time<nanoseconds>(local) + hours(hour));
  if (now <= today) return today;
  return biztime::FromBizLocal(local_time<nanoseconds>(local + days(1)) + hours(hour));
}

std::string RFC3339InBiz(shared::Instant t) { return biztime::FormatInBizTimezone(t, "%Y-%m-%dT%H:%M:%S%Ez"); }

const char* Name(int loop) {
  static const char* names[] = {"daily aggregation", "monthly aggregation", "data cleanup"};
  return names[loop];
}

}  // namespace

shared::Instant NextDailyRunTime(shared::Instant now) { return NextAtHour(now, 3); }
shared::Instant NextCleanupRunTime(shared::Instant now) { return NextAtHour(now, 5); }

shared::Instant NextMonthlyRunTime(shared::Instant now) {
  const auto date = biztime::ToBizTimezone(now).Date();
  const year_month this_month{date.year(), date.month()};
  const auto at = [](year_month ym) {
    return biztime::FromBizLocal(local_time<nanoseconds>(local_days{ym / 1}) + hours(4));
  };
  const shared::Instant candidate = at(this_month);
  return now <= candidate ? candidate : at(this_month + months(1));
}

UsageAggregationScheduler::UsageAggregationScheduler(
    std::shared_ptr<application::subscription::UsageAggregator> aggregator, int retention_days,
    shared::logger::LoggerPtr log)
    : aggregator_(std::move(aggregator)), retention_days_(retention_days), log_(std::move(log)) {}

UsageAggregationScheduler::~UsageAggregationScheduler() { Stop(); }

void UsageAggregationScheduler::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  log_->Info("starting usage aggregation scheduler", "retention_days", retention_days_);
  threads_.emplace_back([this] { Run(Loop::Daily); });
  threads_.emplace_back([this] { Run(Loop::Monthly); });
  threads_.emplace_back([this] { Run(Loop::Cleanup); });
}

void UsageAggregationScheduler::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    if (!started_) return;
  }
  log_->Info("stopping usage aggregation scheduler");
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
  log_->Info("usage aggregation scheduler stopped");
}

void UsageAggregationScheduler::CatchUp() {
  if (auto failure = shared::errors::Capture([&] { aggregator_->CatchUpDailyUsage(shared::Context::Background()); })) {
    log_->Error("daily usage catch-up failed", "error", failure);
  }
}

void UsageAggregationScheduler::Run(Loop loop) {
  const int which = static_cast<int>(loop);
  if (loop == Loop::Daily) CatchUp();
  for (;;) {
    const shared::Instant now = biztime::NowUTC();
    const shared::Instant next = loop == Loop::Daily     ? NextDailyRunTime(now)
                                 : loop == Loop::Monthly ? NextMonthlyRunTime(now)
                                                         : NextCleanupRunTime(now);
    const auto wait = duration_cast<nanoseconds>(next - now);
    log_->Info(std::string("scheduled next ") + Name(which), "next_run", RFC3339InBiz(next), "duration", wait);
    {
      std::unique_lock lock(mu_);
      if (wake_.wait_for(lock, wait, [this] { return stopping_; })) {
        log_->Info(std::string(loop == Loop::Daily     ? "daily aggregation"
                               : loop == Loop::Monthly ? "monthly aggregation"
                                                       : "data cleanup") +
                   " scheduler stopped");
        return;
      }
    }
    Execute(loop);
  }
}

void UsageAggregationScheduler::Execute(Loop loop) {
  const auto ctx = shared::Context::Background();
  const auto began = steady_clock::now();
  const char* before = loop == Loop::Daily     ? "executing daily usage aggregation"
                       : loop == Loop::Monthly ? "executing monthly usage aggregation"
                                               : "executing data cleanup";
  log_->Info(before);
  std::exception_ptr failure;
  switch (loop) {
    case Loop::Daily:
      failure = shared::errors::Capture([&] { aggregator_->AggregateDailyUsage(ctx); });
      break;
    case Loop::Monthly:
      failure = shared::errors::Capture([&] { aggregator_->AggregateMonthlyUsage(ctx); });
      break;
    case Loop::Cleanup:
      CatchUp();
      failure = shared::errors::Capture([&] { aggregator_->CleanupOldUsageData(ctx, retention_days_); });
      break;
  }
  const auto took = duration_cast<nanoseconds>(steady_clock::now() - began);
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
