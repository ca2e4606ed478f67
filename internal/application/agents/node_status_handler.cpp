#include "internal/application/agents/node_status_handler.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/application/node/usecases/report_node_status_use_case.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::agents {

NodeStatusHandler::NodeStatusHandler(std::shared_ptr<node::ReportNodeStatusExecutor> report,
                                     shared::logger::LoggerPtr logger, std::shared_ptr<shared::utils::TaskLane> stores,
                                     std::shared_ptr<shared::utils::TaskLane> follow_ups,
                                     std::shared_ptr<shared::logger::RecordLimit> records)
    : report_(std::move(report)),
      log_(shared::logger::Required(std::move(logger), "NodeStatusHandler")),
      records_(std::move(records)),
      unreadable_(records_, "node_id"),
      stores_(std::move(stores)),
      follow_ups_(std::move(follow_ups)) {
  if (!report_) throw std::invalid_argument("NodeStatusHandler: no status report");
  if (!stores_) throw std::invalid_argument("NodeStatusHandler: no lane for its stores");
  if (!follow_ups_) throw std::invalid_argument("NodeStatusHandler: no lane for its follow-ups");
  if (!records_) throw std::invalid_argument("NodeStatusHandler: no record limit");
}

// The stores first: they hand on to the follow-ups.
NodeStatusHandler::~NodeStatusHandler() {
  stores_->Stop();
  follow_ups_->Stop();
}

void NodeStatusHandler::WaitIdle() {
  stores_->WaitIdle();
  follow_ups_->WaitIdle();
}

void NodeStatusHandler::HandleStatus(std::uint64_t node_id, const nlohmann::json& data) {
  node::ReportNodeStatusCommand cmd;
  cmd.NodeID = node_id;
  // A report without data is an all-zero status.
  if (!data.is_null()) {
    if (auto failure = shared::errors::Capture([&] { cmd.Status = common::dto::MetricsFromJSON(data); })) {
      unreadable_.Record(node_id, "failed to parse node status data", shared::errors::Message(failure));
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
  bool start = false;
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = slot_.try_emplace(cmd.NodeID, waiting_.size());
    if (fresh) {
      waiting_.push_back(std::move(cmd));
    } else {
      waiting_[it->second] = std::move(cmd);
    }
    start = !draining_;
    draining_ = true;
  }
  if (start) stores_->Post([this] { Drain(); });
}

void NodeStatusHandler::Drain() {
  // The reports of the next moments join this store.
  std::this_thread::sleep_for(kGather);
  for (;;) {
    batch_.clear();
    {
      std::lock_guard lock(mu_);
      const std::size_t n = std::min(waiting_.size() - front_, kMaxBatch);
      if (n == 0) {
        draining_ = false;
        return;
      }
      // A node's next report, once its report here is taken, waits at the
      // back: one node's reports are stored in order.
      for (std::size_t i = front_; i < front_ + n; ++i) {
        slot_.erase(waiting_[i].NodeID);
        batch_.push_back(std::move(waiting_[i]));
      }
      front_ += n;
      if (front_ == waiting_.size()) {
        front_ = 0;
        waiting_.clear();
        // What a backlog grew is not kept.
        if (waiting_.capacity() > 4 * kMaxBatch) waiting_.shrink_to_fit();
      }
    }
    if (auto failure = shared::errors::Capture([&] { report_->StoreAll(shared::Context::Background(), batch_); })) {
      RecordFailure(failure);
      continue;
    }
    if (log_->Enabled(shared::logger::Level::Debug)) {
      for (const auto& cmd : batch_) {
        log_->Debug("node agent status updated via websocket", "node_id", cmd.NodeID, "cpu", cmd.Status.CPUPercent,
                    "memory", cmd.Status.MemoryPercent, "uptime", cmd.Status.UptimeSeconds);
      }
    }
    QueueFollowUps();
  }
}

void NodeStatusHandler::RecordFailure(const std::exception_ptr& failure) {
  constexpr const char* kFailed = "failed to update node agent status via websocket";
  const auto nodes = static_cast<std::int64_t>(batch_.size());
  const std::uint64_t last = batch_.empty() ? 0 : batch_.back().NodeID;
  // While Redis is away every store fails: the first at once, then the
  // minute's count with the statuses not stored.
  if (!records_->Admit(shared::logger::Level::Error, kFailed, {}, [&](shared::logger::Tally& t) {
        t.Sum("node_count", nodes);
        t.Last("node_id", last);
        t.Last("error", shared::logger::ToValue(failure));
      })) {
    return;
  }
  if (nodes == 1) {
    log_->Error(kFailed, "error", failure, "node_id", last);
  } else {
    log_->Error(kFailed, "error", failure, "node_count", nodes);
  }
}

void NodeStatusHandler::QueueFollowUps() {
  bool start = false;
  {
    std::lock_guard lock(follow_mu_);
    // The batch is done with: its reports move on.
    for (auto& cmd : batch_) follow_waiting_.insert_or_assign(cmd.NodeID, std::move(cmd));
    start = !following_;
    following_ = true;
  }
  if (start && !follow_ups_->Post([this] { DrainFollowUps(); })) {
    // Refused once shut down: the node rows wait for the next process.
    std::lock_guard lock(follow_mu_);
    follow_waiting_.clear();
    following_ = false;
  }
}

void NodeStatusHandler::DrainFollowUps() {
  std::unordered_map<std::uint64_t, node::ReportNodeStatusCommand> taken;
  for (;;) {
    taken.clear();
    {
      std::lock_guard lock(follow_mu_);
      if (follow_waiting_.empty()) {
        following_ = false;
        return;
      }
      taken.swap(follow_waiting_);
    }
    // Never throws: what fails is logged there and tried with a later report.
    for (const auto& [node_id, cmd] : taken) report_->FollowUp(shared::Context::Background(), cmd);
  }
}

}  // namespace tavok::application::agents
