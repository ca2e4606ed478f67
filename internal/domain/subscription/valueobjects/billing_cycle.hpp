#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::subscription::valueobjects {

// The period a price is quoted for. The six values in their canonical order
// (the order price lists are shown in): weekly, monthly, quarterly,
// semi_annual, yearly, lifetime.
class BillingCycle {
 public:
  static BillingCycle Weekly() { return BillingCycle("weekly"); }
  static BillingCycle Monthly() { return BillingCycle("monthly"); }
  static BillingCycle Quarterly() { return BillingCycle("quarterly"); }
  static BillingCycle SemiAnnual() { return BillingCycle("semi_annual"); }
  static BillingCycle Yearly() { return BillingCycle("yearly"); }
  static BillingCycle Lifetime() { return BillingCycle("lifetime"); }

  const std::string& String() const { return value_; }
  bool IsValid() const;
  bool IsLifetime() const { return value_ == "lifetime"; }
  bool Equals(const BillingCycle& other) const { return value_ == other.value_; }
  friend bool operator==(const BillingCycle&, const BillingCycle&) = default;

  // Nominal length in days (lifetime 0; 0 for a value outside the set).
  int Days() const;

  // One cycle after `from`, by calendar arithmetic on the UTC date (time of
  // day kept): weekly +7 days, monthly +1 month, quarterly +3, semi_annual
  // +6, yearly +12. A day that the target month lacks rolls over into the
  // next month (31 January + 1 month is 3 March, or 2 March in a leap year).
  // Nothing for lifetime (and values outside the set): there is no next
  // date. Throws errors::Error when the date lies beyond what an Instant
  // holds.
  std::optional<::tavok::shared::Instant> NextBillingDate(::tavok::shared::Instant from) const;

  friend BillingCycle NewBillingCycle(std::string_view value);

 private:
  explicit BillingCycle(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// Exact match: "" throws errors::Error "billing cycle cannot be empty",
// anything else outside the set "invalid billing cycle: <value>".
BillingCycle NewBillingCycle(std::string_view value);

// Trims surrounding white space and lower-cases before matching; the error
// text quotes the argument as given.
BillingCycle ParseBillingCycle(std::string_view value);

// The six cycles in canonical order.
const std::vector<BillingCycle>& ValidBillingCycles();

// Cycle text to its nominal days.
const std::map<std::string, int, std::less<>>& BillingCycleDays();

// JSON: a string; reading strips one pair of quotes from the raw text and
// validates with NewBillingCycle.
BillingCycle BillingCycleFromJSON(std::string_view raw);
void to_json(nlohmann::json& j, const BillingCycle& cycle);
void to_json(nlohmann::ordered_json& j, const BillingCycle& cycle);

// `from` advanced by whole calendar months with the day carried over
// (the rule NextBillingDate uses).
::tavok::shared::Instant AddCalendarMonths(::tavok::shared::Instant from, int months);

}  // namespace tavok::domain::subscription::valueobjects
