// The user's reads of traffic through a real socket: GET /users/me/dashboard
// and GET /subscriptions/:sid/traffic-stats, over daily rows and hour
// buckets written the way the roll-up and the flush write them, split at the
// start of yesterday.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/subscription/usecases/subscription_change_use_cases.hpp"
#include "internal/application/subscription/usecases/subscription_lifecycle_use_cases.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"
#include "internal/infrastructure/repository/usage_repositories.hpp"
#include "internal/interfaces/http/wire/subscription.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/agent_seed.hpp"
#include "tests/support/envelope.hpp"
#include "tests/support/subscription_api_fixture.hpp"
#include "tests/support/tcp_proxy.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono;
using nlohmann::json;
namespace biztime = shared::biztime;
namespace sub = domain::subscription;

class UsageAPITest : public SubscriptionAPITest {
 protected:
  void Configure() override {
    redis_cfg_ = ScratchRedisConfig();
    cfg_.Redis = redis_cfg_;
    // The server reaches Redis through a relay a test can cut.
    relay_ = std::make_unique<TcpProxy>(redis_cfg_.Host, static_cast<std::uint16_t>(redis_cfg_.Port));
    cfg_.Redis.Host = "127.0.0.1";
    cfg_.Redis.Port = relay_->Port();
  }

  void SetUp() override {
    SubscriptionAPITest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    redis_ = infrastructure::cache::RedisClient::New(redis_cfg_);
    stats_ =
        std::make_shared<infrastructure::repository::SubscriptionUsageStatsRepositoryImpl>(store_->DB(), QuietLogger());
    plan_ = NewPlan("dash", AllCycles());
  }

  // A new active subscription of the user on plan_; its public id.
  std::string Subscribe(const SignedIn& who) {
    const auto r = As(who, "POST", "/subscriptions", json{{"plan_id", plan_}, {"billing_cycle", "monthly"}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string sid = Body(r)["data"]["subscription"]["id"];
    router_->subscriptions->UseCases.Activate->Execute(ctx_, SubscriptionID(sid));
    return sid;
  }

  void Bucket(shared::Instant hour, std::uint64_t subscription, const std::string& type, long long up, long long down,
              std::uint64_t resource = 1) {
    const std::string id = infrastructure::cache::HourID(hour);
    const std::string key = infrastructure::cache::HourlyBucketKey(id, subscription, type, resource);
    redis_->Do(ctx_, {"HINCRBY", key, "upload", std::to_string(up)});
    redis_->Do(ctx_, {"HINCRBY", key, "download", std::to_string(down)});
    redis_->Do(ctx_, {"SADD", infrastructure::cache::HourlyActiveSetKey(id), key});
  }

  void DailyRow(shared::Instant day, std::uint64_t subscription, const std::string& type, std::uint64_t up,
                std::uint64_t down, std::uint64_t resource = 1,
                const sub::Granularity& granularity = sub::Granularity::Daily()) {
    auto row = sub::NewSubscriptionUsageStats(type, resource, subscription, granularity, day);
    row->Accumulate(up, down);
    stats_->Upsert(ctx_, *row);
  }

  json Dashboard(const SignedIn& who) {
    const auto r = As(who, "GET", "/users/me/dashboard");
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r)["data"];
  }

  const shared::Context ctx_ = shared::Context::Background();
  shared::config::RedisConfig redis_cfg_;
  std::unique_ptr<TcpProxy> relay_;
  std::shared_ptr<infrastructure::cache::RedisClient> redis_;
  std::shared_ptr<infrastructure::repository::SubscriptionUsageStatsRepositoryImpl> stats_;
  std::string plan_;
};

TEST_F(UsageAPITest, CountsEachHourOnceAcrossDailyRowsAndBuckets) {
  const std::string sid = Subscribe(user_);
  const std::uint64_t id = SubscriptionID(sid);
  // The period began three business days ago.
  const auto today = biztime::StartOfDayUTC(biztime::NowUTC());
  const auto yesterday = today - hours(24);
  {
    auto repo = router_->subscriptions->SubscriptionRepo;
    auto s = repo->GetByID(ctx_, id);
    s->UpdateCurrentPeriod(today - hours(72), s->CurrentPeriodEnd());
    repo->Update(ctx_, *s);
  }
  DailyRow(today - hours(72), id, "node", 1000, 1);
  DailyRow(today - hours(48), id, "forward_rule", 200, 2);
  // Yesterday's row is written by the roll-up while its buckets still live:
  // the buckets count, the row does not count again.
  DailyRow(yesterday, id, "node", 30, 3);
  Bucket(yesterday, id, "node", 30, 3);
  Bucket(biztime::NowUTC(), id, "node", 4, 40);
  // Before the period and another user's: not this subscription's use.
  DailyRow(today - hours(96), id, "node", 99999, 0);

  const json d = Dashboard(user_);
  ASSERT_EQ(d["subscriptions"].size(), 1u);
  const json& s = d["subscriptions"][0];
  EXPECT_EQ(s["id"], sid);
  EXPECT_EQ(s["status"], "active");
  EXPECT_EQ(s["is_active"], true);
  EXPECT_EQ(s["plan"]["id"], plan_);
  EXPECT_EQ(s["plan"]["plan_type"], "node");
  EXPECT_EQ(s["usage"], (json{{"upload", 1234}, {"download", 46}, {"total", 1280}}));
  EXPECT_EQ(d["total_usage"], s["usage"]);
  // Keys in their documented order.
  const std::string raw = As(user_, "GET", "/users/me/dashboard").body;
  EXPECT_NE(raw.find("{\"subscriptions\":[{\"id\":\"" + sid + "\",\"plan\":{\"id\":"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\"total_usage\":{\"upload\":1234,\"download\":46,\"total\":1280}"), std::string::npos);
}

TEST_F(UsageAPITest, EveryStateOfTheAnswer) {
  // No subscriptions: an empty list and zeros.
  const json empty = Dashboard(admin_);
  EXPECT_EQ(empty,
            (json{{"subscriptions", json::array()}, {"total_usage", {{"upload", 0}, {"download", 0}, {"total", 0}}}}));

  const std::string a = Subscribe(user_);
  const std::string b = Subscribe(user_);
  Bucket(biztime::NowUTC(), SubscriptionID(a), "node", 5, 0);
  Bucket(biztime::NowUTC(), SubscriptionID(b), "forward_rule", 0, 7);
  router_->subscriptions->UseCases.Suspend->Execute(ctx_, {SubscriptionID(b), "manual"});
  // A plan that is gone is left out of its subscriptions.
  Exec("UPDATE plans SET deleted_at = NOW() WHERE sid = '" + plan_ + "'");

  const json d = Dashboard(user_);
  ASSERT_EQ(d["subscriptions"].size(), 2u);
  for (const auto& s : d["subscriptions"]) {
    EXPECT_FALSE(s.contains("plan")) << s;
    EXPECT_EQ(s["is_active"], s["id"] == a) << s;
    EXPECT_EQ(s["status"], s["id"] == a ? "active" : "suspended");
  }
  EXPECT_EQ(d["total_usage"], (json{{"upload", 5}, {"download", 7}, {"total", 12}}));

  EXPECT_EQ(Call("GET", "/users/me/dashboard").status, 401);
}

class TrafficStatsAPITest : public UsageAPITest {
 protected:
  void SetUp() override {
    UsageAPITest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    sid_ = Subscribe(user_);
    id_ = SubscriptionID(sid_);
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    node_ = SeedNode(*conn, "node_statsA0000", "token-a", {});
  }

  HttpResponse Stats(const std::string& query) {
    return As(user_, "GET", "/subscriptions/" + sid_ + "/traffic-stats?" + query);
  }
  static std::string Q(shared::Instant from, shared::Instant to, const std::string& more = "") {
    return "from=" + shared::utils::FormatRFC3339(from) + "&to=" + shared::utils::FormatRFC3339(to) + more;
  }

  std::string sid_;
  std::uint64_t id_ = 0;
  std::uint64_t node_ = 0;
};

// Around the cut: the days before yesterday are daily rows, yesterday and
// today are built from the hours; yesterday's row, already rolled up, is
// not shown or counted again. A resource that is gone has no public id.
TEST_F(TrafficStatsAPITest, TheDayViewAndSummarySplitAtTheStartOfYesterday) {
  const auto now = biztime::NowUTC();
  const auto today = biztime::StartOfDayUTC(now);
  const auto yesterday = today - hours(24);
  DailyRow(today - hours(72), id_, "node", 100, 1, node_);
  DailyRow(today - hours(48), id_, "forward_rule", 20, 2, 77);  // no such rule
  DailyRow(yesterday, id_, "node", 30, 3, node_);
  Bucket(yesterday, id_, "node", 30, 3, node_);
  Bucket(now, id_, "node", 4, 40, node_);
  Bucket(now, id_, "node", 5, 5, 999);  // a node since deleted

  const auto r = Stats(Q(today - hours(72), now + hours(1)));
  ASSERT_EQ(r.status, 200) << r.body;
  const json d = Body(r)["data"];
  EXPECT_EQ(d["summary"], (json{{"total_upload", 159}, {"total_download", 51}, {"total", 210}}));
  std::map<std::string, std::uint64_t> by_key;
  std::uint64_t sum = 0;
  for (const auto& rec : d["records"]) {
    by_key[rec["period"].get<std::string>() + " " + rec["resource_type"].get<std::string>() + " " +
           rec["resource_id"].get<std::string>()] += rec["total"].get<std::uint64_t>();
    sum += rec["total"].get<std::uint64_t>();
  }
  const auto day = [](shared::Instant t) { return shared::utils::FormatRFC3339(t); };
  EXPECT_EQ(by_key, (std::map<std::string, std::uint64_t>{
                        {day(today - hours(72)) + " node node_statsA0000", 101},
                        {day(today - hours(48)) + " forward_rule ", 22},
                        {day(yesterday) + " node node_statsA0000", 33},
                        {day(today) + " node node_statsA0000", 44},
                        {day(today) + " node ", 10},
                    }));
  EXPECT_EQ(sum, 210u);
  EXPECT_EQ(d["total"], 5);
  EXPECT_EQ(d["page"], 1);
  EXPECT_EQ(d["page_size"], 100);

  // Hours: only the last 48, whatever the range asks.
  const json h = Body(Stats(Q(today - hours(96), now + hours(24 * 365), "&granularity=hour")))["data"];
  std::uint64_t hour_sum = 0;
  for (const auto& rec : h["records"]) hour_sum += rec["total"].get<std::uint64_t>();
  EXPECT_EQ(hour_sum, 87u);
  EXPECT_EQ(h["records"].size(), 3u);
}

TEST_F(TrafficStatsAPITest, EmptyViewsMonthsAndPaging) {
  const auto now = biztime::NowUTC();
  // Nothing in range: null in the day view, [] in the others.
  const auto far = Q(now - hours(24 * 400), now - hours(24 * 390));
  EXPECT_TRUE(Body(Stats(far))["data"]["records"].is_null());
  EXPECT_EQ(Body(Stats(far + "&granularity=hour"))["data"]["records"], json::array());
  EXPECT_EQ(Body(Stats(far + "&granularity=month"))["data"]["records"], json::array());

  const auto month = biztime::StartOfMonthUTC(2024, 3);
  DailyRow(month, id_, "node", 7, 8, node_, sub::Granularity::Monthly());
  const json m = Body(Stats(Q(month - hours(1), month + hours(1), "&granularity=month&page=3&page_size=5000")))["data"];
  ASSERT_EQ(m["records"].size(), 1u);
  EXPECT_EQ(m["records"][0]["period"], shared::utils::FormatRFC3339(month));
  EXPECT_EQ(m["records"][0]["resource_id"], "node_statsA0000");
  EXPECT_EQ(m["records"][0]["total"], 15);
  EXPECT_EQ(m["page"], 3);
  EXPECT_EQ(m["page_size"], 100);
}

TEST_F(TrafficStatsAPITest, RefusedQueries) {
  const auto now = biztime::NowUTC();
  const std::string from = shared::utils::FormatRFC3339(now - hours(2));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"from=" + from, Refusal("from and to query parameters are required")},
      {"from=2024-01-01&to=" + from, Refusal("invalid from time format, use RFC3339")},
      {"from=" + from + "&to=tomorrow", Refusal("invalid to time format, use RFC3339")},
      {Q(now, now - hours(1)), Refusal("validation_error", "to time must be after from time")},
      {Q(now - hours(1), now, "&granularity=week"),
       Refusal("validation_error", "granularity must be one of: hour, day, month")},
  };
  for (const auto& [query, body] : cases) {
    const auto r = Stats(query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, body) << query;
  }
  // Someone else's subscription.
  EXPECT_EQ(As(admin_, "GET", "/subscriptions/" + sid_ + "/traffic-stats?" + Q(now - hours(1), now)).status, 403);
}

// /admin/traffic-stats over days around the cut. Days are business days
// (UTC+08:00), whatever the host's zone.
class AdminTrafficStatsAPITest : public UsageAPITest {
 protected:
  void SetUp() override {
    UsageAPITest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    now_ = biztime::NowUTC();
    today_ = biztime::StartOfDayUTC(now_);
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    node_a_ = SeedNode(*conn, "node_adminA0000", "token-a", {});
    node_b_ = SeedNode(*conn, "node_adminB0000", "token-b", {});
    a_ = Subscribe(user_);
    b_ = Subscribe(user_);
    other_ = NewAccount("other@example.com");
    c_ = Subscribe(other_);
  }

  static std::string Date(shared::Instant t) { return biztime::FormatInBizTimezone(t, "%Y-%m-%d"); }
  json Get(const std::string& path, const std::string& query) {
    const auto r = As(admin_, "GET", "/admin/traffic-stats/" + path + "?" + query);
    EXPECT_EQ(r.status, 200) << path << "?" << query << ": " << r.body;
    return Body(r)["data"];
  }
  std::string Range(int days_back) const {
    return "from=" + Date(today_ - hours(24 * days_back)) + "&to=" + Date(now_);
  }

  // Three days back to today: a's node traffic on node A, b's forwarding,
  // c's node traffic on node B; yesterday's row duplicates its buckets.
  void Traffic() {
    const std::uint64_t a = SubscriptionID(a_), b = SubscriptionID(b_), c = SubscriptionID(c_);
    DailyRow(today_ - hours(72), a, "node", 1000, 0, node_a_);
    DailyRow(today_ - hours(48), b, "forward_rule", 0, 300, 9);
    DailyRow(today_ - hours(48), c, "node", 50, 0, node_b_);
    DailyRow(today_ - hours(24), a, "node", 70, 0, node_a_);  // rolled up: its buckets count instead
    Bucket(today_ - hours(24), a, "node", 70, 0, node_a_);
    Bucket(now_, c, "node", 5, 5, node_b_);
  }

  shared::Instant now_{}, today_{};
  std::uint64_t node_a_ = 0, node_b_ = 0;
  std::string a_, b_, c_;
  SignedIn other_;
};

TEST_F(AdminTrafficStatsAPITest, EveryViewCountsEachHourOnceAroundTheCut) {
  Traffic();
  const json o = Get("overview", Range(3));
  EXPECT_EQ(o["total_upload"], 1125);
  EXPECT_EQ(o["total_download"], 305);
  EXPECT_EQ(o["total_traffic"], 1430);
  EXPECT_EQ(o["active_subscriptions"], 3);
  EXPECT_EQ(o["active_users"], 3);
  EXPECT_EQ(o["total_nodes"], 2);
  EXPECT_EQ(Get("overview", Range(3) + "&resource_type=forward_rule")["total_traffic"], 300);
  EXPECT_EQ(Get("overview", Range(3) + "&resource_type=other")["total_traffic"], 0);

  const json users = Get("users", Range(3));
  EXPECT_EQ(users["total"], 2);
  EXPECT_EQ(users["items"][0]["user_email"], "user@example.com");
  EXPECT_EQ(users["items"][0]["total"], 1370);
  EXPECT_EQ(users["items"][0]["subscriptions_count"], 2);
  EXPECT_EQ(users["items"][1]["total"], 60);

  const json subs = Get("subscriptions", Range(3));
  ASSERT_EQ(subs["items"].size(), 3u);
  EXPECT_EQ(subs["items"][0]["subscription_id"], a_);
  EXPECT_EQ(subs["items"][0]["total"], 1070);
  EXPECT_EQ(subs["items"][0]["plan_name"], "Plan dash");
  EXPECT_EQ(subs["items"][0]["status"], "active");
  EXPECT_EQ(subs["items"][1]["total"], 300);
  EXPECT_EQ(subs["items"][2]["total"], 60);

  const json nodes = Get("nodes", Range(3) + "&resource_type=forward_rule");  // not read by the node list
  ASSERT_EQ(nodes["items"].size(), 2u);
  EXPECT_EQ(nodes["items"][0]["node_id"], "node_adminA0000");
  EXPECT_EQ(nodes["items"][0]["total"], 1070);
  EXPECT_EQ(nodes["items"][1]["total"], 60);

  // One day, the day before yesterday, read in the business zone: only its
  // rows.
  const std::string day = Date(today_ - hours(48));
  EXPECT_EQ(Get("overview", "from=" + day + "&to=" + day)["total_traffic"], 350);
}

TEST_F(AdminTrafficStatsAPITest, GoneRowsPagingAndRefusals) {
  Traffic();
  // A deleted node, owner and subscription: still counted, never named.
  Exec("DELETE FROM node_trojan_configs WHERE node_id = " + std::to_string(node_b_));
  Exec("DELETE FROM nodes WHERE id = " + std::to_string(node_b_));
  Exec("UPDATE users SET deleted_at = NOW() WHERE email = 'other@example.com'");
  Exec("UPDATE subscriptions SET deleted_at = NOW() WHERE sid = '" + b_ + "'");
  const json nodes = Get("nodes", Range(3));
  EXPECT_EQ(nodes["total"], 2);
  EXPECT_EQ(nodes["items"].size(), 1u);
  const json subs = Get("subscriptions", Range(3) + "&page_size=5");
  EXPECT_EQ(subs["total"], 3);
  ASSERT_EQ(subs["items"].size(), 2u);
  EXPECT_EQ(subs["items"][1]["subscription_id"], c_);
  EXPECT_EQ(subs["items"][1]["user_id"], "");
  EXPECT_EQ(Get("users", Range(3))["items"][0]["subscriptions_count"], 1);

  // Past the last page: no items, the true totals.
  const json past = Get("subscriptions", Range(3) + "&page=9&page_size=2");
  EXPECT_EQ(past["items"], json::array());
  EXPECT_EQ(past["total"], 3);
  EXPECT_EQ(past["total_pages"], 2);
  EXPECT_EQ(Get("users", Range(0) + "&resource_type=none")["items"], json::array());

  const std::string today = Date(now_);
  for (const std::string& bad :
       {"from=" + today, "from=2024-02-30&to=" + today, "from=" + today + "&to=" + today + "&page=0",
        "from=" + today + "&to=" + today + "&page_size=101"}) {
    EXPECT_EQ(As(admin_, "GET", "/admin/traffic-stats/overview?" + bad).status, 400) << bad;
  }
  const auto backwards =
      As(admin_, "GET", "/admin/traffic-stats/users?from=" + today + "&to=" + Date(today_ - hours(24)));
  EXPECT_EQ(backwards.status, 400);
  EXPECT_EQ(backwards.body, Refusal("validation_error", "to time must be after from time"));
  EXPECT_EQ(As(user_, "GET", "/admin/traffic-stats/overview?" + Range(1)).status, 403);
}

TEST_F(AdminTrafficStatsAPITest, WithRedisDownTheDailyRowsStillAnswer) {
  Traffic();
  relay_->Refuse();
  EXPECT_EQ(Get("overview", Range(3))["total_traffic"], 1350);
  EXPECT_EQ(Get("subscriptions", Range(3))["total"], 3);
  EXPECT_EQ(Get("nodes", Range(3))["items"][0]["total"], 1000);
}

TEST_F(AdminTrafficStatsAPITest, RankingsAreExactAndKeepTheRanksOfRowsThatAreGone) {
  Traffic();
  const json users = Get("ranking/users", Range(3));
  ASSERT_EQ(users["items"].size(), 2u);
  EXPECT_EQ(users["items"][0], (json{{"rank", 1},
                                     {"id", Body(As(user_, "GET", "/auth/me"))["data"]["id"]},
                                     {"name", "user@example.com"},
                                     {"upload", 1070},
                                     {"download", 300},
                                     {"total", 1370}}));
  EXPECT_EQ(users["items"][1]["total"], 60);
  EXPECT_EQ(Get("ranking/users", Range(3) + "&limit=1")["items"].size(), 1u);

  Exec("UPDATE subscriptions SET deleted_at = NOW() WHERE sid = '" + b_ + "'");
  const json ranked = Get("ranking/subscriptions", Range(3));
  // An empty type is no type, in the buckets and the rows alike.
  EXPECT_EQ(Get("ranking/subscriptions", Range(3) + "&resource_type=")["items"], ranked["items"]);
  ASSERT_EQ(ranked["items"].size(), 2u);
  EXPECT_EQ(ranked["items"][0]["id"], a_);
  EXPECT_EQ(ranked["items"][0]["name"], a_);
  EXPECT_EQ(ranked["items"][1]["rank"], 3);
  EXPECT_EQ(ranked["items"][1]["id"], c_);

  for (const std::string limit : {"0", "101", "x"}) {
    EXPECT_EQ(As(admin_, "GET", "/admin/traffic-stats/ranking/users?" + Range(3) + "&limit=" + limit).status, 400);
  }
}

TEST_F(AdminTrafficStatsAPITest, TrendsByHourDayAndMonth) {
  Traffic();
  auto periods = [](const json& points) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& p : points) out.emplace_back(p["period"], p["total"]);
    return out;
  };
  const json days = Get("trend", Range(3) + "&granularity=day");
  EXPECT_EQ(days["granularity"], "day");
  EXPECT_EQ(periods(days["points"]), (std::vector<std::pair<std::string, std::uint64_t>>{
                                         {Date(today_ - hours(72)), 1000},
                                         {Date(today_ - hours(48)), 350},
                                         {Date(today_ - hours(24)), 70},
                                         {Date(today_), 10},
                                     }));
  EXPECT_EQ(Get("trend", Range(3) + "&granularity=day&resource_type=node")["points"][1]["total"], 50);

  const json hours_view = Get("trend", Range(7) + "&granularity=hour");
  EXPECT_EQ(periods(hours_view["points"]), (std::vector<std::pair<std::string, std::uint64_t>>{
                                               {biztime::FormatInBizTimezone(today_ - hours(24), "%Y-%m-%d %H:00"), 70},
                                               {biztime::FormatInBizTimezone(now_, "%Y-%m-%d %H:00"), 10},
                                           }));

  std::uint64_t month_total = 0;
  const json months = Get("trend", Range(3) + "&granularity=month");
  for (const auto& p : months["points"]) {
    EXPECT_EQ(p["period"].get<std::string>().size(), 7u) << p;
    month_total += p["total"].get<std::uint64_t>();
  }
  EXPECT_EQ(month_total, 1430u);
  EXPECT_EQ(months["points"].back()["period"], biztime::FormatInBizTimezone(now_, "%Y-%m"));

  const auto missing = As(admin_, "GET", "/admin/traffic-stats/trend?" + Range(3));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, Refusal("granularity is required"));
  EXPECT_EQ(As(admin_, "GET", "/admin/traffic-stats/trend?" + Range(3) + "&granularity=week").status, 400);
}

}  // namespace
}  // namespace tavok::testing
