#pragma once

#include <chrono>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "internal/application/common/services/agent_token_checks.hpp"
#include "internal/shared/db/db_error.hpp"

namespace tavok::application::common {

// How long one agent request may wait on the stores in all, its token
// check included: agents' HTTP clients commonly give up after 10 s, and a
// stalled database would otherwise cost each of their requests the
// session's read time-out.
inline constexpr std::chrono::milliseconds kAgentRequestBudget{2000};
// How long an agent's traffic report may take to be answered in all while
// Redis does not answer, its token check included: its writes to Redis,
// and the token check's, are sent within this less the margin an
// acknowledged write is waited for (traffic::kAcknowledgedWriteMargin), so
// a stalled Redis costs a report this, where the Redis client's own
// time-out would cost it several times more.
inline constexpr std::chrono::milliseconds kAgentReportBudget{3000};

// What is left of one agent request's time with the stores. The token
// check spends it first; when that check already found the store
// unavailable (the token was admitted from memory), the handler answers
// at once rather than wait on the store a second time.
struct AgentBudget {
  // The database's share.
  std::chrono::steady_clock::time_point Deadline;
  bool StoreUnavailable = false;
  // When a report whose writes Redis acknowledges is answered, whatever
  // Redis does.
  std::chrono::steady_clock::time_point AnswerBy{};

  // A request that starts now.
  static AgentBudget From(std::chrono::steady_clock::time_point start) {
    return {start + kAgentRequestBudget, false, start + kAgentReportBudget};
  }
};

// Runs an agent handler's store calls within the request's budget, on a
// lane of their own, so that a stalled database costs the request what is
// left of its budget, not its thread. A call that outlives its request
// runs to its end (its answer is dropped), so what it captures must be
// owned by it (copies); one that has not started by then is skipped.
class AgentStoreCalls {
 public:
  explicit AgentStoreCalls(std::shared_ptr<shared::utils::TaskLane> lane)
      : lookups_(std::move(lane), kAgentRequestBudget) {}

  // fn's result or exception; shared::db::StoreUnavailable, without
  // calling fn, when the budget is spent or the token check found the
  // store unavailable, and when fn does not answer within the budget.
  template <typename Fn>
  std::invoke_result_t<Fn> Call(const AgentBudget& budget, Fn fn) {
    if (budget.StoreUnavailable) throw shared::db::StoreUnavailable("the store did not answer the token check");
    return lookups_.CallUntil(budget.Deadline, std::move(fn));
  }

 private:
  BoundedLookups lookups_;
};

}  // namespace tavok::application::common
