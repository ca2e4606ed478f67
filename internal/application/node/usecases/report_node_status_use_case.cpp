#include "internal/application/node/usecases/report_node_status_use_case.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/keyed_executor.hpp"

namespace tavok::application::node {

namespace errors = shared::errors;

ReportNodeStatusUseCase::ReportNodeStatusUseCase(std::shared_ptr<NodeSystemStatusUpdater> status,
                                                 std::shared_ptr<NodeLastSeenUpdater> seen,
                                                 std::shared_ptr<NodePublicIPQuerier> optional_addresses,
                                                 std::shared_ptr<NodeAddressChangeNotifier> optional_notifier,
                                                 std::shared_ptr<shared::utils::KeyedExecutor> tasks,
                                                 shared::logger::LoggerPtr logger)
    : status_(std::move(status)),
      seen_(std::move(seen)),
      addresses_(std::move(optional_addresses)),
      notifier_(std::move(optional_notifier)),
      tasks_(std::move(tasks)),
      logger_(shared::logger::Required(std::move(logger), "ReportNodeStatusUseCase")) {
  if (!status_) throw std::invalid_argument("ReportNodeStatusUseCase: no status store");
  if (!seen_) throw std::invalid_argument("ReportNodeStatusUseCase: no last-seen store");
  if (!tasks_) throw std::invalid_argument("ReportNodeStatusUseCase: no background tasks");
}

void ReportNodeStatusUseCase::Execute(const shared::Context& ctx, const ReportNodeStatusCommand& report) {
  if (report.NodeID == 0) throw errors::Error("node_id is required");
  // What may not reach the node row or an administrator's page goes; the
  // rest of the report stands.
  ReportNodeStatusCommand cmd = report;
  if (const auto dropped = common::dto::DropUnfitTexts(cmd.Status); !dropped.empty()) {
    logger_->Warn("unfit values dropped from node status report", "node_id", cmd.NodeID, "fields", dropped);
  }
  try {
    status_->UpdateSystemStatus(ctx, cmd.NodeID, cmd.Status);
  } catch (...) {
    logger_->Error("failed to update node system status", "error", std::current_exception(), "node_id", cmd.NodeID);
    throw errors::Error("failed to update node status");
  }

  CheckAddressChange(ctx, cmd);

  const auto& s = cmd.Status;
  if (auto failure = errors::Capture([&] {
        seen_->UpdateLastSeenAt(ctx, cmd.NodeID, s.PublicIPv4, s.PublicIPv6, s.AgentVersion, s.Platform, s.Arch);
      })) {
    logger_->Warn("failed to update last_seen_at", "error", failure, "node_id", cmd.NodeID);
  }
  logger_->Debug("node status reported", "node_id", cmd.NodeID, "cpu_percent", s.CPUPercent, "memory_percent",
                 s.MemoryPercent);
}

void ReportNodeStatusUseCase::CheckAddressChange(const shared::Context& ctx, const ReportNodeStatusCommand& cmd) {
  const auto& s = cmd.Status;
  if (!notifier_ || !addresses_ || (s.PublicIPv4.empty() && s.PublicIPv6.empty())) return;

  NodePublicIPs stored;
  if (auto failure = errors::Capture([&] { stored = addresses_->GetPublicIPs(ctx, cmd.NodeID); })) {
    logger_->Warn("failed to get current public IPs for change detection", "error", failure, "node_id", cmd.NodeID);
    return;
  }
  // An address reported where none is stored is a first report, not a
  // change.
  const bool v4 = !s.PublicIPv4.empty() && !stored.IPv4.empty() && s.PublicIPv4 != stored.IPv4;
  const bool v6 = !s.PublicIPv6.empty() && !stored.IPv6.empty() && s.PublicIPv6 != stored.IPv6;
  if (!v4 && !v6) return;

  logger_->Info("node public IP changed, notifying forward agents", "node_id", cmd.NodeID, "old_ipv4", stored.IPv4,
                "new_ipv4", s.PublicIPv4, "old_ipv6", stored.IPv6, "new_ipv6", s.PublicIPv6);
  // The notice outlives the request; it runs apart from it with a context of
  // its own, after any earlier notice of the same node.
  tasks_->Post("node:" + std::to_string(cmd.NodeID), [notifier = notifier_, logger = logger_, node_id = cmd.NodeID] {
    if (auto failure = errors::Capture([&] {
          notifier->NotifyNodeAddressChange(shared::Context::Background().WithTimeout(std::chrono::seconds(30)),
                                            node_id);
        })) {
      logger->Warn("failed to notify forward agents of node IP change", "error", failure, "node_id", node_id);
    }
  });
}

}  // namespace tavok::application::node
