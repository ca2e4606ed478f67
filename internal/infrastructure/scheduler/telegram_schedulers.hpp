#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::application::telegram {
class ProcessReminderUseCase;
class AdminNotificationProcessor;
}  // namespace tavok::application::telegram

namespace tavok::infrastructure::scheduler {

// The next daily run at `hour`:00 in the business zone: today's when it has
// not passed (exactly on the hour counts as not passed), else tomorrow's.
shared::Instant NextDailyRun(shared::Instant now, int hour);
// The next weekly run on `weekday` (0 = Sunday) at `hour`:00.
shared::Instant NextWeeklyRun(shared::Instant now, int weekday, int hour);

// Runs the reminder job once at start and then every interval, each run on
// a thread of its own (a long run may overlap the next). Stop waits up to
// the stop time-out for runs in progress, then cancels their context and
// waits as long again for them to end.
class ReminderScheduler {
 public:
  ReminderScheduler(std::shared_ptr<application::telegram::ProcessReminderUseCase> processor,
                    shared::logger::LoggerPtr log, std::chrono::milliseconds interval = std::chrono::hours(6),
                    std::chrono::milliseconds stop_timeout = std::chrono::seconds(3));
  ~ReminderScheduler();
  ReminderScheduler(const ReminderScheduler&) = delete;
  ReminderScheduler& operator=(const ReminderScheduler&) = delete;

  void Start();
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The administrator jobs on three threads: the offline check at start and
// every `offline_check_interval` (a slow check delays the next), the daily
// summary every day at `daily_hour`:00 and the weekly one on `weekday` at
// `weekly_hour`:00, in the business zone. Stop ends the waits and gives
// runs in progress up to 3 s before cancelling their context, and 3 s more
// to end.
class AdminNotificationScheduler {
 public:
  struct Options {
    std::chrono::milliseconds OfflineCheckInterval = std::chrono::minutes(2);
    int DailySummaryHour = 9;
    int WeeklySummaryHour = 9;
    int WeeklySummaryWeekday = 1;
  };

  AdminNotificationScheduler(std::shared_ptr<application::telegram::AdminNotificationProcessor> processor,
                             shared::logger::LoggerPtr log, Options options);
  ~AdminNotificationScheduler();
  AdminNotificationScheduler(const AdminNotificationScheduler&) = delete;
  AdminNotificationScheduler& operator=(const AdminNotificationScheduler&) = delete;

  void Start(const shared::Context& ctx);
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavok::infrastructure::scheduler
