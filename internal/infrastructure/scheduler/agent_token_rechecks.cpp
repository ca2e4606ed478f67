/*
 * Rechecks node tokens first and forward agent tokens second, in one pass on the thread of a
 * periodic task. An exception out of the node pass skips the forward pass until the next tick,
 * when both are asked again.
 */
#include "internal/infrastructure/scheduler/agent_token_rechecks.hpp"

#include <stdexcept>
#include <utility>

#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/application/forward/agents/agent_use_cases.hpp"
#include "internal/application/node/usecases/validate_node_token_use_case.hpp"

namespace tavok::infrastructure::scheduler {

// task_ is declared last, so it is destroyed first: its destructor joins the thread while the hub
// and both token checks that Run uses still exist.
AgentTokenRechecks::AgentTokenRechecks(std::shared_ptr<application::node::ValidateNodeTokenUseCase> nodes,
                                       std::shared_ptr<application::forward::ValidateForwardAgentTokenUseCase> forward,
                                       std::shared_ptr<application::agenthub::AgentHub> hub,
                                       shared::logger::LoggerPtr log, std::chrono::milliseconds interval)
    : nodes_(std::move(nodes)),
      forward_(std::move(forward)),
      hub_(std::move(hub)),
      task_(
          "token-recheck", interval, [this] { Run(); }, std::move(log)) {
  // Tests the members, since the parameters have been moved from.
  if (!nodes_ || !forward_ || !hub_) {
    throw std::invalid_argument("AgentTokenRechecks: a token check or the hub is missing");
  }
}

void AgentTokenRechecks::Start() { task_.Start(); }

void AgentTokenRechecks::Stop() { task_.Stop(); }

void AgentTokenRechecks::Run() {
  nodes_->RecheckConnected([this](std::uint64_t id) { return hub_->IsNodeOnline(id); });
  forward_->RecheckConnected([this](std::uint64_t id) { return hub_->IsAgentOnline(id); });
}

}  // namespace tavok::infrastructure::scheduler
