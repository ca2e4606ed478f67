#include "internal/application/agenthub/node_status_handler.hpp"

#include <nlohmann/json.hpp>

#include "internal/application/node/usecases/report_node_status_use_case.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::agenthub {

namespace {

constexpr std::size_t kStatusStoreThreads = 2;

}  // namespace

NodeStatusHandler::NodeStatusHandler(std::shared_ptr<node::ReportNodeStatusExecutor> report,
                                     shared::logger::LoggerPtr logger)
    : report_(std::move(report)), log_(std::move(logger)), pool_(kStatusStoreThreads) {}

NodeStatusHandler::~NodeStatusHandler() { pool_.Stop(); }

void NodeStatusHandler::WaitIdle() { pool_.WaitIdle(); }

void NodeStatusHandler::HandleStatus(std::uint64_t node_id, const nlohmann::json& data) {
  node::ReportNodeStatusCommand cmd;
  cmd.NodeID = node_id;
  // A report without data is an all-zero status.
  if (!data.is_null()) {
    if (auto failure = shared::errors::Capture([&] { cmd.Status = common::dto::MetricsFromJSON(data); })) {
      log_->Warn("failed to parse node status data", "error", failure, "node_id", node_id);
      return;
    }
  }
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = waiting_.insert_or_assign(node_id, std::move(cmd));
    queued = !fresh;
  }
  if (!queued) pool_.Post(std::to_string(node_id), [this, node_id] { Store(node_id); });
}

void NodeStatusHandler::Store(std::uint64_t node_id) {
  node::ReportNodeStatusCommand cmd;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(node_id);
    if (it == waiting_.end()) return;
    cmd = std::move(it->second);
    waiting_.erase(it);
  }
  if (auto failure = shared::errors::Capture([&] { report_->Execute(shared::Context::Background(), cmd); })) {
    log_->Error("failed to update node agent status via websocket", "error", failure, "node_id", node_id);
    return;
  }
  log_->Debug("node agent status updated via websocket", "node_id", node_id, "cpu", cmd.Status.CPUPercent, "memory",
              cmd.Status.MemoryPercent, "uptime", cmd.Status.UptimeSeconds);
}

}  // namespace tavok::application::agenthub
