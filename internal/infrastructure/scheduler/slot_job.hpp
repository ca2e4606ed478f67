#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/infrastructure/scheduler/slots.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::infrastructure::scheduler {

// One scheduled job that runs once per slot across every server process.
struct SlotJobOptions {
  // The job's name in the claims and the log ("usage-daily").
  std::string Name;
  // Its thread's name where Name is longer than a thread name may be (15
  // characters); Name otherwise.
  std::string ThreadName;
  std::shared_ptr<const SlotSchedule> Schedule;
  // At start, the last slot due before it runs at once unless it ran (a
  // run missed while no process ran the job); else the first slot is the
  // next one due.
  bool RunLatestAtStart = false;
  // A slot that came while the job was busy (or waiting for another
  // process's run) is run after it; else it is skipped and the next run is
  // the next one due.
  bool EverySlot = false;
  // How long Stop lets a run go on before cancelling its context (and then
  // gives it as long again); the maximum waits for the run however long it
  // takes.
  std::chrono::milliseconds StopGrace = std::chrono::milliseconds::max();
  // When the claims cannot be reached (a full or lost Redis), the slot is
  // run all the same, by each process that cannot reach them: for a job
  // whose run finds whether its work is done and whose write, repeated,
  // changes nothing. Else the claims are asked again every Retry until they
  // answer.
  bool RunWithoutClaims = false;
};

// What a run does. `late`: the start-up run of a slot that came before the
// process started (and its tries again). It answers when its slot is to be
// tried again, or nothing once the slot's work is done: a slot to be tried
// again stays this process's until then, and is run again by whichever
// process takes it first from then on (this one, or another if this one
// died); that is logged at info, not as a failure. Failures are the run's
// own to log: what it throws is logged once more here and the slot counts
// as run.
using SlotRun = std::function<std::optional<shared::Instant>(const shared::Context& ctx, const Slot& slot, bool late)>;

// Runs a job at its slots on a thread of its own. At each slot every
// process tries to take it; the one that does runs it, keeping its claim
// while it runs, and marks it done; the others wait and ask again every
// Retry until it is done, so that a slot whose process died is run by
// another. Times are read from the business clock (waits of at most a
// second, so a moved clock is seen at once). Stop ends the waits, lets a
// run finish (see StopGrace) and joins the thread; a run cancelled at stop
// gives its slot back unfinished.
class SlotJob {
 public:
  SlotJob(SlotJobOptions options, SlotRun run, const SlotSource& source, shared::logger::LoggerPtr log);
  ~SlotJob();
  SlotJob(const SlotJob&) = delete;
  SlotJob& operator=(const SlotJob&) = delete;

  // Runs under a child of `parent` (cancelled at stop, after the grace).
  void Start(const shared::Context& parent = shared::Context::Background());
  // Once; later calls return at once. False when a run outlasted its
  // cancellation (it is still waited for).
  bool Stop();

 private:
  void Loop();
  // Waits for the slot and runs it, or sees it run elsewhere; false when
  // stopped first.
  bool Handle(const Slot& slot, bool late);
  // Runs the slot, keeping its claim while it runs (`claimed`: taken by
  // this process; else run because the claims could not be asked); when
  // its work is not done, the time to try it again.
  std::optional<shared::Instant> Run(const Slot& slot, bool late, bool claimed);
  void RecordClaimFailure(shared::logger::Msg msg, const Slot& slot, const std::exception_ptr& failure) const;
  // Waits for d or the stop; true when stopped.
  bool WaitStop(std::chrono::nanoseconds d);
  bool WaitUntil(shared::Instant due);

  const SlotJobOptions options_;
  const SlotRun run_;
  const SlotSource source_;
  const shared::logger::LoggerPtr log_;

  std::mutex mu_;
  shared::Context ctx_;
  shared::Context::Canceller cancel_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stopping_ = false;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace tavok::infrastructure::scheduler
