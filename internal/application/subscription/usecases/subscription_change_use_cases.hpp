#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/application/subscription/usecases/ports.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::subscription {

// Effective dates of a change of plan.
inline constexpr std::string_view kEffectiveImmediate = "immediate";
inline constexpr std::string_view kEffectivePeriodEnd = "period_end";

struct ChangePlanCommand {
  std::uint64_t SubscriptionID = 0;
  std::uint64_t NewPlanID = 0;
  std::string NewPlanSID;  // wins over NewPlanID when set
  std::string ChangeType;  // "upgrade" or "downgrade": recorded in the log only
  std::string EffectiveDate;
  // Ordinary users may move only to public plans; administrators to any.
  bool PublicPlansOnly = false;
};

// Moves an active subscription to another active plan at once; the period
// and the end date stay. A change "at period end" is refused: nothing would
// apply it when the period ends. Pushes nothing to the nodes.
class ChangePlanUseCase {
 public:
  ChangePlanUseCase(std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> subscriptions,
                    std::shared_ptr<::tavok::domain::subscription::PlanRepository> plans,
                    ::tavok::shared::logger::LoggerPtr logger);
  void Execute(const ::tavok::shared::Context& ctx, const ChangePlanCommand& cmd) const;
  // After a change the cached quota is rewritten for the new plan, so the
  // traffic paths stop comparing against the old limit and plan type.
  void SetQuotaCacheSyncer(std::shared_ptr<QuotaCacheSyncer> syncer) { quota_syncer_ = std::move(syncer); }

 private:
  std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> subscriptions_;
  std::shared_ptr<::tavok::domain::subscription::PlanRepository> plans_;
  ::tavok::shared::logger::LoggerPtr log_;
  std::shared_ptr<QuotaCacheSyncer> quota_syncer_;
};

}  // namespace tavok::application::subscription
