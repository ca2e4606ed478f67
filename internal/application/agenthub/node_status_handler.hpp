#pragma once

#include <cstdint>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::node {
class ReportNodeStatusExecutor;
}

namespace tavok::application::agenthub {

// The hub's handler of node "status" messages: the same report as the REST
// status route (the status hash, the last-seen time and the public address
// the agent reports, never the address it connects from). Runs on the
// node's reader, so one node's reports are stored in arrival order.
class NodeStatusHandler final : public StatusHandler {
 public:
  NodeStatusHandler(std::shared_ptr<node::ReportNodeStatusExecutor> report, shared::logger::LoggerPtr logger)
      : report_(std::move(report)), log_(std::move(logger)) {}

  void HandleStatus(std::uint64_t node_id, const nlohmann::json& data) override;

 private:
  std::shared_ptr<node::ReportNodeStatusExecutor> report_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::agenthub
