#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/application/forward/agents/agent_ports.hpp"
#include "internal/application/forward/ports.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::infrastructure::cache {

class RedisClient;

// The Redis layout of what forward agents report, shared with every
// process:
//   "forward_agent:<id>:status"       the last status: the 66 system fields,
//                                     active_rules, active_connections,
//                                     ws_listen_port, tls_listen_port,
//                                     updated_at (server time, Unix s) and
//                                     tunnel_status (JSON, when reported);
//                                     300 s after the last report
//   "forward_agent:<id>:rule_status"  the last rule report: one field per
//                                     rule public id (the item as JSON) and
//                                     updated_at; 300 s
inline constexpr std::chrono::seconds kForwardAgentStatusTTL{300};
inline constexpr std::size_t kMaxTunnelEntries = 100;
inline constexpr std::size_t kMaxTunnelKeyBytes = 32;
inline constexpr std::size_t kMaxTunnelValueBytes = 64;

std::string ForwardAgentStatusKey(std::uint64_t agent_id);
std::string RuleSyncStatusKey(std::uint64_t agent_id);

// The agent status store. Each write is one pipeline (HSET, EXPIRE); a
// field keeps the value of the last report that wrote it, so a report
// without tunnel entries leaves the earlier ones readable.
class RedisForwardAgentStatusStore final : public application::forward::AgentStatusUpdater,
                                           public application::forward::AgentStatusQuerier {
 public:
  RedisForwardAgentStatusStore(std::shared_ptr<RedisClient> client, shared::logger::LoggerPtr logger);

  void UpdateStatus(const shared::Context& ctx, std::uint64_t agent_id,
                    const application::forward::AgentStatus& status) override;
  std::optional<application::forward::AgentStatus> GetStatus(const shared::Context& ctx,
                                                             std::uint64_t agent_id) override;
  std::map<std::uint64_t, application::forward::AgentStatus> GetMultipleStatus(
      const shared::Context& ctx, const std::vector<std::uint64_t>& agent_ids) override;

 private:
  std::shared_ptr<RedisClient> client_;
  shared::logger::LoggerPtr log_;
};

// The rule report store: every report replaces the agent's previous one
// whole (DEL, HSET, EXPIRE in one pipeline).
class RedisRuleSyncStatusStore final : public application::forward::RuleSyncStatusUpdater,
                                       public application::forward::RuleSyncStatusBatchQuerier {
 public:
  RedisRuleSyncStatusStore(std::shared_ptr<RedisClient> client, shared::logger::LoggerPtr logger);

  void UpdateRuleStatus(const shared::Context& ctx, std::uint64_t agent_id,
                        const std::vector<application::forward::RuleSyncStatusItem>& items) override;
  std::map<std::uint64_t, application::forward::RuleSyncStatusQueryResult> GetMultipleRuleStatus(
      const shared::Context& ctx, const std::vector<std::uint64_t>& agent_ids) override;

 private:
  std::shared_ptr<RedisClient> client_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::infrastructure::cache
