#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>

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
// sends no statement of its own for them. A token whose bases went there
// before is read without them: a start's bases never change, so their
// store keeps them, and reads once those of a start it has not seen. Refusals are the AppErrors the
// link's clients see, each recorded here once, as a warning, through the
// record limit (a token that matches nothing once a minute for the whole
// process, a subscription refused once a minute per subscription, with the
// count); a failed read is answered "failed to validate subscription"
// without its text and recorded once a minute for the whole process (a
// stalled database fails every link).
// The link tokens whose bases were handed on, by their hash (two tokens
// of one hash only cost the second its start's own read), at most
// `limit`, the oldest forgotten first. Only a token that found its
// subscription is put in, so unknown tokens cannot crowd it. Thread-safe.
class HandedTokens {
 public:
  explicit HandedTokens(std::size_t limit = 100'000) : limit_(limit) {}
  bool Contains(std::string_view token) const;
  void Insert(std::string_view token);

 private:
  std::size_t limit_;
  mutable std::mutex mu_;
  std::unordered_set<std::size_t> hashes_;
  std::deque<std::size_t> order_;
};

class SubscriptionTokenValidatorAdapter final : public application::node::usecases::SubscriptionTokenValidator {
 public:
  // `bases` may be null: nothing is handed on.
  SubscriptionTokenValidatorAdapter(std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log,
                                    std::shared_ptr<domain::subscription::PeriodUsageBaseRepository> bases,
                                    std::shared_ptr<shared::logger::RecordLimit> records);

  application::node::usecases::SubscriptionValidationResult ValidateAndGetSubscription(
      const shared::Context& ctx, std::string_view link_token) override;
  void Validate(const shared::Context& ctx, std::string_view link_token) override;

 private:
  std::shared_ptr<shared::db::Database> db_;
  shared::logger::LoggerPtr log_;
  std::shared_ptr<domain::subscription::PeriodUsageBaseRepository> bases_;
  std::shared_ptr<shared::logger::RecordLimit> records_;
  HandedTokens handed_;
};

// The refusal of a subscription whose status does not permit service.
shared::errors::AppError SubscriptionStatusError(std::string_view status);

}  // namespace tavok::infrastructure::adapters
