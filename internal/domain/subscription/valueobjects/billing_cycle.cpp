/*
 * Holds the set of billing cycles and works out when the next one falls due. The day table decides
 * which texts are valid, and the constructing functions check against it before handing out a
 * cycle. Month-based cycles all go through AddCalendarMonths, weekly adds seven days directly, and
 * both finish in FromDays, which refuses dates too far ahead.
 */
#include "internal/domain/subscription/valueobjects/billing_cycle.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/domain/user/valueobjects/json_text.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::domain::subscription::valueobjects {
namespace {

using ::tavok::shared::Instant;
using ::tavok::shared::errors::Error;

// The last day an Instant (signed 64-bit nanoseconds) can hold whole.
constexpr std::chrono::sys_days kLastRepresentableDay =
    std::chrono::sys_days{std::chrono::year{2262} / std::chrono::January / 1};

// The limit is tested while the date is still counted in days, because converting a later day to
// nanoseconds first could overflow before the test.
Instant FromDays(std::chrono::sys_days day, Instant::duration time_of_day) {
  if (day >= kLastRepresentableDay) throw Error("billing date out of range");
  return Instant{day} + time_of_day;
}

}  // namespace

// Kept apart from the day table because that map sorts its keys alphabetically. A new cycle needs
// an entry in both, and a branch in NextBillingDate if it recurs.
const std::vector<BillingCycle>& ValidBillingCycles() {
  static const std::vector<BillingCycle> cycles = {BillingCycle::Weekly(),    BillingCycle::Monthly(),
                                                   BillingCycle::Quarterly(), BillingCycle::SemiAnnual(),
                                                   BillingCycle::Yearly(),    BillingCycle::Lifetime()};
  return cycles;
}

const std::map<std::string, int, std::less<>>& BillingCycleDays() {
  static const std::map<std::string, int, std::less<>> days = {
      {"weekly", 7}, {"monthly", 30}, {"quarterly", 90}, {"semi_annual", 180}, {"yearly", 365}, {"lifetime", 0},
  };
  return days;
}

bool BillingCycle::IsValid() const { return BillingCycleDays().contains(value_); }

int BillingCycle::Days() const {
  // Uses find so that an unknown text yields 0 without an error; since lifetime also yields 0, the
  // result can't tell the two apart.
  const auto& days = BillingCycleDays();
  const auto it = days.find(value_);
  return it == days.end() ? 0 : it->second;
}

Instant AddCalendarMonths(Instant from, int months) {
  using namespace std::chrono;
  // Rounds down even for instants before 1970, so the time of day is never negative.
  const sys_days day = floor<days>(from);
  const auto time_of_day = from - day;
  const year_month_day ymd{day};
  // Year and month arithmetic carries over the year end: November 2023 plus 3 months is February
  // 2024. From 30 November, 29 days are then added to 1 February, giving 1 March.
  const year_month target = year_month{ymd.year(), ymd.month()} + std::chrono::months{months};
  // Counting from the first of the target month carries a day the month
  // lacks into the next one.
  return FromDays(sys_days{target / 1} + days{static_cast<unsigned>(ymd.day()) - 1}, time_of_day);
}

std::optional<Instant> BillingCycle::NextBillingDate(Instant from) const {
  if (value_ == "weekly") {
    const auto day = std::chrono::floor<std::chrono::days>(from);
    return FromDays(day + std::chrono::days{7}, from - day);
  }
  if (value_ == "monthly") return AddCalendarMonths(from, 1);
  if (value_ == "quarterly") return AddCalendarMonths(from, 3);
  if (value_ == "semi_annual") return AddCalendarMonths(from, 6);
  if (value_ == "yearly") return AddCalendarMonths(from, 12);
  // Reached by lifetime and by unknown texts alike, so callers must handle an empty result.
  return std::nullopt;
}

BillingCycle NewBillingCycle(std::string_view value) {
  if (value.empty()) throw Error("billing cycle cannot be empty");
  BillingCycle cycle{std::string(value)};
  if (!cycle.IsValid()) throw Error("invalid billing cycle: " + ::tavok::shared::utils::Echo(value));
  return cycle;
}

BillingCycle ParseBillingCycle(std::string_view value) {
  std::string_view trimmed = value;
  // The cast matters because std::isspace is undefined for negative char values, which bytes above
  // 127 can be.
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!trimmed.empty() && is_space(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && is_space(trimmed.back())) trimmed.remove_suffix(1);
  std::string lowered(trimmed);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered.empty()) throw Error("billing cycle cannot be empty");
  // Checked here, ahead of NewBillingCycle, so that the error shows the caller's text and not the
  // lowered copy. " Weekly " passes as "weekly".
  if (!BillingCycleDays().contains(lowered))
    throw Error("invalid billing cycle: " + ::tavok::shared::utils::Echo(value));
  return NewBillingCycle(lowered);
}

// Neither trims nor lower-cases, so a quoted "Monthly" is refused here although ParseBillingCycle
// accepts it.
BillingCycle BillingCycleFromJSON(std::string_view raw) {
  return NewBillingCycle(::tavok::domain::user::valueobjects::StripJSONQuotes(raw));
}

void to_json(nlohmann::json& j, const BillingCycle& cycle) { j = cycle.String(); }
// ordered_json is a separate type from json, so it needs its own overload.
void to_json(nlohmann::ordered_json& j, const BillingCycle& cycle) { j = cycle.String(); }

}  // namespace tavok::domain::subscription::valueobjects
