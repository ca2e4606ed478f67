#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/agenthub/handlers.hpp"
#include "internal/application/forward/agents/agent_ports.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::application::forward {

class ReportAgentStatusUseCase;

// One traffic item as an agent reports it.
struct RuleTrafficItem {
  std::string RuleID;  // public id
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
};

// Reads {"rules": [...]}; counters must be whole numbers within int64.
// Throws std::invalid_argument otherwise. `strict` (REST): a missing
// "rules", an item without rule_id or a negative count is an error too.
std::vector<RuleTrafficItem> ParseRuleTrafficItems(const nlohmann::json& body, bool strict);

// What the traffic path keeps of a rule between reports.
struct CachedRuleInfo {
  std::uint64_t ID = 0;
  std::optional<std::uint64_t> SubscriptionID;
  double Multiplier = 0;
  std::uint64_t AgentID = 0;
  std::uint64_t ExitAgentID = 0;
  std::vector<std::uint64_t> ChainAgentIDs;
  bool ChainRule = false;
  bool Enabled = false;
  bool EntryRule = false;
  shared::Instant CachedAt{};
};

// Traffic events of forward agents ("event" with event_type "traffic"):
// raw counts of rules the agent takes part in go to the buffer, the
// multiplied counts to the subscription's hour bucket, then the quota
// check (none without a quota check).
//
// Threads: each agent's messages arrive on its reader, one at a time;
// several agents at once. The rule cache (10,000 entries, 5 minutes) has
// one mutex.
class TrafficMessageHandler final : public agenthub::MessageHandler {
 public:
  static constexpr std::int64_t kMaxBytesPerItem = std::int64_t{1} << 40;
  static constexpr std::size_t kCacheSize = 10000;
  static constexpr std::chrono::seconds kCacheTTL{300};

  TrafficMessageHandler(std::shared_ptr<RuleTrafficBufferWriter> buffer,
                        std::shared_ptr<domain::forward::Repository> rules,
                        std::shared_ptr<ForwardTrafficRecorder> recorder, std::shared_ptr<ForwardQuotaCheck> quota,
                        shared::logger::LoggerPtr logger);
  // After agent intake closed at shutdown, traffic events are refused.
  void CloseIntake() { closed_ = true; }

  bool HandleMessage(std::uint64_t agent_id, const std::string& type, const nlohmann::json& data) override;
  std::string String() const override { return "TrafficMessageHandler"; }
  void ClearCache();

 private:
  std::optional<CachedRuleInfo> RuleInfo(const std::string& sid);
  void ProcessItem(std::uint64_t agent_id, const RuleTrafficItem& item);

  std::shared_ptr<RuleTrafficBufferWriter> buffer_;
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<ForwardTrafficRecorder> recorder_;
  std::shared_ptr<ForwardQuotaCheck> quota_;
  shared::logger::LoggerPtr log_;
  std::atomic<bool> closed_{false};

  std::mutex cache_mu_;
  std::list<std::string> lru_;
  std::unordered_map<std::string, std::pair<CachedRuleInfo, std::list<std::string>::iterator>> cache_;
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
