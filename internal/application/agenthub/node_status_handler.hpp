#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/application/node/usecases/report_node_status_use_case.hpp"
#include "internal/shared/utils/keyed_executor.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::node {
class ReportNodeStatusExecutor;
}

namespace tavok::application::agenthub {

// The hub's handler of node "status" messages: the same report as the REST
// status route (the status hash, the last-seen time and the public address
// the agent reports, never the address it connects from). The report is
// stored off the node's reader, on a small pool of its own, so a slow
// store never holds up the node's next messages (the hub has already
// marked the node alive); one node's reports are stored in arrival order,
// and while one waits only the newest is kept.
class NodeStatusHandler final : public StatusHandler {
 public:
  NodeStatusHandler(std::shared_ptr<node::ReportNodeStatusExecutor> report, shared::logger::LoggerPtr logger);
  ~NodeStatusHandler() override;

  void HandleStatus(std::uint64_t node_id, const nlohmann::json& data) override;
  // Waits until the reports handed over so far are stored (tests).
  void WaitIdle();

 private:
  void Store(std::uint64_t node_id);

  std::shared_ptr<node::ReportNodeStatusExecutor> report_;
  shared::logger::LoggerPtr log_;
  std::mutex mu_;
  // Per node, the newest report not yet stored; present while its store is
  // queued.
  std::unordered_map<std::uint64_t, node::ReportNodeStatusCommand> waiting_;
  shared::utils::KeyedExecutor pool_;
};

}  // namespace tavok::application::agenthub
