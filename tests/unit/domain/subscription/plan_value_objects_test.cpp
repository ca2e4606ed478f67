/*
 * Covers the value objects behind a plan: its type, billing cycle, features and pricing, plus the
 * JSON number helper. Most tests are tables or short runs of calls that compare a result or the
 * exact error text. Features receive the most attention because their limits are loosely typed
 * JSON values: generic setters store what they are given, and the typed getters judge it on
 * reading. Pricing also needs the manual clock, since its timestamps are checked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/domain/subscription/valueobjects/billing_cycle.hpp"
#include "internal/domain/subscription/valueobjects/json_values.hpp"
#include "internal/domain/subscription/valueobjects/plan_features.hpp"
#include "internal/domain/subscription/valueobjects/plan_pricing.hpp"
#include "internal/domain/subscription/valueobjects/plan_type.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::domain::subscription::valueobjects {
namespace {

using nlohmann::json;
using ::tavok::shared::utils::FormatRFC3339;
using ::tavok::shared::utils::ParseRFC3339;

using ::tavok::testing::ErrorOf;

// Copies the members of a JSON object into the map type that the features take, so tests can write
// limits as JSON literals.
JSONMap MapOf(const json& object) {
  JSONMap out;
  for (const auto& [k, v] : object.items()) out[k] = v;
  return out;
}

TEST(PlanTypeTest, OnlyTheThreeLowerCaseTypes) {
  EXPECT_TRUE(NewPlanType("hybrid").IsHybrid());
  EXPECT_EQ(ErrorOf([] { NewPlanType("Node"); }), "invalid plan type: Node, must be 'node', 'forward', or 'hybrid'");
}

TEST(BillingCycleTest, ExactAndLenientParsing) {
  EXPECT_EQ(ErrorOf([] { NewBillingCycle(""); }), "billing cycle cannot be empty");
  // Strict parsing accepts only the exact lower-case name, while ParseBillingCycle trims and
  // lowers first.
  EXPECT_EQ(ErrorOf([] { NewBillingCycle("Monthly"); }), "invalid billing cycle: Monthly");
  EXPECT_EQ(ParseBillingCycle("  Monthly ").String(), "monthly");
  EXPECT_EQ(ParseBillingCycle("SEMI_ANNUAL").String(), "semi_annual");
  // The error quotes the input as it came, spaces included, although matching works on the trimmed
  // text. Blank input is trimmed to nothing and reported as empty.
  EXPECT_EQ(ErrorOf([] { ParseBillingCycle(" fortnightly "); }), "invalid billing cycle:  fortnightly ");
  EXPECT_EQ(ErrorOf([] { ParseBillingCycle("   "); }), "billing cycle cannot be empty");

  EXPECT_EQ(BillingCycleFromJSON("\"yearly\"").String(), "yearly");
  EXPECT_EQ(ErrorOf([] { BillingCycleFromJSON("\"\""); }), "billing cycle cannot be empty");
  EXPECT_EQ(json(BillingCycle::SemiAnnual()).dump(), "\"semi_annual\"");
}

TEST(BillingCycleTest, CanonicalOrderAndDays) {
  std::string order;
  // Joining everything into one string checks the order, the names and the day counts together. A
  // lifetime has 0 days.
  for (const auto& c : ValidBillingCycles()) order += c.String() + "=" + std::to_string(c.Days()) + " ";
  EXPECT_EQ(order, "weekly=7 monthly=30 quarterly=90 semi_annual=180 yearly=365 lifetime=0 ");
}

TEST(BillingCycleTest, NextBillingDateUsesCalendarArithmeticWithRollover) {
  struct Case {
    const char* cycle;
    const char* from;
    const char* want;  // "" = no next date
  };
  // Months are added to the calendar date and surplus days roll into the next month. January 31
  // plus one month is "February 31": in 2025, with 28 days in February, that becomes March 3; in
  // 2024, with 29, March 2. The time of day and its fraction are kept.
  const Case cases[] = {
      {"monthly", "2025-01-31T10:20:30.5Z", "2025-03-03T10:20:30.5Z"},
      {"monthly", "2024-01-31T00:00:00Z", "2024-03-02T00:00:00Z"},  // leap year
      {"monthly", "2025-12-15T23:59:59Z", "2026-01-15T23:59:59Z"},  // year boundary
      {"weekly", "2025-02-25T12:00:00Z", "2025-03-04T12:00:00Z"},
      {"quarterly", "2025-11-30T00:00:00Z", "2026-03-02T00:00:00Z"},
      {"semi_annual", "2025-08-31T06:00:00Z", "2026-03-03T06:00:00Z"},
      {"semi_annual", "2025-01-15T00:00:00Z", "2025-07-15T00:00:00Z"},
      {"yearly", "2024-02-29T00:00:00Z", "2025-03-01T00:00:00Z"},
      {"lifetime", "2025-01-31T00:00:00Z", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cycle) + " from " + c.from);
    const auto next = NewBillingCycle(c.cycle).NextBillingDate(ParseRFC3339(c.from));
    if (*c.want == '\0') {
      EXPECT_FALSE(next.has_value());
    } else {
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(FormatRFC3339(*next), c.want);
    }
  }
  // Beyond what an instant can hold: refused rather than wrapped around.
  EXPECT_EQ(ErrorOf([] { BillingCycle::Yearly().NextBillingDate(ParseRFC3339("2261-06-01T00:00:00Z")); }),
            "billing date out of range");
}

TEST(PlanFeaturesTest, NormalisesLegacyKeysAndRefusesUnknownOnes) {
  // Legacy names carry a "node_" or "forward_" prefix and are stored under the plain key.
  const auto features =
      NewPlanFeaturesWithValidation(MapOf(json{{"node_traffic_limit", 1073741824}, {"forward_rule_limit", 5}}));
  EXPECT_EQ(json(features), (json{{"limits", {{"traffic_limit", 1073741824}, {"rule_limit", 5}}}}));

  // A standard key beside its legacy twin keeps its own value.
  const auto both = NewPlanFeaturesWithValidation(MapOf(json{{"rule_limit", 3}, {"node_rule_limit", 9}}));
  EXPECT_EQ(both.GetRuleLimit(), 3);

  // One unknown key refuses the whole map, even beside a valid one.
  EXPECT_EQ(ErrorOf([] {
              NewPlanFeaturesWithValidation(MapOf(json{{"traffic_limit", 1}, {"bandwidth", 2}}));
            }),
            "invalid limit key: bandwidth");
  // No map at all becomes an empty map here, not a null one. The plain constructor keeps the null,
  // as the JSON test below shows.
  EXPECT_TRUE(NewPlanFeaturesWithValidation(std::nullopt).IsEmpty());
  EXPECT_NE(NewPlanFeaturesWithValidation(std::nullopt).Limits(), nullptr);
}

TEST(PlanFeaturesTest, TypedGettersReadEveryNumericFormAndNameBadKinds) {
  struct Case {
    json value;
    std::string traffic;  // result or error of GetTrafficLimit
    std::string device;   // result or error of GetDeviceLimit
  };
  // Turns a result or an error into one string, so a single table column can hold either.
  const auto read = [](auto getter) {
    try {
      return std::to_string(getter());
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  // The traffic limit is unsigned and the device limit signed, so the largest 64-bit value is
  // returned whole by the first and capped at 9223372036854775807 by the second. Fractions are cut
  // off (2.9 gives 2), but the sign is checked before that: -0.5 is refused rather than becoming
  // 0.
  const Case cases[] = {
      {json(10737418240), "10737418240", "10737418240"},
      {json(1000000000000000ULL), "1000000000000000", "1000000000000000"},
      {json(18446744073709551615ULL), "18446744073709551615", "9223372036854775807"},
      {json(1.5e10), "15000000000", "15000000000"},
      {json(2.9), "2", "2"},
      {json(-1), "traffic limit cannot be negative", "device limit cannot be negative"},
      {json(-0.5), "traffic limit cannot be negative", "device limit cannot be negative"},
      {json("10"), "invalid traffic limit type: string", "invalid device limit type: string"},
      {json(true), "invalid traffic limit type: bool", "invalid device limit type: bool"},
      {json(nullptr), "invalid traffic limit type: <nil>", "invalid device limit type: <nil>"},
      {json::array({1}), "invalid traffic limit type: []interface {}", "invalid device limit type: []interface {}"},
      {json::object(), "invalid traffic limit type: map[string]interface {}",
       "invalid device limit type: map[string]interface {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    PlanFeatures f;
    // SetLimit stores any kind of value unchecked, which is how the bad kinds reach the getters.
    f.SetLimit("traffic_limit", c.value);
    f.SetLimit("device_limit", c.value);
    EXPECT_EQ(read([&] { return f.GetTrafficLimit(); }), c.traffic);
    EXPECT_EQ(read([&] { return f.GetDeviceLimit(); }), c.device);
  }

  // A bad value fails only its own getter.
  PlanFeatures f;
  f.SetLimit("speed_limit", "fast");
  f.SetConnectionLimit(4);
  EXPECT_EQ(f.GetConnectionLimit(), 4);
  // A limit that was never set reads as 0, not as an error.
  EXPECT_EQ(f.GetRuleLimit(), 0);
  EXPECT_EQ(ErrorOf([&] { f.GetSpeedLimit(); }), "invalid speed limit type: string");
  // The typed setter checks before it stores, so the key is still absent afterwards.
  EXPECT_EQ(ErrorOf([&] { f.SetRuleLimit(-1); }), "rule limit cannot be negative");
  EXPECT_FALSE(f.GetLimit("rule_limit"));
}

TEST(PlanFeaturesTest, TrafficAndRuleTypeChecks) {
  PlanFeatures none;
  EXPECT_TRUE(none.IsUnlimitedTraffic());
  EXPECT_TRUE(none.HasTrafficRemaining(UINT64_MAX));
  // Without a list of rule types there is no restriction.
  EXPECT_TRUE(none.IsRuleTypeAllowed("chain"));

  PlanFeatures limited;
  limited.SetTrafficLimit(100);
  EXPECT_FALSE(limited.IsUnlimitedTraffic());
  // The bound is exclusive: 99 of 100 leaves something, 100 of 100 does not.
  EXPECT_TRUE(limited.HasTrafficRemaining(99));
  EXPECT_FALSE(limited.HasTrafficRemaining(100));

  PlanFeatures broken;
  broken.SetLimit("traffic_limit", "lots");
  // An unreadable limit does not pass for unlimited; asking for the remaining traffic then throws
  // instead of answering.
  EXPECT_FALSE(broken.IsUnlimitedTraffic());
  EXPECT_EQ(ErrorOf([&] { broken.HasTrafficRemaining(1); }), "invalid traffic limit type: string");

  PlanFeatures direct_only;
  direct_only.SetRuleTypes({"direct"});
  EXPECT_TRUE(direct_only.IsRuleTypeAllowed("direct"));
  EXPECT_FALSE(direct_only.IsRuleTypeAllowed("chain"));

  PlanFeatures mixed;
  // One entry that is not a string spoils the list, even though the wanted "direct" comes first.
  // Numbers are named float64 in these errors, whole ones too.
  mixed.SetLimit("rule_types", json::array({"direct", 3}));
  EXPECT_EQ(ErrorOf([&] { mixed.IsRuleTypeAllowed("direct"); }), "invalid rule type: float64");
  mixed.SetLimit("rule_types", 3);
  EXPECT_EQ(ErrorOf([&] { mixed.GetRuleTypes(); }), "invalid rule types type: float64");
}

TEST(PlanFeaturesTest, GenericAccessAndComparison) {
  PlanFeatures f(MapOf(json{{"a", 5}, {"b", 2.7}, {"c", "x"}, {"d", true}, {"n", nullptr}}));
  EXPECT_EQ(f.GetIntLimit("a"), 5);
  // Reading as an integer cuts 2.7 down to 2.
  EXPECT_EQ(f.GetIntLimit("b"), 2);
  EXPECT_EQ(ErrorOf([&] { f.GetIntLimit("c"); }), "limit is not an integer: c");
  EXPECT_EQ(ErrorOf([&] { f.GetIntLimit("zz"); }), "limit not found: zz");
  EXPECT_EQ(f.GetStringLimit("c"), "x");
  EXPECT_EQ(ErrorOf([&] { f.GetBoolLimit("a"); }), "limit is not a boolean: a");

  // Here the bound is inclusive, unlike the check for remaining traffic: 5 is within 5.
  EXPECT_TRUE(f.IsWithinLimit("a", 5));
  EXPECT_FALSE(f.IsWithinLimit("a", 6));
  EXPECT_TRUE(f.IsWithinLimit("b", 2));
  EXPECT_TRUE(f.IsWithinLimit("d", true));
  // Kinds must match: the number 1 is not within a limit of true, nor 0 within null. An absent key
  // or a null map sets no limit, so the value passes.
  EXPECT_FALSE(f.IsWithinLimit("d", 1));
  EXPECT_FALSE(f.IsWithinLimit("n", 0));
  EXPECT_TRUE(f.IsWithinLimit("absent", 1e9));
  EXPECT_TRUE(PlanFeatures(std::nullopt).IsWithinLimit("a", 1));

  // Later changes go to the copy only; f stays as the reference for the comparisons.
  PlanFeatures copy = f.Clone();
  EXPECT_TRUE(copy.Equals(f));
  // Equality goes by numeric value, so 5.0 equals 5, while the string "5" does not.
  copy.SetLimit("a", 5.0);  // the same number in another form
  EXPECT_TRUE(copy.Equals(f));
  copy.SetLimit("a", "5");
  EXPECT_FALSE(copy.Equals(f));
  copy.RemoveLimit("a");
  EXPECT_FALSE(copy.Equals(f));
  // Five entries less the removed "a" leave four.
  EXPECT_EQ(copy.LimitCount(), 4u);
  EXPECT_TRUE(PlanFeatures(std::nullopt).Clone().Limits() != nullptr);
}

TEST(PlanFeaturesTest, JSONForm) {
  // An empty map and a null map are written differently, but reading turns null or a missing key
  // into an empty map, so the difference does not survive a round trip.
  EXPECT_EQ(json(PlanFeatures()).dump(), R"({"limits":{}})");
  EXPECT_EQ(json(PlanFeatures(std::nullopt)).dump(), R"({"limits":null})");
  for (const char* text : {R"({"limits":null})", "{}"}) {
    const auto f = json::parse(text).get<PlanFeatures>();
    ASSERT_NE(f.Limits(), nullptr) << text;
    EXPECT_TRUE(f.IsEmpty()) << text;
  }
  // Whole numbers stay whole, with sorted keys.
  const auto f = json::parse(R"({"limits":{"traffic_limit":10737418240,"device_limit":3}})").get<PlanFeatures>();
  EXPECT_EQ(json(f).dump(), R"({"limits":{"device_limit":3,"traffic_limit":10737418240}})");
}

TEST(JSONValuesTest, WholeFloatsBecomeIntegers) {
  // The conversion goes down into arrays and nested objects. 2.5 stays because it has a fraction,
  // and 1e30 because it exceeds 64 bits.
  EXPECT_EQ(WithIntegralNumbers(json::parse(R"({"a":1.5e10,"b":[1e15,2.5],"c":{"d":-3.0},"e":1e30})")).dump(),
            R"({"a":15000000000,"b":[1000000000000000,2.5],"c":{"d":-3},"e":1e+30})");
  // Too large for a signed 64-bit integer but within the unsigned range, so it still becomes
  // whole.
  EXPECT_EQ(WithIntegralNumbers(json(1.8e19)).dump(), "18000000000000000000");
}

TEST(PlanPricingTest, ChecksInOrderAndStamps) {
  testing::ManualClock clock(ParseRFC3339("2025-01-01T00:00:00.123456789Z"));
  const auto monthly = BillingCycle::Monthly();
  // Each call mends one fault of the call before, so the messages reveal the order: plan ID,
  // price, currency. Lower-case "usd" is refused.
  EXPECT_EQ(ErrorOf([&] { NewPlanPricing(0, monthly, 0, "usd"); }), "plan ID must be greater than zero");
  EXPECT_EQ(ErrorOf([&] { NewPlanPricing(1, monthly, 0, "usd"); }), "price must be greater than zero");
  EXPECT_EQ(ErrorOf([&] { NewPlanPricing(1, monthly, 100, "usd"); }), "invalid currency code");

  auto p = NewPlanPricing(7, monthly, 999, "USD");
  EXPECT_EQ(p.SID().rfind("price_", 0), 0u);
  // Six characters of "price_" and twelve more.
  EXPECT_EQ(p.SID().size(), 18u);
  EXPECT_TRUE(p.IsActive());
  // Creation time is cut to microseconds: .123456789 becomes .123456.
  EXPECT_EQ(FormatRFC3339(p.CreatedAt()), "2025-01-01T00:00:00.123456Z");

  clock.Advance(std::chrono::seconds(5));
  // The clock has moved on, so an unchanged UpdatedAt proves that the refused price left no trace.
  EXPECT_EQ(ErrorOf([&] { p.UpdatePrice(0); }), "price must be greater than zero");
  EXPECT_EQ(p.Price(), 999u);
  EXPECT_EQ(p.UpdatedAt(), p.CreatedAt());
  p.Deactivate();
  EXPECT_FALSE(p.IsActive());
  EXPECT_GT(p.UpdatedAt(), p.CreatedAt());

  // Created five seconds after p, yet equal to it once both are inactive: the active flag counts
  // in the comparison, the creation time does not.
  auto q = NewPlanPricing(7, monthly, 999, "USD");
  EXPECT_FALSE(q.Equals(p));
  q.Deactivate();
  EXPECT_TRUE(q.Equals(p));
}

}  // namespace
}  // namespace tavok::domain::subscription::valueobjects
