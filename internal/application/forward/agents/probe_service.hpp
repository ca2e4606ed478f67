#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/agenthub/handlers.hpp"
#include "internal/application/forward/agents/agent_ports.hpp"
#include "internal/domain/forward/agent_token_generator.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::forward {

// What an agent answers to a probe task.
struct ProbeTaskResult {
  std::string TaskID;
  bool Success = false;
  std::int64_t LatencyMs = 0;
  std::string Error;
  std::int64_t MinLatencyMs = 0;
  std::int64_t MaxLatencyMs = 0;
  std::int64_t AvgLatencyMs = 0;
  double PacketLoss = 0;
};

// Measures a rule end to end through its agents: sends "probe_task"
// messages and waits for each "probe_result" (10 s a task; a tunnel ping
// of n pings n + 10 s). A result counts only when it comes from the agent
// the task was sent to.
//
// The hub port reaches agents wherever they are connected; a result that
// answers no task of this process is passed on (relay) to the process
// that sent the task, which takes it through TakeResult.
//
// Threads: a probe runs on the administrator's request; results arrive on
// the agents' readers and are handed over without waiting.
struct ProbeTimeouts {
  std::chrono::milliseconds task{10000};
  std::chrono::milliseconds ping_extra{10000};
};

class ProbeService final : public RuleProber, public agenthub::MessageHandler {
 public:
  using Timeouts = ProbeTimeouts;

  ProbeService(std::shared_ptr<domain::forward::Repository> rules,
               std::shared_ptr<domain::forward::AgentRepository> agents, std::shared_ptr<TargetNodeReader> nodes,
               std::shared_ptr<AgentStatusQuerier> statuses,
               std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens, std::shared_ptr<ForwardAgentHub> hub,
               shared::logger::LoggerPtr logger, Timeouts timeouts = {},
               std::shared_ptr<ProbeResultRelay> relay = nullptr);

  std::string ProbeRuleByShortID(const Context& ctx, const std::string& rule_sid,
                                 const std::string& ip_version) override;

  bool HandleMessage(std::uint64_t agent_id, const std::string& type, const nlohmann::json& data) override;
  std::string String() const override { return "ProbeService"; }
  // A result another process passed on (its agent answered a task sent
  // from here): taken when it answers a task of this process sent to that
  // agent, else dropped without a word (it was meant for another process).
  void TakeResult(std::uint64_t agent_id, const std::string& result_json);

 private:
  struct Pending {
    std::uint64_t agent_id = 0;
    std::optional<ProbeTaskResult> result;
  };
  struct Task {
    std::string type;
    std::string target;
    std::uint16_t port = 0;
    std::string tunnel_type;
    std::string tunnel_token;
    int ping_count = 0;
  };
  // Hands the result to its task's waiter; false when no task of this
  // process sent to that agent waits for it.
  bool Deliver(std::uint64_t agent_id, ProbeTaskResult r);
  // Sends one task and waits for its result; throws with the failure text.
  ProbeTaskResult Send(const Context& ctx, std::uint64_t agent_id, const std::string& rule_sid, const Task& task);
  std::string ResolveTarget(const Context& ctx, const domain::forward::ForwardRule& rule, const std::string& ip_version,
                            std::uint16_t& port, bool chain) const;

  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<TargetNodeReader> nodes_;
  std::shared_ptr<AgentStatusQuerier> statuses_;
  std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens_;
  std::shared_ptr<ForwardAgentHub> hub_;
  shared::logger::LoggerPtr log_;
  Timeouts timeouts_;
  std::shared_ptr<ProbeResultRelay> relay_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Pending> pending_;
};

}  // namespace tavok::application::forward
