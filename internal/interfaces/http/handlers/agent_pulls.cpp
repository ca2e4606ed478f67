/*
 * Answers an agent's pull from the stores, and falls back on the last remembered answer only when
 * the store is unavailable. A successful read renews that memory, and a not-found failure clears
 * it.
 */
#include "internal/interfaces/http/handlers/agent_pulls.hpp"

#include <exception>
#include <utility>

#include "internal/interfaces/http/middleware/agent_budget.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::interfaces::http::handlers {

nlohmann::ordered_json AnswerPull(const Context& c, const AgentAnswering& answering,
                                  application::common::AgentQuestion question, std::uint64_t agent,
                                  const std::string& variant, std::function<PulledAnswer()> read,
                                  const shared::logger::LoggerPtr& log) {
  // Taken before the read starts, so the ticket given to Remember is older than the data it comes
  // with. Without a ticket the answer is still returned, just not remembered.
  const auto ticket = answering.Answers->Ticket();
  PulledAnswer answer;
  try {
    answer = answering.Calls->Call(middleware::AgentBudgetOf(c), std::move(read));
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (shared::db::IsUnavailable(failure)) {
      if (const auto kept = answering.Answers->Recall(question, agent, variant)) {
        log->Debug("store unavailable, agent answered from memory", "question", static_cast<int>(question), "agent",
                   agent);
        // The memory keeps the dumped text; parsing it as ordered_json gives the members back in
        // their first order.
        return nlohmann::ordered_json::parse(*kept);
      }
    } else if (shared::errors::IsNotFoundError(failure)) {
      answering.Answers->Forget(question, agent, variant);
    }
    throw;
  }
  if (ticket) answering.Answers->Remember(*ticket, question, agent, variant, answer.Data.dump(), answer.Until);
  return std::move(answer.Data);
}

}  // namespace tavok::interfaces::http::handlers
