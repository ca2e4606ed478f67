#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/subscription/services/period_usage.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::user {

struct DashboardUsageSummary {
  std::uint64_t Upload = 0;
  std::uint64_t Download = 0;
  std::uint64_t Total = 0;
};

struct DashboardSubscriptionDTO {
  std::string SID;
  // Written as {"id", "name", "plan_type", "limits" (left out when none)};
  // left out when the plan was not read.
  ::tavok::domain::subscription::PlanPtr Plan;
  std::string Status;
  std::string CurrentPeriodStart;  // RFC 3339
  std::string CurrentPeriodEnd;
  bool IsActive = false;
  DashboardUsageSummary Usage;
};

struct DashboardResponse {
  std::vector<DashboardSubscriptionDTO> Subscriptions;
  DashboardUsageSummary TotalUsage;
};

// {"subscriptions": [...], "total_usage": {"upload", "download", "total"}}
void to_json(nlohmann::ordered_json& j, const DashboardResponse& r);

// The signed-in user's subscriptions, each with the traffic of its current
// period (read by the same split of daily rows and hour buckets the quota
// uses, so each hour counts once), and their sum.
class GetDashboardUseCase {
 public:
  GetDashboardUseCase(std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> subscriptions,
                      std::shared_ptr<::tavok::domain::subscription::PlanRepository> plans,
                      std::shared_ptr<subscription::PeriodUsageReader> usage, shared::logger::LoggerPtr log);

  // 400 "user_id is required" for user 0; 500 "failed to fetch
  // subscriptions" when they cannot be read. Plans or traffic that cannot
  // be read shrink the answer instead.
  DashboardResponse Execute(const shared::Context& ctx, std::uint64_t user_id) const;

 private:
  std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> subscriptions_;
  std::shared_ptr<::tavok::domain::subscription::PlanRepository> plans_;
  std::shared_ptr<subscription::PeriodUsageReader> usage_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::user
