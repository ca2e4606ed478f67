/*
 * Checks the token a node sends, then either lets the request go on as that node or answers it and
 * aborts. Both handlers pass their token to Check, which on success leaves the node's identity and
 * the agent budget on the Context before c.Next() runs the later steps. Without a node, the
 * handler turns the unavailable flag into 503 or 401. The two differ in where they read the token
 * and which error writer they use.
 */
#include "internal/interfaces/http/middleware/node_token.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "internal/application/node/usecases/validate_node_token_use_case.hpp"
#include "internal/interfaces/http/middleware/agent_budget.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::interfaces::http::middleware {

namespace {

using application::node::ValidateNodeTokenExecutor;
using application::node::ValidateNodeTokenResult;

// What a token check came to: the node, a refusal (401), or a store that
// could not tell (503).
struct Checked {
  // Set only when the token was accepted; unavailable matters only while this is empty.
  std::optional<ValidateNodeTokenResult> node;
  bool unavailable = false;
};

// The reason of a refusal is logged, never the token: one warning a
// minute for the whole process, with the count of those that followed and
// the last address (a scanner of tokens, or an agent left with an old one,
// asks on and on). A store that could not tell is the token check's own
// record.
Checked Check(Context& c, ValidateNodeTokenExecutor& validator, const std::string& token,
              shared::logger::RecordLimit& records, shared::logger::Msg missing, shared::logger::Msg failed) {
  // An empty token never reaches the validator; the default Checked (no node, unavailable false)
  // becomes a 401.
  if (token.empty()) {
    records.WriteLast(shared::logger::Level::Warn, missing, {}, "ip", c.ClientIP());
    return {};
  }
  // Taken before the check, so that TokenCheckContext and SetAgentBudget get the same starting
  // instant.
  const auto start = std::chrono::steady_clock::now();
  ValidateNodeTokenResult node;
  if (auto failure = shared::errors::Capture([&] {
        node = validator.Execute(TokenCheckContext(c, start), {token, ""});
      })) {
    bool unavailable = false;
    try {
      // Rethrowing is how the type behind an exception_ptr is learned. Anything but
      // StoreUnavailable leaves the flag false, so an unexpected error in the check also ends as a
      // warning and a 401.
      std::rethrow_exception(failure);
    } catch (const shared::db::StoreUnavailable&) {
      unavailable = true;
    } catch (...) {
    }
    if (!unavailable) {
      records.WriteLast(shared::logger::Level::Warn, failed, {}, "error", failure, "ip", c.ClientIP());
    }
    return {std::nullopt, unavailable};
  }
  // Reached only after Execute returned, so a refused request gets none of these values here.
  c.Set(std::string(kNodeIDKey), node.NodeID);
  c.Set(std::string(kNodeSIDKey), node.NodeSID);
  c.Set(std::string(kNodeNameKey), node.Name);
  // StoreUnavailable on an accepted node does not refuse it: the flag goes to the budget, and the
  // result still says unavailable false.
  SetAgentBudget(c, start, node.StoreUnavailable);
  return {node, false};
}

}  // namespace

NodeTokenMiddleware::NodeTokenMiddleware(std::shared_ptr<ValidateNodeTokenExecutor> validator,
                                         shared::logger::LoggerPtr logger,
                                         std::shared_ptr<shared::logger::RecordLimit> records)
    : validator_(std::move(validator)), logger_(std::move(logger)), records_(std::move(records)) {
  // Refused here because the handlers dereference both pointers without a test.
  if (!validator_) throw std::invalid_argument("NodeTokenMiddleware: no token check");
  if (!records_) throw std::invalid_argument("NodeTokenMiddleware: no record limit");
}

HandlerFunc NodeTokenMiddleware::RequireNodeTokenHeader() const {
  // Captures copies of the shared pointers, not this, so the handler may outlive the middleware
  // object.
  return [validator = validator_, log = logger_, records = records_](Context& c) {
    const auto checked = Check(c, *validator, c.GetHeader("X-Node-Token"), *records,
                               "RESTful API request without X-Node-Token header", "node token validation failed");
    const auto& node = checked.node;
    if (!node) {
      if (checked.unavailable) {
        AgentAPIError(c, 503, "service unavailable", *records);
      } else {
        AgentAPIError(c, 401, "unauthorized", *records);
      }
      c.Abort();
      return;
    }
    log->Debug("node authenticated via X-Node-Token header", "node_id", node->NodeID, "node_sid", node->NodeSID,
               "node_name", node->Name, "ip", c.ClientIP());
    c.Next();
  };
}

HandlerFunc NodeTokenMiddleware::RequireNodeTokenWS() const {
  return [validator = validator_, log = logger_, records = records_](Context& c) {
    // An absent parameter becomes an empty token and is refused as one.
    const auto checked = Check(c, *validator, c.Query("token").value_or(""), *records,
                               "WebSocket connection without token", "WebSocket node token validation failed");
    const auto& node = checked.node;
    if (!node) {
      if (checked.unavailable) {
        ErrorResponse(c, 503, "service unavailable");
      } else {
        ErrorResponse(c, 401, "unauthorized");
      }
      c.Abort();
      return;
    }
    log->Debug("node authenticated for WebSocket connection", "node_id", node->NodeID, "node_sid", node->NodeSID,
               "node_name", node->Name, "ip", c.ClientIP());
    c.Next();
  };
}

}  // namespace tavok::interfaces::http::middleware
