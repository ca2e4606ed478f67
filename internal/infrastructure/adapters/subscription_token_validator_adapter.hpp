#pragma once

#include <memory>

#include "internal/application/node/usecases/generate_subscription_use_case.hpp"
#include "internal/domain/subscription/usage_repository.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"

namespace tavok::shared::db {
class Database;
}

namespace tavok::infrastructure::adapters {

// Reads the subscription of a link token (with its plan's traffic limit,
// and the bases kept with its current period start) in one statement on a
// pooled session under the request's context; writes nothing. The bases go
// to `bases` (FoundWithStart), so the usage header's read of the period
// sends no statement of its own for them. Refusals are the AppErrors the
// link's clients see, each recorded here once, as a warning, through the
// record limit when there is one (a token that matches nothing once a
// minute for the whole process, a subscription refused once a minute per
// subscription, with the count); a failed read is logged and answered
// "failed to validate subscription" without its text.
class SubscriptionTokenValidatorAdapter final : public application::node::usecases::SubscriptionTokenValidator {
 public:
  // `bases` may be null: nothing is handed on.
  SubscriptionTokenValidatorAdapter(std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log,
                                    std::shared_ptr<domain::subscription::PeriodUsageBaseRepository> bases = nullptr,
                                    std::shared_ptr<shared::logger::RecordLimit> records = nullptr)
      : db_(std::move(db)), log_(std::move(log)), bases_(std::move(bases)), records_(std::move(records)) {}

  application::node::usecases::SubscriptionValidationResult ValidateAndGetSubscription(
      const shared::Context& ctx, std::string_view link_token) override;
  void Validate(const shared::Context& ctx, std::string_view link_token) override;

 private:
  std::shared_ptr<shared::db::Database> db_;
  shared::logger::LoggerPtr log_;
  std::shared_ptr<domain::subscription::PeriodUsageBaseRepository> bases_;
  std::shared_ptr<shared::logger::RecordLimit> records_;
};

// The refusal of a subscription whose status does not permit service.
shared::errors::AppError SubscriptionStatusError(std::string_view status);

}  // namespace tavok::infrastructure::adapters
