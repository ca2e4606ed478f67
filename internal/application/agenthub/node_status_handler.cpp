/*
 * Stores node status reports in batches on a worker pool, off the caller's thread. HandleStatus
 * and HandleMetrics both build a command and pass it to Queue, which keeps one waiting report per
 * node and starts Drain when none is running. Drain takes batches until nothing waits. The two
 * sides share waiting_, order_ and draining_ under mu_.
 */
#include "internal/application/agenthub/node_status_handler.hpp"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/application/node/usecases/report_node_status_use_case.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::agenthub {

NodeStatusHandler::NodeStatusHandler(std::shared_ptr<node::ReportNodeStatusExecutor> report,
                                     shared::logger::LoggerPtr logger)
    : report_(std::move(report)), log_(std::move(logger)), pool_(1) {}

// Drain runs on the pool and uses this object's members, so the pool is stopped while they still
// exist.
NodeStatusHandler::~NodeStatusHandler() { pool_.Stop(); }

void NodeStatusHandler::WaitIdle() { pool_.WaitIdle(); }

void NodeStatusHandler::HandleStatus(std::uint64_t node_id, const nlohmann::json& data) {
  node::ReportNodeStatusCommand cmd;
  cmd.NodeID = node_id;
  // A report without data is an all-zero status.
  if (!data.is_null()) {
    if (auto failure = shared::errors::Capture([&] { cmd.Status = common::dto::MetricsFromJSON(data); })) {
      // An unreadable report is dropped before Queue, so an earlier good one still waiting is
      // kept.
      log_->Warn("failed to parse node status data", "error", failure, "node_id", node_id);
      return;
    }
  }
  Queue(std::move(cmd));
}

void NodeStatusHandler::HandleMetrics(std::uint64_t node_id, common::dto::SystemMetrics metrics) {
  node::ReportNodeStatusCommand cmd;
  cmd.NodeID = node_id;
  cmd.Status = std::move(metrics);
  Queue(std::move(cmd));
}

void NodeStatusHandler::Queue(node::ReportNodeStatusCommand cmd) {
  const std::uint64_t node_id = cmd.NodeID;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    // A repeat replaces the waiting report but keeps the node's place: reports from nodes 7, 9, 7
    // leave order_ as 7, 9, with the second report of 7.
    auto [it, fresh] = waiting_.insert_or_assign(node_id, std::move(cmd));
    if (fresh) order_.push_back(node_id);
    start = !draining_;
    draining_ = true;
  }
  if (start) pool_.Post([this] { Drain(); });
}

void NodeStatusHandler::Drain() {
  // The reports of the next moments join this store.
  std::this_thread::sleep_for(kGather);
  for (;;) {
    std::vector<node::ReportNodeStatusCommand> batch;
    {
      std::lock_guard lock(mu_);
      if (order_.empty()) {
        // Cleared under the lock that saw order_ empty, so a report queued right after finds it
        // false and posts a new Drain instead of being left waiting.
        draining_ = false;
        return;
      }
      const std::size_t n = std::min(order_.size(), kMaxBatch);
      batch.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        auto it = waiting_.find(order_[i]);
        batch.push_back(std::move(it->second));
        waiting_.erase(it);
      }
      order_.erase(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (auto failure = shared::errors::Capture([&] { report_->ExecuteAll(shared::Context::Background(), batch); })) {
      if (batch.size() == 1) {
        log_->Error("failed to update node agent status via websocket", "error", failure, "node_id",
                    batch.front().NodeID);
      } else {
        log_->Error("failed to update node agent status via websocket", "error", failure, "node_count", batch.size());
      }
      // The failed batch is not put back; these nodes are stored again with their next reports.
      continue;
    }
    for (const auto& cmd : batch) {
      log_->Debug("node agent status updated via websocket", "node_id", cmd.NodeID, "cpu", cmd.Status.CPUPercent,
                  "memory", cmd.Status.MemoryPercent, "uptime", cmd.Status.UptimeSeconds);
    }
  }
}

}  // namespace tavok::application::agenthub
