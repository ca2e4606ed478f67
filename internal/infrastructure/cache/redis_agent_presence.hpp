#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/application/agenthub/agent_side.hpp"

namespace tavok::infrastructure::cache {

class RedisClient;

// Which server process holds each agent's websocket, in Redis:
// "agent_presence:node:<id>" and "agent_presence:agent:<id>" hold the
// holder's origin and live `ttl` (15 s) unless renewed. Clearing and
// renewing compare the origin in a server-side script, so a process never
// removes or keeps alive a mark another process made since. The live
// processes are listed in "agent_processes" (a sorted set of origins by
// when, on Redis's clock, their listing ends), renewed with the marks.
class RedisAgentPresence final : public application::agenthub::AgentPresence {
 public:
  static constexpr std::chrono::milliseconds kMarkTTL{15000};

  RedisAgentPresence(std::shared_ptr<RedisClient> client, std::string origin, std::chrono::milliseconds ttl = kMarkTTL);

  void Mark(const shared::Context& ctx, application::agenthub::AgentSide side, std::uint64_t id) override;
  void Clear(const shared::Context& ctx, application::agenthub::AgentSide side, std::uint64_t id) override;
  void Renew(const shared::Context& ctx,
             const std::vector<std::pair<application::agenthub::AgentSide, std::uint64_t>>& held) override;
  std::optional<std::string> Holder(const shared::Context& ctx, application::agenthub::AgentSide side,
                                    std::uint64_t id) override;
  void Join(const shared::Context& ctx) override;
  std::vector<std::string> Processes(const shared::Context& ctx) override;
  void Leave(const shared::Context& ctx) override;

  // The key of an agent's mark.
  static std::string Key(application::agenthub::AgentSide side, std::uint64_t id);

 private:
  std::shared_ptr<RedisClient> client_;
  const std::string origin_;
  const std::string ttl_ms_;
};

}  // namespace tavok::infrastructure::cache
