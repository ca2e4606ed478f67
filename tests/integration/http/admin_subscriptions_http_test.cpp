// The /admin/subscriptions routes through a real socket, over the real route
// table and a migrated scratch database, with a recording node notifier and
// the real quota cache in a Redis database of the test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/envelope.hpp"
#include "tests/support/redis_reads.hpp"
#include "tests/support/subscription_api_fixture.hpp"
#include "tests/support/tcp_proxy.hpp"

namespace tavok::testing {
namespace {

using nlohmann::json;

// Fixture for an administrator's requests. The tests check three effects of a request: the HTTP
// answer, the notices the recording notifier holds, and the quota entry in Redis. Take() hands
// over the notices gathered so far and empties the list, so a test drains it before a step whose
// own notices it wants to compare exactly.
class AdminSubscriptionsAPITest : public SubscriptionAPITest {
 protected:
  // The derived fixtures call this first and add their own settings, because the stall fixture
  // needs the Redis host and port set here.
  void Configure() override { cfg_.Redis = ScratchRedisConfig(); }

  void SetUp() override {
    SubscriptionAPITest::SetUp();
    // A fatal failure or a skip inside the base SetUp only returns from that function, so it is
    // checked again here. Without it the lines below would use a server and a store that were
    // never set up.
    if (HasFatalFailure() || IsSkipped()) return;
    redis_ = infrastructure::cache::RedisClient::New(cfg_.Redis);
    plan_ = NewPlan("basic", AllCycles());
    user_sid_ = SIDOf(user_);
  }

  // A null body is sent as an empty string, not as the JSON text "null". Passing json::object()
  // instead sends "{}", which is a body with every field missing.
  HttpResponse Admin(std::string_view method, const std::string& path, const json& body = nullptr) {
    return As(admin_, method, "/admin/subscriptions" + path, body.is_null() ? "" : body.dump());
  }

  // A subscription of the user made by the administrator; its public id.
  std::string Create(json extra = json::object()) {
    json body{{"user_id", user_sid_}, {"plan_id", plan_}, {"billing_cycle", "monthly"}};
    // The keys in `extra` overwrite or extend the defaults, so {"activate": false} adds a field
    // and a "plan_id" would replace the fixture's plan.
    body.update(extra);
    const auto r = Admin("POST", "", body);
    // ASSERT_EQ cannot be used in a function that returns a value. After a refused creation the
    // next line finds no id to convert to a string and throws, which ends the test.
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r)["data"]["subscription"]["id"];
  }

  // The status is not checked here; a test that expects a refusal sends the GET through Admin
  // itself.
  json Get(const std::string& id) { return Body(Admin("GET", "/" + id))["data"]; }

  // The internal number behind a plan's public id, which the plan change route expects. It stays 0
  // when no plan has that public id.
  std::uint64_t PlanID(const std::string& sid) {
    shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
    unsigned long long id = 0;
    *conn << "SELECT id FROM plans WHERE sid = :sid", soci::use(sid, "sid"), soci::into(id);
    return id;
  }

  // The answers are compared byte for byte, so the key order matters: ordered_json keeps "success"
  // before "message", where plain json would sort "message" first.
  static std::string Ok(const std::string& message) {
    return nlohmann::ordered_json{{"success", true}, {"message", message}}.dump();
  }

  // The subscription's cached quota as the traffic paths read it (empty
  // when there is none).
  std::map<std::string, std::string> CachedQuota(const std::string& id) {
    // The key holds the subscription's internal number. Callers must pass
    // std::to_string(SubscriptionID(sid)); with a "sub_..." id the lookup finds nothing, and a
    // check for an empty entry would pass without proving anything.
    return RedisHash(*redis_, "subscription:quota:" + id);
  }
  // An entry as a traffic path leaves it after a report.
  void CacheQuota(const std::string& id) {
    // Tests plant this entry before a request and look for it afterwards: gone means the request
    // cleared the cache, still there means it left it alone. It has no "plan_type", so an entry
    // with that field was not written here.
    redis_->Do(shared::Context::Background(), {"HSET", "subscription:quota:" + id, "limit", "0", "suspended", "0"});
  }

  std::shared_ptr<infrastructure::cache::RedisClient> redis_;
  std::string plan_;
  std::string user_sid_;
};

TEST_F(AdminSubscriptionsAPITest, CreateActivatesUnlessToldNot) {
  const auto r = Admin("POST", "", {{"user_id", user_sid_}, {"plan_id", plan_}, {"billing_cycle", "monthly"}});
  ASSERT_EQ(r.status, 201) << r.body;
  const json b = Body(r);
  EXPECT_EQ(b["message"], "Subscription created successfully");
  EXPECT_EQ(b["data"]["subscription"]["status"], "active");
  EXPECT_EQ(b["data"]["subscription"]["user_id"], "");
  EXPECT_FALSE(b["data"]["token"].contains("token")) << "the plain token is never shown here";
  // Comparing the whole list also proves that nothing else was announced.
  EXPECT_EQ(notifier_->Take(),
            std::vector<std::string>{"activation " + b["data"]["subscription"]["id"].get<std::string>()});

  const auto waiting = Create({{"activate", false}});
  EXPECT_EQ(Get(waiting)["status"], "inactive");
  EXPECT_TRUE(notifier_->Take().empty());

  EXPECT_EQ(Admin("POST", "", {{"user_id", user_sid_}, {"plan_id", plan_}, {"billing_cycle", "daily"}}).status, 400);
}

TEST_F(AdminSubscriptionsAPITest, SubscriptionByPublicIDOrNumber) {
  const auto sid = Create();
  const auto number = std::to_string(SubscriptionID(sid));
  EXPECT_EQ(Get(number)["id"], sid);
  EXPECT_EQ(Get(sid)["id"], sid);

  struct Case {
    std::string id;
    int status;
    std::string answer;
  };
  // "0" and the unknown "sub_" id are well formed but name nothing, hence 404; "abc" and "-1" are
  // neither form, hence 400. The last is 2^64, one more than a 64-bit unsigned number can hold:
  // had it wrapped round to 0, it would get the 404 of the first case.
  const std::vector<Case> refusals = {
      {"0", 404, Refusal("subscription not found")},
      {"sub_AbCdEfGhIjKl", 404, Refusal("subscription not found")},
      {"abc", 400, Refusal("invalid subscription ID")},
      {"-1", 400, Refusal("invalid subscription ID")},
      {"18446744073709551616", 400, Refusal("invalid subscription ID")},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.id);
    // The same answer is expected on all four routes, so the id has to be judged the same way
    // whatever the action is.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", ""}, {"POST", "/unsuspend"}, {"POST", "/reset-usage"}, {"DELETE", ""}}) {
      const auto r = Admin(method, "/" + c.id + path);
      EXPECT_EQ(r.status, c.status) << method << path;
      EXPECT_EQ(r.body, c.answer);
    }
  }
  // A number that names nothing passes the parse and is refused by the use case.
  EXPECT_EQ(Admin("GET", "/999999").status, 404);

  // A user filter that is no number lists everyone's.
  NewAccount("other@example.com");
  ASSERT_EQ(Admin("POST", "",
                  {{"user_id", SIDOf(Login("other@example.com"))}, {"plan_id", plan_}, {"billing_cycle", "monthly"}})
                .status,
            201);
  // Two subscriptions exist by now, one for each account; the filter below takes the internal user
  // number and leaves just the first account's.
  EXPECT_EQ(Body(Admin("GET", "?user_id=abc"))["data"]["total"], 2);
  const auto user_id = Count("SELECT id FROM users WHERE email = 'user@example.com'");
  EXPECT_EQ(Body(Admin("GET", "?user_id=" + std::to_string(user_id)))["data"]["total"], 1);
}

TEST_F(AdminSubscriptionsAPITest, StatusChanges) {
  // Starts inactive so that the first change to "active" is a real change with a notice of its
  // own.
  const auto sid = Create({{"activate", false}});
  notifier_->Take();
  struct Case {
    json body;
    std::string answer;
  };
  // A missing reason and an empty one get the same refusal.
  const std::vector<Case> refusals = {
      {{{"status", "suspended"}}, Refusal("reason is required for suspension")},
      {{{"status", "suspended"}, {"reason", ""}}, Refusal("reason is required for suspension")},
      {{{"status", "cancelled"}}, Refusal("reason is required for cancellation")},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body.dump());
    const auto r = Admin("PATCH", "/" + sid + "/status", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(Admin("PATCH", "/" + sid + "/status", {{"status", "expired"}}).status, 400) << "binding refuses it";

  EXPECT_EQ(Admin("PATCH", "/" + sid + "/status", {{"status", "active"}}).body,
            Ok("Subscription activated successfully"));
  EXPECT_EQ(Admin("PATCH", "/" + sid + "/status", {{"status", "suspended"}, {"reason", "abuse"}}).body,
            Ok("Subscription suspended successfully"));
  EXPECT_EQ(Get(sid)["status"], "suspended");
  // From here the changes go by number, while the notices below still carry the public id.
  const auto number = std::to_string(SubscriptionID(sid));
  ASSERT_EQ(Admin("POST", "/" + number + "/unsuspend").status, 200);
  EXPECT_EQ(Admin("PATCH", "/" + number + "/status", {{"status", "cancelled"}, {"reason", "refund"}}).body,
            Ok("Subscription cancelled successfully"));
  EXPECT_EQ(Get(sid)["status"], "cancelled");
  // One notice for each change that took effect: activated, suspended, unsuspended, cancelled. The
  // refused requests before them added none.
  EXPECT_EQ(notifier_->Take(), (std::vector<std::string>{"activation " + sid, "deactivation " + sid,
                                                         "activation " + sid, "deactivation " + sid}));
}

TEST_F(AdminSubscriptionsAPITest, SuspendTwiceThenUnsuspend) {
  const auto sid = Create();
  const auto id = std::to_string(SubscriptionID(sid));
  notifier_->Take();
  EXPECT_EQ(Admin("POST", "/" + sid + "/suspend", json::object()).status, 400) << "reason is required";

  // The suspension clears the cached quota and tells the nodes; a repeated
  // one finds nothing to change and does neither again.
  CacheQuota(id);
  EXPECT_EQ(Admin("POST", "/" + sid + "/suspend", {{"reason", "abuse"}}).body,
            Ok("Subscription suspended successfully"));
  EXPECT_TRUE(CachedQuota(id).empty());
  EXPECT_EQ(notifier_->Take(), std::vector<std::string>{"deactivation " + sid});
  // The whole answer is kept, so the comparison after the second suspension notices a change in
  // any field it shows.
  const auto suspended = Get(sid);
  CacheQuota(id);
  EXPECT_EQ(Admin("POST", "/" + id + "/suspend", {{"reason", "again"}}).body,
            Ok("Subscription suspended successfully"));
  EXPECT_FALSE(CachedQuota(id).empty());
  EXPECT_TRUE(notifier_->Take().empty());
  EXPECT_EQ(Get(sid), suspended) << "the first reason and version stand";
  // Removes the planted entry, which also says suspended "0", so that the entry read below can
  // only come from the unsuspension.
  redis_->Do(shared::Context::Background(), {"DEL", "subscription:quota:" + id});

  // The unsuspension writes the quota again, usable.
  EXPECT_EQ(Admin("POST", "/" + id + "/unsuspend").body, Ok("Subscription unsuspended successfully"));
  EXPECT_EQ(Get(sid)["status"], "active");
  EXPECT_EQ(CachedQuota(id)["suspended"], "0");
  EXPECT_EQ(CachedQuota(id)["plan_type"], "node");
  EXPECT_EQ(notifier_->Take(), std::vector<std::string>{"activation " + sid});

  // Repeating an unsuspension is refused, unlike repeating a suspension, which is answered as
  // done.
  const auto again = Admin("POST", "/" + sid + "/unsuspend");
  EXPECT_EQ(again.status, 400) << "only a suspended subscription can be unsuspended: " << again.body;
}

TEST_F(AdminSubscriptionsAPITest, ResetUsage) {
  const auto sid = Create();
  // Taken before the suspension, to compare the period's bounds after the reset with the original
  // ones.
  const auto before = Get(sid);
  ASSERT_EQ(Admin("POST", "/" + sid + "/suspend", {{"reason", "traffic_limit_exceeded"}}).status, 200);
  const auto id = std::to_string(SubscriptionID(sid));
  // The suspension left no entry, so the one found after the reset was written by the reset.
  ASSERT_TRUE(CachedQuota(id).empty());
  notifier_->Take();

  const auto r = Admin("POST", "/" + std::to_string(SubscriptionID(sid)) + "/reset-usage");
  ASSERT_EQ(r.status, 200) << r.body;
  const json b = Body(r);
  EXPECT_EQ(b["message"], "Subscription usage reset successfully");
  const json& d = b["data"];
  EXPECT_EQ(d["subscription_id"], sid) << "the public id, not the number";
  EXPECT_EQ(d["was_suspended"], true);
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  EXPECT_TRUE(std::regex_match(d["new_period_start"].get<std::string>(), stamp)) << d;
  // The reset moves the start of the period and keeps its end. The first 19 characters are the
  // date and time to the second, as in "2025-01-31T10:20:30"; any fraction or offset after them is
  // cut and "Z" put in its place.
  EXPECT_EQ(d["new_period_end"], before["current_period_end"].get<std::string>().substr(0, 19) + "Z");
  // Timestamps in this layout sort as text in time order. Within the same second the test still
  // holds, since "Z" sorts after the "." of a fraction.
  EXPECT_GE(d["new_period_start"].get<std::string>(), before["current_period_start"].get<std::string>());
  EXPECT_EQ(Get(sid)["status"], "active");
  EXPECT_EQ(CachedQuota(id)["suspended"], "0") << "the new period's quota is cached";
  EXPECT_EQ(notifier_->Take(), std::vector<std::string>{"activation " + sid});

  // Not suspended: no activation is announced.
  EXPECT_EQ(Body(Admin("POST", "/" + sid + "/reset-usage"))["data"]["was_suspended"], false);
  EXPECT_TRUE(notifier_->Take().empty());

  ASSERT_EQ(Admin("PATCH", "/" + sid + "/status", {{"status", "cancelled"}, {"reason", "x"}}).status, 200);
  EXPECT_EQ(Admin("POST", "/" + sid + "/reset-usage").status, 400);
}

TEST_F(AdminSubscriptionsAPITest, ChangePlanByNumber) {
  const auto sid = Create();
  const auto bigger = NewPlan("bigger", AllCycles(900));
  const auto path = "/" + sid + "/plan";
  // `plan` is json so that the same call can send a public id as a string or an internal number.
  const auto change = [&](const json& plan, const std::string& when) {
    return Admin("PATCH", path, {{"new_plan_id", plan}, {"change_type", "upgrade"}, {"effective_date", when}});
  };
  EXPECT_EQ(change(bigger, "immediate").status, 400) << "a number is expected";
  EXPECT_EQ(change(PlanID(bigger), "sometime").status, 400);
  // Nothing would apply a change at the period's end: refused, not reported done.
  const auto later = change(PlanID(bigger), "period_end");
  EXPECT_EQ(later.status, 400);
  EXPECT_NE(later.body.find("not supported"), std::string::npos) << later.body;
  // None of the three refusals above changed the plan.
  EXPECT_EQ(Get(sid)["plan"]["id"], plan_);

  EXPECT_EQ(change(PlanID(bigger), "immediate").body, Ok("Plan changed successfully"));
  EXPECT_EQ(Get(sid)["plan"]["id"], bigger);
}

TEST_F(AdminSubscriptionsAPITest, Renewal) {
  const auto sid = Create();
  const auto id = SubscriptionID(sid);
  const auto before = Get(sid);
  notifier_->Take();
  EXPECT_EQ(Admin("PATCH", "/" + sid + "/status", {{"status", "renewed"}}).body,
            Refusal("validation_error", "billing cycle is required for renewal"));

  // Running: one more month from the current end.
  ASSERT_EQ(Admin("PATCH", "/" + sid + "/status", {{"status", "renewed"}, {"billing_cycle", "monthly"}}).body,
            Ok("Subscription renewed successfully"));
  const auto old_end = shared::utils::ParseRFC3339(before["end_date"].get<std::string>());
  const auto renewed = Get(sid);
  // The shortest month has 28 days, so a bound of 27 holds whichever month is added.
  EXPECT_GT(shared::utils::ParseRFC3339(renewed["end_date"].get<std::string>()), old_end + std::chrono::days(27));
  // The subscription was already running, so the nodes hear of an update and not of an activation.
  EXPECT_EQ(notifier_->Take(), std::vector<std::string>{"update " + sid});

  // Lapsed long ago: the new month starts now, not at the old end.
  Exec(
      "UPDATE subscriptions SET status = 'expired', end_date = '2020-01-15 00:00:00', "
      "current_period_end = '2020-01-15 00:00:00', current_period_start = '2019-12-15 00:00:00' WHERE id = " +
      std::to_string(id));
  const auto now = std::chrono::system_clock::now();
  ASSERT_EQ(Admin("PATCH", "/" + std::to_string(id) + "/status", {{"status", "renewed"}, {"billing_cycle", "monthly"}})
                .status,
            200);
  const auto lapsed = Get(sid);
  EXPECT_EQ(lapsed["status"], "active");
  const auto end = shared::utils::ParseRFC3339(lapsed["end_date"].get<std::string>());
  // A month from now is 28 to 31 days, which lies between the two bounds. A month added to the old
  // end would give February 2020 and fail here.
  EXPECT_GT(end, now + std::chrono::days(27));
  EXPECT_LT(end, now + std::chrono::days(32));
  // The slack allows for a stored start slightly before `now`, for instance one cut to whole
  // seconds.
  EXPECT_GE(shared::utils::ParseRFC3339(lapsed["current_period_start"].get<std::string>()),
            now - std::chrono::minutes(5));
}

// The two administrator's changes that start a subscription's usage
// period now: a usage reset and a renewal, as requests under
// /admin/subscriptions/<id>.
struct PeriodStartChange {
  const char* name;
  const char* method;
  std::string path;
  // Null for a request without a body.
  json body;
};
// The order is relied on: the test of many subscriptions takes the reset by index 0 and the
// renewal by index 1.
std::vector<PeriodStartChange> PeriodStartChanges() {
  return {{"usage reset", "POST", "/reset-usage", nullptr},
          {"renewal", "PATCH", "/status", {{"status", "renewed"}, {"billing_cycle", "monthly"}}}};
}

// Resets and renewals of many subscriptions at once, through 16 server
// workers: none waits on another's rows, so each is answered 200 and
// stored with its base, the three rows of its new start, and none of an
// older start is left.
class AdminSubscriptionsAtOnceTest : public AdminSubscriptionsAPITest {
 protected:
  void Configure() override {
    AdminSubscriptionsAPITest::Configure();
    workers_ = 16;
  }

  // Each subscription's base rows: their resource types, in order, and
  // whether each is of the subscription's "current" period start or an
  // "older" one.
  std::vector<std::pair<std::string, std::string>> Bases(const std::string& sid) {
    // The rowset fetches rows while the loop below runs, so the connection is declared first and
    // outlives it.
    shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
    soci::rowset<soci::row> rows =
        (conn->prepare
             << "SELECT b.resource_type, IF(b.period_start = s.current_period_start, 'current', 'older') FROM "
                "subscription_usage_bases b JOIN subscriptions s ON s.id = b.subscription_id WHERE "
                "s.sid = :sid ORDER BY b.resource_type, b.period_start",
         soci::use(sid, "sid"));
    // A leftover row of an earlier start would show up as an additional "older" pair and break the
    // comparison with the three expected rows.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : rows) out.emplace_back(r.get<std::string>(0), r.get<std::string>(1));
    return out;
  }
};

TEST_F(AdminSubscriptionsAtOnceTest, ResetsAndRenewalsOfManySubscriptionsAllStoreTheirBases) {
  constexpr int kSubscriptions = 30;
  std::vector<std::string> sids;
  for (int i = 0; i < kSubscriptions; ++i) sids.push_back(Create());
  // Half of them hold the base of an earlier start already.
  for (int i = 0; i < kSubscriptions; i += 2) {
    // Even indexes get a base here and odd ones have none, so the first round meets both cases at
    // once.
    ASSERT_EQ(Admin("POST", "/" + sids[i] + "/reset-usage").status, 200);
  }
  const auto reset = PeriodStartChanges()[0];
  // The rounds run on the same subscriptions, so each must clear the rows of the round before it.
  // The last one resets periods that a renewal started.
  const std::vector<PeriodStartChange> changes = {
      reset, PeriodStartChanges()[1], {"usage reset after the renewals", reset.method, reset.path, reset.body}};
  const std::vector<std::pair<std::string, std::string>> current = {
      {"", "current"}, {"forward_rule", "current"}, {"node", "current"}};
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    // Sized before any thread starts; each thread writes only its own element, so no lock is
    // needed and the vector must not grow meanwhile.
    std::vector<HttpResponse> answers(sids.size());
    std::vector<std::thread> requests;
    for (std::size_t i = 0; i < sids.size(); ++i) {
      // `i` is copied because the loop goes on changing it. The rest is captured by reference and
      // stays alive until the joins below.
      requests.emplace_back([&, i] { answers[i] = Admin(change.method, "/" + sids[i] + change.path, change.body); });
    }
    for (auto& r : requests) r.join();
    for (std::size_t i = 0; i < sids.size(); ++i) {
      EXPECT_EQ(answers[i].status, 200) << sids[i] << ": " << answers[i].body;
      EXPECT_EQ(Bases(sids[i]), current) << sids[i];
    }
  }
}

// The server reaches Redis through a relay that can stop answering.
class AdminSubscriptionsRedisStallTest : public AdminSubscriptionsAPITest {
 protected:
  void Configure() override {
    AdminSubscriptionsAPITest::Configure();
    // The relay takes the real address before cfg_ is pointed at the relay. In the other order it
    // would be told to forward to itself.
    relay_ = std::make_unique<TcpProxy>(cfg_.Redis.Host, static_cast<std::uint16_t>(cfg_.Redis.Port));
    cfg_.Redis.Host = "127.0.0.1";
    cfg_.Redis.Port = relay_->Port();
  }

  std::unique_ptr<TcpProxy> relay_;
};

// A reset or a renewal while Redis hangs cannot read the usage at its new
// start: it is answered 503, the store's time spent within its bound, and
// nothing of it is stored; once Redis answers, it goes through.
TEST_F(AdminSubscriptionsRedisStallTest, AResetOrRenewalWhileRedisHangsStoresNothing) {
  const auto sid = Create();
  const auto before = Get(sid);
  const std::vector<PeriodStartChange> changes = PeriodStartChanges();
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    relay_->Stall();
    const auto r = Admin(change.method, "/" + sid + change.path, change.body);
    // Forwarding resumes before anything is checked, so the reads below do not run against a hung
    // Redis.
    relay_->Forward();
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.body, Refusal("service unavailable"));
    const auto now = Get(sid);
    // A reset would show in the period's start and a renewal in the end date, so both are compared
    // after each change.
    EXPECT_EQ(now["current_period_start"], before["current_period_start"]);
    EXPECT_EQ(now["end_date"], before["end_date"]);
    // Creating a subscription stores no base rows and this is the only subscription, so the whole
    // table must be empty.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM subscription_usage_bases"), 0);
  }
  // The same requests now succeed, which shows that the stall was the reason for the refusals and
  // that they left nothing behind to block a retry.
  for (const auto& change : changes) {
    EXPECT_EQ(Admin(change.method, "/" + sid + change.path, change.body).status, 200) << change.name;
  }
}

TEST_F(AdminSubscriptionsAPITest, DeleteByNumberAfterCancellation) {
  const auto sid = Create();
  const auto id = std::to_string(SubscriptionID(sid));
  EXPECT_NE(Admin("DELETE", "/" + id).status, 200) << "an active subscription is not deleted";
  // Cancelled at once, which makes the subscription deletable for the next request.
  ASSERT_EQ(
      Admin("PATCH", "/" + id + "/status", {{"status", "cancelled"}, {"reason", "x"}, {"immediate", true}}).status,
      200);
  EXPECT_EQ(Admin("DELETE", "/" + id).body, Ok("Subscription deleted successfully"));
  // Deleted by number, it is gone under its public id as well.
  EXPECT_EQ(Admin("GET", "/" + sid).status, 404);
}

}  // namespace
}  // namespace tavok::testing
