#include "internal/interfaces/http/handlers/forward_agent_api_handler.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/forward/agents/agent_messages.hpp"
#include "internal/application/forward/agents/agent_use_cases.hpp"
#include "internal/application/forward/agents/config_sync.hpp"
#include "internal/application/forward/usecases/forward_common.hpp"
#include "internal/domain/forward/agent_token_generator.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/interfaces/http/middleware/forward_agent_token.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/json_text.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

using domain::forward::ForwardRule;
using nlohmann::json;
using nlohmann::ordered_json;
namespace forward_app = application::forward;
namespace errors = shared::errors;

std::optional<json> ParseAgentBody(const Context& c) {
  json body = shared::utils::ParseUntrustedJSON(c.Body());
  if (body.is_discarded()) return std::nullopt;
  return body;
}

ordered_json HandshakeAnswer(bool success, const std::string& error, const std::string& entry) {
  ordered_json j = ordered_json::object();
  j["success"] = success;
  if (!error.empty()) j["error"] = error;
  if (!entry.empty()) j["entry_agent_id"] = entry;
  return j;
}

}  // namespace

ForwardAgentAPIHandler::ForwardAgentAPIHandler(Deps deps, shared::logger::LoggerPtr logger)
    : d_(std::move(deps)), log_(std::move(logger)) {}

void ForwardAgentAPIHandler::GetEnabledRules(Context& c) const {
  const auto agent = middleware::GetForwardAgentID(c);
  if (!agent) {
    ErrorResponse(c, 401, "invalid agent authentication");
    return;
  }
  Respond(c, [&] {
    forward_app::GetEnabledRulesForAgentResult result;
    try {
      result = d_.GetRules->Execute(c.Ctx(), *agent);
    } catch (...) {
      log_->Error("failed to get enabled rules", "agent_id", *agent, "error", std::current_exception(), "ip",
                  c.ClientIP());
      // A store that cannot answer says nothing about the rules: the agent comes back.
      if (shared::db::IsUnavailable(std::current_exception())) return ErrorResponse(c, 503, "service unavailable");
      throw;
    }
    ordered_json data = ordered_json::object();
    data["rules"] = result.Rules;
    data["client_token"] = result.ClientToken;
    SuccessResponse(c, data, "enabled forward rules retrieved successfully");
  });
}

void ForwardAgentAPIHandler::RefreshRule(Context& c) const {
  const auto agent = middleware::GetForwardAgentID(c);
  if (!agent) {
    ErrorResponse(c, 401, "invalid agent authentication");
    return;
  }
  const std::string sid = c.Param("rule_id");
  if (!forward_app::HasIDPrefix(sid, "fr")) {
    log_->Warn("invalid rule_id parameter", "rule_id", sid, "agent_id", *agent, "ip", c.ClientIP());
    ErrorResponse(c, 400, "invalid rule_id parameter: must be in format fr_xxx");
    return;
  }
  Respond(c, [&] {
    application::forward::dto::ForwardRuleDTO rule;
    try {
      rule = d_.RefreshRule->Execute(c.Ctx(), *agent, sid);
    } catch (...) {
      // "rule not found" is the agent's question answered, not a fault:
      // any agent could otherwise fill the error log.
      const std::exception_ptr failure = std::current_exception();
      if (const auto refusal = errors::GetAppError(failure); refusal && refusal->Code() < 500) {
        log_->Warn("failed to refresh rule", "rule_id", sid, "agent_id", *agent, "error", failure);
      } else {
        log_->Error("failed to refresh rule", "rule_id", sid, "agent_id", *agent, "error", failure);
      }
      if (shared::db::IsUnavailable(failure)) return ErrorResponse(c, 503, "service unavailable");
      throw;
    }
    log_->Info("rule refresh successful", "rule_id", sid, "agent_id", *agent, "rule_type", rule.RuleType,
               "next_hop_ws_port", rule.NextHopWsPort, "next_hop_tls_port", rule.NextHopTlsPort, "ip", c.ClientIP());
    ordered_json data = rule;
    SuccessResponse(c, data, "rule refreshed successfully");
  });
}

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
    if (!body) throw std::invalid_argument("invalid JSON");
    status = forward_app::ParseAgentStatus(*body);
  } catch (const std::exception& e) {
    log_->Warn("invalid status report request body", "agent_id", *agent, "error", e.what(), "ip", c.ClientIP());
    ErrorResponse(c, 400, "invalid request body");
    return;
  }
  log_->Debug("forward agent status report received", "agent_id", *agent, "active_rules", status.ActiveRules, "ip",
              c.ClientIP());
  if (auto failure = errors::Capture([&] { d_.ReportStatus->Execute(c.Ctx(), *agent, status); })) {
    log_->Error("failed to report agent status", "agent_id", *agent, "error", failure, "ip", c.ClientIP());
    ErrorResponse(c, 500, "failed to report status");
    return;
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
  const std::size_t received = items.size();
  log_->Debug("forward agent rule sync status report received", "agent_id", *agent, "rules_count", received, "ip",
              c.ClientIP());
  if (auto failure = errors::Capture([&] { d_.ReportRuleSync->Execute(c.Ctx(), *agent, std::move(items)); })) {
    log_->Error("failed to report rule sync status", "agent_id", *agent, "error", failure, "ip", c.ClientIP());
    ErrorResponse(c, 500, "failed to report rule sync status");
    return;
  }
  log_->Info("rule sync status reported successfully", "agent_id", *agent, "rules_count", received);
  ordered_json data = ordered_json::object();
  data["rules_updated"] = received;
  SuccessResponse(c, data, "rule sync status reported successfully");
}

void ForwardAgentAPIHandler::ReportTraffic(Context& c) const {
  const auto agent = middleware::GetForwardAgentID(c);
  if (!agent) {
    ErrorResponse(c, 401, "unauthorized");
    return;
  }
  std::vector<forward_app::RuleTrafficItem> items;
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
  std::map<std::string, ForwardRule> allowed;
  const auto collect = [&](const char* what, auto fn) {
    try {
      for (auto& r : fn()) allowed.emplace(r.SID(), std::move(r));
      return true;
    } catch (...) {
      log_->Error(what, "agent_id", *agent, "error", std::current_exception());
      return false;
    }
  };
  if (!collect("failed to get agent rules for validation", [&] { return d_.Rules->ListByAgentID(c.Ctx(), *agent); }) ||
      !collect("failed to get exit rules for validation",
               [&] { return d_.Rules->ListByExitAgentID(c.Ctx(), *agent); }) ||
      !collect("failed to get chain rules for validation",
               [&] { return d_.Rules->ListEnabledByChainAgentID(c.Ctx(), *agent); })) {
    ErrorResponse(c, 500, "failed to validate rules");
    return;
  }
  int updated = 0, failed = 0, denied = 0;
  for (const auto& item : items) {
    auto it = allowed.find(item.RuleID);
    if (it == allowed.end() || !forward_app::AgentMayReportRule(it->second, *agent)) {
      log_->Warn("traffic report for unauthorized rule", "rule_id", item.RuleID, "agent_id", *agent, "ip",
                 c.ClientIP());
      ++denied;
      continue;
    }
    if (item.Upload > kMaxTrafficPerItem || item.Download > kMaxTrafficPerItem) {
      log_->Warn("suspiciously large traffic data rejected", "rule_id", item.RuleID, "agent_id", *agent, "upload",
                 item.Upload, "download", item.Download, "max_allowed", kMaxTrafficPerItem, "ip", c.ClientIP());
      ++failed;
      continue;
    }
    if (item.Upload == 0 && item.Download == 0) continue;
    const ForwardRule& rule = it->second;
    if (auto failure =
            errors::Capture([&] { d_.Rules->UpdateTraffic(c.Ctx(), rule.ID(), item.Upload, item.Download); })) {
      log_->Error("failed to update rule traffic", "rule_id", item.RuleID, "internal_id", rule.ID(), "agent_id", *agent,
                  "upload", item.Upload, "download", item.Download, "error", failure);
      ++failed;
      continue;
    }
    if (rule.IsSubscriptionBound()) {
      const double m = rule.GetEffectiveMultiplier();
      if (d_.Recorder) {
        if (auto failure = errors::Capture([&] {
              d_.Recorder->RecordForwardTraffic(c.Ctx(), rule.ID(), rule.SubscriptionID(),
                                                forward_app::ChargedBytes(item.Upload, m), forward_app::ChargedBytes(item.Download, m));
            })) {
          log_->Warn("failed to record forward traffic to subscription_usages", "rule_id", item.RuleID, "error",
                     failure);
        }
      }
      // The same quota check as traffic over the websocket: an agent must
      // not escape a limit by reporting over REST.
      if (d_.Quota) {
        if (auto failure =
                errors::Capture([&] { d_.Quota->CheckAfterForwardTraffic(c.Ctx(), *rule.SubscriptionID()); })) {
          log_->Warn("failed to check forward traffic quota", "subscription_id", *rule.SubscriptionID(), "error",
                     failure);
        }
      }
    }
    ++updated;
  }
  log_->Debug("forward traffic report processed", "success_count", updated, "error_count", failed, "denied_count",
              denied, "agent_id", *agent, "ip", c.ClientIP());
  ordered_json data = ordered_json::object();
  data["rules_updated"] = updated;
  data["rules_failed"] = failed;
  data["rules_denied"] = denied;
  SuccessResponse(c, data, "traffic reported successfully");
}

void ForwardAgentAPIHandler::GetExitEndpoint(Context& c) const {
  const auto agent = middleware::GetForwardAgentID(c);
  if (!agent) {
    ErrorResponse(c, 401, "unauthorized");
    return;
  }
  const std::string exit_sid = c.Param("agent_id");
  if (!forward_app::HasIDPrefix(exit_sid, "fa")) {
    log_->Warn("invalid agent_id parameter", "agent_id", exit_sid, "ip", c.ClientIP());
    ErrorResponse(c, 400, "invalid agent_id parameter: must be in format fa_xxx");
    return;
  }
  std::optional<domain::forward::ForwardAgent> exit;
  if (auto failure = errors::Capture([&] { exit = d_.Agents->GetBySID(c.Ctx(), exit_sid); })) {
    log_->Warn("failed to get exit agent", "agent_id", exit_sid, "error", failure);
  }
  if (!exit) {
    ErrorResponse(c, 404, "exit agent not found");
    return;
  }
  log_->Info("forward client requesting exit endpoint information", "exit_agent_id", exit->ID(), "entry_agent_id",
             *agent, "ip", c.ClientIP());
  std::vector<ForwardRule> rules;
  if (auto failure = errors::Capture([&] { rules = d_.Rules->ListByAgentID(c.Ctx(), *agent); })) {
    log_->Error("failed to get entry agent rules", "agent_id", *agent, "error", failure);
    ErrorResponse(c, 500, "failed to validate access");
    return;
  }
  const bool granted = std::any_of(rules.begin(), rules.end(), [&](const ForwardRule& r) {
    if (r.RuleType().IsEntry()) return r.ExitAgentID() == exit->ID();
    if (r.RuleType().IsChain()) return r.GetNextHopAgentID(*agent) == exit->ID();
    return false;
  });
  if (!granted) {
    log_->Warn("entry agent not authorized to access exit endpoint", "entry_agent_id", *agent, "exit_agent_id",
               exit->ID());
    ErrorResponse(c, 403, "access denied");
    return;
  }
  const std::string address = exit->GetEffectiveTunnelAddress();
  if (address.empty()) {
    log_->Warn("exit agent has no address configured", "exit_agent_id", exit->ID());
    ErrorResponse(c, 404, "agent has no address configured");
    return;
  }
  std::optional<forward_app::AgentStatus> status;
  if (auto failure = errors::Capture([&] { status = d_.Statuses->GetStatus(c.Ctx(), exit->ID()); })) {
    log_->Error("failed to get exit agent status", "exit_agent_id", exit->ID(), "error", failure);
    ErrorResponse(c, 500, "failed to retrieve exit agent status");
    return;
  }
  if (!status || (status->WsListenPort == 0 && status->TlsListenPort == 0)) {
    log_->Debug("exit agent has no tunnel port configured or is offline", "exit_agent_id", exit->ID());
    ErrorResponse(c, 404, "exit agent is offline or has no tunnel port configured");
    return;
  }
  log_->Info("exit endpoint information retrieved successfully", "exit_agent_id", exit->ID(), "entry_agent_id", *agent,
             "address", address, "ws_port", status->WsListenPort, "tls_port", status->TlsListenPort, "ip",
             c.ClientIP());
  ordered_json data = ordered_json::object();
  data["address"] = address;
  data["ws_port"] = status->WsListenPort;
  data["tls_port"] = status->TlsListenPort;
  SuccessResponse(c, data, "exit endpoint information retrieved successfully");
}

void ForwardAgentAPIHandler::VerifyTunnelHandshake(Context& c) const {
  const auto caller = middleware::GetForwardAgentID(c);
  if (!caller) {
    ErrorResponse(c, 401, "unauthorized");
    return;
  }
  const auto body = ParseAgentBody(c);
  const auto text = [&](const char* key) -> std::optional<std::string> {
    if (!body || !body->is_object()) return std::nullopt;
    auto it = body->find(key);
    if (it == body->end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto token = text("agent_token");
  const auto rule_sid = text("rule_id");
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
  std::optional<ForwardRule> rule;
  if (auto failure = errors::Capture([&] { rule = d_.Rules->GetBySID(c.Ctx(), *rule_sid); })) {
    log_->Warn("failed to get rule for handshake verification", "rule_id", *rule_sid, "error", failure);
  }
  if (!rule) {
    ErrorResponse(c, 404, "rule not found");
    return;
  }
  // Who may send to the caller in this rule.
  std::uint64_t sender = 0;
  if (rule->RuleType().IsEntry() && rule->ExitAgentID() == *caller) {
    sender = rule->AgentID();
  } else if (rule->RuleType().IsChain() || rule->RuleType().IsDirectChain()) {
    const auto chain = forward_app::FullChain(*rule);
    for (std::size_t i = 1; i < chain.size(); ++i) {
      if (chain[i] == *caller) {
        sender = chain[i - 1];
        break;
      }
    }
  }
  if (sender == 0) {
    log_->Warn("exit agent not authorized for rule", "rule_id", *rule_sid, "agent_id", *caller);
    ErrorResponse(c, 403, "access denied");
    return;
  }
  // The token must be the live token of an enabled agent: its signature
  // under the agent's current nonce and the hash stored for it. A revoked
  // (regenerated) token or a disabled agent opens no tunnel.
  std::optional<domain::forward::ForwardAgent> presenter;
  bool valid = false;
  if (auto failure = errors::Capture([&] {
        const std::string sid = d_.Tokens->ParseTokenSID(*token);
        presenter = d_.Agents->GetBySID(c.Ctx(), sid);
        valid = presenter && presenter->IsEnabled() && d_.Tokens->Verify(*token, presenter->TokenNonce()) == sid &&
                presenter->VerifyAPIToken(*token);
      })) {
    log_->Warn("invalid entry agent token in handshake", "rule_id", *rule_sid, "error", failure);
    valid = false;
  }
  ordered_json data;
  if (!valid) {
    log_->Warn("invalid entry agent token in handshake", "rule_id", *rule_sid, "exit_agent_id", *caller);
    data = HandshakeAnswer(false, "invalid token", "");
  } else if (presenter->ID() != sender) {
    log_->Warn("entry agent not authorized for rule", "rule_id", *rule_sid, "entry_agent_id", presenter->SID(),
               "exit_agent_id", *caller);
    data = HandshakeAnswer(false, "access denied", "");
  } else {
    log_->Info("tunnel handshake verified successfully", "rule_id", *rule_sid, "entry_agent_id", presenter->SID(),
               "exit_agent_id", *caller, "rule_type", rule->RuleType().String(), "ip", c.ClientIP());
    data = HandshakeAnswer(true, "", presenter->SID());
  }
  SuccessResponse(c, data, "handshake verification completed");
}

}  // namespace tavok::interfaces::http::handlers
