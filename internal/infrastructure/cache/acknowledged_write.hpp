#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/application/traffic/subscription_traffic_cache.hpp"
#include "internal/infrastructure/cache/traffic_ledger.hpp"

namespace tavok::shared {
class Context;
}

namespace tavok::infrastructure::cache {

// How a staging write that an agent is answered for (an acknowledged
// report) reaches Redis, so that the answer tells the truth: "staged" only
// once Redis said so, "failed" only once no copy of the write can still be
// applied, but for the one case nobody can tell (a write Redis ran and
// could not answer for), which its caller logs as possibly staged.
//
// The write carries a deadline on Redis's clock (StagingWriteID::Deadline:
// the caller's deadline less kAcknowledgedWriteMargin), which its script
// checks against TIME after the writer's guard: applied, already applied,
// or expired. It is sent, and sent again unchanged after a failure, until
// Redis answers or the caller's deadline comes; by then any copy still
// queued in a stalled Redis finds itself expired whenever it runs. An
// "expired" that comes while this host's steady clock says the deadline is
// still ahead means this process's reading of Redis's clock is stale (the
// clock of Redis's host stepped forward): the clock is read again and the
// write, which wrote nothing and left no guard, is sent again with the same
// instant on the new reading.

// The deadline argument of a write: "" for none.
std::string DeadlineArg(std::int64_t deadline);
// What a staging script's verdict says of the write: applied, already
// applied, expired or refused (its counters' range); any other verdict is
// no answer of a staging script (thrown).
application::traffic::StagingOutcome StagingOutcomeOf(Verdict verdict);

// Whether a failed attempt may have been applied: it left this process and
// no answer came back (not RedisUnreachable, not an error reply).
bool MayHaveBeenApplied(const std::exception_ptr& failure);

// The deadline, on the staging's clock, of a write whose caller answers by
// `answer_by`.
std::int64_t WriteDeadline(const application::traffic::StagingClock& clock,
                           std::chrono::steady_clock::time_point answer_by);

// What sending one acknowledged write came to.
struct AcknowledgedWrite {
  // Redis's answer; none when it gave none by the caller's deadline.
  std::optional<application::traffic::StagingOutcome> Outcome;
  // No answer, and an attempt left this process: Redis may have run it.
  bool InDoubt = false;
  // The last attempt's failure, when none was answered.
  std::exception_ptr Failure;

  bool Staged() const {
    return Outcome == application::traffic::StagingOutcome::Applied ||
           Outcome == application::traffic::StagingOutcome::AlreadyApplied;
  }
  // A failure for the caller to throw: shared::db::StoreUnavailable (the
  // agent keeps its counts and sends them again) with `what` and the cause.
  std::exception_ptr Refusal(const std::string& what) const;
};

// Sends the write (`attempt`, given a context that ends at `answer_by` and
// the deadline to carry, WriteDeadline on `clock`) until Redis answers or
// `answer_by` comes; never first sent past the write's deadline
// (`answer_by` less the margin). A failed attempt is sent again after the
// next of `pauses` (the last one repeating), with the same deadline: at
// most once per pause while nothing that was sent may have been applied,
// and until `answer_by` once something may have been. One answered
// "expired" before the deadline on this host's clock is sent again at once
// with the deadline read again, when the clock's new reading moved it
// later (twice at most).
AcknowledgedWrite SendAcknowledged(
    application::traffic::StagingClock& clock, std::chrono::steady_clock::time_point answer_by,
    const std::vector<std::chrono::milliseconds>& pauses,
    const std::function<application::traffic::StagingOutcome(const shared::Context&, std::int64_t deadline)>& attempt);

}  // namespace tavok::infrastructure::cache
