/*
 * Drives one Redis write to an answer or to the caller's time limit. SendAcknowledged derives the
 * write's deadline, runs the attempt, and either returns its outcome or records the failure and
 * pauses before trying again. The deadline, the failure count and a doubt flag carry over between
 * rounds and decide whether another is worth making. Refusal turns the final record into an
 * exception.
 */
#include "internal/infrastructure/cache/acknowledged_write.hpp"

#include <algorithm>
#include <thread>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::cache {

using application::traffic::StagingOutcome;

std::string DeadlineArg(std::int64_t deadline) { return deadline > 0 ? std::to_string(deadline) : std::string(); }

StagingOutcome StagingOutcomeOf(Verdict verdict) {
  switch (verdict) {
    case Verdict::Applied:
      return StagingOutcome::Applied;
    case Verdict::AlreadyApplied:
      return StagingOutcome::AlreadyApplied;
    case Verdict::Expired:
      return StagingOutcome::Expired;
    case Verdict::Refused:
      return StagingOutcome::Refused;
    default:
      throw shared::errors::Error("unexpected answer of a staging script");
  }
}

// A failure of any other type counts as possibly applied, including the Error that
// StagingOutcomeOf throws for an unexpected verdict.
bool MayHaveBeenApplied(const std::exception_ptr& failure) {
  return !shared::errors::FindError<RedisUnreachable>(failure) && !shared::errors::FindError<RedisError>(failure);
}

std::int64_t WriteDeadline(const application::traffic::StagingClock& clock,
                           std::chrono::steady_clock::time_point answer_by) {
  return clock.MillisAt(answer_by - application::traffic::kAcknowledgedWriteMargin);
}

std::exception_ptr AcknowledgedWrite::Refusal(const std::string& what) const {
  // An answered attempt clears Failure, so for an expired write the message itself has to name the
  // cause.
  if (Outcome == StagingOutcome::Expired) {
    return std::make_exception_ptr(shared::db::StoreUnavailable(what + ": Redis ran it after its deadline"));
  }
  return std::make_exception_ptr(shared::db::StoreUnavailable(what, Failure));
}

AcknowledgedWrite SendAcknowledged(application::traffic::StagingClock& clock,
                                   std::chrono::steady_clock::time_point answer_by,
                                   const std::vector<std::chrono::milliseconds>& pauses,
                                   const std::function<StagingOutcome(const shared::Context&, std::int64_t)>& attempt) {
  using Clock = std::chrono::steady_clock;
  // Readings again for one write: a step is seen by the first; a second
  // covers a reading that began before the step it was asked for.
  constexpr int kMaxReadsAgain = 2;
  AcknowledgedWrite out;
  const auto send_by = answer_by - application::traffic::kAcknowledgedWriteMargin;
  if (Clock::now() >= send_by) {
    // Nothing was sent, so InDoubt stays false.
    out.Failure = std::make_exception_ptr(RedisUnreachable("not sent: no time left before its deadline"));
    return out;
  }
  const auto ctx = shared::Context::Background().WithDeadline(answer_by);
  std::int64_t deadline = WriteDeadline(clock, answer_by);
  std::size_t failures = 0;
  int reads_again = 0;
  for (;;) {
    const auto sent_at = Clock::now();
    if (auto failure = shared::errors::Capture([&] { out.Outcome = attempt(ctx, deadline); }); !failure) {
      out.Failure = nullptr;
      // Redis ran it before its deadline on this host's clock, and found it
      // past on its own: the reading of its clock is stale.
      if (out.Outcome == StagingOutcome::Expired && reads_again < kMaxReadsAgain && Clock::now() < send_by &&
          clock.ReadAgain(sent_at, send_by)) {
        ++reads_again;
        const std::int64_t again = WriteDeadline(clock, answer_by);
        // Only a later deadline can change the verdict. If 10000 becomes 15000 the write goes out
        // again without a pause or a counted failure; if it stays 10000, Expired is returned.
        if (again > deadline && Clock::now() < send_by) {
          deadline = again;
          continue;
        }
      }
      return out;
    } else {
      out.Failure = failure;
    }
    // Once set, the flag stays: a later RedisUnreachable says nothing about an earlier copy that
    // did leave.
    out.InDoubt = out.InDoubt || MayHaveBeenApplied(out.Failure);
    // With pauses of 100 and 500 ms, a write never in doubt gets at most three failed attempts.
    // One in doubt keeps repeating the 500 ms pause, since only an answer can settle it.
    if (pauses.empty() || (!out.InDoubt && failures >= pauses.size())) return out;
    const auto pause = pauses[std::min(failures, pauses.size() - 1)];
    ++failures;
    // Retries may run past send_by on purpose: a copy that runs then still reports whether an
    // earlier one was applied or the write has expired.
    if (Clock::now() + pause >= answer_by) return out;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace tavok::infrastructure::cache
