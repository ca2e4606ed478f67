#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/subscription/valueobjects/billing_cycle.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::subscription::valueobjects {

// Refusal texts of a price option.
inline constexpr std::string_view kErrInvalidPlanID = "plan ID must be greater than zero";
inline constexpr std::string_view kErrInvalidPrice = "price must be greater than zero";
inline constexpr std::string_view kErrInvalidCurrency = "invalid currency code";
inline constexpr std::string_view kErrInvalidBillingCycle = "invalid billing cycle";

// "CNY", "USD", "EUR", "GBP", "JPY" (exact upper case).
const std::vector<std::string>& ValidCurrencies();
bool IsValidCurrency(std::string_view currency);

// One price of a plan for one billing cycle, in the smallest unit of its
// currency. It has no version counter.
class PlanPricing {
 public:
  // A stored price, taken as given.
  PlanPricing(std::uint64_t id, std::string sid, std::uint64_t plan_id, valueobjects::BillingCycle billing_cycle,
              std::uint64_t price, std::string currency, bool is_active, ::tavok::shared::Instant created_at,
              ::tavok::shared::Instant updated_at);

  std::uint64_t ID() const { return id_; }
  const std::string& SID() const { return sid_; }
  std::uint64_t PlanID() const { return plan_id_; }
  const valueobjects::BillingCycle& BillingCycle() const { return billing_cycle_; }
  std::uint64_t Price() const { return price_; }
  const std::string& Currency() const { return currency_; }
  bool IsActive() const { return is_active_; }
  ::tavok::shared::Instant CreatedAt() const { return created_at_; }
  ::tavok::shared::Instant UpdatedAt() const { return updated_at_; }

  void SetSID(std::string sid) { sid_ = std::move(sid); }
  // Plan id, price, currency and cycle, in that order.
  void Validate() const;
  // 0 throws kErrInvalidPrice and changes nothing.
  void UpdatePrice(std::uint64_t price);
  // Both stamp the update time even when the flag is unchanged.
  void Activate();
  void Deactivate();
  // Same plan, cycle, price, currency and flag (ids and instants aside).
  bool Equals(const PlanPricing& other) const;

 private:
  std::uint64_t id_;
  std::string sid_;
  std::uint64_t plan_id_;
  valueobjects::BillingCycle billing_cycle_;
  std::uint64_t price_;
  std::string currency_;
  bool is_active_;
  ::tavok::shared::Instant created_at_;
  ::tavok::shared::Instant updated_at_;
};

// A new active price with a new public id ("price_" + 12 characters). Checks
// plan id, price, currency and cycle in that order (errors::Error with the
// texts above); a failure of the id source throws "failed to generate SID:
// ...".
PlanPricing NewPlanPricing(std::uint64_t plan_id, const BillingCycle& billing_cycle, std::uint64_t price,
                           std::string_view currency);

}  // namespace tavok::domain::subscription::valueobjects
