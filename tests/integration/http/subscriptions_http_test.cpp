// The /subscriptions routes through a real socket, over the real route table
// and a migrated scratch database, with a recording node notifier.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/subscription/usecases/subscription_lifecycle_use_cases.hpp"
#include "tests/support/envelope.hpp"
#include "tests/support/subscription_api_fixture.hpp"

namespace tavok::testing {
namespace {

using nlohmann::json;

// Exercises the subscription endpoints as a client would: each test signs in as a user, sends JSON
// through the socket and compares status codes and whole answer bodies, then confirms the effect
// by a second read, by SQL counts or by the notifier's recorded pushes. The fixture prepares one
// public and one non-public plan and supplies helpers that create a subscription over HTTP and
// build its paths. A new subscription is inactive, so tests that need a usable one must activate
// it first, which goes straight to the use case rather than through a route.
class SubscriptionsAPITest : public SubscriptionAPITest {
 protected:
  // Tests that check subscribe_url expect this base followed by "/s/" and the link token.
  void Configure() override { cfg_.Subscription.BaseURL = "https://sub.example.com"; }

  void SetUp() override {
    SubscriptionAPITest::SetUp();
    // A fatal failure or a skip inside the base SetUp only returns from that function, so it has
    // to be checked here before plans are created on a half-built fixture.
    if (HasFatalFailure() || IsSkipped()) return;
    open_plan_ = NewPlan("open", AllCycles());
    // An ordinary user who names this plan gets the same "not found" as for an id that doesn't
    // exist.
    closed_plan_ = NewPlan("closed", AllCycles(), /*is_public=*/false);
  }

  // Takes the body by value so that defaults can be filled in without touching the caller's copy.
  // Only absent fields are filled: a test can send a malformed plan_id or billing_cycle and it
  // reaches the server unchanged, while the other field stays valid.
  HttpResponse Subscribe(const SignedIn& who, json body) {
    if (!body.contains("plan_id")) body["plan_id"] = open_plan_;
    if (!body.contains("billing_cycle")) body["billing_cycle"] = "monthly";
    return As(who, "POST", "/subscriptions", body.dump());
  }

  // A new subscription of the user; its public id.
  std::string NewSubscription(const SignedIn& who, json body = json::object()) {
    const auto r = Subscribe(who, std::move(body));
    // ASSERT_EQ can't be used in a function that returns a value, so a refusal is recorded with
    // its body. The lookup below then finds no string id and throws, which ends the test.
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r)["data"]["subscription"]["id"];
  }

  // What an administrator or a payment does.
  void Activate(const std::string& sid) {
    // Calls the use case held by the running router, so the change lands in the same database and
    // notifier that the HTTP requests use. Tests see the outcome by reading the subscription back.
    router_->subscriptions->UseCases.Activate->Execute(shared::Context::Background(), SubscriptionID(sid));
  }

  // The rest is appended as it stands, so it must bring its own leading slash and may carry a
  // query string, as in "/tokens?active_only=true".
  std::string Path(const std::string& sid, const std::string& rest = "") { return "/subscriptions/" + sid + rest; }

  // Public plan ids, as sent in request bodies and as stored in the sid column of plans.
  std::string open_plan_, closed_plan_;
};

TEST_F(SubscriptionsAPITest, CreateWaitsInactiveWithItsDefaultToken) {
  // Noon at +02:00 is 10:00 UTC, and the month is then counted from that instant.
  const auto r = Subscribe(user_, {{"start_date", "2025-01-31T12:00:00+02:00"}});
  ASSERT_EQ(r.status, 201) << r.body;
  const json b = Body(r);
  EXPECT_EQ(b["message"], "Subscription created successfully");
  const json& s = b["data"]["subscription"];
  EXPECT_EQ(s["status"], "inactive");
  EXPECT_EQ(s["user_id"], "") << "the plain mapping has no owner";
  EXPECT_EQ(s["subscribe_url"], "");
  // The json here is const, and operator[] on a const object requires the key to exist, so absence
  // is asked for with contains.
  EXPECT_FALSE(s.contains("plan"));
  EXPECT_EQ(s["start_date"], "2025-01-31T10:00:00Z") << "instants from a body are taken in UTC";
  // One month after 31 January would be 31 February. With 28 days in February 2025 the surplus
  // three days run over into March, giving 3 March rather than a cut to 28 February.
  EXPECT_EQ(s["end_date"], "2025-03-03T10:00:00Z");
  EXPECT_TRUE(s["auto_renew"].get<bool>()) << "renewal is on unless asked otherwise";
  EXPECT_TRUE(std::regex_match(b["data"]["token"].get<std::string>(), std::regex("sub[0-9a-f]{64}"))) << r.body;
  EXPECT_EQ(s["link_token"].get<std::string>().size(), 43u);
  EXPECT_TRUE(notifier_->Pushes().empty()) << "an inactive subscription is announced to nobody";

  // Read back through the owner's routes: plan, owner and link are there.
  const std::string sid = s["id"];
  const json read = Body(As(user_, "GET", Path(sid)))["data"];
  EXPECT_EQ(read["plan"]["id"], open_plan_);
  // The key is present with a null value, so clients see that pricings were not loaded instead of
  // a missing field.
  EXPECT_TRUE(read["plan"]["pricings"].is_null());
  EXPECT_EQ(read["user"]["email"], "user@example.com");
  EXPECT_EQ(read["user_id"], SIDOf(user_));
  EXPECT_EQ(read["subscribe_url"], "https://sub.example.com/s/" + s["link_token"].get<std::string>());
  // Creation itself stores the token; no separate call to the tokens route was made.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM subscription_tokens WHERE name = 'Default Token' AND scope = 'full'"), 1);
}

TEST_F(SubscriptionsAPITest, PeriodsFollowTheCycleAndLifetimeNeverEnds) {
  struct Case {
    const char* cycle;
    const char* end;
  };
  // All start on 31 January 2025 at 10:00 UTC. A week is seven days, giving 7 February; six months
  // lands on 31 July, which exists, so nothing runs over. Lifetime ignores the start and takes a
  // fixed far date.
  const Case cases[] = {
      {"weekly", "2025-02-07T10:00:00Z"},
      {"semi_annual", "2025-07-31T10:00:00Z"},
      {"lifetime", "2200-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cycle);
    const auto sid = NewSubscription(user_, {{"billing_cycle", c.cycle}, {"start_date", "2025-01-31T10:00:00Z"}});
    // With every case activated, the dates are what differ between them in the flags checked
    // below.
    Activate(sid);
    const json s = Body(As(user_, "GET", Path(sid)))["data"];
    EXPECT_EQ(s["end_date"], c.end);
    EXPECT_EQ(s["current_period_end"], c.end);
    // Started in the past: only the lifetime one is still usable.
    const bool lifetime = std::string(c.cycle) == "lifetime";
    // Compared with the real clock: the weekly and semi-annual ends in 2025 have gone by, the one
    // in 2200 has not.
    EXPECT_EQ(s["is_expired"], !lifetime);
    EXPECT_EQ(s["is_active"], lifetime);
  }
}

TEST_F(SubscriptionsAPITest, PlanChoicesOfAnOrdinaryUser) {
  struct Case {
    json body;
    int status;
    std::string answer;
  };
  // The two 404 rows answer alike, so a caller can't tell a non-public plan from one that doesn't
  // exist. The 400 rows fail on form alone: a wrong prefix, a cycle outside the allowed set, or a
  // date without a time.
  const std::vector<Case> cases = {
      {{{"plan_id", closed_plan_}}, 404, Refusal("not_found", "plan not found")},
      {{{"plan_id", "planx"}}, 400, Refusal("invalid plan ID format, expected plan_xxxxx")},
      {{{"plan_id", "node_abc"}}, 400, Refusal("invalid plan ID format, expected plan_xxxxx")},
      {{{"plan_id", "plan_doesnotexist"}}, 404, Refusal("not_found", "plan not found")},
      {{{"billing_cycle", "daily"}},
       400,
       Refusal("Key: 'CreateSubscriptionRequest.BillingCycle' Error:Field validation for 'BillingCycle' failed on "
               "the 'oneof' tag")},
      {{{"start_date", "2025-01-31"}}, 400, Refusal("invalid start_date: expected an RFC 3339 time")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // Subscribe fills in whichever of plan and cycle the case leaves out, so each request has a
    // single thing wrong with it.
    const auto r = Subscribe(user_, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // Checked once after the loop: no refused request may leave a row behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM subscriptions"), 0);
}

TEST_F(SubscriptionsAPITest, AFutureStartGrantsNothingBeforeIt) {
  const auto sid = NewSubscription(user_, {{"start_date", "2099-01-01T00:00:00Z"}});
  Activate(sid);
  const json s = Body(As(user_, "GET", Path(sid)))["data"];
  // The stored status and the computed is_active are separate: activation sets the first, while
  // the second also looks at the dates.
  EXPECT_EQ(s["status"], "active");
  EXPECT_FALSE(s["is_expired"].get<bool>());
  EXPECT_FALSE(s["is_active"].get<bool>()) << "not usable before its start";
  const auto r = As(user_, "POST", Path(sid, "/tokens"), json{{"name", "ci"}, {"scope", "api"}}.dump());
  // The status already reads "active", so this refusal shows that issuing a token depends on the
  // subscription being usable now, not on the status alone.
  EXPECT_EQ(r.body, Refusal("validation_error", "subscription is not active"));
}

TEST_F(SubscriptionsAPITest, OwnershipCheck) {
  const auto sid = NewSubscription(user_);
  const auto other = NewAccount("other@example.com");
  struct Case {
    const SignedIn* who;
    std::string path;
    int status;
    std::string answer;
  };
  // Being an administrator gives no way round the owner check on these routes. A malformed id is
  // refused with 400 and a well-formed unknown one with 404, so 403 is seen only for a
  // subscription that exists and belongs to someone else.
  const std::vector<Case> cases = {
      {&other, Path(sid), 403, Refusal("access denied")},
      {&admin_, Path(sid), 403, Refusal("access denied")},
      {&other, Path(sid, "/tokens"), 403, Refusal("access denied")},
      {&user_, Path("sub_AbCdEfGhIjKl"), 404, Refusal("subscription not found")},
      {&user_, Path("abc"), 400, Refusal("invalid subscription SID format, expected sub_xxxxx")},
      {&admin_, Path("abc", "/link"), 400, Refusal("invalid subscription SID format, expected sub_xxxxx")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The link route is exercised with PUT; the other paths in the table are plain reads.
    const auto method = c.path.ends_with("/link") ? "PUT" : "GET";
    const auto r = As(*c.who, method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // The same path without an account stops at authentication, before ownership comes into it.
  EXPECT_EQ(Call("GET", Path(sid)).status, 401);

  // Each user lists only their own.
  NewSubscription(other);
  // Out-of-range paging is not refused: page 0 is served as page 1 and a page_size of 500 as 20.
  // The total stays 1 although the other user now has a subscription too.
  const json mine = Body(As(user_, "GET", "/subscriptions?page=0&page_size=500"))["data"];
  EXPECT_EQ(mine["total"], 1);
  EXPECT_EQ(mine["page"], 1);
  EXPECT_EQ(mine["page_size"], 20);
  EXPECT_EQ(mine["items"][0]["id"], sid);
}

TEST_F(SubscriptionsAPITest, CancelThenDelete) {
  const auto sid = NewSubscription(user_);
  const auto status = [&](const json& body) { return As(user_, "PATCH", Path(sid, "/status"), body.dump()); };

  // The very same body succeeds further down, so it is the inactive status that is refused here,
  // not the request.
  auto r = status({{"status", "cancelled"}, {"reason", "moving"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, Refusal("validation_error",
                            "failed to cancel subscription: cannot cancel subscription with status inactive"));
  Activate(sid);

  // Active is not a deletable state; the owner has to cancel first.
  r = As(user_, "DELETE", Path(sid));
  EXPECT_EQ(r.body, Refusal("validation_error", "can only delete cancelled or expired subscriptions"));
  r = status({{"status", "cancelled"}});
  EXPECT_EQ(r.body, Refusal("reason is required for cancellation"));
  // A reason is supplied, so the refusal can't be put down to the missing-reason check above.
  r = status({{"status", "active"}, {"reason", "x"}});
  EXPECT_EQ(r.status, 400) << "only cancellation is open to the owner";

  r = status({{"status", "cancelled"}, {"reason", "moving"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"success":true,"message":"Subscription cancelled successfully"})");
  const json s = Body(As(user_, "GET", Path(sid)))["data"];
  EXPECT_EQ(s["status"], "cancelled");
  EXPECT_EQ(s["cancel_reason"], "moving");
  EXPECT_TRUE(s.contains("cancelled_at"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM subscription_tokens WHERE is_active"), 1) << "not immediate: tokens stay";

  // A cancelled one may go; its tokens go with it.
  r = As(user_, "DELETE", Path(sid));
  EXPECT_EQ(r.body, R"({"success":true,"message":"Subscription deleted successfully"})");
  EXPECT_EQ(As(user_, "GET", Path(sid)).status, 404);
  // The same count was 1 after the cancellation, so it is the deletion that retires the default
  // token.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM subscription_tokens WHERE is_active"), 0);
  // Cancelling and deleting together push one deactivation, not two, and the refused requests in
  // between push nothing.
  EXPECT_EQ(notifier_->Pushes(), (std::vector<std::string>{"activation " + sid, "deactivation " + sid}));
}

TEST_F(SubscriptionsAPITest, ImmediateCancellationRevokesTheTokens) {
  const auto sid = NewSubscription(user_);
  Activate(sid);
  const auto r = As(user_, "PATCH", Path(sid, "/status"),
                    json{{"status", "cancelled"}, {"reason", "done"}, {"immediate", true}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The OR makes this strict: a token counts as revoked only if it is both inactive and stamped
  // with a revocation time.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM subscription_tokens WHERE is_active OR revoked_at IS NULL"), 0);
}

TEST_F(SubscriptionsAPITest, APITokens) {
  const auto sid = NewSubscription(user_);
  const auto generate = [&](const json& body) { return As(user_, "POST", Path(sid, "/tokens"), body.dump()); };
  EXPECT_EQ(generate({{"name", "ci"}, {"scope", "api"}}).body,
            Refusal("validation_error", "subscription is not active"));
  Activate(sid);

  auto r = generate({{"name", "ci"}, {"scope", "api"}, {"expires_at", "2099-01-01T00:00:00Z"}});
  ASSERT_EQ(r.status, 201) << r.body;
  json issued = Body(r);
  EXPECT_EQ(issued["message"], "Subscription token generated successfully");
  const std::string plain = issued["data"]["token"];
  EXPECT_TRUE(std::regex_match(plain, std::regex("sk[0-9a-f]{64}"))) << plain;
  // The prefix is the first eight characters of the token itself: "sk" and six hex digits.
  EXPECT_EQ(issued["data"]["prefix"], plain.substr(0, 8));
  EXPECT_EQ(issued["data"]["expires_at"], "2099-01-01T00:00:00Z");
  // The internal number in decimal, as the refresh and revoke paths accept it.
  const std::string ci_id = std::to_string(issued["data"]["token_id"].get<std::uint64_t>());

  // Refusals of the body.
  EXPECT_EQ(generate({{"name", "x"}, {"scope", "Full"}}).body,
            Refusal("validation_error", "invalid token scope: invalid token scope: Full"));
  // The scope is valid here, so the expiry is what gets refused.
  EXPECT_EQ(generate({{"name", "x"}, {"scope", "full"}, {"expires_at", "2001-01-01T00:00:00Z"}}).body,
            Refusal("validation_error", "expiration time cannot be in the past"));

  // The listing carries the subscription's public id and never a hash.
  r = As(user_, "GET", Path(sid, "/tokens"));
  json listed = Body(r)["data"];
  ASSERT_EQ(listed.size(), 2u) << r.body;
  EXPECT_EQ(listed[0]["name"], "ci") << "newest first";
  EXPECT_EQ(listed[1]["name"], "Default Token");
  for (const auto& t : listed) EXPECT_EQ(t["subscription_id"], sid);
  // Looks for the 58 characters after the prefix, since the prefix alone would not give the token
  // away.
  EXPECT_EQ(r.body.find(plain.substr(8)), std::string::npos);

  // Refresh: a new token with the old name, scope and expiry; the old one
  // is revoked.
  r = As(user_, "POST", Path(sid, "/tokens/" + ci_id + "/refresh"));
  ASSERT_EQ(r.status, 200) << r.body;
  const json refreshed = Body(r)["data"];
  // Refresh issues a new row instead of rewriting the old one, so the id must change.
  EXPECT_NE(refreshed["token_id"].get<std::uint64_t>(), std::stoull(ci_id));
  EXPECT_EQ(refreshed["expires_at"], "2099-01-01T00:00:00Z");
  EXPECT_TRUE(std::regex_match(refreshed["new_token"].get<std::string>(), std::regex("sk[0-9a-f]{64}")));
  // The first refresh revoked this token, so it can't be exchanged a second time.
  EXPECT_EQ(As(user_, "POST", Path(sid, "/tokens/" + ci_id + "/refresh")).body,
            Refusal("validation_error", "old token is invalid or expired"));
  listed = Body(As(user_, "GET", Path(sid, "/tokens?active_only=true")))["data"];
  // The default token and the refreshed "ci"; the replaced "ci" is filtered out.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["scope"], "api");
  EXPECT_EQ(listed[0]["name"], "ci");

  // Revoke, twice.
  const std::string new_id = std::to_string(refreshed["token_id"].get<std::uint64_t>());
  r = As(user_, "DELETE", Path(sid, "/tokens/" + new_id));
  EXPECT_EQ(r.body, R"({"success":true,"message":"Subscription token revoked successfully"})");
  r = As(user_, "DELETE", Path(sid, "/tokens/" + new_id));
  EXPECT_EQ(r.body, Refusal("validation_error", "failed to revoke token: token is already revoked"));
  // Only the default token is still active. Without the filter, three remain listed: the default
  // and both revoked "ci" tokens, as revoking keeps the row.
  EXPECT_EQ(Body(As(user_, "GET", Path(sid, "/tokens?active_only=1")))["data"].size(), 1u);
  EXPECT_EQ(Body(As(user_, "GET", Path(sid, "/tokens?active_only=0")))["data"].size(), 3u);

  // Token ids in the path, and a token of another subscription.
  const auto second = NewSubscription(user_);
  // Count serves here to fetch a number, not to count. The new subscription has just its default
  // token, so the join yields a single id.
  const std::string foreign =
      std::to_string(Count("SELECT t.id FROM subscription_tokens t JOIN subscriptions s ON s.id = t.subscription_id "
                           "WHERE s.sid = '" +
                           second + "'"));
  struct Case {
    std::string path;
    std::string answer;
  };
  // Numeric ids must fit 32 unsigned bits: 4294967295 is the largest, so it parses and is merely
  // not found, while 4294967296 is a format error. A token of another subscription answers like an
  // unknown one, even though the same user owns both.
  const std::vector<Case> cases = {
      {"/tokens/0", Refusal("validation_error", "Token ID cannot be zero")},
      {"/tokens/4294967296", Refusal("validation_error", "Invalid token ID format")},
      {"/tokens/12ab", Refusal("validation_error", "Invalid token ID format")},
      {"/tokens/" + foreign, Refusal("not_found", "subscription token not found")},
      {"/tokens/4294967295", Refusal("not_found", "subscription token not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(As(user_, "DELETE", Path(sid, c.path)).body, c.answer);
    EXPECT_EQ(As(user_, "POST", Path(sid, c.path + "/refresh")).body, c.answer);
  }
  // The filter takes true, 1 and 0 in the requests above; other words are refused, not read as
  // false.
  EXPECT_EQ(As(user_, "GET", Path(sid, "/tokens?active_only=yes")).body,
            Refusal("validation_error", "Invalid active_only parameter"));
  // Neither the revoke nor the refresh sent through the wrong subscription may have touched the
  // token.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM subscription_tokens WHERE revoked_at IS NULL AND id = " + foreign), 1);
  EXPECT_EQ(notifier_->Pushes(), std::vector<std::string>{"activation " + sid}) << "token changes push nothing";
}

// The list names tokens by their public ids; refresh and revoke take
// those as well as the internal number.
TEST_F(SubscriptionsAPITest, TokensAreRefreshedAndRevokedByTheIdTheListShows) {
  const auto sid = NewSubscription(user_);
  Activate(sid);
  // Takes the first entry of the listing, which is the newest token: the default one at first, its
  // replacement after a refresh.
  const auto listed_id = [&](const std::string& of) -> std::string {
    return Body(As(user_, "GET", Path(of, "/tokens")))["data"][0]["id"];
  };
  const std::string first = listed_id(sid);
  ASSERT_TRUE(first.starts_with("stoken_")) << first;

  auto r = As(user_, "POST", Path(sid, "/tokens/" + first + "/refresh"));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string second = listed_id(sid);  // newest first
  ASSERT_NE(second, first);
  EXPECT_EQ(As(user_, "POST", Path(sid, "/tokens/" + first + "/refresh")).body,
            Refusal("validation_error", "old token is invalid or expired"));

  r = As(user_, "DELETE", Path(sid, "/tokens/" + second));
  EXPECT_EQ(r.body, R"({"success":true,"message":"Subscription token revoked successfully"})");
  EXPECT_EQ(Body(As(user_, "GET", Path(sid, "/tokens?active_only=true")))["data"].size(), 0u);

  const auto other = NewSubscription(user_);
  const std::string foreign = listed_id(other);
  struct Case {
    std::string path, answer;
  };
  // The second row has the right form, a prefix and twelve characters, and is merely unknown. The
  // others break the form: nothing after the prefix, too few characters, a character that isn't
  // allowed, and the prefix of another kind of id.
  const std::vector<Case> cases = {
      {"/tokens/" + foreign, Refusal("not_found", "subscription token not found")},
      {"/tokens/stoken_000000000000", Refusal("not_found", "subscription token not found")},
      {"/tokens/stoken_", Refusal("validation_error", "Invalid token ID format")},
      {"/tokens/stoken_short", Refusal("validation_error", "Invalid token ID format")},
      {"/tokens/stoken_00000000000!", Refusal("validation_error", "Invalid token ID format")},
      {"/tokens/sub_000000000000", Refusal("validation_error", "Invalid token ID format")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(As(user_, "DELETE", Path(sid, c.path)).body, c.answer);
    EXPECT_EQ(As(user_, "POST", Path(sid, c.path + "/refresh")).body, c.answer);
  }
  // The foreign token was named in a revoke and a refresh under the wrong subscription and must
  // still be active.
  EXPECT_EQ(Body(As(user_, "GET", Path(other, "/tokens?active_only=true")))["data"].size(), 1u);
}

TEST_F(SubscriptionsAPITest, LinkResetRetiresTheOldLink) {
  const auto sid = NewSubscription(user_);
  const std::string first = Body(As(user_, "GET", Path(sid)))["data"]["link_token"];
  // Kept to show that a reset replaces the link only; the uuid must come back unchanged.
  const std::string uuid = Body(As(user_, "GET", Path(sid)))["data"]["uuid"];

  auto r = As(user_, "PUT", Path(sid, "/link"));
  ASSERT_EQ(r.status, 200) << r.body;
  json s = Body(r);
  EXPECT_EQ(s["message"], "Subscription link reset successfully");
  const std::string second = s["data"]["link_token"];
  EXPECT_TRUE(std::regex_match(second, std::regex("[A-Za-z0-9_-]{43}"))) << second;
  EXPECT_NE(second, first);
  EXPECT_EQ(s["data"]["subscribe_url"], "https://sub.example.com/s/" + second);
  EXPECT_EQ(s["data"]["plan"]["id"], open_plan_);
  EXPECT_EQ(s["data"]["uuid"], uuid);

  // A second reset shows that each call makes a fresh token, and lets the loop below check that no
  // earlier link survives in the table.
  const std::string third = Body(As(user_, "PUT", Path(sid, "/link")))["data"]["link_token"];
  EXPECT_NE(third, second);
  for (const auto& old : {first, second}) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM subscriptions WHERE link_token = '" + old + "'"), 0) << old;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM subscriptions WHERE link_token = '" + third + "'"), 1);
  // The subscription was never activated, and resetting its link announces nothing either.
  EXPECT_TRUE(notifier_->Pushes().empty());
}

TEST_F(SubscriptionsAPITest, ChangeOfPlan) {
  const auto sid = NewSubscription(user_);
  const auto bigger = NewPlan("bigger", AllCycles(900));
  // change_type is the same in every request, so the outcomes below differ only by plan, effective
  // date and subscription status.
  const auto change = [&](const std::string& plan, const std::string& when) {
    return As(user_, "PATCH", Path(sid, "/plan"),
              json{{"new_plan_id", plan}, {"change_type", "upgrade"}, {"effective_date", when}}.dump());
  };
  EXPECT_EQ(change(bigger, "immediate").body,
            Refusal("validation_error",
                    "failed to apply plan change: cannot change plan for subscription with status inactive"));
  Activate(sid);
  // Taken after activation, so that the comparison below isolates what the plan change does to the
  // period.
  const json before = Body(As(user_, "GET", Path(sid)))["data"];

  struct Case {
    std::string plan;
    std::string when;
    std::string answer;
  };
  // The first row sends the plan's name where its public id is expected. The second shows that a
  // non-public plan can't be reached by switching either, and the third is refused although its
  // plan is valid.
  const std::vector<Case> refusals = {
      {"bigger", "immediate", Refusal("invalid new_plan_id format, expected plan_xxxxx")},
      {closed_plan_, "immediate", Refusal("not_found", "new plan not found")},
      {bigger, "period_end",
       Refusal("validation_error", "plan changes at period end are not supported, use effective_date immediate")},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.plan + " " + c.when);
    EXPECT_EQ(change(c.plan, c.when).body, c.answer);
  }
  EXPECT_EQ(Body(As(user_, "GET", Path(sid)))["data"]["plan"]["id"], open_plan_) << "nothing applied";

  const auto r = change(bigger, "immediate");
  EXPECT_EQ(r.body, R"({"success":true,"message":"Plan changed successfully"})");
  const json s = Body(As(user_, "GET", Path(sid)))["data"];
  EXPECT_EQ(s["plan"]["id"], bigger);
  EXPECT_EQ(s["end_date"], before["end_date"]) << "the period stays";
  EXPECT_EQ(s["current_period_start"], before["current_period_start"]);
  // The push names the old plan by its internal number, while the API shows only the public id, so
  // the number is looked up.
  const long long left = Count("SELECT id FROM plans WHERE sid = '" + open_plan_ + "'");
  // The refused changes above left no trace here: one activation and one plan change, in that
  // order.
  EXPECT_EQ(notifier_->Pushes(),
            (std::vector<std::string>{"activation " + sid, "plan change " + sid + " from " + std::to_string(left)}))
      << "a change of plan is announced as a change of plan, naming the plan left";
}

}  // namespace
}  // namespace tavok::testing
