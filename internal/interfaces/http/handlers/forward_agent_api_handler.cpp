/*
 * Serves the calls a forward agent makes: pulling rules, reporting status, rule sync and traffic,
 * finding an exit agent's endpoint and checking a tunnel handshake. Each method first takes the
 * agent's id from the request context, so authentication has to run before it, and input is
 * checked before the store is asked. Database questions that may stall run under the request's
 * budget, and a store that is unavailable is kept apart from one that refuses. For the exit
 * endpoint and the handshake, the last answer is remembered per caller and given again during a
 * stall; a firm "no" from the store erases it.
 */
#include "internal/interfaces/http/handlers/forward_agent_api_handler.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/forward/agents/agent_message_parsing.hpp"
#include "internal/application/forward/agents/agent_use_cases.hpp"
#include "internal/application/forward/agents/config_sync.hpp"
#include "internal/application/forward/usecases/forward_common.hpp"
#include "internal/application/intake/forward_traffic_intake.hpp"
#include "internal/domain/forward/agent_token_generator.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/interfaces/http/middleware/agent_budget.hpp"
#include "internal/interfaces/http/middleware/forward_agent_token.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/json_text.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

using application::common::AgentQuestion;
using domain::forward::ForwardRule;
using nlohmann::json;
using nlohmann::ordered_json;
namespace forward_app = application::forward;
namespace errors = shared::errors;

// Gives nullopt only for text that is not JSON. Well-formed JSON of another shape, such as an
// array or a number, is returned, so the caller still has to check what it got.
std::optional<json> ParseAgentBody(const Context& c) {
  json body = shared::utils::ParseUntrustedJSON(c.Body());
  if (body.is_discarded()) return std::nullopt;
  return body;
}

// An empty error or entry leaves its key out instead of sending an empty string. A refusal is thus
// {"success": false, "error": "invalid token"}, and a grant has success and entry_agent_id but no
// error key.
ordered_json HandshakeAnswer(bool success, const std::string& error, const std::string& entry) {
  ordered_json j = ordered_json::object();
  j["success"] = success;
  if (!error.empty()) j["error"] = error;
  if (!entry.empty()) j["entry_agent_id"] = entry;
  return j;
}

}  // namespace

ForwardAgentAPIHandler::ForwardAgentAPIHandler(Deps deps, shared::logger::LoggerPtr logger)
    : d_(std::move(deps)), log_(std::move(logger)) {
  // Checked here so that a missing traffic intake or record limit stops construction instead of
  // surfacing at the first report that needs it.
  if (!d_.Traffic) throw std::invalid_argument("ForwardAgentAPIHandler: no traffic intake");
  if (!d_.Records) throw std::invalid_argument("ForwardAgentAPIHandler: no record limit");
}

void ForwardAgentAPIHandler::GetEnabledRules(Context& c) const {
  const auto agent = middleware::GetForwardAgentID(c);
  if (!agent) {
    ErrorResponse(c, 401, "invalid agent authentication");
    return;
  }
  // A store that cannot answer says nothing about the rules: the agent comes back.
  Respond(
      c,
      [&] {
        auto data = errors::Observed(
            [&] {
              // The lambda holds its own copies of the use case, context and id and no reference
              // to this frame, so it does not depend on locals here. Keep it that way if more
              // values are needed inside.
              return AnswerPull(
                  c, d_.Answering, AgentQuestion::ForwardRules, *agent, "",
                  [rules = d_.GetRules, ctx = c.Ctx(), id = *agent] {
                    auto result = rules->Execute(ctx, id);
                    ordered_json pulled = ordered_json::object();
                    pulled["rules"] = result.Rules;
                    pulled["client_token"] = result.ClientToken;
                    // Until comes from the same Execute result as the rules and the token, so the
                    // answer and its Until always belong together.
                    return PulledAnswer{std::move(pulled), result.Until};
                  },
                  log_);
            },
            shared::logger::OnFailure(log_, "failed to get enabled rules", "agent_id", *agent, "ip", c.ClientIP()));
        SuccessResponse(c, std::move(data), "enabled forward rules retrieved successfully");
      },
      AnswerUnavailableWith("service unavailable"));
}

void ForwardAgentAPIHandler::RefreshRule(Context& c) const {
  const auto agent = middleware::GetForwardAgentID(c);
  if (!agent) {
    ErrorResponse(c, 401, "invalid agent authentication");
    return;
  }
  // The prefix is checked before any store call, so a malformed id costs no database time. The
  // rejected text is the caller's own and goes through Echo before it is logged.
  const std::string sid = c.Param("rule_id");
  if (!forward_app::HasIDPrefix(sid, "fr")) {
    log_->Warn("invalid rule_id parameter", "rule_id", shared::utils::Echo(sid), "agent_id", *agent, "ip",
               c.ClientIP());
    ErrorResponse(c, 400, "invalid rule_id parameter: must be in format fr_xxx");
    return;
  }
  // "rule not found" is the agent's question answered, not a fault: any
  // agent could otherwise fill the error log.
  const auto record = [&](const std::exception_ptr& failure) {
    // The level follows the kind of failure: a refusal by the use case is a warning, anything else
    // an error.
    const auto level = errors::IsRefusal(failure) ? shared::logger::Level::Warn : shared::logger::Level::Error;
    shared::logger::OnFailure(log_, level, "failed to refresh rule", "rule_id", sid, "agent_id", *agent)(failure);
  };
  Respond(
      c,
      [&] {
        const auto rule = errors::Observed(
            [&] {
              // The rule id is copied into the lambda along with the context and agent id, for the
              // same reason as in GetEnabledRules.
              return d_.Answering.Calls->Call(middleware::AgentBudgetOf(c),
                                              [refresh = d_.RefreshRule, ctx = c.Ctx(), id = *agent, sid] {
                                                return refresh->Execute(ctx, id, sid);
                                              });
            },
            record);
        log_->Info("rule refresh successful", "rule_id", sid, "agent_id", *agent, "rule_type", rule.RuleType,
                   "next_hop_ws_port", rule.NextHopWsPort, "next_hop_tls_port", rule.NextHopTlsPort, "ip",
                   c.ClientIP());
        ordered_json data = rule;
        SuccessResponse(c, data, "rule refreshed successfully");
      },
      AnswerUnavailableWith("service unavailable"));
}

// Works in two steps with different weight: storing the status decides the answer, while the
// database follow-up may fail without the agent being told.
void ForwardAgentAPIHandler::ReportStatus(Context& c) const {
  const auto agent = middleware::GetForwardAgentID(c);
  if (!agent) {
    log_->Warn("forward_agent_id not found in context", "ip", c.ClientIP());
    ErrorResponse(c, 401, "unauthorized");
    return;
  }
  forward_app::AgentStatus status;
  try {
    const auto body = ParseAgentBody(c);
    // The empty result becomes a throw so that broken JSON and a wrong shape share one catch, one
    // log line and one 400.
    if (!body) throw std::invalid_argument("invalid JSON");
    status = forward_app::ParseAgentStatus(*body);
  } catch (const std::exception& e) {
    log_->Warn("invalid status report request body", "agent_id", *agent, "error", e.what(), "ip", c.ClientIP());
    ErrorResponse(c, 400, "invalid request body");
    return;
  }
  log_->Debug("forward agent status report received", "agent_id", *agent, "active_rules", status.ActiveRules, "ip",
              c.ClientIP());
  // The status is stored and answered; what the report changes in the
  // database can wait for a later report, so it is given what is left of
  // the budget and the answer does not wait for it past that. The token
  // check has just vouched for the agent.
  std::optional<forward_app::AgentStatus> old;
  // StoreStatus has to run before FollowUp because its return value, kept in old, is one of
  // FollowUp's inputs. A failure here answers 500 and the follow-up is not tried.
  if (auto failure = errors::Capture([&] { old = d_.ReportStatus->StoreStatus(c.Ctx(), *agent, status); })) {
    d_.Records->WriteLast(shared::logger::Level::Error, "failed to report agent status", {}, "agent_id", *agent,
                          "error", failure, "ip", c.ClientIP());
    ErrorResponse(c, 500, "failed to report status");
    return;
  }
  // A failure or timeout in this block is logged at debug level only, and control goes on to the
  // success answer below. Nothing the agent must know about may therefore be moved in here.
  if (auto late = errors::Capture([&] {
        d_.Answering.Calls->Call(middleware::AgentBudgetOf(c),
                                 [report = d_.ReportStatus, ctx = c.Ctx(), id = *agent, status, old] {
                                   report->FollowUp(ctx, id, status, old);
                                   // FollowUp's own result is not used; the lambda returns true so
                                   // that Call has a value to hand back.
                                   return true;
                                 });
      })) {
    log_->Debug("forward agent status report: database steps left for a later report", "agent_id", *agent, "error",
                late);
  }
  SuccessResponse(c, nullptr, "status reported successfully");
}

void ForwardAgentAPIHandler::ReportRuleSyncStatus(Context& c) const {
  const auto agent = middleware::GetForwardAgentID(c);
  if (!agent) {
    ErrorResponse(c, 401, "unauthorized");
    return;
  }
  std::vector<forward_app::RuleSyncStatusItem> items;
  try {
    const auto body = ParseAgentBody(c);
    if (!body) throw std::invalid_argument("invalid JSON");
    items = forward_app::ParseRuleSyncStatusItems(*body, true);
  } catch (const std::exception& e) {
    log_->Warn("invalid rule sync status report request body", "agent_id", *agent, "error", e.what(), "ip",
               c.ClientIP());
    ErrorResponse(c, 400, "invalid request body");
    return;
  }
  // Counted before items is moved into the lambda below. After the move the vector's size can no
  // longer be relied on, yet the log line and the answer still need the number.
  const std::size_t received = items.size();
  log_->Debug("forward agent rule sync status report received", "agent_id", *agent, "rules_count", received, "ip",
              c.ClientIP());
  // Unlike the follow-up of a status report, this call decides the answer: the report succeeds
  // only if Execute finishes without throwing within the budget.
  if (auto failure = errors::Capture([&] {
        d_.Answering.Calls->Call(middleware::AgentBudgetOf(c),
                                 [report = d_.ReportRuleSync, ctx = c.Ctx(), id = *agent, items = std::move(items)] {
                                   return report->Execute(ctx, id, items);
                                 });
      })) {
    log_->Error("failed to report rule sync status", "agent_id", *agent, "error", failure, "ip", c.ClientIP());
    // Which rules the agent runs is the store's to say: the agent reports again.
    ErrorResponse(c, shared::db::IsUnavailable(failure) ? 503 : 500, "failed to report rule sync status");
    return;
  }
  log_->Info("rule sync status reported successfully", "agent_id", *agent, "rules_count", received);
  ordered_json data = ordered_json::object();
  // The number of items parsed from the body, not a figure returned by Execute: a report with
  // three items that goes through answers 3.
  data["rules_updated"] = received;
  SuccessResponse(c, data, "rule sync status reported successfully");
}

// A failure shows up in one of two ways. A throw from Report fails the whole request, while
// trouble with single items is counted in the result and still answered as a success, so the agent
// has to read the counts.
void ForwardAgentAPIHandler::ReportTraffic(Context& c) const {
  const auto agent = middleware::GetForwardAgentID(c);
  if (!agent) {
    ErrorResponse(c, 401, "unauthorized");
    return;
  }
  std::vector<application::common::dto::ReportedTraffic> items;
  try {
    const auto body = ParseAgentBody(c);
    if (!body) throw std::invalid_argument("invalid JSON");
    items = forward_app::ParseRuleTrafficItems(*body, true);
  } catch (const std::exception& e) {
    log_->Warn("invalid traffic report request body", "agent_id", *agent, "error", e.what(), "ip", c.ClientIP());
    ErrorResponse(c, 400, "invalid request body");
    return;
  }
  log_->Debug("forward client traffic report received", "rule_count", items.size(), "agent_id", *agent, "ip",
              c.ClientIP());
  application::intake::ForwardTrafficReportResult result;
  const auto budget = middleware::AgentBudgetOf(c);
  // Two time limits are passed: the context ends at AnswerBy, and the last argument is normally
  // the budget's Deadline. If the store is already marked unavailable, that argument is the
  // current moment instead, which leaves no time to wait under it.
  if (auto failure = errors::Capture([&] {
        // Each item is staged by the report's answer, whatever Redis does:
        // one Redis has not staged by then is answered failed.
        result = d_.Traffic->Report(c.Ctx().WithDeadline(budget.AnswerBy), *agent, items, c.ClientIP(),
                                    budget.StoreUnavailable ? std::chrono::steady_clock::now() : budget.Deadline);
      })) {
    log_->Error("failed to get agent rules for validation", "agent_id", *agent, "error", failure);
    // Nothing of the report is staged: the agent keeps its counts and
    // sends them again.
    ErrorResponse(c, shared::db::IsUnavailable(failure) ? 503 : 500, "failed to validate rules");
    return;
  }
  log_->Debug("forward traffic report processed", "success_count", result.Updated, "error_count", result.Failed,
              "denied_count", result.Denied, "agent_id", *agent, "ip", c.ClientIP());
  // The three counts are sent separately so that the agent can tell items that failed from items
  // that were denied.
  ordered_json data = ordered_json::object();
  data["rules_updated"] = result.Updated;
  data["rules_failed"] = result.Failed;
  data["rules_denied"] = result.Denied;
  SuccessResponse(c, data, "traffic reported successfully");
}

// Resolves the address an agent needs to open a tunnel to another agent. The exit agent and the
// caller's right to reach it come from the store, or from memory during a stall; the listening
// ports are read from the status store on either path.
void ForwardAgentAPIHandler::GetExitEndpoint(Context& c) const {
  const auto agent = middleware::GetForwardAgentID(c);
  if (!agent) {
    ErrorResponse(c, 401, "unauthorized");
    return;
  }
  // This path parameter names the agent being asked about, not the caller, whose id is in agent.
  const std::string exit_sid = c.Param("agent_id");
  if (!forward_app::HasIDPrefix(exit_sid, "fa")) {
    log_->Warn("invalid agent_id parameter", "agent_id", exit_sid, "ip", c.ClientIP());
    ErrorResponse(c, 400, "invalid agent_id parameter: must be in format fa_xxx");
    return;
  }
  const auto budget = middleware::AgentBudgetOf(c);
  auto& memory = *d_.Answering.Answers;
  // Taken before the first store read and given back to Remember with the facts found since, so
  // keep this order. Without a ticket the answer is still sent but not remembered.
  const auto ticket = memory.Ticket();
  // What the store says of the receiving agent and the caller's way to it,
  // or, while it does not answer in time, what it said last to this caller.
  std::uint64_t exit_id = 0;
  std::string address;
  std::exception_ptr unavailable;
  std::optional<domain::forward::ForwardAgent> exit;
  if (auto failure = errors::Capture([&] {
        exit = d_.Answering.Calls->Call(
            budget, [agents = d_.Agents, ctx = c.Ctx(), exit_sid] { return agents->GetBySID(ctx, exit_sid); });
      })) {
    log_->Warn("failed to get exit agent", "agent_id", exit_sid, "error", failure);
    // An unavailable store is not answered here: the failure is kept and control falls through to
    // the memory lookup further down. Any other failure ends as a 404.
    if (shared::db::IsUnavailable(failure)) {
      unavailable = failure;
    } else {
      ErrorResponse(c, 404, "exit agent not found");
      return;
    }
  }
  if (!unavailable) {
    if (!exit) {
      // The store has said there is no such agent, so the remembered endpoint is erased; otherwise
      // a later stall would bring it back.
      memory.Forget(AgentQuestion::ExitEndpoint, *agent, exit_sid);
      ErrorResponse(c, 404, "exit agent not found");
      return;
    }
    exit_id = exit->ID();
    log_->Info("forward client requesting exit endpoint information", "exit_agent_id", exit_id, "entry_agent_id",
               *agent, "ip", c.ClientIP());
    std::vector<ForwardRule> rules;
    if (auto failure = errors::Capture([&] {
          rules = d_.Answering.Calls->Call(
              budget, [store = d_.Rules, ctx = c.Ctx(), id = *agent] { return store->ListByAgentID(ctx, id); });
        })) {
      log_->Error("failed to get entry agent rules", "agent_id", *agent, "error", failure);
      if (!shared::db::IsUnavailable(failure)) {
        ErrorResponse(c, 500, "failed to validate access");
        return;
      }
      // From here the path is the same as when the agent lookup itself stalled. The exit_id
      // already set is overwritten by the remembered one.
      unavailable = failure;
    }
    if (!unavailable) {
      // One matching rule is enough. An entry rule must name the agent as its exit; a chain rule
      // must have it as the hop right after the caller. If the hop after caller 7 is agent 9, then
      // 7 may ask for 9 but gets no access to agent 12 further along. Other rule types grant
      // nothing here.
      const bool granted = std::any_of(rules.begin(), rules.end(), [&](const ForwardRule& r) {
        if (r.RuleType().IsEntry()) return r.ExitAgentID() == exit_id;
        if (r.RuleType().IsChain()) return r.GetNextHopAgentID(*agent) == exit_id;
        return false;
      });
      if (!granted) {
        // A caller whose rules no longer lead to this agent also loses the remembered answer, so a
        // stall cannot restore access that was withdrawn.
        memory.Forget(AgentQuestion::ExitEndpoint, *agent, exit_sid);
        log_->Warn("entry agent not authorized to access exit endpoint", "entry_agent_id", *agent, "exit_agent_id",
                   exit_id);
        ErrorResponse(c, 403, "access denied");
        return;
      }
      address = exit->GetEffectiveTunnelAddress();
      if (address.empty()) {
        memory.Forget(AgentQuestion::ExitEndpoint, *agent, exit_sid);
        log_->Warn("exit agent has no address configured", "exit_agent_id", exit_id);
        ErrorResponse(c, 404, "agent has no address configured");
        return;
      }
      // Reached only after the agent, the grant and the address are all confirmed, so whatever is
      // remembered has passed every check above. The ports are left out because they are read from
      // the status on each request.
      if (ticket) {
        ordered_json facts = ordered_json::object();
        facts["exit_agent_id"] = exit_id;
        facts["address"] = address;
        memory.Remember(*ticket, AgentQuestion::ExitEndpoint, *agent, exit_sid, facts.dump());
      }
    }
  }
  if (unavailable) {
    // With nothing remembered the answer is 503 and not 404 or 403, since neither the agent's
    // absence nor a lack of access has been established.
    const auto kept = memory.Recall(AgentQuestion::ExitEndpoint, *agent, exit_sid);
    if (!kept) {
      ErrorResponse(c, 503, "service unavailable");
      return;
    }
    // The text was written by the facts.dump() above, so both keys are expected. Change the names
    // in both places together.
    const auto facts = json::parse(*kept);
    exit_id = facts.at("exit_agent_id").get<std::uint64_t>();
    address = facts.at("address").get<std::string>();
  }
  // Both paths meet here with exit_id and address set. The exit variable may be empty after a
  // stall, so the code from here on must not use it.
  std::optional<forward_app::AgentStatus> status;
  if (auto failure = errors::Capture([&] { status = d_.Statuses->GetStatus(c.Ctx(), exit_id); })) {
    log_->Error("failed to get exit agent status", "exit_agent_id", exit_id, "error", failure);
    ErrorResponse(c, 500, "failed to retrieve exit agent status");
    return;
  }
  // One port is enough: a status with ws port 0 and tls port 8443 passes, and the 0 is sent along
  // as it is. Only a missing status or two zero ports give the 404.
  if (!status || (status->WsListenPort == 0 && status->TlsListenPort == 0)) {
    log_->Debug("exit agent has no tunnel port configured or is offline", "exit_agent_id", exit_id);
    ErrorResponse(c, 404, "exit agent is offline or has no tunnel port configured");
    return;
  }
  log_->Info("exit endpoint information retrieved successfully", "exit_agent_id", exit_id, "entry_agent_id", *agent,
             "address", address, "ws_port", status->WsListenPort, "tls_port", status->TlsListenPort, "ip",
             c.ClientIP());
  ordered_json data = ordered_json::object();
  data["address"] = address;
  data["ws_port"] = status->WsListenPort;
  data["tls_port"] = status->TlsListenPort;
  SuccessResponse(c, data, "exit endpoint information retrieved successfully");
}

// The caller is the receiving end of a tunnel and asks whether the agent that presented a token
// may send to it under a rule. Problems with the request, or with the caller's own place in the
// rule, are HTTP errors; a verdict on the presented token is a 200 whose success field says yes or
// no.
void ForwardAgentAPIHandler::VerifyTunnelHandshake(Context& c) const {
  const auto caller = middleware::GetForwardAgentID(c);
  if (!caller) {
    ErrorResponse(c, 401, "unauthorized");
    return;
  }
  const auto body = ParseAgentBody(c);
  // Missing, non-string and empty values all come back as nullopt, as does every key when the body
  // is not an object, so one test per field is enough below.
  const auto text = [&](const char* key) -> std::optional<std::string> {
    if (!body || !body->is_object()) return std::nullopt;
    auto it = body->find(key);
    if (it == body->end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto token = text("agent_token");
  const auto rule_sid = text("rule_id");
  // is_probe may be absent, null or a boolean; a string such as "yes" makes the request a 400.
  // Only its type is looked at here.
  const bool probe_ok =
      body && body->is_object() &&
      (!body->contains("is_probe") || (*body)["is_probe"].is_boolean() || (*body)["is_probe"].is_null());
  if (!token || !rule_sid || !probe_ok) {
    log_->Warn("invalid tunnel handshake verification request", "agent_id", *caller, "ip", c.ClientIP());
    ErrorResponse(c, 400, "invalid request body");
    return;
  }
  log_->Info("verifying tunnel handshake request", "exit_agent_id", *caller, "rule_id", *rule_sid, "ip", c.ClientIP());
  if (!forward_app::HasIDPrefix(*rule_sid, "fr")) {
    log_->Warn("invalid rule_id in handshake verification", "rule_id", *rule_sid);
    ErrorResponse(c, 400, "invalid rule_id format");
    return;
  }
  const auto budget = middleware::AgentBudgetOf(c);
  auto& memory = *d_.Answering.Answers;
  // As in GetExitEndpoint, the ticket is taken before the store is read and handed back with the
  // verdict at the end.
  const auto ticket = memory.Ticket();
  // The verdict is kept by rule and the presented token's hash (never the
  // token), for a stall: the store's word on the rule and the agent, given
  // again while it does not answer in time.
  const std::string question = *rule_sid + ":" + shared::utils::SHA256Hex(*token);
  // Sends the complete answer itself, either the kept verdict or a 503, so whoever calls it must
  // return at once.
  const auto from_memory = [&] {
    if (const auto kept = memory.Recall(AgentQuestion::Handshake, *caller, question)) {
      log_->Info("tunnel handshake answered from memory: store unavailable", "rule_id", *rule_sid, "exit_agent_id",
                 *caller);
      SuccessResponse(c, ordered_json::parse(*kept), "handshake verification completed");
    } else {
      ErrorResponse(c, 503, "service unavailable");
    }
  };
  std::optional<ForwardRule> rule;
  if (auto failure = errors::Capture([&] {
        rule = d_.Answering.Calls->Call(
            budget, [rules = d_.Rules, ctx = c.Ctx(), sid = *rule_sid] { return rules->GetBySID(ctx, sid); });
      })) {
    log_->Warn("failed to get rule for handshake verification", "rule_id", *rule_sid, "error", failure);
    // Only an unavailable store leads to memory. After any other failure rule is still empty, and
    // the next check answers 404.
    if (shared::db::IsUnavailable(failure)) return from_memory();
  }
  if (!rule) {
    memory.Forget(AgentQuestion::Handshake, *caller, question);
    ErrorResponse(c, 404, "rule not found");
    return;
  }
  // Who may send to the caller in this rule.
  std::uint64_t sender = 0;
  // In an entry rule there is a single sender, the rule's own agent, and it counts only if the
  // caller is that rule's exit.
  if (rule->RuleType().IsEntry() && rule->ExitAgentID() == *caller) {
    sender = rule->AgentID();
  } else if (rule->RuleType().IsChain() || rule->RuleType().IsDirectChain()) {
    const auto chain = forward_app::FullChain(*rule);
    // Starts at 1 because the first agent of a chain has nobody before it. With the chain 4, 7, 9,
    // caller 7 gets sender 4 and caller 9 gets sender 7, while caller 4 finds none and is refused
    // below.
    for (std::size_t i = 1; i < chain.size(); ++i) {
      if (chain[i] == *caller) {
        sender = chain[i - 1];
        break;
      }
    }
  }
  // Zero is the starting value and means that the caller receives from nobody in this rule. The
  // check comes before the token is examined, so an agent outside the rule learns nothing about
  // the token.
  if (sender == 0) {
    memory.Forget(AgentQuestion::Handshake, *caller, question);
    log_->Warn("exit agent not authorized for rule", "rule_id", *rule_sid, "agent_id", *caller);
    ErrorResponse(c, 403, "access denied");
    return;
  }
  // The token must be the live token of an enabled agent: its signature
  // under the agent's current nonce and the hash stored for it. A revoked
  // (regenerated) token or a disabled agent opens no tunnel.
  std::optional<domain::forward::ForwardAgent> presenter;
  bool valid = false;
  bool store_away = false;
  if (auto failure = errors::Capture([&] {
        // The token's own text only says which agent to look up; it proves nothing until the
        // checks below. A throw here is treated as an invalid token, not as a store failure.
        const std::string sid = d_.Tokens->ParseTokenSID(*token);
        presenter = d_.Answering.Calls->Call(
            budget, [agents = d_.Agents, ctx = c.Ctx(), sid] { return agents->GetBySID(ctx, sid); });
        // The order matters: the presenter is tested first because the later terms read from it.
        // Verify must also yield the same sid that was used for the lookup.
        valid = presenter && presenter->IsEnabled() && d_.Tokens->Verify(*token, presenter->TokenNonce()) == sid &&
                presenter->VerifyAPIToken(*token);
      })) {
    log_->Warn("invalid entry agent token in handshake", "rule_id", *rule_sid, "error", failure);
    store_away = shared::db::IsUnavailable(failure);
    valid = false;
  }
  // Has to come before the verdict is built. A stall leaves valid false, and without this return
  // it would be reported and remembered as an invalid token.
  if (store_away) return from_memory();
  ordered_json data;
  if (!valid) {
    log_->Warn("invalid entry agent token in handshake", "rule_id", *rule_sid, "exit_agent_id", *caller);
    data = HandshakeAnswer(false, "invalid token", "");
  } else if (presenter->ID() != sender) {
    // valid is true only when a presenter was found, so it can be read here and in the branch
    // below. This case is a live token of an enabled agent that is not the one directly before the
    // caller in the rule.
    log_->Warn("entry agent not authorized for rule", "rule_id", *rule_sid, "entry_agent_id", presenter->SID(),
               "exit_agent_id", *caller);
    data = HandshakeAnswer(false, "access denied", "");
  } else {
    log_->Info("tunnel handshake verified successfully", "rule_id", *rule_sid, "entry_agent_id", presenter->SID(),
               "exit_agent_id", *caller, "rule_type", rule->RuleType().String(), "ip", c.ClientIP());
    data = HandshakeAnswer(true, "", presenter->SID());
  }
  // Refusals are remembered as well as grants, so during a stall the same token gets the same
  // verdict for this rule and caller. The 404 and 403 answers above do the opposite and erase it.
  if (ticket) memory.Remember(*ticket, AgentQuestion::Handshake, *caller, question, data.dump());
  SuccessResponse(c, data, "handshake verification completed");
}

}  // namespace tavok::interfaces::http::handlers
