#include "internal/application/subscription/usecases/subscription_change_use_cases.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/subscription/usecases/subscription_lifecycle_use_cases.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::subscription {
namespace {

namespace errors = ::tavok::shared::errors;
namespace domain = ::tavok::domain::subscription;
using ::tavok::shared::Context;
using ::tavok::shared::logger::LoggerPtr;

}  // namespace

// ---------------------------------------------------------------- change plan

ChangePlanUseCase::ChangePlanUseCase(std::shared_ptr<domain::SubscriptionRepository> subscriptions,
                                     std::shared_ptr<domain::PlanRepository> plans, LoggerPtr logger)
    : subscriptions_(std::move(subscriptions)), plans_(std::move(plans)), log_(LoggerOrDefault(std::move(logger))) {}

void ChangePlanUseCase::Execute(const Context& ctx, const ChangePlanCommand& cmd) const {
  const auto s = LoadSubscription(ctx, *subscriptions_, cmd.SubscriptionID);
  const auto old_plan_id = s->PlanID();
  errors::WrapErrors("failed to get old plan", [&] { return plans_->GetByID(ctx, old_plan_id); });

  const auto plan = errors::WrapErrors("failed to get new plan", [&] {
    return cmd.NewPlanSID.empty() ? plans_->GetByID(ctx, cmd.NewPlanID) : plans_->GetBySID(ctx, cmd.NewPlanSID);
  });
  // A private plan is as good as absent to an ordinary user.
  if (!plan || (cmd.PublicPlansOnly && !plan->IsPublic())) throw errors::NewNotFoundError("new plan not found");
  if (!plan->IsActive()) throw errors::NewValidationError("new plan is not active");
  if (cmd.EffectiveDate == kEffectivePeriodEnd) {
    throw errors::NewValidationError("plan changes at period end are not supported, use effective_date immediate");
  }

  errors::WrapErrors(errors::NewValidationError("failed to apply plan change: %w"), [&] { s->ChangePlan(plan->ID()); });
  errors::WrapErrors("failed to update subscription", [&] { subscriptions_->Update(ctx, *s); });
  log_->Info("plan changed immediately", "subscription_id", s->ID(), "old_plan_id", old_plan_id, "new_plan_id",
             plan->ID(), "change_type", cmd.ChangeType);
  if (quota_syncer_) {
    if (auto failure = errors::Capture([&] { quota_syncer_->SyncQuotaFromSubscription(ctx, *s); })) {
      log_->Warn("failed to sync quota cache after plan change", "subscription_id", s->ID(), "error", failure);
    }
  }
}

}  // namespace tavok::application::subscription
