// The /plans routes through a real socket, over the real route table and a
// migrated scratch database.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/subscription_api_fixture.hpp"

namespace tavok::testing {
namespace {

using nlohmann::json;

// The plans routes need nothing beyond the subscriptions fixture.
using PlansAPITest = SubscriptionAPITest;

// Creates, reads, updates, lists and deletes subscription plans over HTTP as an administrator, as
// a user or without signing in, and checks the answers. Where an answer could hide what was
// stored, the tests count rows in the plans and plan_pricings tables directly. Cycles reduces a
// list of prices to its billing cycles in the order given, so one comparison covers both which
// prices are present and how they are sorted. Deleted prices keep their rows with deleted_at set,
// so counts of live prices filter on that column.
std::vector<std::string> Cycles(const json& pricings) {
  std::vector<std::string> out;
  for (const auto& p : pricings) out.push_back(p["billing_cycle"]);
  return out;
}

TEST_F(PlansAPITest, CreateAnswersWhatIsStored) {
  // The prices are deliberately out of order and weekly is inactive. The limits mix older keys
  // with a standard one and include a value of 16 digits, which would be printed with a fraction
  // or an exponent if it had become a floating-point number.
  const json body = {
      {"name", "Pro"},
      {"slug", std::string(100, 's')},  // the longest slug a plan takes
      {"description", "fast"},
      {"plan_type", "hybrid"},
      {"limits",
       {{"node_traffic_limit", 10737418240LL}, {"forward_rule_limit", 5}, {"device_limit", 1000000000000000LL}}},
      {"is_public", true},
      {"pricings", json::array({Price("lifetime", 9900), Price("weekly", 100, false), Price("monthly", 500),
                                Price("semi_annual", 2500), Price("quarterly", 1300), Price("yearly", 4800)})},
  };
  const auto created = CreatePlan(body);
  ASSERT_EQ(created.status, 201) << created.body;
  const json c = Body(created);
  EXPECT_EQ(c["message"], "Plan created successfully");
  // Refers into c, so c has to stay a named value for as long as plan is used.
  const json& plan = c["data"];
  // Whole numbers stay whole, legacy keys read as the standard ones.
  EXPECT_NE(
      created.body.find(R"("limits":{"device_limit":1000000000000000,"rule_limit":5,"traffic_limit":10737418240})"),
      std::string::npos)
      << created.body;
  // Sorted from the shortest cycle to the longest, although lifetime was sent first.
  EXPECT_EQ(Cycles(plan["pricings"]),
            (std::vector<std::string>{"weekly", "monthly", "quarterly", "semi_annual", "yearly", "lifetime"}));
  // The first price is weekly, sent as inactive. The answer to a create shows it, while the reads
  // below leave it out.
  EXPECT_FALSE(plan["pricings"][0]["is_active"].get<bool>());
  // A zero counter is stored as 1, and the answer says so.
  EXPECT_EQ(plan["max_users"], 1);
  EXPECT_EQ(plan["max_projects"], 1);
  // The request names no rate limit, so 60 is the default.
  EXPECT_EQ(plan["api_rate_limit"], 60);

  const auto read = As(user_, "GET", "/plans/" + plan["id"].get<std::string>());
  ASSERT_EQ(read.status, 200) << read.body;
  // Copied out, because Body returns a temporary.
  json again = Body(read)["data"];
  EXPECT_EQ(again["limits"], plan["limits"]);
  EXPECT_EQ(again["max_users"], 1);
  EXPECT_EQ(again["created_at"], plan["created_at"]);
  // Six prices were sent and weekly is inactive, which leaves five.
  EXPECT_EQ(Cycles(again["pricings"]).size(), 5u) << "only the active prices";

  const auto pricings = As(user_, "GET", "/plans/" + plan["id"].get<std::string>() + "/pricings");
  // Weekly would sort first, so monthly in front shows that this route leaves out inactive prices
  // too.
  EXPECT_EQ(Cycles(Body(pricings)["data"]).front(), "monthly");
}

TEST_F(PlansAPITest, ARefusedPriceLeavesNothingBehind) {
  // The first price is valid and the second is not, since cycle names are case-sensitive. Saving
  // step by step without undoing would leave the plan and one price.
  const json body = {{"name", "Half"},
                     {"slug", "half"},
                     {"plan_type", "node"},
                     {"pricings", json::array({Price("monthly", 500), Price("Monthly", 600)})}};
  const auto r = CreatePlan(body);
  EXPECT_EQ(r.status, 400) << r.body;
  // The cycle's refusal names it once.
  EXPECT_EQ(Body(r)["error"]["message"], "invalid billing cycle: Monthly") << r.body;
  // No filter on deleted_at here or below: the refused request may not leave even a deleted row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plans"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_pricings"), 0);

  // The slug is free for the corrected request.
  json fixed = body;
  fixed["pricings"][1]["billing_cycle"] = "yearly";
  EXPECT_EQ(CreatePlan(fixed).status, 201);
  // The same body again, now with its slug taken, is a conflict and not a bad request.
  const auto dup = CreatePlan(fixed);
  EXPECT_EQ(dup.status, 409) << dup.body;
  EXPECT_EQ(Body(dup)["error"]["message"], "plan with slug half already exists");
}

TEST_F(PlansAPITest, UpdateReplacesPricesOnlyWhenGivenAndAtomically) {
  const std::string sid = NewPlan("basic", json::array({Price("monthly", 500), Price("yearly", 5000)}));
  const std::string path = "/plans/" + sid;

  // There is no pricings key in the body, so the prices stay as they were.
  auto r = As(admin_, "PUT", path, json{{"description", "changed"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["message"], "Plan updated successfully");
  EXPECT_EQ(Cycles(Body(r)["data"]["pricings"]), (std::vector<std::string>{"monthly", "yearly"}));

  // A refused price in the new list keeps the old list whole.
  r = As(admin_, "PUT", path,
         json{{"sort_order", 3}, {"pricings", json::array({Price("weekly", 100), Price("daily", 10)})}}.dump());
  EXPECT_EQ(r.status, 400) << r.body;
  auto read = Body(As(admin_, "GET", path))["data"];
  EXPECT_EQ(Cycles(read["pricings"]), (std::vector<std::string>{"monthly", "yearly"}));
  // sort_order was valid but came in the same refused request, so it is not kept either: an update
  // applies whole or not at all.
  EXPECT_EQ(read["sort_order"], 0);

  // Zero is refused when it is sent; leaving the field out is what keeps the current value.
  r = As(admin_, "PUT", path, json{{"api_rate_limit", 0}}.dump());
  EXPECT_EQ(r.status, 400) << r.body;

  // An empty list counts as given and removes the prices, unlike an absent key. A create with an
  // empty list is refused.
  r = As(admin_, "PUT", path, json{{"pricings", json::array()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Body(r)["data"]["pricings"].empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_pricings WHERE deleted_at IS NULL"), 0);
}

// The four plans differ in one respect each: listed is the ordinary case, hidden is not public,
// retired is made inactive below, and unpriced has no active price.
TEST_F(PlansAPITest, PublicCatalogueAndList) {
  const std::string listed = NewPlan("listed", json::array({Price("monthly", 500)}));
  const std::string hidden = NewPlan("hidden", json::array({Price("monthly", 500)}), /*is_public=*/false);
  const std::string retired = NewPlan("retired", json::array({Price("monthly", 500)}));
  const std::string unpriced = NewPlan("unpriced", json::array({Price("monthly", 500, false)}));
  ASSERT_EQ(As(admin_, "PATCH", "/plans/" + retired + "/status", R"({"status":"inactive"})").status, 200);

  const auto pub = Call("GET", "/plans/public");  // no sign-in
  ASSERT_EQ(pub.status, 200) << pub.body;
  std::vector<std::string> ids;
  // Held in a variable, because a loop directly over part of a temporary would outlive it.
  const json catalogue = Body(pub)["data"];
  for (const auto& p : catalogue) {
    ids.push_back(p["id"]);
    // A plan without an active price stays in the catalogue, with null and not an empty list.
    if (p["id"] == unpriced) {
      EXPECT_TRUE(p["pricings"].is_null());
    }
  }
  // Both sides are sorted, so the order of the catalogue is not part of the check.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{listed, unpriced};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);

  // A user still reads a retired plan, but not its prices.
  EXPECT_EQ(As(user_, "GET", "/plans/" + retired).status, 200);
  // The answer is 400 and not 404: the plan exists but is inactive.
  EXPECT_EQ(As(user_, "GET", "/plans/" + retired + "/pricings").status, 400);

  auto list = As(user_, "GET", "/plans?is_public=T&page_size=1000");
  ASSERT_EQ(list.status, 200) << list.body;
  const json page = Body(list)["data"];
  // Listed, retired and unpriced are public. Unlike the catalogue, this list includes the inactive
  // plan.
  EXPECT_EQ(page["total"], 3);
  // A page size of 1000 is cut to 100 and not refused.
  EXPECT_EQ(page["page_size"], 100);
  list = As(user_, "GET", "/plans?is_public=false");
  EXPECT_EQ(Body(list)["data"]["items"][0]["id"], hidden);
  list = As(user_, "GET", "/plans?page=2&page_size=3");
  // Four plans in pages of three leave one for page 2, and so two pages in all.
  EXPECT_EQ(Body(list)["data"]["items"].size(), 1u);
  EXPECT_EQ(Body(list)["data"]["total_pages"], 2);
}

TEST_F(PlansAPITest, DeleteRefusedWhileSubscribed) {
  const std::string sid = NewPlan("gone", json::array({Price("monthly", 500)}));
  // Subscriptions refer to a plan by its internal number, which the API does not show, so it is
  // read from the table.
  const long long id = Count("SELECT id FROM plans WHERE sid = '" + sid + "'");
  // Inserted directly so that it can already be cancelled: even a cancelled subscription keeps its
  // plan from being deleted.
  Exec(
      "INSERT INTO subscriptions (sid, uuid, link_token, user_id, subject_type, subject_id, plan_id, status, "
      "start_date, end_date, current_period_start, current_period_end) VALUES ('sub_x', 'u-1', 'lt-1', 1, 'user', 1, " +
      std::to_string(id) + ", 'cancelled', '2025-01-01', '2025-02-01', '2025-01-01', '2025-02-01')");
  auto r = As(admin_, "DELETE", "/plans/" + sid);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(Body(r)["error"]["message"], "cannot delete plan: 1 subscriptions are using this plan");

  // Needs no condition, since the table holds just the row inserted above. Once marked deleted, it
  // no longer counts as using the plan.
  Exec("UPDATE subscriptions SET deleted_at = NOW()");
  r = As(admin_, "DELETE", "/plans/" + sid);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["message"], "Plan deleted successfully");
  // Deleting the plan marks its prices as deleted too.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_pricings WHERE deleted_at IS NULL"), 0);
  EXPECT_EQ(As(admin_, "DELETE", "/plans/" + sid).status, 404);
}

TEST_F(PlansAPITest, PathQueryBindingAndGuards) {
  struct Case {
    // Chooses between admin_ and user_ for the request.
    bool admin;
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* message;  // "" = not checked
  };
  // Some cases fix the order of the checks. "not json" sent to /plans/42 is answered about the ID,
  // so the ID is read before the body. The user's POST gets 403, so the role is checked before the
  // prices. The largest 64-bit page number parses, but its offset, nearly 100 times as large,
  // would overflow, so it is refused.
  const Case cases[] = {
      {false, "GET", "/plans/plan_Missing12345", "", 404, "plan not found: plan_Missing12345"},
      {false, "GET", "/plans/plan_", "", 404, ""},
      {false, "GET", "/plans/plan_Missing12345/pricings", "", 404, ""},
      {true, "PUT", "/plans/plan_Missing12345", "{}", 404, ""},
      {true, "PATCH", "/plans/plan_Missing12345/status", R"({"status":"active"})", 404, ""},
      {true, "PATCH", "/plans/plan_Missing12345/status", R"({"status":"inactive"})", 404, ""},
      {true, "DELETE", "/plans/plan_Missing12345", "", 404, "plan not found"},
      {false, "GET", "/plans/42", "", 400, "Invalid plan ID format"},
      {true, "PUT", "/plans/42", "not json", 400, "Invalid plan ID format"},
      {false, "GET", "/plans?page=0", "", 400, "Invalid page parameter"},
      {false, "GET", "/plans?page_size=x", "", 400, "Invalid page_size parameter"},
      {false, "GET", "/plans?is_public=yes", "", 400, "Invalid is_public parameter"},
      {false, "GET", "/plans?page=9223372036854775807&page_size=100", "", 400, "Invalid page parameter"},
      {true, "POST", "/plans", R"({"name":"a","slug":"a","plan_type":"node","pricings":[]})", 400, ""},
      {true, "POST", "/plans", R"({"name":"a","slug":"a","plan_type":"vpn","pricings":[{}]})", 400, ""},
      {true, "POST", "/plans",
       R"({"name":"a","slug":"a","plan_type":"node","limits":{"bandwidth":1},"pricings":[{"billing_cycle":"monthly","price":1,"currency":"USD"}]})",
       400, "invalid plan limits: invalid limit key: bandwidth"},
      {true, "PATCH", "/plans/plan_Missing12345/status", R"({"status":"archived"})", 400, ""},
      {false, "POST", "/plans", R"({"name":"a","slug":"a","plan_type":"node","pricings":[{}]})", 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    const auto r = As(c.admin ? admin_ : user_, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An empty string means that the status alone is checked.
    if (*c.message != '\0') {
      EXPECT_EQ(Body(r)["error"]["message"], c.message) << r.body;
    }
  }
  EXPECT_EQ(Call("GET", "/plans").status, 401);
  // Without a sign-in the answer is 401 and not 404, so nothing is learned about whether the plan
  // exists.
  EXPECT_EQ(Call("GET", "/plans/plan_x").status, 401);
}

}  // namespace
}  // namespace tavok::testing
