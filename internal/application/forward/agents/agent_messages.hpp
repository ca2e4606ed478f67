#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/agenthub/handlers.hpp"
#include "internal/application/common/dto/reported_traffic.hpp"
#include "internal/application/forward/agents/agent_ports.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::intake {
class ForwardTrafficIntake;
}

namespace tavok::application::forward {

class ReportAgentStatusUseCase;

// Reads {"rules": [...]} into items whose id is the rule's public id;
// counters must be whole numbers within int64. Throws std::invalid_argument
// otherwise. `strict` (REST): a missing "rules", an item without rule_id or
// a negative count is an error too.
std::vector<common::dto::ReportedTraffic> ParseRuleTrafficItems(const nlohmann::json& body, bool strict);

// Traffic events of forward agents ("event" with event_type "traffic"):
// read and handed to the forward traffic intake, which judges and counts
// them off the agent's reader.
class TrafficMessageHandler final : public agenthub::MessageHandler {
 public:
  TrafficMessageHandler(std::shared_ptr<intake::ForwardTrafficIntake> intake, shared::logger::LoggerPtr logger);

  bool HandleMessage(std::uint64_t agent_id, const std::string& type, const nlohmann::json& data) override;
  std::string String() const override { return "TrafficMessageHandler"; }

 private:
  std::shared_ptr<intake::ForwardTrafficIntake> intake_;
  shared::logger::LoggerPtr log_;
};

// The hub's status handler for forward agents: a "status" message becomes a
// status report.
class ForwardStatusHandler final : public agenthub::StatusHandler {
 public:
  ForwardStatusHandler(std::shared_ptr<ReportAgentStatusUseCase> report, shared::logger::LoggerPtr logger);
  void HandleStatus(std::uint64_t agent_id, const nlohmann::json& data) override;

 private:
  std::shared_ptr<ReportAgentStatusUseCase> report_;
  shared::logger::LoggerPtr log_;
};

// Reads an agent status report (the shared system fields at the top level,
// then active_rules, active_connections, tunnel_status, ws_listen_port,
// tls_listen_port). Throws std::invalid_argument naming the bad key.
AgentStatus ParseAgentStatus(const nlohmann::json& body);

}  // namespace tavok::application::forward
