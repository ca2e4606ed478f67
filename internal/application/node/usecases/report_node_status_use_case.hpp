#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/application/node/usecases/agent_ports.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::shared::utils {
class TaskLane;
}

namespace tavok::application::node {

struct ReportNodeStatusCommand {
  std::uint64_t NodeID = 0;
  NodeStatusUpdate Status;
};

class ReportNodeStatusExecutor {
 public:
  virtual ~ReportNodeStatusExecutor() = default;
  virtual void Execute(const shared::Context& ctx, const ReportNodeStatusCommand& cmd) = 0;
  // Execute in two steps, for a caller that cannot wait on the database:
  // the status stored (throws as Execute does), then what the report
  // reads and writes in the node row (never throws; what fails is tried
  // again with a later report).
  virtual void StoreStatus(const shared::Context& ctx, ReportNodeStatusCommand& cmd) = 0;
  virtual void FollowUp(const shared::Context& ctx, const ReportNodeStatusCommand& cmd) = 0;
  // StoreStatus for the reports of several nodes, in one exchange; a
  // failed store fails them all (throws as Execute does). Reports without
  // a node are dropped. Each report's FollowUp is the caller's.
  virtual void StoreAll(const shared::Context& ctx, std::vector<ReportNodeStatusCommand>& cmds) = 0;
};

// A node's status report: stores the status hash (its failure fails the
// report), tells the forward agents when a reported public address differs
// from a stored one, and records the contact on the node at most every
// 120 s (neither of the last two fails the report).
//
// Agents report every few seconds, so the two database steps keep what
// they learnt: the contact is written again only once the interval has
// passed since this process last wrote it (the store's own condition still
// holds between processes), and the stored addresses are read again only
// after the same interval, or at once when the node reports other
// addresses than last time. A stored address that changes behind this
// process is seen within the interval.
class ReportNodeStatusUseCase final : public ReportNodeStatusExecutor {
 public:
  // How often the contact is written and the stored addresses read per node.
  static constexpr std::chrono::seconds kContactInterval{120};

  // optional_addresses, optional_notifier: without either no address
  // check runs. records: limits the warning of unfit texts an agent sends
  // in every report. tasks: runs the forward agents' notice of a changed
  // address (keyed by node), which the report does not wait for. The
  // others are required (std::invalid_argument).
  ReportNodeStatusUseCase(std::shared_ptr<NodeSystemStatusUpdater> status, std::shared_ptr<NodeLastSeenUpdater> seen,
                          std::shared_ptr<NodePublicIPQuerier> optional_addresses,
                          std::shared_ptr<NodeAddressChangeNotifier> optional_notifier,
                          std::shared_ptr<shared::utils::TaskLane> tasks, shared::logger::LoggerPtr logger,
                          std::shared_ptr<common::AgentRecordLimit> records);

  void Execute(const shared::Context& ctx, const ReportNodeStatusCommand& cmd) override;
  void StoreStatus(const shared::Context& ctx, ReportNodeStatusCommand& cmd) override;
  void FollowUp(const shared::Context& ctx, const ReportNodeStatusCommand& cmd) override;
  void StoreAll(const shared::Context& ctx, std::vector<ReportNodeStatusCommand>& cmds) override;

 private:
  // The stored addresses as last read, with the reported ones they were
  // compared with.
  struct KnownAddresses {
    NodePublicIPs stored;
    std::string reported_v4, reported_v6;
    shared::Instant read_at{};
  };

  void Store(const shared::Context& ctx, std::vector<ReportNodeStatusCommand>& cmds);
  void StoreStatuses(const shared::Context& ctx, std::vector<ReportNodeStatusCommand>& cmds);
  void FollowUps(const shared::Context& ctx, const std::vector<ReportNodeStatusCommand>& cmds);
  void CheckAddressChange(const shared::Context& ctx, const ReportNodeStatusCommand& cmd, shared::Instant now);
  void RecordContact(const shared::Context& ctx, const ReportNodeStatusCommand& cmd, shared::Instant now);
  // Drops what the interval has outdated once the memory has doubled; under
  // mu_.
  void PruneLocked(shared::Instant now);

  std::shared_ptr<common::AgentRecordLimit> records_;
  std::shared_ptr<NodeSystemStatusUpdater> status_;
  std::shared_ptr<NodeLastSeenUpdater> seen_;
  std::shared_ptr<NodePublicIPQuerier> addresses_;
  std::shared_ptr<NodeAddressChangeNotifier> notifier_;
  std::shared_ptr<shared::utils::TaskLane> tasks_;
  shared::logger::LoggerPtr logger_;

  std::mutex mu_;
  std::unordered_map<std::uint64_t, shared::Instant> contact_written_;
  std::unordered_map<std::uint64_t, KnownAddresses> known_addresses_;
  std::size_t prune_at_ = 1024;
};

}  // namespace tavok::application::node
