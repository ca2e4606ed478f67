/*
 * Holds the rules for a plan's price and creates new prices. NewPlanPricing and Validate share
 * Check, so a new price and a loaded one are held to the same rules, but the constructor checks
 * nothing and a loaded price is only tested when Validate is called. The methods that change a
 * price also stamp its update time.
 */
#include "internal/domain/subscription/valueobjects/plan_pricing.hpp"

#include <algorithm>

#include "internal/domain/subscription/stamp.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"

namespace tavok::domain::subscription::valueobjects {
namespace {

using ::tavok::shared::errors::Error;

// The first broken rule decides the text: price 0 with currency "usd" reports only the price.
void Check(std::uint64_t plan_id, const BillingCycle& cycle, std::uint64_t price, std::string_view currency) {
  if (plan_id == 0) throw Error(std::string(kErrInvalidPlanID));
  if (price == 0) throw Error(std::string(kErrInvalidPrice));
  if (!IsValidCurrency(currency)) throw Error(std::string(kErrInvalidCurrency));
  if (!cycle.IsValid()) throw Error(std::string(kErrInvalidBillingCycle));
}

}  // namespace

const std::vector<std::string>& ValidCurrencies() {
  static const std::vector<std::string> currencies = {"CNY", "USD", "EUR", "GBP", "JPY"};
  return currencies;
}

bool IsValidCurrency(std::string_view currency) {
  const auto& all = ValidCurrencies();
  return std::find(all.begin(), all.end(), currency) != all.end();
}

// The cycle type is qualified because the member function BillingCycle hides the plain name inside
// the class.
PlanPricing::PlanPricing(std::uint64_t id, std::string sid, std::uint64_t plan_id,
                         valueobjects::BillingCycle billing_cycle, std::uint64_t price, std::string currency,
                         bool is_active, ::tavok::shared::Instant created_at, ::tavok::shared::Instant updated_at)
    : id_(id),
      sid_(std::move(sid)),
      plan_id_(plan_id),
      billing_cycle_(std::move(billing_cycle)),
      price_(price),
      currency_(std::move(currency)),
      is_active_(is_active),
      created_at_(created_at),
      updated_at_(updated_at) {}

void PlanPricing::Validate() const { Check(plan_id_, billing_cycle_, price_, currency_); }

void PlanPricing::UpdatePrice(std::uint64_t price) {
  // Checked before any write, so a refused price leaves the old price and update time in place.
  if (price == 0) throw Error(std::string(kErrInvalidPrice));
  price_ = price;
  updated_at_ = StampNow();
}

void PlanPricing::Activate() {
  is_active_ = true;
  updated_at_ = StampNow();
}

void PlanPricing::Deactivate() {
  is_active_ = false;
  updated_at_ = StampNow();
}

bool PlanPricing::Equals(const PlanPricing& other) const {
  return plan_id_ == other.plan_id_ && billing_cycle_ == other.billing_cycle_ && price_ == other.price_ &&
         currency_ == other.currency_ && is_active_ == other.is_active_;
}

PlanPricing NewPlanPricing(std::uint64_t plan_id, const BillingCycle& billing_cycle, std::uint64_t price,
                           std::string_view currency) {
  // Checked first, so no public id is generated for refused input.
  Check(plan_id, billing_cycle, price, currency);
  std::string sid;
  try {
    sid = ::tavok::shared::id::NewPlanPricingID();
  } catch (...) {
    ::tavok::shared::errors::Wrap("failed to generate SID");
  }
  // One reading serves both instants, so a new price starts with equal creation and update times.
  const auto now = StampNow();
  // The numeric id starts as 0, and the class has no setter to change it later.
  return PlanPricing(0, std::move(sid), plan_id, billing_cycle, price, std::string(currency), true, now, now);
}

}  // namespace tavok::domain::subscription::valueobjects
