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

bool MayHaveBeenApplied(const std::exception_ptr& failure) {
  return !shared::errors::FindError<RedisUnreachable>(failure) && !shared::errors::FindError<RedisError>(failure);
}

std::int64_t WriteDeadline(const application::traffic::StagingClock& clock,
                           std::chrono::steady_clock::time_point answer_by) {
  return clock.MillisAt(answer_by - application::traffic::kAcknowledgedWriteMargin);
}

std::exception_ptr AcknowledgedWrite::Refusal(const std::string& what) const {
  if (Outcome == StagingOutcome::Expired) {
    return std::make_exception_ptr(shared::db::StoreUnavailable(what + ": Redis ran it after its deadline"));
  }
  return std::make_exception_ptr(shared::db::StoreUnavailable(what, Failure));
}

AcknowledgedWrite SendAcknowledged(std::chrono::steady_clock::time_point answer_by,
                                   const std::vector<std::chrono::milliseconds>& pauses,
                                   const std::function<StagingOutcome(const shared::Context&)>& attempt) {
  using Clock = std::chrono::steady_clock;
  AcknowledgedWrite out;
  if (Clock::now() >= answer_by - application::traffic::kAcknowledgedWriteMargin) {
    out.Failure = std::make_exception_ptr(RedisUnreachable("not sent: no time left before its deadline"));
    return out;
  }
  const auto ctx = shared::Context::Background().WithDeadline(answer_by);
  for (std::size_t n = 0;; ++n) {
    if (auto failure = shared::errors::Capture([&] { out.Outcome = attempt(ctx); }); !failure) {
      out.Failure = nullptr;
      return out;
    } else {
      out.Failure = failure;
    }
    out.InDoubt = out.InDoubt || MayHaveBeenApplied(out.Failure);
    if (pauses.empty() || (!out.InDoubt && n >= pauses.size())) return out;
    const auto pause = pauses[std::min(n, pauses.size() - 1)];
    if (Clock::now() + pause >= answer_by) return out;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace tavok::infrastructure::cache
