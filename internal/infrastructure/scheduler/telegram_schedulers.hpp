#pragma once

#include <chrono>
#include <memory>

#include "internal/infrastructure/scheduler/slot_job.hpp"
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

// Runs the reminder job once per `interval` slot across the server
// processes ("telegram-reminders", slots counted from the epoch: with 6
// hours at 00:00, 06:00, 12:00 and 18:00 UTC), the current slot at once
// at start unless it ran. A run that outlasts its slot delays the next.
// Stop waits up to the stop time-out for a run in progress, then cancels
// its context and waits as long again (and then for its end).
class ReminderScheduler {
 public:
  ReminderScheduler(std::shared_ptr<application::telegram::ProcessReminderUseCase> processor, const SlotSource& slots,
                    shared::logger::LoggerPtr log, std::chrono::milliseconds interval = std::chrono::hours(6),
                    std::chrono::milliseconds stop_timeout = std::chrono::seconds(3));
  ~ReminderScheduler();
  ReminderScheduler(const ReminderScheduler&) = delete;
  ReminderScheduler& operator=(const ReminderScheduler&) = delete;

  void Start();
  void Stop();

 private:
  std::shared_ptr<application::telegram::ProcessReminderUseCase> processor_;
  shared::logger::LoggerPtr log_;
  std::chrono::milliseconds interval_;
  std::unique_ptr<SlotJob> job_;
};

// The administrator jobs, each once per slot across the server processes,
// on a thread of its own: the offline check every `offline_check_interval`
// ("admin-offline-check", the current slot at once at start unless it
// ran; a slow check delays the next), the daily summary every day at
// `daily_hour`:00 ("admin-daily-summary") and the weekly one on `weekday`
// at `weekly_hour`:00 ("admin-weekly-summary"), in the business zone. Stop
// ends the waits and gives runs in progress up to 3 s before cancelling
// their context, and 3 s more to end.
class AdminNotificationScheduler {
 public:
  struct Options {
    std::chrono::milliseconds OfflineCheckInterval = std::chrono::minutes(2);
    int DailySummaryHour = 9;
    int WeeklySummaryHour = 9;
    int WeeklySummaryWeekday = 1;
  };

  AdminNotificationScheduler(std::shared_ptr<application::telegram::AdminNotificationProcessor> processor,
                             const SlotSource& slots, shared::logger::LoggerPtr log, Options options);
  ~AdminNotificationScheduler();
  AdminNotificationScheduler(const AdminNotificationScheduler&) = delete;
  AdminNotificationScheduler& operator=(const AdminNotificationScheduler&) = delete;

  void Start(const shared::Context& ctx);
  void Stop();

 private:
  void CheckOffline(const shared::Context& ctx);
  void Summary(const shared::Context& ctx, bool weekly);

  std::shared_ptr<application::telegram::AdminNotificationProcessor> processor_;
  shared::logger::LoggerPtr log_;
  Options options_;
  std::unique_ptr<SlotJob> offline_;
  std::unique_ptr<SlotJob> daily_;
  std::unique_ptr<SlotJob> weekly_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace tavok::infrastructure::scheduler
