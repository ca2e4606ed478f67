#include "internal/application/forward/agents/agent_messages.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/common/dto/system_status.hpp"
#include "internal/application/forward/agents/agent_use_cases.hpp"
#include "internal/application/traffic/intake/forward_traffic_intake.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/json_text.hpp"

namespace tavok::application::forward {

namespace {

using nlohmann::json;
namespace errors = shared::errors;

std::int64_t Counter(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw std::invalid_argument(std::string(key) + " must be an integer");
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw std::invalid_argument(std::string(key) + " is out of range");
  }
  return it->get<std::int64_t>();
}

std::uint16_t Port(const json& o, const char* key) {
  const std::int64_t v = Counter(o, key);
  if (v < 0 || v > 65535) throw std::invalid_argument(std::string(key) + " is out of range");
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::vector<traffic::intake::ReportedTraffic> ParseRuleTrafficItems(const json& body, bool strict) {
  if (!body.is_object()) throw std::invalid_argument("traffic data must be an object");
  auto rules = body.find("rules");
  if (rules == body.end() || rules->is_null()) {
    if (strict) throw std::invalid_argument("rules is required");
    return {};
  }
  if (!rules->is_array()) throw std::invalid_argument("rules must be a list");
  std::vector<traffic::intake::ReportedTraffic> out;
  for (const auto& o : *rules) {
    if (!o.is_object()) throw std::invalid_argument("a traffic item must be an object");
    traffic::intake::ReportedTraffic item;
    if (auto it = o.find("rule_id"); it != o.end() && !it->is_null()) {
      if (!it->is_string()) throw std::invalid_argument("rule_id must be a string");
      item.ID = it->get<std::string>();
    }
    item.Upload = Counter(o, "upload_bytes");
    item.Download = Counter(o, "download_bytes");
    if (strict && (item.ID.empty() || item.Upload < 0 || item.Download < 0)) {
      throw std::invalid_argument("rule_id is required and byte counts must be at least 0");
    }
    out.push_back(std::move(item));
  }
  return out;
}

AgentStatus ParseAgentStatus(const json& body) {
  if (!body.is_object()) throw std::invalid_argument("status must be an object");
  AgentStatus s;
  common::dto::SystemStatus system;
  try {
    static_cast<common::dto::SystemMetrics&>(system) = common::dto::MetricsFromJSON(body);
  } catch (const std::exception& e) {
    throw std::invalid_argument(e.what());
  }
  s.Dropped = common::dto::DropUnfitTexts(system);
  s.System = shared::utils::DumpJSON(common::dto::ToJSON(system));
  s.AgentVersion = system.AgentVersion;
  s.Platform = system.Platform;
  s.Arch = system.Arch;
  s.ActiveRules = Counter(body, "active_rules");
  s.ActiveConnections = Counter(body, "active_connections");
  s.WsListenPort = Port(body, "ws_listen_port");
  s.TlsListenPort = Port(body, "tls_listen_port");
  if (auto it = body.find("tunnel_status"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) throw std::invalid_argument("tunnel_status must be an object");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) throw std::invalid_argument("tunnel_status values must be strings");
      s.TunnelStatus[k] = v.get<std::string>();
    }
  }
  return s;
}

// ------------------------------------------------------------------ traffic

TrafficMessageHandler::TrafficMessageHandler(std::shared_ptr<traffic::intake::ForwardTrafficIntake> intake,
                                             shared::logger::LoggerPtr logger)
    : intake_(std::move(intake)), log_(std::move(logger)) {
  if (!intake_) throw std::invalid_argument("TrafficMessageHandler: no traffic intake");
}

bool TrafficMessageHandler::HandleMessage(std::uint64_t agent_id, const std::string& type, const json& data) {
  if (type != "event") return false;
  if (!data.is_object()) {
    log_->Warn("failed to parse event data", "agent_id", agent_id, "error", "not an object");
    return false;
  }
  auto et = data.find("event_type");
  if (et == data.end() || !et->is_string() || et->get<std::string>() != "traffic") return false;
  auto extra = data.find("extra");
  if (extra == data.end() || extra->is_null()) return true;
  std::vector<traffic::intake::ReportedTraffic> items;
  try {
    items = ParseRuleTrafficItems(*extra, false);
  } catch (const std::exception& e) {
    log_->Warn("failed to parse traffic message", "agent_id", agent_id, "error", e.what());
    return true;
  }
  log_->Debug("traffic event received", "agent_id", agent_id, "rules_count", items.size());
  intake_->Accept(agent_id, std::move(items));
  return true;
}

// ------------------------------------------------------------------ status

ForwardStatusHandler::ForwardStatusHandler(std::shared_ptr<ReportAgentStatusUseCase> report,
                                           shared::logger::LoggerPtr logger)
    : report_(std::move(report)), log_(std::move(logger)) {}

void ForwardStatusHandler::HandleStatus(std::uint64_t agent_id, const json& data) {
  AgentStatus status;
  try {
    status = ParseAgentStatus(data);
  } catch (const std::exception& e) {
    log_->Warn("failed to parse forward status data", "agent_id", agent_id, "error", e.what());
    return;
  }
  if (auto failure = errors::Capture([&] { report_->Execute(shared::Context::Background(), agent_id, status); })) {
    log_->Error("failed to report forward agent status", "agent_id", agent_id, "error", failure);
    return;
  }
  log_->Debug("forward agent status updated via websocket", "agent_id", agent_id, "active_rules", status.ActiveRules,
              "agent_version", status.AgentVersion);
}

}  // namespace tavok::application::forward
