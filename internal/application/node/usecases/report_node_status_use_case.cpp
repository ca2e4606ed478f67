/*
 * Takes status reports from nodes in two stages. The status itself is stored first, and a failure
 * there throws to the caller; the follow-up then compares the reported public addresses with the
 * stored ones and records the contact, logging a failed step instead of throwing it. Execute runs
 * both stages for one report, while StoreStatus, StoreAll and FollowUp offer them apart so that a
 * caller can defer the second. Two maps keyed by node and guarded by mu_ let a follow-up skip its
 * reads and writes for kContactInterval, and the lock is released before a store is called.
 */
#include "internal/application/node/usecases/report_node_status_use_case.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/task_lane.hpp"

namespace tavok::application::node {

namespace errors = shared::errors;

ReportNodeStatusUseCase::ReportNodeStatusUseCase(std::shared_ptr<NodeSystemStatusUpdater> status,
                                                 std::shared_ptr<NodeLastSeenUpdater> seen,
                                                 std::shared_ptr<NodePublicIPQuerier> optional_addresses,
                                                 std::shared_ptr<NodeAddressChangeNotifier> optional_notifier,
                                                 std::shared_ptr<shared::utils::TaskLane> tasks,
                                                 shared::logger::LoggerPtr logger,
                                                 std::shared_ptr<common::AgentRecordLimit> records)
    : records_(std::move(records)),
      status_(std::move(status)),
      seen_(std::move(seen)),
      addresses_(std::move(optional_addresses)),
      notifier_(std::move(optional_notifier)),
      tasks_(std::move(tasks)),
      logger_(shared::logger::Required(std::move(logger), "ReportNodeStatusUseCase")) {
  // These checks read the members because the parameters have been moved from by now. A null
  // address querier or notifier is let through: CheckAddressChange returns early without them.
  if (!status_) throw std::invalid_argument("ReportNodeStatusUseCase: no status store");
  if (!records_) throw std::invalid_argument("ReportNodeStatusUseCase: no record limit");
  if (!seen_) throw std::invalid_argument("ReportNodeStatusUseCase: no last-seen store");
  if (!tasks_) throw std::invalid_argument("ReportNodeStatusUseCase: no background tasks");
}

void ReportNodeStatusUseCase::Execute(const shared::Context& ctx, const ReportNodeStatusCommand& report) {
  if (report.NodeID == 0) throw errors::Error("node_id is required");
  // Copied because storing edits a command in place (unfit texts are dropped) and the caller's
  // report is const.
  std::vector<ReportNodeStatusCommand> one{report};
  Store(ctx, one);
}

void ReportNodeStatusUseCase::StoreStatus(const shared::Context& ctx, ReportNodeStatusCommand& cmd) {
  if (cmd.NodeID == 0) throw errors::Error("node_id is required");
  // The command travels through a vector of one and back, so the caller ends up with the cleaned
  // texts and can pass them to FollowUp. If the store throws, the move back is skipped and cmd
  // must not be read for its old content.
  std::vector<ReportNodeStatusCommand> one{std::move(cmd)};
  StoreStatuses(ctx, one);
  cmd = std::move(one.front());
}

void ReportNodeStatusUseCase::FollowUp(const shared::Context& ctx, const ReportNodeStatusCommand& cmd) {
  // Ignored where StoreStatus would throw, since a follow-up must not fail its caller.
  if (cmd.NodeID == 0) return;
  FollowUps(ctx, {cmd});
}

void ReportNodeStatusUseCase::StoreAll(const shared::Context& ctx, std::vector<ReportNodeStatusCommand>& cmds) {
  // Erases from the caller's own vector: node ids 0, 7, 9 leave 7 and 9, which are then the
  // reports to call FollowUp for. A batch of nothing but zeros never reaches the store.
  std::erase_if(cmds, [](const ReportNodeStatusCommand& c) { return c.NodeID == 0; });
  if (!cmds.empty()) StoreStatuses(ctx, cmds);
}

void ReportNodeStatusUseCase::Store(const shared::Context& ctx, std::vector<ReportNodeStatusCommand>& cmds) {
  // Storing comes first for two reasons: a throw here skips the follow-ups, and they read texts
  // already cleaned by this call.
  StoreStatuses(ctx, cmds);
  FollowUps(ctx, cmds);
}

void ReportNodeStatusUseCase::StoreStatuses(const shared::Context& ctx, std::vector<ReportNodeStatusCommand>& cmds) {
  std::vector<NodeStatusWrite> writes;
  writes.reserve(cmds.size());
  for (auto& cmd : cmds) {
    // What may not reach the node row or an administrator's page goes; the
    // rest of the report stands.
    if (const auto dropped = common::dto::DropUnfitTexts(cmd.Status); !dropped.empty()) {
      records_->Warn("unfit values dropped from node status report", "node_id", cmd.NodeID, "fields", dropped);
    }
    // Each write points into cmds, so the vector must not grow, shrink or move until
    // UpdateSystemStatuses has returned.
    writes.push_back({cmd.NodeID, &cmd.Status});
  }
  // Recorded by whoever answers the report (the REST route's answer, the
  // websocket's handler), once.
  errors::WrapErrors("failed to update node status", [&] { status_->UpdateSystemStatuses(ctx, writes); });
}

void ReportNodeStatusUseCase::FollowUps(const shared::Context& ctx, const std::vector<ReportNodeStatusCommand>& cmds) {
  // One instant serves the whole batch, so both maps measure their intervals from the same moment.
  const shared::Instant now = shared::biztime::NowUTC();
  const bool debug = logger_->Enabled(shared::logger::Level::Debug);
  for (const auto& cmd : cmds) {
    // Must run before RecordContact, which hands the reported addresses to the last-seen store; a
    // stored address read after that could already equal the reported one and hide the change.
    CheckAddressChange(ctx, cmd, now);
    RecordContact(ctx, cmd, now);
    if (debug) {
      logger_->Debug("node status reported", "node_id", cmd.NodeID, "cpu_percent", cmd.Status.CPUPercent,
                     "memory_percent", cmd.Status.MemoryPercent);
    }
  }
}

void ReportNodeStatusUseCase::CheckAddressChange(const shared::Context& ctx, const ReportNodeStatusCommand& cmd,
                                                 shared::Instant now) {
  const auto& s = cmd.Status;
  if (!notifier_ || !addresses_ || (s.PublicIPv4.empty() && s.PublicIPv6.empty())) return;

  NodePublicIPs stored;
  bool known = false;
  {
    // The entry is copied out under the lock, so that the read of the store and the comparison
    // below run without holding up other nodes.
    std::lock_guard lock(mu_);
    if (auto it = known_addresses_.find(cmd.NodeID); it != known_addresses_.end()) {
      const KnownAddresses& k = it->second;
      // With 120 s, an entry read at second 0 still answers at 119 but not at 120. Another
      // reported address makes it unusable at once, whatever its age.
      known = now - k.read_at < kContactInterval && k.reported_v4 == s.PublicIPv4 && k.reported_v6 == s.PublicIPv6;
      if (known) stored = k.stored;
    }
  }
  if (!known) {
    if (auto failure = errors::Capture([&] { stored = addresses_->GetPublicIPs(ctx, cmd.NodeID); })) {
      logger_->Warn("failed to get current public IPs for change detection", "error", failure, "node_id", cmd.NodeID);
      // Nothing is remembered after a failure, so the next report reads again.
      return;
    }
    std::lock_guard lock(mu_);
    known_addresses_[cmd.NodeID] = KnownAddresses{stored, s.PublicIPv4, s.PublicIPv6, now};
    PruneLocked(now);
  }
  // An address reported where none is stored is a first report, not a
  // change.
  const bool v4 = !s.PublicIPv4.empty() && !stored.IPv4.empty() && s.PublicIPv4 != stored.IPv4;
  // A family missing on either side is not compared: a node that reports only IPv4 while both are
  // stored counts as unchanged for IPv6.
  const bool v6 = !s.PublicIPv6.empty() && !stored.IPv6.empty() && s.PublicIPv6 != stored.IPv6;
  if (!v4 && !v6) return;

  logger_->Info("node public IP changed, notifying forward agents", "node_id", cmd.NodeID, "old_ipv4", stored.IPv4,
                "new_ipv4", s.PublicIPv4, "old_ipv6", stored.IPv6, "new_ipv6", s.PublicIPv6);
  // The notice outlives the request; it runs apart from it with a context of
  // its own, after any earlier notice of the same node.
  tasks_->Post("node:" + std::to_string(cmd.NodeID), [notifier = notifier_, logger = logger_, node_id = cmd.NodeID] {
    // The task holds its own shared pointers and the node id by value, never this, so it does not
    // depend on the use case still being alive. Capture turns a failure into a warning here, as no
    // caller is left to receive it.
    if (auto failure = errors::Capture([&] {
          notifier->NotifyNodeAddressChange(shared::Context::Background().WithTimeout(std::chrono::seconds(30)),
                                            node_id);
        })) {
      logger->Warn("failed to notify forward agents of node IP change", "error", failure, "node_id", node_id);
    }
  });
}

void ReportNodeStatusUseCase::RecordContact(const shared::Context& ctx, const ReportNodeStatusCommand& cmd,
                                            shared::Instant now) {
  {
    // Held for the lookup only, so two reports of one node arriving together may both get past it
    // and both write.
    std::lock_guard lock(mu_);
    if (auto it = contact_written_.find(cmd.NodeID);
        it != contact_written_.end() && now - it->second < kContactInterval) {
      return;
    }
  }
  const auto& s = cmd.Status;
  if (auto failure = errors::Capture([&] {
        seen_->UpdateLastSeenAt(ctx, cmd.NodeID, s.PublicIPv4, s.PublicIPv6, s.AgentVersion, s.Platform, s.Arch);
      })) {
    // Tried again with the next report.
    logger_->Warn("failed to update last_seen_at", "error", failure, "node_id", cmd.NodeID);
    return;
  }
  std::lock_guard lock(mu_);
  // Set only after a successful write; marking it earlier would silence a failed contact for a
  // whole interval.
  contact_written_[cmd.NodeID] = now;
  PruneLocked(now);
}

void ReportNodeStatusUseCase::PruneLocked(shared::Instant now) {
  // The sweep walks both maps, so it waits for a size limit. If 1024 entries trigger it and 600
  // survive, the next one waits for max(1024, 2 * 600) = 1200; with 100 survivors it waits for
  // 1024 again. What it removes is already too old for either lookup to use, so no answer changes.
  if (contact_written_.size() + known_addresses_.size() < prune_at_) return;
  std::erase_if(contact_written_, [&](const auto& entry) { return now - entry.second >= kContactInterval; });
  std::erase_if(known_addresses_, [&](const auto& entry) { return now - entry.second.read_at >= kContactInterval; });
  prune_at_ = std::max<std::size_t>(1024, 2 * (contact_written_.size() + known_addresses_.size()));
}

}  // namespace tavok::application::node
