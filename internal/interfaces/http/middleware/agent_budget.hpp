#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/application/common/services/agent_requests.hpp"
#include "internal/application/traffic/subscription_traffic_cache.hpp"
#include "internal/interfaces/http/request_context.hpp"

namespace tavok::interfaces::http::middleware {

// The request value the agents' token checks leave for the handlers
// behind them (application::common::AgentBudget): what is left of the
// request's time with the stores, and whether the check already found the
// store unavailable.
inline constexpr std::string_view kAgentBudgetKey = "agent_budget";

// Set by a token check that began at `start`.
inline void SetAgentBudget(Context& c, std::chrono::steady_clock::time_point start, bool store_unavailable) {
  auto budget = application::common::AgentBudget::From(start);
  budget.StoreUnavailable = store_unavailable;
  c.Set(std::string(kAgentBudgetKey), budget);
}

// The context a token check that begins at `start` runs in: its calls to
// Redis (the shared memory of validated tokens) are sent within the same
// budget as a report's writes, so a stalled Redis costs the request no
// more than it.
inline shared::Context TokenCheckContext(const Context& c, std::chrono::steady_clock::time_point start) {
  return c.Ctx().WithDeadline(application::common::AgentBudget::From(start).AnswerBy -
                              application::traffic::kAcknowledgedWriteMargin);
}

// The request's budget; a whole one from now on a route without a token
// check in front.
inline application::common::AgentBudget AgentBudgetOf(const Context& c) {
  if (auto budget = c.GetAs<application::common::AgentBudget>(kAgentBudgetKey)) return *budget;
  return application::common::AgentBudget::From(std::chrono::steady_clock::now());
}

}  // namespace tavok::interfaces::http::middleware
