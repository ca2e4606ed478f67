/*
 * Authenticates a forward agent by its token and puts the agent's id, name and time budget into
 * the request before the next handler runs. Refusals are answered here and end the chain.
 */
#include "internal/interfaces/http/middleware/forward_agent_token.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "internal/application/forward/agents/agent_use_cases.hpp"
#include "internal/interfaces/http/middleware/agent_budget.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/db/db_error.hpp"

namespace tavok::interfaces::http::middleware {

ForwardAgentTokenMiddleware::ForwardAgentTokenMiddleware(
    std::shared_ptr<application::forward::ValidateForwardAgentTokenUseCase> validator, shared::logger::LoggerPtr logger,
    std::shared_ptr<shared::logger::RecordLimit> records)
    : validator_(std::move(validator)), log_(std::move(logger)), records_(std::move(records)) {
  // The handler dereferences both on requests, so a missing one stops construction instead of
  // failing later.
  if (!validator_) throw std::invalid_argument("ForwardAgentTokenMiddleware: no token check");
  if (!records_) throw std::invalid_argument("ForwardAgentTokenMiddleware: no record limit");
}

HandlerFunc ForwardAgentTokenMiddleware::RequireForwardAgentToken() const {
  return [validator = validator_, log = log_, records = records_](Context& c) {
    std::string token;
    const std::string header = c.GetHeader("Authorization");
    // The scheme is matched with its case: "Bearer abc" splits at position 6 into token "abc",
    // while "bearer abc" leaves token empty and falls through to the query parameter, as does
    // "Bearer " with nothing after it.
    if (const auto space = header.find(' '); space != std::string::npos && header.substr(0, space) == "Bearer") {
      token = header.substr(space + 1);
    }
    if (token.empty()) token = c.Query("token").value_or("");
    if (token.empty()) {
      records->WriteLast(shared::logger::Level::Warn, "forward agent request without token", {}, "ip", c.ClientIP());
      ErrorResponse(c, 401, "missing authorization token");
      c.Abort();
      return;
    }
    // Taken before the check, because the check's context and the agent's budget must both be
    // given the same starting point.
    const auto start = std::chrono::steady_clock::now();
    application::forward::ValidatedAgent agent;
    try {
      agent = validator->Execute(TokenCheckContext(c, start), token, c.ClientIP());
    } catch (const shared::db::StoreUnavailable&) {
      // Caught ahead of the general handler, which would otherwise turn a store outage into a 401
      // and make a good token look invalid.
      ErrorResponse(c, 503, "service unavailable");
      c.Abort();
      return;
    } catch (...) {
      records->WriteLast(shared::logger::Level::Warn, "forward agent token validation failed", {}, "error",
                         std::current_exception(), "ip", c.ClientIP());
      ErrorResponse(c, 401, "invalid or expired token");
      c.Abort();
      return;
    }
    c.Set(std::string(kForwardAgentIDKey), agent.AgentID);
    c.Set(std::string(kForwardAgentNameKey), agent.AgentName);
    // Validation can succeed and still report the store as unavailable; that flag goes along with
    // the budget and must be set before Next.
    SetAgentBudget(c, start, agent.StoreUnavailable);
    log->Debug("forward agent authenticated", "agent_id", agent.AgentSID, "agent_name", agent.AgentName, "ip",
               c.ClientIP());
    c.Next();
  };
}

}  // namespace tavok::interfaces::http::middleware
