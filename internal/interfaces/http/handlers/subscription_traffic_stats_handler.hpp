#pragma once

#include <memory>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::subscription {
class GetSubscriptionUsageStatsUseCase;
}

namespace tavok::interfaces::http::handlers {

// GET /subscriptions/:sid/traffic-stats (after the ownership check): the
// subscription's traffic over ?from= and ?to= (RFC 3339) by hour, day or
// month.
class SubscriptionTrafficStatsHandler {
 public:
  SubscriptionTrafficStatsHandler(std::shared_ptr<application::subscription::GetSubscriptionUsageStatsUseCase> stats,
                                  shared::logger::LoggerPtr log);

  void GetTrafficStats(Context& c) const;

 private:
  std::shared_ptr<application::subscription::GetSubscriptionUsageStatsUseCase> stats_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::interfaces::http::handlers
