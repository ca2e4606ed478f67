#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/common/dto/reported_traffic.hpp"
#include "internal/application/forward/agents/agent_ports.hpp"
#include "internal/application/forward/agents/probe_service.hpp"

// The readers of what forward agents send, apart from the handlers that
// act on it so that they can be exercised alone (the REST routes read
// traffic and status reports with them too). Besides these, this unit holds
// ParseRuleSyncStatusItems (agent_use_cases.hpp).
namespace tavok::application::forward {

// Reads {"rules": [...]} into items whose id is the rule's public id;
// counters must be whole numbers within int64. Throws std::invalid_argument
// otherwise. `strict` (REST): a missing "rules", an item without rule_id or
// a negative count is an error too.
std::vector<common::dto::ReportedTraffic> ParseRuleTrafficItems(const nlohmann::json& body, bool strict);

// Reads an agent status report (the shared system fields at the top level,
// then active_rules, active_connections, tunnel_status, ws_listen_port,
// tls_listen_port). Throws std::invalid_argument naming the bad key.
AgentStatus ParseAgentStatus(const nlohmann::json& body);

// A "config_ack": the version the agent applied, whether it did, and why
// not.
struct ConfigAck {
  std::uint64_t Version = 0;
  bool Success = false;
  std::string Error;
};

// Reads the data of a "config_ack": null is an all-empty acknowledgement;
// otherwise an object whose "version" (a whole number not below 0),
// "success" (a boolean) and "error" (a string) are each absent, null or of
// their type. Nothing for anything else.
std::optional<ConfigAck> ParseConfigAck(const nlohmann::json& data);

// Reads the data of a "probe_result": an object with a string "task_id"
// whose other members, when present and not null, are of their kind
// ("success" a boolean, "error" a string, "packet_loss" a number, the
// latencies whole numbers within int64). Nothing for anything else.
std::optional<ProbeTaskResult> ParseProbeResult(const nlohmann::json& data);

}  // namespace tavok::application::forward
