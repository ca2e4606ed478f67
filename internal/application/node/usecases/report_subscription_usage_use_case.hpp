#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/application/node/usecases/agent_ports.hpp"
#include "internal/application/subscription/services/traffic_limit_check.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::node {

// One item of a traffic report as the agent sent it: bytes since its last
// report.
struct SubscriptionUsageReportItem {
  std::string SubscriptionID;
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
};

struct ReportSubscriptionUsageResult {
  bool Success = false;
  // Subscriptions whose traffic was staged.
  std::int64_t SubscriptionsUpdated = 0;
};

// The largest count one item may carry, as on the websocket path.
inline constexpr std::int64_t kMaxReportedBytes = std::int64_t{1} << 40;

class ReportSubscriptionUsageExecutor {
 public:
  virtual ~ReportSubscriptionUsageExecutor() = default;
  virtual ReportSubscriptionUsageResult Execute(const shared::Context& ctx, std::uint64_t node_id,
                                                const std::vector<SubscriptionUsageReportItem>& items) = 0;
};

// A node's traffic report into the staging: it returns once the traffic is
// staged (a failure throws, and the agent keeps its counts). Items of one
// subscription are added up (each is traffic since the last report); a
// node charges only subscriptions it serves, and no item may exceed 2^40
// bytes in either direction; everything else is skipped and counted. Which
// subscriptions a node serves comes from their memory (ServedSubscriptions),
// which outlives a stalled database; a report naming one that memory cannot
// tell about stages nothing and throws shared::db::StoreUnavailable (503).
// Each subscription staged is then handed to the quota check.
class ReportSubscriptionUsageUseCase final : public ReportSubscriptionUsageExecutor {
 public:
  ReportSubscriptionUsageUseCase(std::shared_ptr<SubscriptionUsageRecorder> recorder,
                                 std::shared_ptr<ServedSubscriptions> served,
                                 std::shared_ptr<const subscription::TrafficLimitCheck> quota_check,
                                 shared::logger::LoggerPtr logger);
  ReportSubscriptionUsageResult Execute(const shared::Context& ctx, std::uint64_t node_id,
                                        const std::vector<SubscriptionUsageReportItem>& items) override;

 private:
  std::shared_ptr<SubscriptionUsageRecorder> recorder_;
  std::shared_ptr<ServedSubscriptions> served_;
  std::shared_ptr<const subscription::TrafficLimitCheck> quota_check_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::application::node
