#pragma once

#include <chrono>
#include <memory>

#include "internal/infrastructure/scheduler/periodic_task.hpp"

namespace tavok::application::agenthub {
class AgentHub;
}
namespace tavok::application::node {
class ValidateNodeTokenUseCase;
}
namespace tavok::application::forward {
class ValidateForwardAgentTokenUseCase;
}

namespace tavok::infrastructure::scheduler {

// How often the connected agents' tokens are looked at for a check again.
inline constexpr std::chrono::seconds kAgentTokenRecheckInterval{60};

// Checks again, every interval, the tokens of the agents (node and
// forward) connected to this process (RecheckConnected of each kind's
// token check), so that every process keeps admitting them from memory
// during a database stall, however long ago they connected. On a thread
// of its own; Stop ends it and waits for a check under way.
class AgentTokenRechecks {
 public:
  AgentTokenRechecks(std::shared_ptr<application::node::ValidateNodeTokenUseCase> nodes,
                     std::shared_ptr<application::forward::ValidateForwardAgentTokenUseCase> forward,
                     std::shared_ptr<application::agenthub::AgentHub> hub, shared::logger::LoggerPtr log,
                     std::chrono::milliseconds interval = kAgentTokenRecheckInterval);
  AgentTokenRechecks(const AgentTokenRechecks&) = delete;
  AgentTokenRechecks& operator=(const AgentTokenRechecks&) = delete;

  void Start();
  void Stop();

 private:
  void Run();

  std::shared_ptr<application::node::ValidateNodeTokenUseCase> nodes_;
  std::shared_ptr<application::forward::ValidateForwardAgentTokenUseCase> forward_;
  std::shared_ptr<application::agenthub::AgentHub> hub_;
  PeriodicTask task_;
};

}  // namespace tavok::infrastructure::scheduler
