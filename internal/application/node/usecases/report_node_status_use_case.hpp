#pragma once

#include <cstdint>
#include <memory>

#include "internal/application/node/usecases/agent_ports.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::utils {
class KeyedExecutor;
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
};

// A node's status report: stores the status hash (its failure fails the
// report), tells the forward agents when a reported public address differs
// from a stored one, and records the contact on the node at most every
// 120 s (neither of the last two fails the report).
class ReportNodeStatusUseCase final : public ReportNodeStatusExecutor {
 public:
  // optional_addresses, optional_notifier: without either no address
  // check runs. tasks: runs the forward agents' notice of a changed
  // address (keyed by node), which the report does not wait for. The
  // others are required (std::invalid_argument).
  ReportNodeStatusUseCase(std::shared_ptr<NodeSystemStatusUpdater> status, std::shared_ptr<NodeLastSeenUpdater> seen,
                          std::shared_ptr<NodePublicIPQuerier> optional_addresses,
                          std::shared_ptr<NodeAddressChangeNotifier> optional_notifier,
                          std::shared_ptr<shared::utils::KeyedExecutor> tasks, shared::logger::LoggerPtr logger);

  void Execute(const shared::Context& ctx, const ReportNodeStatusCommand& cmd) override;

 private:
  void CheckAddressChange(const shared::Context& ctx, const ReportNodeStatusCommand& cmd);

  std::shared_ptr<NodeSystemStatusUpdater> status_;
  std::shared_ptr<NodeLastSeenUpdater> seen_;
  std::shared_ptr<NodePublicIPQuerier> addresses_;
  std::shared_ptr<NodeAddressChangeNotifier> notifier_;
  std::shared_ptr<shared::utils::KeyedExecutor> tasks_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::application::node
