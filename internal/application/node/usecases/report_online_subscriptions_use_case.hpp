#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/application/node/usecases/agent_ports.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::node {

struct OnlineSubscriptionItem {
  std::string SubscriptionID;
  std::string IP;
};

class ReportOnlineSubscriptionsExecutor {
 public:
  virtual ~ReportOnlineSubscriptionsExecutor() = default;
  // The number of subscriptions reported online that exist.
  virtual std::int64_t Execute(const shared::Context& ctx, std::uint64_t node_id,
                               const std::vector<OnlineSubscriptionItem>& items) = 0;
};

// The subscribers a node reports online, resolved and handed to the
// tracker (which only logs them: no online state is stored).
class ReportOnlineSubscriptionsUseCase final : public ReportOnlineSubscriptionsExecutor {
 public:
  ReportOnlineSubscriptionsUseCase(std::shared_ptr<OnlineSubscriptionTracker> tracker,
                                   std::shared_ptr<SubscriptionIDResolver> resolver, shared::logger::LoggerPtr logger);
  std::int64_t Execute(const shared::Context& ctx, std::uint64_t node_id,
                       const std::vector<OnlineSubscriptionItem>& items) override;

 private:
  std::shared_ptr<OnlineSubscriptionTracker> tracker_;
  std::shared_ptr<SubscriptionIDResolver> resolver_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::application::node
