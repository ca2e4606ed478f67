/*
 * Checks the JSON that plans, subscriptions and subscription tokens turn into for clients.
 * Entities are built from fixed fields and a fixed instant, mapped to their transfer objects and
 * then serialized, so the expected text can be compared exactly. Key order is checked on
 * ordered_json; where order does not matter the text is parsed again into plain json. The main
 * distinction kept here is between a key that is absent, one that is null and one that is empty.
 */
#include "internal/application/subscription/dto/subscription_dto.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/domain/user/valueobjects/email.hpp"
#include "internal/domain/user/valueobjects/name.hpp"
#include "internal/domain/user/valueobjects/status.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::application::subscription::dto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using ::tavok::shared::utils::ParseRFC3339;
namespace vo = domain::valueobjects;

class SubscriptionDTOTest : public ::testing::Test {
 protected:
  // Declared before the clock because members are initialised in declaration order and the clock
  // starts from this instant. The quarter second shows that fractions survive formatting as ".25"
  // without padding.
  const ::tavok::shared::Instant t0 = ParseRFC3339("2025-01-31T10:00:00.25Z");
  testing::ManualClock clock{t0};

  // A fresh plan on each call, so a test can alter or drop its copy without touching another.
  domain::PlanPtr Plan() {
    domain::PlanFields f;
    f.ID = 1;
    f.SID = "plan_AbCdEfGhIjKl";
    f.Name = "Pro";
    f.Slug = "pro";
    f.Status = "active";
    f.PlanType = "hybrid";
    vo::JSONMap limits;
    // Parsed from exponent form, so it is held as a floating-point number. The output must still
    // read 10737418240, which is 10 times 1024 cubed, and not 10737418240.0.
    limits["traffic_limit"] = json::parse("1.073741824e10");
    limits["device_limit"] = 3;
    limits["rule_types"] = json::array({"direct"});
    f.Features = vo::PlanFeatures(limits);
    f.APIRateLimit = 60;
    f.MaxUsers = 1;
    f.MaxProjects = 1;
    f.IsPublic = true;
    f.Version = 1;
    f.CreatedAt = f.UpdatedAt = t0;
    return domain::ReconstructPlan(f);
  }
};

TEST_F(SubscriptionDTOTest, PlanWithAndWithoutPrices) {
  const auto plan = Plan();
  const auto price = vo::NewPlanPricing(1, vo::BillingCycle::Monthly(), 999, "USD");
  // Compared as one string, so the order of the keys, the number format and the empty description
  // are all part of the contract.
  EXPECT_EQ(ordered_json(ToPlanDTOWithPricings(*plan, {price})).dump(),
            R"({"id":"plan_AbCdEfGhIjKl","name":"Pro","slug":"pro","description":"","status":"active",)"
            R"("plan_type":"hybrid","limits":{"device_limit":3,"rule_types":["direct"],"traffic_limit":10737418240},)"
            R"("api_rate_limit":60,"max_users":1,"max_projects":1,"is_public":true,"sort_order":0,)"
            R"("pricings":[{"billing_cycle":"monthly","price":999,"currency":"USD","is_active":true}],)"
            R"("created_at":"2025-01-31T10:00:00.25Z","updated_at":"2025-01-31T10:00:00.25Z"})");

  // Without a price argument "pricings" is null; with an empty price list it is an empty array.
  // Clients can tell "not loaded" from "has none".
  const json bare = json::parse(ordered_json(ToPlanDTO(*plan)).dump());
  EXPECT_TRUE(bare.at("pricings").is_null());
  EXPECT_TRUE(json::parse(ordered_json(ToPlanDTOWithPricings(*plan, {})).dump()).at("pricings").is_array());

  // Dropping the features altogether makes "limits" null; the key itself stays.
  domain::PlanFields no_features = plan->Fields();
  no_features.Features.reset();
  EXPECT_TRUE(
      json::parse(ordered_json(ToPlanDTO(*domain::ReconstructPlan(no_features))).dump()).at("limits").is_null());
}

TEST_F(SubscriptionDTOTest, SubscriptionOmitsWhatIsEmpty) {
  const auto sub = domain::NewSubscriptionWithSubject("user", 7, 1, t0, t0 + 24h * 31, true);
  const json plain = json::parse(ordered_json(ToSubscriptionDTO(*sub, nullptr, nullptr, "")).dump());
  // These four keys vanish when there is nothing to say, while user_id and subscribe_url stay as
  // empty strings.
  for (const char* absent : {"user", "plan", "cancelled_at", "cancel_reason"}) EXPECT_FALSE(plain.contains(absent));
  EXPECT_EQ(plain.at("user_id"), "");
  EXPECT_EQ(plain.at("subscribe_url"), "");
  EXPECT_EQ(plain.at("status"), "inactive");
  EXPECT_FALSE(plain.at("is_active").get<bool>());

  sub->Activate();
  sub->Cancel("done");
  const auto user = ::tavok::domain::user::ReconstructUser(
      7, "usr_AbCdEfGhIjKl", ::tavok::domain::user::valueobjects::NewEmail("ada@example.com"),
      ::tavok::domain::user::valueobjects::NewName("Ada"), ::tavok::shared::authorization::UserRole::User(),
      ::tavok::domain::user::valueobjects::NewStatus("active"), t0, t0, 1);
  // The temporary plan lives until the end of this full expression, which includes the conversion
  // to JSON, so the raw pointer is valid for as long as it is read.
  const ordered_json full = ToSubscriptionDTO(*sub, Plan().get(), user.get(), "https://sub.example.com");
  // ordered_json iterates in insertion order, so the joined names pin the order as well as the set
  // of keys.
  std::string keys;
  for (const auto& [k, v] : full.items()) keys += k + " ";
  EXPECT_EQ(keys,
            "id user_id user uuid link_token subscribe_url plan status start_date end_date auto_renew "
            "current_period_start current_period_end is_expired is_active cancelled_at cancel_reason created_at "
            "updated_at ");
  EXPECT_EQ(full.at("subscribe_url"), "https://sub.example.com/s/" + sub->LinkToken());
  EXPECT_EQ(full.at("user"), (ordered_json{{"id", "usr_AbCdEfGhIjKl"}, {"email", "ada@example.com"}, {"name", "Ada"}}));
  EXPECT_TRUE(full.at("plan").at("pricings").is_null());
  // January 31 plus 31 days of 24 hours: 28 days reach February 28, and three more give March 3.
  EXPECT_EQ(full.at("end_date"), "2025-03-03T10:00:00.25Z");
}

TEST_F(SubscriptionDTOTest, TokenCarriesItsSubscriptionAndNoHash) {
  const auto token = domain::NewSubscriptionToken(5, "CI", "hash", "skabcdef", vo::TokenScope::API(), std::nullopt);
  const json j = json::parse(ordered_json(ToSubscriptionTokenDTO(token, "sub_AbCdEfGhIjKl")).dump());
  EXPECT_EQ(j.at("subscription_id"), "sub_AbCdEfGhIjKl");
  EXPECT_FALSE(j.contains("expires_at"));
  EXPECT_FALSE(j.contains("last_used_at"));
  // The stored hash is literally "hash", so searching the whole text catches the value under any
  // key, and also a key whose name contains the word.
  EXPECT_EQ(j.dump().find("hash"), std::string::npos);
}

}  // namespace
}  // namespace tavok::application::subscription::dto
