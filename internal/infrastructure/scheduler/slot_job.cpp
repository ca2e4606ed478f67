/*
 * Runs a job slot by slot, taking a shared claim first so that several processes can divide the
 * slots among them. Loop picks a slot, waits for its due time and passes it to Handle, which asks
 * for the claim until it is taken or reported done. Run then does the work while a second thread
 * renews the claim. mu_ guards the start, stop and running flags; cv_ wakes both a waiting loop
 * and a Stop that waits for a run to end.
 */
#include "internal/infrastructure/scheduler/slot_job.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/thread_name.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::infrastructure::scheduler {

namespace {

// The longest single wait: the business clock is read again after it.
constexpr std::chrono::seconds kLongestSlotWait{1};
// A finished slot is remembered at least this long (and two periods).
constexpr std::chrono::hours kShortestSlotMemory{1};
// The claims are asked outside the run's context: a slot is given back or
// marked done after a stop cancelled the run.
shared::Context SlotClaimContext() { return shared::Context::Background().WithTimeout(std::chrono::seconds(10)); }

}  // namespace

SlotJob::SlotJob(SlotJobOptions options, SlotRun run, const SlotSource& source, shared::logger::LoggerPtr log)
    : options_(std::move(options)), run_(std::move(run)), source_(source), log_(std::move(log)) {
  if (!source_.Claims) throw std::invalid_argument("scheduled job " + options_.Name + " needs the slot claims");
  if (!source_.Records) throw std::invalid_argument("scheduled job " + options_.Name + " needs the record limit");
  if (!options_.Schedule) throw std::invalid_argument("scheduled job " + options_.Name + " needs a schedule");
  if (!run_) throw std::invalid_argument("scheduled job " + options_.Name + " needs something to run");
}

SlotJob::~SlotJob() { Stop(); }

void SlotJob::Start(const shared::Context& parent) {
  std::lock_guard lock(mu_);
  // A second Start, or one after Stop, does nothing, so a job cannot be restarted.
  if (started_ || stopping_) return;
  started_ = true;
  auto [ctx, cancel] = parent.WithCancel();
  ctx_ = ctx;
  cancel_ = cancel;
  thread_ =
      shared::utils::NamedThread(options_.ThreadName.empty() ? options_.Name : options_.ThreadName, [this] { Loop(); });
}

bool SlotJob::Stop() {
  bool ended = true;
  {
    std::unique_lock lock(mu_);
    // A repeated call, such as the destructor's after an explicit Stop, ends here; the first call
    // carries the real answer.
    if (stopping_) return true;
    stopping_ = true;
    cv_.notify_all();
    const auto idle = [this] { return !running_; };
    // A grace of milliseconds::max() skips the cancellation and leaves the waiting to join. With 5
    // s, the run is cancelled after 5 s and false is settled after 10 s, yet join still waits for
    // the thread. Before Start running_ is false, so the unset cancel_ is not called.
    if (options_.StopGrace != std::chrono::milliseconds::max() && !cv_.wait_for(lock, options_.StopGrace, idle)) {
      cancel_();
      ended = cv_.wait_for(lock, options_.StopGrace, idle);
      if (!ended) log_->Warn("a scheduled run outlasted its cancellation", "job", options_.Name);
    }
  }
  if (thread_.joinable()) thread_.join();
  return ended;
}

bool SlotJob::WaitStop(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::max(d, std::chrono::nanoseconds(0)), [this] { return stopping_; });
}

bool SlotJob::WaitUntil(shared::Instant due) {
  for (;;) {
    const shared::Instant now = shared::biztime::NowUTC();
    // Even an overdue slot polls for a stop first, so it does not begin once Stop was called.
    if (now >= due) return !WaitStop(std::chrono::nanoseconds(0));
    // A due time 2.5 s away is waited for in steps of 1 s, 1 s and 0.5 s, so a change of the clock
    // is noticed within about a second.
    if (WaitStop(std::min<std::chrono::nanoseconds>(due - now, kLongestSlotWait))) return false;
  }
}

void SlotJob::Loop() {
  const SlotSchedule& schedule = *options_.Schedule;
  const shared::Instant start = shared::biztime::NowUTC();
  Slot slot = options_.RunLatestAtStart ? schedule.LastAt(start) : schedule.FirstFrom(start);
  bool late = slot.Due < start;
  for (;;) {
    if (!WaitUntil(slot.Due) || !Handle(slot, late)) return;
    const shared::Instant now = shared::biztime::NowUTC();
    // The extra nanosecond moves the search past the slot just handled. Without EverySlot, missed
    // slots are dropped: if the hourly 10:00 slot keeps the loop until 12:30, 11:00 is already
    // past and 13:00 comes next.
    Slot next = schedule.FirstFrom(slot.Due + std::chrono::nanoseconds(1));
    if (!options_.EverySlot && next.Due < now) next = schedule.FirstFrom(now);
    slot = std::move(next);
    late = false;
  }
}

void SlotJob::RecordClaimFailure(shared::logger::Msg msg, const Slot& slot, const std::exception_ptr& failure) const {
  // Asked again every Retry while Redis is away or full: once a minute per
  // job, with the count.
  source_.Records->WriteLast(shared::logger::Level::Warn, msg, shared::logger::MakeFields("job", options_.Name), "slot",
                             slot.Name, "error", failure);
}

// Answers true when the loop may go on to the next slot and false when it must end. A slot held
// elsewhere is asked for again after Retry, so this process takes over if the holder's claim
// lapses.
bool SlotJob::Handle(const Slot& slot, bool late) {
  SlotClaims& claims = *source_.Claims;
  for (;;) {
    SlotClaims::Outcome outcome = SlotClaims::Outcome::Held;
    std::optional<shared::Instant> again;
    bool ran = false;
    if (auto failure = shared::errors::Capture(
            [&] { outcome = claims.Take(SlotClaimContext(), options_.Name, slot.Name, source_.Timing.Hold); })) {
      RecordClaimFailure("failed to claim scheduled slot", slot, failure);
      if (options_.RunWithoutClaims) {
        again = Run(slot, late, false);
        ran = true;
      }
    } else if (outcome == SlotClaims::Outcome::Done) {
      log_->Debug("scheduled slot already run", "job", options_.Name, "slot", slot.Name);
      return true;
    } else if (outcome == SlotClaims::Outcome::Taken) {
      again = Run(slot, late, true);
      ran = true;
    }
    // Tested before the other outcomes because Run clears the retry time on cancellation, which
    // would otherwise look like a finished slot and let the loop go on with a cancelled context.
    if (ran && ctx_.Cancelled()) return false;
    if (again) {
      if (!WaitUntil(*again)) return false;
      // Back to Take rather than straight to Run, as another process may have claimed or finished
      // the slot by then.
      continue;
    }
    if (ran) return true;
    if (WaitStop(source_.Timing.Retry)) return false;
  }
}

std::optional<shared::Instant> SlotJob::Run(const Slot& slot, bool late, bool claimed) {
  log_->Info(claimed ? "scheduled slot claimed" : "scheduled slot run without a claim", "job", options_.Name, "slot",
             slot.Name);
  {
    std::lock_guard lock(mu_);
    running_ = true;
  }
  // The claim is kept while the run goes on, on a thread of its own: a run
  // may wait on a slow store far longer than the hold. (A run without one
  // takes it should the claims answer again.)
  std::mutex renew_mu;
  std::condition_variable renew_cv;
  bool ran = false;
  std::thread renewal = shared::utils::NamedThread("slot-renew", [&] {
    std::unique_lock lock(renew_mu);
    // Renewing at a third of the hold leaves room for a failed attempt: a 30 s hold is renewed
    // after 10 s, and again 10 s later.
    while (!renew_cv.wait_for(lock, source_.Timing.Hold / 3, [&] { return ran; })) {
      lock.unlock();
      SlotClaims::Outcome outcome = SlotClaims::Outcome::Taken;
      auto failure = shared::errors::Capture(
          [&] { outcome = source_.Claims->Take(SlotClaimContext(), options_.Name, slot.Name, source_.Timing.Hold); });
      lock.lock();
      if (failure) {
        RecordClaimFailure("failed to keep scheduled slot", slot, failure);
      } else if (outcome != SlotClaims::Outcome::Taken) {
        log_->Warn("scheduled slot taken over while running", "job", options_.Name, "slot", slot.Name);
        // Ends the renewal alone; the run itself is not cancelled.
        return;
      }
    }
  });
  std::optional<shared::Instant> again;
  // A run that throws leaves again empty, so unless cancelled its slot is marked done below and
  // not retried.
  if (auto failure = shared::errors::Capture([&] { again = run_(ctx_, slot, late); })) {
    log_->Error("scheduled job failed", "job", options_.Name, "slot", slot.Name, "error", failure);
  }
  {
    std::lock_guard lock(renew_mu);
    ran = true;
  }
  renew_cv.notify_all();
  // Joined before the claim is touched again, since a renewal still under way could retake the
  // slot after Release. The thread also refers to locals of this call.
  renewal.join();

  if (ctx_.Cancelled()) {
    // Stopped under it: another process may run it whole.
    if (auto failure =
            shared::errors::Capture([&] { source_.Claims->Release(SlotClaimContext(), options_.Name, slot.Name); })) {
      log_->Warn("failed to give back scheduled slot", "job", options_.Name, "slot", slot.Name, "error", failure);
    }
    log_->Info("scheduled slot given back unfinished", "job", options_.Name, "slot", slot.Name);
    again.reset();
  } else if (again) {
    // Kept until the next try, and taken by whichever process asks first
    // from then on.
    log_->Info("scheduled slot to be tried again", "job", options_.Name, "slot", slot.Name, "at",
               shared::utils::FormatRFC3339(*again));
    // Rounded up so the claim does not lapse before the retry time: a retry in 5 minutes with a 30
    // s hold keeps it 5 minutes, and a time already past keeps it 30 s.
    const auto hold = std::max<std::chrono::milliseconds>(
        std::chrono::ceil<std::chrono::milliseconds>(*again - shared::biztime::NowUTC()), source_.Timing.Hold);
    if (auto failure = shared::errors::Capture(
            [&] { source_.Claims->Take(SlotClaimContext(), options_.Name, slot.Name, hold); })) {
      RecordClaimFailure("failed to keep scheduled slot", slot, failure);
    }
  } else {
    // A daily schedule is remembered for 48 hours; a 10-minute one would give 20 minutes and is
    // raised to an hour.
    const auto keep = std::max<std::chrono::milliseconds>(2 * options_.Schedule->Period(), kShortestSlotMemory);
    if (auto failure = shared::errors::Capture(
            [&] { source_.Claims->Finish(SlotClaimContext(), options_.Name, slot.Name, keep); })) {
      log_->Warn("failed to mark scheduled slot done", "job", options_.Name, "slot", slot.Name, "error", failure);
    } else {
      log_->Info("scheduled slot done", "job", options_.Name, "slot", slot.Name);
    }
  }
  // Cleared after the claim is settled, so the grace in Stop covers that step too.
  std::lock_guard lock(mu_);
  running_ = false;
  cv_.notify_all();
  return again;
}

}  // namespace tavok::infrastructure::scheduler
