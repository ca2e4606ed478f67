#include "internal/infrastructure/scheduler/telegram_schedulers.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/application/telegram/usecases/process_reminder_use_case.hpp"
#include "internal/application/telegram/usecases/summary_use_cases.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::scheduler {

namespace {
namespace errors = shared::errors;
using shared::Instant;
}  // namespace

// Stop flag, a wake-up for waits, the runs in progress and the context
// they run under; shared with the threads so that it outlives the owner.
// Not in the anonymous namespace: the schedulers' State types, declared in
// the header, derive from it.
struct ScheduledRuns {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  int running = 0;
  shared::Context ctx;
  shared::Context::Canceller cancel;

  // Waits for `d` or the stop; true when stopped.
  bool WaitStop(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return stopped || ctx.Cancelled(); });
  }

  // Runs fn on a detached thread counted in `running`.
  static void Go(const std::shared_ptr<ScheduledRuns>& self, std::function<void(const shared::Context&)> fn) {
    {
      std::lock_guard lock(self->mu);
      ++self->running;
    }
    std::thread([self, fn = std::move(fn)] {
      fn(self->ctx);
      std::lock_guard lock(self->mu);
      --self->running;
      self->cv.notify_all();
    }).detach();
  }

  // Stops the waits, gives the runs up to `timeout`, then cancels them and
  // gives them as long again to end: a run left behind would go on into
  // its owner's teardown and the process's exit. False when one is still
  // running.
  bool Stop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    stopped = true;
    cv.notify_all();
    const auto ended = [&] { return running == 0; };
    if (cv.wait_for(lock, timeout, ended)) return true;
    cancel();
    return cv.wait_for(lock, timeout, ended);
  }
};

Instant NextDailyRun(Instant now, int hour) {
  const auto local = shared::biztime::ToBizTimezone(now);
  const Instant candidate = shared::biztime::FromBizLocal(
      std::chrono::local_time<std::chrono::nanoseconds>(local.LocalDays() + std::chrono::hours(hour)));
  return now > candidate ? candidate + std::chrono::hours(24) : candidate;
}

Instant NextWeeklyRun(Instant now, int weekday, int hour) {
  const auto local = shared::biztime::ToBizTimezone(now);
  int ahead = weekday - static_cast<int>(local.Weekday().c_encoding());
  if (ahead < 0) ahead += 7;
  const Instant candidate = shared::biztime::FromBizLocal(std::chrono::local_time<std::chrono::nanoseconds>(
      local.LocalDays() + std::chrono::days(ahead) + std::chrono::hours(hour)));
  return ahead == 0 && now > candidate ? candidate + std::chrono::hours(24 * 7) : candidate;
}

struct ReminderScheduler::State : ScheduledRuns {
  std::shared_ptr<application::telegram::ProcessReminderUseCase> processor;
  shared::logger::LoggerPtr log;
  std::chrono::milliseconds interval;
  std::chrono::milliseconds stop_timeout;
  std::thread loop;
};

ReminderScheduler::ReminderScheduler(std::shared_ptr<application::telegram::ProcessReminderUseCase> processor,
                                     shared::logger::LoggerPtr log, std::chrono::milliseconds interval,
                                     std::chrono::milliseconds stop_timeout)
    : state_(std::make_shared<State>()) {
  state_->processor = std::move(processor);
  state_->log = std::move(log);
  state_->interval = interval;
  state_->stop_timeout = stop_timeout;
  auto [ctx, cancel] = shared::Context::Background().WithCancel();
  state_->ctx = ctx;
  state_->cancel = cancel;
}

ReminderScheduler::~ReminderScheduler() { Stop(); }

void ReminderScheduler::Start() {
  auto st = state_;
  st->log->Info("starting reminder scheduler", "interval", st->interval);
  const auto launch = [st] {
    ScheduledRuns::Go(st, [st](const shared::Context& ctx) {
      st->log->Debug("processing reminders task started");
      if (auto failure = errors::Capture([&] { st->processor->ProcessReminders(ctx); })) {
        if (!ctx.Done()) st->log->Error("failed to process reminders", "error", failure);
        return;
      }
      st->log->Debug("reminders processed successfully");
    });
  };
  st->loop = std::thread([st, launch] {
    launch();
    while (!st->WaitStop(st->interval)) launch();
  });
}

void ReminderScheduler::Stop() {
  std::thread loop;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    loop = std::move(state_->loop);
  }
  if (!state_->Stop(state_->stop_timeout)) state_->log->Warn("a reminder run outlasted its cancellation");
  if (loop.joinable()) loop.join();
}

struct AdminNotificationScheduler::State : ScheduledRuns {
  std::shared_ptr<application::telegram::AdminNotificationProcessor> processor;
  shared::logger::LoggerPtr log;
  Options options;
  bool started = false;
};

AdminNotificationScheduler::AdminNotificationScheduler(
    std::shared_ptr<application::telegram::AdminNotificationProcessor> processor, shared::logger::LoggerPtr log,
    Options options)
    : state_(std::make_shared<State>()) {
  state_->processor = std::move(processor);
  state_->log = std::move(log);
  state_->options = options;
}

AdminNotificationScheduler::~AdminNotificationScheduler() { Stop(); }

void AdminNotificationScheduler::Start(const shared::Context& ctx) {
  auto st = state_;
  {
    std::lock_guard lock(st->mu);
    if (st->started || st->stopped) return;
    st->started = true;
    auto [child, cancel] = ctx.WithCancel();
    st->ctx = child;
    st->cancel = cancel;
  }
  const Options o = st->options;
  st->log->Info("starting admin notification scheduler", "offline_check_interval", o.OfflineCheckInterval,
                "daily_summary_hour", o.DailySummaryHour, "weekly_summary_hour", o.WeeklySummaryHour,
                "weekly_summary_weekday", o.WeeklySummaryWeekday);

  ScheduledRuns::Go(st, [st](const shared::Context& ctx) {
    const auto check = [&] {
      st->log->Debug("starting offline check");
      if (auto failure = errors::Capture([&] { st->processor->CheckOffline(ctx); })) {
        st->log->Error("failed to check offline", "error", failure);
      } else {
        st->log->Debug("offline check completed");
      }
    };
    check();
    while (!st->WaitStop(st->options.OfflineCheckInterval)) check();
    st->log->Info(ctx.Cancelled() ? "offline checker stopped due to context cancellation" : "offline checker stopped");
  });

  const auto summary = [st](bool weekly) {
    ScheduledRuns::Go(st, [st, weekly](const shared::Context& ctx) {
      const char* name = weekly ? "weekly" : "daily";
      for (;;) {
        const Instant now = shared::biztime::NowUTC();
        const Instant next = weekly
                                 ? NextWeeklyRun(now, st->options.WeeklySummaryWeekday, st->options.WeeklySummaryHour)
                                 : NextDailyRun(now, st->options.DailySummaryHour);
        st->log->Debug(weekly ? "weekly summary scheduled" : "daily summary scheduled", "next_run", next,
                       "wait_duration", next - now);
        if (st->WaitStop(next - now)) break;
        st->log->Info(weekly ? "starting weekly summary" : "starting daily summary");
        auto failure = errors::Capture(
            [&] { weekly ? st->processor->SendWeeklySummary(ctx) : st->processor->SendDailySummary(ctx); });
        if (failure) {
          st->log->Error(weekly ? "failed to send weekly summary" : "failed to send daily summary", "error", failure);
        } else {
          st->log->Info(weekly ? "weekly summary sent successfully" : "daily summary sent successfully");
        }
        // Past the hour before the next computation, so one slot runs once.
        if (shared::biztime::NowUTC() <= next) {
          if (st->WaitStop(next - shared::biztime::NowUTC() + std::chrono::milliseconds(1))) break;
        }
      }
      st->log->Info(std::string(name) + (ctx.Cancelled() ? " summary scheduler stopped due to context cancellation"
                                                         : " summary scheduler stopped"));
    });
  };
  summary(false);
  summary(true);
}

void AdminNotificationScheduler::Stop() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
  }
  if (!state_->Stop(std::chrono::seconds(3))) {
    state_->log->Warn("an administrator notification run outlasted its cancellation");
  }
}

}  // namespace tavok::infrastructure::scheduler
