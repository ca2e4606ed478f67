// The user's reads of traffic through a real socket: GET /users/me/dashboard
// and GET /subscriptions/:sid/traffic-stats, over daily rows and hour
// buckets written the way the roll-up and the flush write them, split at the
// start of yesterday.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/subscription/services/quota_service.hpp"
#include "internal/application/subscription/usecases/subscription_change_use_cases.hpp"
#include "internal/application/subscription/usecases/subscription_lifecycle_use_cases.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_subscription_traffic_cache.hpp"
#include "internal/infrastructure/repository/usage_repositories.hpp"
#include "internal/interfaces/http/wire/subscription.hpp"
#include "internal/interfaces/http/wire/usage.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/agent_seed.hpp"
#include "tests/support/envelope.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/subscription_api_fixture.hpp"
#include "tests/support/tcp_proxy.hpp"
#include "tests/support/traffic_stores.hpp"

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
  void Configure() override {
    UsageAPITest::Configure();
    log_ = logs_.Logger();
  }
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
  LogCapture logs_;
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

  // Days an instant cannot hold are the client's mistake: named, answered
  // 400 and logged as a warning, on every route of the family.
  const std::size_t logged_before = logs_.Records().size();
  const std::string from_range = "from date must be between 1678-01-01 and 2261-12-31";
  const std::string to_range = "to date must be between 1678-01-01 and 2261-12-31";
  const struct {
    std::string query;
    std::string message;
  } out_of_range[] = {
      {"from=1677-12-31&to=" + today, from_range},    {"from=0001-01-01&to=" + today, from_range},
      {"from=" + today + "&to=2262-01-01", to_range}, {"from=" + today + "&to=9999-12-31", to_range},
      {"from=1000-01-01&to=9999-12-31", from_range},
  };
  for (const std::string path : {"overview", "users", "subscriptions", "nodes", "ranking/users", "trend"}) {
    for (const auto& c : out_of_range) {
      const std::string query = c.query + (path == "trend" ? "&granularity=day" : "");
      EXPECT_EQ(As(admin_, "GET", "/admin/traffic-stats/" + path + "?" + query).body, Refusal(c.message))
          << path << "?" << query;
    }
  }
  const auto records = logs_.Records();
  for (std::size_t i = logged_before; i < records.size(); ++i) {
    EXPECT_NE(records[i].value("level", ""), "ERROR") << records[i];
  }
  // The first and the last day of the range are days like any other.
  Get("overview", "from=1678-01-01&to=2261-12-31");
}

// Every read fails alike while Redis is down: its warning is written once
// a minute, the rest counted.
TEST_F(AdminTrafficStatsAPITest, WithRedisDownTheDailyRowsStillAnswer) {
  Traffic();
  relay_->Refuse();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Get("overview", Range(3))["total_traffic"], 1350) << i;
    EXPECT_EQ(Get("subscriptions", Range(3))["total"], 3) << i;
    EXPECT_FALSE(Get("users", Range(3))["items"].empty()) << i;
  }
  EXPECT_EQ(Get("nodes", Range(3))["items"][0]["total"], 1000);
  EXPECT_EQ(logs_.WithMessage("failed to get traffic from Redis, continuing with MySQL only").size(), 1u);
  // The per-subscription and per-user reads share one cause: one record
  // for the ten of them.
  EXPECT_EQ(logs_.WithMessage("failed to get traffic from Redis").size(), 1u);
}

// Two daily rows each at the counters' end add up past it (the sums hold
// at the largest unsigned value): every traffic byte figure of every
// answer shows the counters' end, which clients that read 64-bit signed
// numbers take.
TEST_F(AdminTrafficStatsAPITest, FiguresPastTheCountersRangeAnswerTheirEnd) {
  constexpr std::uint64_t kEnd = 9223372036854775807ull;
  const std::uint64_t a = SubscriptionID(a_), b = SubscriptionID(b_);
  {
    auto repo = router_->subscriptions->SubscriptionRepo;
    auto s = repo->GetByID(ctx_, a);
    s->UpdateCurrentPeriod(today_ - hours(72), s->CurrentPeriodEnd());
    repo->Update(ctx_, *s);
  }
  DailyRow(today_ - hours(48), a, "node", kEnd, kEnd, node_a_);
  DailyRow(today_ - hours(48), b, "node", kEnd, kEnd, node_a_);

  const json overview = Get("overview", Range(3));
  const json users = Get("users", Range(3))["items"][0];
  const json subscription = Get("subscriptions", Range(3))["items"][0];
  const json node = Get("nodes", Range(3))["items"][0];
  const json ranked = Get("ranking/users", Range(3))["items"][0];
  const json trend = Get("trend", Range(3) + "&granularity=day")["points"][0];
  const json dashboard = Dashboard(user_);
  json own_usage;
  for (const auto& e : dashboard["subscriptions"]) {
    if (e["id"] == a_) own_usage = e["usage"];
  }
  const auto own =
      As(user_, "GET",
         "/subscriptions/" + a_ + "/traffic-stats?from=" + shared::utils::FormatRFC3339(today_ - hours(72)) +
             "&to=" + shared::utils::FormatRFC3339(now_) + "&granularity=day");
  ASSERT_EQ(own.status, 200) << own.body;
  const json stats = Body(own)["data"];
  const std::vector<std::pair<std::string, json>> figures = {
      {"overview total_upload", overview["total_upload"]},
      {"overview total_download", overview["total_download"]},
      {"overview total_traffic", overview["total_traffic"]},
      {"users upload", users["upload"]},
      {"users total", users["total"]},
      {"subscriptions total", subscription["total"]},
      {"nodes download", node["download"]},
      {"nodes total", node["total"]},
      {"ranking upload", ranked["upload"]},
      {"ranking total", ranked["total"]},
      {"trend upload", trend["upload"]},
      {"trend total", trend["total"]},
      {"dashboard usage total", own_usage["total"]},
      {"dashboard total_usage upload", dashboard["total_usage"]["upload"]},
      {"dashboard total_usage total", dashboard["total_usage"]["total"]},
      {"traffic-stats record total", stats["records"][0]["total"]},
      {"traffic-stats summary total", stats["summary"]["total"]},
  };
  for (const auto& [name, figure] : figures) EXPECT_EQ(figure, json(kEnd)) << name;
  // One row's own upload is within the range and shown as it is.
  EXPECT_EQ(subscription["upload"], json(kEnd));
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

// A bucket of another kind in the current hour (set by hand, or by another
// program): the hour's point of the trend counts the hour's other buckets,
// and the key is replaced with one record naming it.
TEST_F(AdminTrafficStatsAPITest, AnHoursTrendPointCountsItsBucketsBesideOneOfAnotherKind) {
  Traffic();
  const std::uint64_t a = SubscriptionID(a_), c = SubscriptionID(c_);
  Bucket(now_, a, "node", 7, 3, node_a_);
  const std::string foreign =
      infrastructure::cache::HourlyBucketKey(infrastructure::cache::HourID(now_), c, "node", node_b_);
  redis_->Do(ctx_, {"DEL", foreign});
  redis_->Do(ctx_, {"SET", foreign, "planted"});
  const json hours_view = Get("trend", Range(7) + "&granularity=hour");
  ASSERT_EQ(hours_view["points"].size(), 2u) << hours_view;
  EXPECT_EQ(hours_view["points"][0]["total"], 70);
  EXPECT_EQ(hours_view["points"][1]["period"], biztime::FormatInBizTimezone(now_, "%Y-%m-%d %H:00"));
  EXPECT_EQ(hours_view["points"][1]["total"], 10) << "a's bucket, without c's of another kind";
  std::size_t named = 0;
  for (const auto& r : logs_.WithMessage("traffic key held another kind of value and was written anew")) {
    named += r.value("key", "") == foreign ? 1 : 0;
  }
  EXPECT_EQ(named, 1u);
  EXPECT_EQ(redis_->Do(ctx_, {"TYPE", foreign}).AsString(), "none");
}

// An hour's set of bucket keys and the day's sums lost after a flush (an
// eviction, or an operator): the dashboard, the statistics and the quota
// still count every bucket, whether a read meets the loss first or the
// next flush does (which raises only a's bucket: b's and c's must be found
// without being raised again).
TEST_F(AdminTrafficStatsAPITest, ALostHourSetHidesNoBucketFromTheSumsBuiltAgain) {
  namespace cache = infrastructure::cache;
  const std::uint64_t a = SubscriptionID(a_), b = SubscriptionID(b_), c = SubscriptionID(c_);
  for (const std::uint64_t id : {a, b, c}) {
    auto repo = router_->subscriptions->SubscriptionRepo;
    auto s = repo->GetByID(ctx_, id);
    s->UpdateCurrentPeriod(today_ - hours(72), s->CurrentPeriodEnd());
    repo->Update(ctx_, *s);
  }
  const ProcessTraffic writer(redis_, QuietLogger());
  auto& staging = *writer.staging;
  std::uint64_t sequence = 0;
  const auto flush_a = [&] {
    staging.IncrementSubscriptionTraffic(ctx_, node_a_, a, 700, 70, {"lost-set", ++sequence});
    staging.FlushToDatabase(ctx_);
  };
  // Each subscription's bytes of the type (every type without one), summed
  // from its buckets found by their keys alone.
  const auto from_buckets = [&](std::uint64_t id, const std::optional<std::string>& type) {
    std::uint64_t total = 0;
    for (const auto& key : redis_->Do(ctx_, {"KEYS", "sub_hourly:??????????:" + std::to_string(id) + ":*"}).AsArray()) {
      const auto k = cache::ParseHourlyTrafficKey(key.AsString());
      if (type && k.ResourceType != *type) continue;
      for (const char* side : {"upload", "download"}) {
        total += std::stoull(redis_->Do(ctx_, {"HGET", key.AsString(), side}).AsOptionalString().value_or("0"));
      }
    }
    return total;
  };

  struct Case {
    const char* name;
    bool flush_first;
  };
  for (const Case& k : {Case{"a read meets the loss first", false}, Case{"the next flush meets it first", true}}) {
    SCOPED_TRACE(k.name);
    flush_a();
    staging.IncrementSubscriptionTraffic(ctx_, node_b_, c, 50, 5, {"lost-set", ++sequence});
    staging.FlushToDatabase(ctx_);
    writer.buckets->Raise(ctx_, b, "forward_rule", 9, 30, 300);
    // Read once: the sums are built, and the server keeps what it read.
    Dashboard(user_);
    Get("overview", Range(0));

    const std::string day = biztime::FormatInBizTimezone(biztime::NowUTC(), "%Y%m%d");
    std::vector<std::string> lost;
    for (const std::string& pattern : {std::string(cache::kHourlyActiveSetPrefix) + "*", "sub_daily:" + day + ":*"}) {
      for (const auto& key : redis_->Do(ctx_, {"KEYS", pattern}).AsArray()) lost.push_back(key.AsString());
    }
    ASSERT_FALSE(lost.empty());
    for (const auto& key : lost) redis_->Do(ctx_, {"DEL", key});
    if (k.flush_first) flush_a();

    const std::uint64_t want_a = from_buckets(a, std::nullopt), want_b = from_buckets(b, std::nullopt),
                        want_c = from_buckets(c, std::nullopt);
    const json d = Dashboard(user_);
    std::map<std::string, std::uint64_t> usage;
    for (const auto& s : d["subscriptions"]) usage[s["id"]] = s["usage"]["total"];
    EXPECT_EQ(usage, (std::map<std::string, std::uint64_t>{{a_, want_a}, {b_, want_b}}));
    EXPECT_EQ(d["total_usage"]["total"], want_a + want_b);

    EXPECT_EQ(Get("overview", Range(0))["total_traffic"], want_a + want_b + want_c);
    std::map<std::string, std::uint64_t> listed;
    const json subscriptions = Get("subscriptions", Range(0));
    for (const auto& s : subscriptions["items"]) listed[s["subscription_id"]] = s["total"];
    EXPECT_EQ(listed, (std::map<std::string, std::uint64_t>{{a_, want_a}, {b_, want_b}, {c_, want_c}}));
    const auto stats = As(user_, "GET",
                          "/subscriptions/" + a_ + "/traffic-stats?from=" + shared::utils::FormatRFC3339(today_) +
                              "&to=" + shared::utils::FormatRFC3339(biztime::NowUTC() + hours(1)));
    ASSERT_EQ(stats.status, 200) << stats.body;
    EXPECT_EQ(Body(stats)["data"]["summary"]["total"], want_a);

    // The quota (and the links' Subscription-Userinfo, which reads the same
    // use) of each plan's types.
    for (const std::uint64_t id : {a, b, c}) {
      const auto quota = router_->usage->QuotaService->GetSubscriptionQuota(ctx_, id);
      ASSERT_TRUE(quota) << id;
      EXPECT_EQ(quota->UsedBytes, from_buckets(id, application::subscription::ResourceTypeForPlan(quota->PlanType)))
          << id;
    }
  }
}

// Every statistic against a sum worked out item by item over the raw daily
// rows and hour buckets. The clock stands at 10:30 on 1 March in the
// business zone (UTC+08:00): yesterday, the first day read from the
// buckets, is the last day of February; the day before it is read from its
// daily row although its last bucket still lives; yesterday's row, already
// rolled up, is not read. The process's own zone is eight hours behind UTC,
// so its calendar day never matches the business day, and two buckets an
// hour apart on the same UTC date fall on two business days.
class ExactTrafficStatsTest : public UsageAPITest {
 protected:
  // A business-zone local time of 2025.
  static shared::Instant At(unsigned month, unsigned day, int hour = 0, int minute = 0) {
    return biztime::FromBizLocal(local_days{year{2025} / month / day} + hours(hour) + minutes(minute));
  }
  static shared::Instant Now() { return At(3, 1, 10, 30); }
  static shared::Instant Split() { return At(2, 28); }  // the start of yesterday

  struct Item {
    std::string sub;  // "a1", "a2", "b1", "c1" (today's buckets only), "d1" (deleted later) or "" for none
    std::string type;
    std::uint64_t resource = 0;  // 1 and 2: the nodes n1, n2; 7: a rule that is gone
    unsigned month = 0, day = 0;
    int hour = -1;  // -1: a daily row; else a bucket of that business hour
    std::uint64_t up = 0, down = 0;
    shared::Instant Start() const { return At(month, day, hour < 0 ? 0 : hour); }
    std::uint64_t Total() const { return up + down; }
  };

  void SetUp() override {
    setenv("TZ", "Etc/GMT+8", 1);
    tzset();
    UsageAPITest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    other_ = NewAccount("other@example.com");
    subs_ = {{"a1", Subscribe(user_)},
             {"a2", Subscribe(user_)},
             {"b1", Subscribe(other_)},
             {"d1", Subscribe(user_)},
             {"c1", Subscribe(other_)}};
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    nodes_ = {{1, SeedNode(*conn, "node_exact10000", "token-1", {})},
              {2, SeedNode(*conn, "node_exact20000", "token-2", {})}};
    items_ = {
        {"a1", "node", 1, 1, 30, -1, 1, 2},
        {"b1", "forward_rule", 7, 1, 30, -1, 40, 0},
        {"a1", "node", 1, 1, 31, -1, 100, 3},
        {"d1", "node", 2, 1, 31, -1, 5000, 0},
        {"", "node", 2, 1, 31, -1, 7, 7},
        {"a2", "forward_rule", 7, 2, 1, -1, 0, 900},
        {"b1", "node", 2, 2, 1, -1, 20, 30},
        {"a1", "node", 2, 2, 26, -1, 11, 13},
        {"a1", "node", 1, 2, 27, -1, 300, 1},
        {"b1", "node", 1, 2, 27, -1, 2, 600},
        {"d1", "forward_rule", 7, 2, 27, -1, 0, 70},
        {"a1", "node", 1, 2, 28, -1, 80000, 80000},
        {"a1", "node", 1, 2, 27, 23, 123456, 0},
        {"a1", "node", 1, 2, 28, 0, 4, 4},
        {"b1", "node", 2, 2, 28, 23, 30, 3},
        {"a2", "forward_rule", 7, 2, 28, 23, 8, 0},
        {"a1", "forward_rule", 7, 3, 1, 0, 1000, 10},
        {"d1", "node", 1, 3, 1, 0, 9, 9},
        {"a2", "node", 2, 3, 1, 10, 6, 60},
        {"b1", "node", 1, 3, 1, 10, 500, 5},
        {"c1", "node", 2, 3, 1, 9, 3000, 1},
    };
    // January in one roll-up write, the rest row by row.
    std::vector<sub::UsageStatsPtr> january;
    for (const Item& i : items_) {
      if (i.hour >= 0) {
        Raise(i);
        continue;
      }
      const std::uint64_t id = ID(i.sub);
      auto row = sub::NewSubscriptionUsageStats(i.type, Resource(i), id == 0 ? std::nullopt : std::optional(id),
                                                sub::Granularity::Daily(), i.Start());
      row->Accumulate(i.up, i.down);
      if (i.month == 1) {
        january.push_back(std::move(row));
      } else {
        stats_->Upsert(ctx_, *row);
      }
    }
    stats_->UpsertAll(ctx_, january);
    DailyRow(At(1, 1), ID("a1"), "node", 77, 0, nodes_[1], sub::Granularity::Monthly());
    // Deleted after its traffic was rolled up.
    Exec("UPDATE subscriptions SET deleted_at = NOW() WHERE sid = '" + subs_["d1"] + "'");
  }

  void TearDown() override {
    UsageAPITest::TearDown();
    unsetenv("TZ");
    tzset();
  }

  // A bucket raised the way the server raises one, in its own hour; the
  // clock goes back to now.
  void Raise(const Item& i) {
    clock_.Set(i.Start());
    ProcessTraffic(redis_, QuietLogger())
        .buckets->Raise(ctx_, ID(i.sub), i.type, Resource(i), static_cast<std::int64_t>(i.up),
                        static_cast<std::int64_t>(i.down));
    clock_.Set(Now());
  }

  std::uint64_t ID(const std::string& name) { return name.empty() ? 0 : SubscriptionID(subs_[name]); }
  std::uint64_t Resource(const Item& i) { return i.type == "node" ? nodes_[i.resource] : i.resource; }
  static std::string Date(shared::Instant t) { return biztime::FormatInBizTimezone(t, "%Y-%m-%d"); }

  // Whether the admin statistics of business days [from, to] count the item:
  // daily rows of the days before yesterday, buckets from yesterday on.
  static bool Counted(const Item& i, shared::Instant from, shared::Instant to, const std::optional<std::string>& type) {
    if (type && i.type != *type) return false;
    const shared::Instant day = At(i.month, i.day);
    if (day < from || day > to) return false;
    return i.hour < 0 ? day < Split() : day >= Split() && i.Start() <= Now();
  }

  json Get(const SignedIn& who, const std::string& target) {
    const auto r = As(who, "GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return Body(r)["data"];
  }

  ManualClock clock_{Now()};
  SignedIn other_;
  std::map<std::string, std::string> subs_;  // name -> public id
  std::map<std::uint64_t, std::uint64_t> nodes_;
  std::vector<Item> items_;
};

TEST_F(ExactTrafficStatsTest, EveryFigureIsTheSumOfItsRowsAndBuckets) {
  using Sums = std::map<std::string, std::uint64_t>;
  using Ranked = std::vector<std::pair<std::string, std::uint64_t>>;
  const std::string a_email = "user@example.com", b_email = "other@example.com";
  // The live subscriptions' owners; the deleted ones are counted, never
  // shown.
  std::map<std::string, std::string> owner = {{"a1", a_email}, {"a2", a_email}, {"b1", b_email}, {"c1", b_email}};
  std::set<std::string> gone = {"d1"};
  const std::map<std::uint64_t, std::string> node_sid = {{1, "node_exact10000"}, {2, "node_exact20000"}};
  auto sorted = [](const Sums& sums) {
    Ranked out(sums.begin(), sums.end());
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
  };

  struct Range {
    shared::Instant from, to;
  };
  const Range ranges[] = {
      {At(1, 30), At(3, 1)},   // everything
      {At(1, 31), At(1, 31)},  // one day, a month's last
      {At(2, 27), At(2, 28)},  // a daily row's day and a bucket day
      {At(2, 28), At(3, 1)},   // buckets only, across a business midnight
      {At(3, 1), At(3, 1)},    // today
      {At(1, 1), At(2, 26)},   // daily rows only
  };
  const std::optional<std::string> types[] = {std::nullopt, "node", "forward_rule", "other"};
  auto check = [&](const std::string& phase) {
    SCOPED_TRACE(phase);
    for (const Range& range : ranges) {
      for (const auto& type : types) {
        const std::string query =
            "from=" + Date(range.from) + "&to=" + Date(range.to) + (type ? "&resource_type=" + *type : std::string());
        SCOPED_TRACE(query);
        std::uint64_t up = 0, down = 0;
        Sums per_sub, per_user, per_node, per_day, per_month, per_hour;
        std::map<std::string, std::set<std::string>> user_subs;
        for (const Item& i : items_) {
          if (i.hour >= 0 && (!type || i.type == *type) &&
              i.Start() >= biztime::TruncateToHourInBiz(std::max(range.from, Now() - hours(48))) &&
              i.Start() <= Now() && At(i.month, i.day) <= range.to && At(i.month, i.day) >= range.from) {
            per_hour[biztime::FormatInBizTimezone(i.Start(), "%Y-%m-%d %H:00")] += i.Total();
          }
          if (!Counted(i, range.from, range.to, type)) continue;
          up += i.up;
          down += i.down;
          if (!i.sub.empty()) per_sub[subs_[i.sub]] += i.Total();
          if (owner.count(i.sub)) {
            per_user[owner.at(i.sub)] += i.Total();
            user_subs[owner.at(i.sub)].insert(i.sub);
          }
          if (i.type == "node") per_node[node_sid.at(i.resource)] += i.Total();
          per_day[Date(i.Start())] += i.Total();
          per_month[biztime::FormatInBizTimezone(i.Start(), "%Y-%m")] += i.Total();
        }
        // The node list counts node traffic whatever the type asked.
        Sums all_nodes;
        for (const Item& i : items_) {
          if (i.type == "node" && Counted(i, range.from, range.to, std::nullopt)) {
            all_nodes[node_sid.at(i.resource)] += i.Total();
          }
        }

        const json o = Get(admin_, "/admin/traffic-stats/overview?" + query);
        EXPECT_EQ(o["total_upload"], up);
        EXPECT_EQ(o["total_download"], down);
        EXPECT_EQ(o["total_traffic"], up + down);

        const json users = Get(admin_, "/admin/traffic-stats/users?page_size=100&" + query);
        Sums got_users;
        std::map<std::string, int> got_counts, want_counts;
        for (const auto& u : users["items"]) {
          got_users[u["user_email"].get<std::string>()] = u["total"].get<std::uint64_t>();
          got_counts[u["user_email"].get<std::string>()] = u["subscriptions_count"].get<int>();
        }
        for (const auto& [email, names] : user_subs) want_counts[email] = static_cast<int>(names.size());
        EXPECT_EQ(got_users, per_user);
        EXPECT_EQ(got_counts, want_counts);
        EXPECT_EQ(users["total"], per_user.size());

        const json subs = Get(admin_, "/admin/traffic-stats/subscriptions?page_size=100&" + query);
        Sums got_subs, live_subs = per_sub;
        for (const auto& name : gone) live_subs.erase(subs_[name]);
        for (const auto& e : subs["items"])
          got_subs[e["subscription_id"].get<std::string>()] = e["total"].get<std::uint64_t>();
        EXPECT_EQ(got_subs, live_subs);
        EXPECT_EQ(subs["total"], per_sub.size()) << "the deleted subscription is counted, not shown";

        const json nodes = Get(admin_, "/admin/traffic-stats/nodes?page_size=100&" + query);
        Sums got_nodes;
        for (const auto& e : nodes["items"])
          got_nodes[e["node_id"].get<std::string>()] = e["total"].get<std::uint64_t>();
        EXPECT_EQ(got_nodes, all_nodes);
        EXPECT_EQ(nodes["total"], all_nodes.size());

        Ranked got_user_rank, got_sub_rank;
        std::vector<int> sub_ranks, want_sub_ranks;
        const json user_ranking = Get(admin_, "/admin/traffic-stats/ranking/users?limit=100&" + query);
        for (const auto& e : user_ranking["items"]) {
          got_user_rank.emplace_back(e["name"].get<std::string>(), e["total"].get<std::uint64_t>());
        }
        EXPECT_EQ(got_user_rank, sorted(per_user));
        Ranked want_sub_rank;
        const Ranked all_ranked = sorted(per_sub);
        for (std::size_t r = 0; r < all_ranked.size(); ++r) {
          if (std::any_of(gone.begin(), gone.end(),
                          [&](const auto& name) { return all_ranked[r].first == subs_[name]; })) {
            continue;  // its rank stays unused
          }
          want_sub_rank.push_back(all_ranked[r]);
          want_sub_ranks.push_back(static_cast<int>(r + 1));
        }
        const json sub_ranking = Get(admin_, "/admin/traffic-stats/ranking/subscriptions?limit=100&" + query);
        for (const auto& e : sub_ranking["items"]) {
          got_sub_rank.emplace_back(e["id"].get<std::string>(), e["total"].get<std::uint64_t>());
          sub_ranks.push_back(e["rank"].get<int>());
        }
        EXPECT_EQ(got_sub_rank, want_sub_rank);
        EXPECT_EQ(sub_ranks, want_sub_ranks);

        for (const auto& [granularity, want] :
             std::vector<std::pair<std::string, Sums>>{{"day", per_day}, {"month", per_month}, {"hour", per_hour}}) {
          Sums got;
          const json trend = Get(admin_, "/admin/traffic-stats/trend?granularity=" + granularity + "&" + query);
          for (const auto& p : trend["points"]) {
            got[p["period"].get<std::string>()] += p["total"].get<std::uint64_t>();
          }
          EXPECT_EQ(got, want) << granularity;
        }
      }
    }
  };
  check("as seeded");

  // What changes the figures, each through its own path, read at once:
  // a subscription deleted, a day's row written again, a bucket raised.
  router_->subscriptions->SubscriptionRepo->Delete(ctx_, ID("a2"));
  owner.erase("a2");
  gone.insert("a2");
  for (Item& i : items_) {
    if (i.sub == "b1" && i.month == 2 && i.day == 1 && i.hour < 0) {
      i.up += 4000;
      auto row = sub::NewSubscriptionUsageStats(i.type, Resource(i), ID(i.sub), sub::Granularity::Daily(), i.Start());
      row->Accumulate(i.up, i.down);
      stats_->Upsert(ctx_, *row);
    }
  }
  items_.push_back({"a1", "node", 1, 3, 1, 10, 70, 7});
  Raise(items_.back());
  check("after changes");

  // One subscription's own view, from the start of a business day to now:
  // the summary, and its days per resource.
  const std::string a1 = subs_["a1"];
  for (const shared::Instant from : {At(1, 30), At(2, 27), At(2, 28), At(3, 1)}) {
    SCOPED_TRACE(Date(from));
    std::uint64_t up = 0, down = 0;
    Sums per_day, per_hour;
    for (const Item& i : items_) {
      if (i.sub != "a1") continue;
      const std::string resource = i.type == "node" ? node_sid.at(i.resource) : "";
      if (i.hour >= 0 && i.Start() >= biztime::TruncateToHourInBiz(Now() - hours(48)) && i.Start() >= from) {
        per_hour[shared::utils::FormatRFC3339(i.Start()) + " " + i.type + " " + resource] += i.Total();
      }
      if (!Counted(i, from, At(3, 1), std::nullopt)) continue;
      up += i.up;
      down += i.down;
      per_day[shared::utils::FormatRFC3339(At(i.month, i.day)) + " " + i.type + " " + resource] += i.Total();
    }
    const std::string range =
        "from=" + shared::utils::FormatRFC3339(from) + "&to=" + shared::utils::FormatRFC3339(Now());
    const json d = Get(user_, "/subscriptions/" + a1 + "/traffic-stats?" + range);
    EXPECT_EQ(d["summary"], (json{{"total_upload", up}, {"total_download", down}, {"total", up + down}}));
    Sums got_days, got_hours;
    for (const auto& rec : d["records"]) {
      got_days[rec["period"].get<std::string>() + " " + rec["resource_type"].get<std::string>() + " " +
               rec["resource_id"].get<std::string>()] += rec["total"].get<std::uint64_t>();
    }
    EXPECT_EQ(got_days, per_day);
    const json hours_view = Get(user_, "/subscriptions/" + a1 + "/traffic-stats?granularity=hour&" + range);
    for (const auto& rec : hours_view["records"]) {
      got_hours[rec["period"].get<std::string>() + " " + rec["resource_type"].get<std::string>() + " " +
                rec["resource_id"].get<std::string>()] += rec["total"].get<std::uint64_t>();
    }
    EXPECT_EQ(got_hours, per_hour);
  }
  const json months = Get(user_, "/subscriptions/" + a1 +
                                     "/traffic-stats?granularity=month&from=" + shared::utils::FormatRFC3339(At(1, 1)) +
                                     "&to=" + shared::utils::FormatRFC3339(Now()));
  ASSERT_EQ(months["records"].size(), 1u);
  EXPECT_EQ(months["records"][0]["total"], 77);
}

}  // namespace
}  // namespace tavok::testing
