/*
 * Wires the Telegram reminder, offline check and summary work to slot jobs. Each constructor turns
 * its settings into job options and a callback, and the job's thread later runs that callback,
 * which calls the processor and logs a failure instead of letting it out. The callbacks report
 * their slot as done either way, so failed work waits for the next slot. The administrator
 * scheduler drives three jobs as one and can be started only once.
 */
#include "internal/infrastructure/scheduler/telegram_schedulers.hpp"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "internal/application/telegram/usecases/process_reminder_use_case.hpp"
#include "internal/application/telegram/usecases/summary_use_cases.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/thread_name.hpp"

namespace tavok::infrastructure::scheduler {

namespace {
// How long the Telegram jobs' runs get at shutdown before their context is
// cancelled.
constexpr std::chrono::seconds kAdminJobStopGrace{3};
}  // namespace

// Asks the schedule that the jobs use, so there is one rule for the edge cases; a test interval
// plays no part here.
shared::Instant NextDailyRun(shared::Instant now, int hour) { return DailyAt(hour)->FirstFrom(now).Due; }

// For Monday at 9, a Monday 08:00 gives the same day at 09:00 and a Monday 10:00 gives the Monday
// after.
shared::Instant NextWeeklyRun(shared::Instant now, int weekday, int hour) {
  return WeeklyAt(weekday, hour)->FirstFrom(now).Due;
}

ReminderScheduler::ReminderScheduler(std::shared_ptr<application::telegram::ProcessReminderUseCase> processor,
                                     const SlotSource& slots, shared::logger::LoggerPtr log,
                                     std::chrono::milliseconds interval, std::chrono::milliseconds stop_timeout)
    : processor_(std::move(processor)), log_(std::move(log)), interval_(interval) {
  if (!processor_) throw std::invalid_argument("reminder scheduler needs the reminder job");
  SlotJobOptions options;
  options.Name = "telegram-reminders";
  options.ThreadName = "tg-reminders";
  options.Schedule = slots.Schedule(Every(interval));
  // EverySlot stays false, so slots that pass during a long run are not made up one by one.
  options.RunLatestAtStart = true;
  options.StopGrace = stop_timeout;
  job_ = std::make_unique<SlotJob>(
      options,
      [this](const shared::Context& ctx, const Slot&, bool) -> std::optional<shared::Instant> {
        log_->Debug("processing reminders task started");
        if (auto failure = shared::errors::Capture([&] { processor_->ProcessReminders(ctx); })) {
          // Once the context is done, a failure is put down to the stop and not logged as an
          // error.
          if (!ctx.Done()) log_->Error("failed to process reminders", "error", failure);
          return std::nullopt;
        }
        log_->Debug("reminders processed successfully");
        return std::nullopt;
      },
      slots, log_);
}

// The callback uses this object's members, so the job is stopped before they go.
ReminderScheduler::~ReminderScheduler() { Stop(); }

void ReminderScheduler::Start() {
  log_->Info("starting reminder scheduler", "interval", interval_);
  job_->Start();
}

void ReminderScheduler::Stop() { job_->Stop(); }

AdminNotificationScheduler::AdminNotificationScheduler(
    std::shared_ptr<application::telegram::AdminNotificationProcessor> processor, const SlotSource& slots,
    shared::logger::LoggerPtr log, Options options)
    : processor_(std::move(processor)), log_(std::move(log)), options_(options) {
  if (!processor_) throw std::invalid_argument("administrator notification scheduler needs the processor");
  // Builds one job from what differs between the three. It borrows the constructor's locals and is
  // used only here, while the callback kept by the job owns its copy of run. It logs through log_,
  // since log has been moved from.
  const auto job = [&](const char* name, const char* thread, std::shared_ptr<const SlotSchedule> schedule,
                       bool at_start, std::function<void(const shared::Context&)> run) {
    SlotJobOptions o;
    o.Name = name;
    o.ThreadName = thread;
    o.Schedule = slots.Schedule(std::move(schedule));
    o.RunLatestAtStart = at_start;
    o.StopGrace = kAdminJobStopGrace;
    return std::make_unique<SlotJob>(
        o,
        [run = std::move(run)](const shared::Context& ctx, const Slot&, bool) -> std::optional<shared::Instant> {
          // CheckOffline and Summary catch and log what the processor throws, so a failed summary
          // is not sent again before its next slot.
          run(ctx);
          return std::nullopt;
        },
        slots, log_);
  };
  // Only this job catches up at start. A summary missed while no process ran is left out: started
  // at 10:00 with the hour at 9, the daily job waits for tomorrow.
  offline_ = job("admin-offline-check", "admin-offline", Every(options_.OfflineCheckInterval), true,
                 [this](const shared::Context& ctx) { CheckOffline(ctx); });
  daily_ = job("admin-daily-summary", "admin-daily", DailyAt(options_.DailySummaryHour), false,
               [this](const shared::Context& ctx) { Summary(ctx, false); });
  weekly_ =
      job("admin-weekly-summary", "admin-weekly", WeeklyAt(options_.WeeklySummaryWeekday, options_.WeeklySummaryHour),
          false, [this](const shared::Context& ctx) { Summary(ctx, true); });
}

AdminNotificationScheduler::~AdminNotificationScheduler() { Stop(); }

// Does nothing on a second call or after Stop, so a stopped scheduler cannot be started again. The
// flags have no lock: Start and Stop must not be called at the same time.
void AdminNotificationScheduler::Start(const shared::Context& ctx) {
  if (started_ || stopped_) return;
  started_ = true;
  const Options& o = options_;
  log_->Info("starting admin notification scheduler", "offline_check_interval", o.OfflineCheckInterval,
             "daily_summary_hour", o.DailySummaryHour, "weekly_summary_hour", o.WeeklySummaryHour,
             "weekly_summary_weekday", o.WeeklySummaryWeekday);
  offline_->Start(ctx);
  daily_->Start(ctx);
  weekly_->Start(ctx);
}

void AdminNotificationScheduler::Stop() {
  if (stopped_) return;
  // Set even when nothing was started, so that a later Start does nothing.
  stopped_ = true;
  if (!started_) return;
  // The three end together: each gets its grace at once.
  std::thread offline = shared::utils::NamedThread("stop-offline", [this] { offline_->Stop(); });
  std::thread daily = shared::utils::NamedThread("stop-daily", [this] { daily_->Stop(); });
  // The third job is stopped on the calling thread. The joins below hold Stop back until all have
  // ended, so three busy runs cost about the longest wait and not the sum.
  weekly_->Stop();
  daily.join();
  offline.join();
  log_->Info("offline checker stopped");
  log_->Info("daily summary scheduler stopped");
  log_->Info("weekly summary scheduler stopped");
}

// A failure is logged as an error here even when it comes from the cancellation at stop, unlike in
// the reminder job.
void AdminNotificationScheduler::CheckOffline(const shared::Context& ctx) {
  log_->Debug("starting offline check");
  if (auto failure = shared::errors::Capture([&] { processor_->CheckOffline(ctx); })) {
    log_->Error("failed to check offline", "error", failure);
  } else {
    log_->Debug("offline check completed");
  }
}

// One body serves both summaries: weekly picks the processor's call and the matching log texts, so
// the two must be changed together.
void AdminNotificationScheduler::Summary(const shared::Context& ctx, bool weekly) {
  log_->Info(weekly ? "starting weekly summary" : "starting daily summary");
  auto failure =
      shared::errors::Capture([&] { weekly ? processor_->SendWeeklySummary(ctx) : processor_->SendDailySummary(ctx); });
  if (failure) {
    log_->Error(weekly ? "failed to send weekly summary" : "failed to send daily summary", "error", failure);
  } else {
    log_->Info(weekly ? "weekly summary sent successfully" : "daily summary sent successfully");
  }
}

}  // namespace tavok::infrastructure::scheduler
