#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/application/agenthub/unreadable_messages.hpp"
#include "internal/application/node/usecases/report_node_status_use_case.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"
#include "internal/shared/utils/task_lane.hpp"

namespace tavok::application::node {
class ReportNodeStatusExecutor;
}

namespace tavok::application::agents {

// The hub's handler of node "status" messages: the same report as the REST
// status route (the status hash, the last-seen time and the public address
// the agent reports, never the address it connects from). Reports are
// stored off the node's reader, on a lane of their own (`stores`), so a slow store
// never holds up the node's next messages (the hub has already marked the
// node alive). A store starts kGather after the report that found none
// under way, and what arrives meanwhile or while it runs waits, the newest
// report per node only; each store takes all that waits (up to kMaxBatch
// nodes) in one exchange with the status store. One node's reports are
// stored in arrival order, and many agents cost one write per batch rather
// than one per report.
//
// What a stored report then reads and writes in the node row (the contact,
// the stored-address check) waits on the database, so it runs on another
// lane (`follow_ups`, on a pool whose tasks may wait on it): a stalled
// database holds up no status write. What waits there is the newest stored
// report per node, so a long stall costs one report per node, not one per
// report; a failed store hands on nothing, and is recorded here, the one
// place it is answered.
class NodeStatusHandler final : public agenthub::StatusHandler {
 public:
  static constexpr std::size_t kMaxBatch = 512;
  static constexpr std::chrono::milliseconds kGather{20};

  // records: the process's record limit; a store that fails is written
  // through it, since while Redis is away every store fails alike. All are
  // required (std::invalid_argument).
  NodeStatusHandler(std::shared_ptr<node::ReportNodeStatusExecutor> report, shared::logger::LoggerPtr logger,
                    std::shared_ptr<shared::utils::TaskLane> stores,
                    std::shared_ptr<shared::utils::TaskLane> follow_ups,
                    std::shared_ptr<shared::logger::RecordLimit> records);
  ~NodeStatusHandler() override;

  void HandleStatus(std::uint64_t node_id, const nlohmann::json& data) override;
  void HandleMetrics(std::uint64_t node_id, common::dto::SystemMetrics metrics) override;
  // Waits until the reports handed over so far are stored and followed up
  // (tests).
  void WaitIdle();

 private:
  void Queue(node::ReportNodeStatusCommand cmd);
  void Drain();
  // The batch's store failed (the drain's thread).
  void RecordFailure(const std::exception_ptr& failure);
  // Hands the stored batch's reports to the follow-up lane.
  void QueueFollowUps();
  void DrainFollowUps();

  std::shared_ptr<node::ReportNodeStatusExecutor> report_;
  shared::logger::LoggerPtr log_;
  std::shared_ptr<shared::logger::RecordLimit> records_;
  agenthub::UnreadableMessages unreadable_;
  std::mutex mu_;
  // Per node, the newest report not yet stored, in the order the nodes came
  // in from front_ on, and where each node's report is in it. A newer
  // report overwrites the waiting one in place, and both keep their memory
  // from store to store: a report costs no allocation of its own.
  std::vector<node::ReportNodeStatusCommand> waiting_;
  std::size_t front_ = 0;
  std::unordered_map<std::uint64_t, std::size_t> slot_;
  // The reports being stored (the drain's thread only).
  std::vector<node::ReportNodeStatusCommand> batch_;
  // A drain is queued or running; it takes what waits until nothing does.
  bool draining_ = false;
  std::shared_ptr<shared::utils::TaskLane> stores_;

  std::mutex follow_mu_;
  // Per node, the newest stored report not yet followed up.
  std::unordered_map<std::uint64_t, node::ReportNodeStatusCommand> follow_waiting_;
  bool following_ = false;
  std::shared_ptr<shared::utils::TaskLane> follow_ups_;
};

}  // namespace tavok::application::agents
