// GET /users/me/dashboard through a real socket: the signed-in user's
// subscriptions with the traffic of their current periods, read from the
// daily rows and the hour buckets split at the start of yesterday.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/application/subscription/usecases/subscription_change_use_cases.hpp"
#include "internal/application/subscription/usecases/subscription_lifecycle_use_cases.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"
#include "internal/infrastructure/repository/usage_repositories.hpp"
#include "internal/interfaces/http/wire/subscription.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "tests/support/subscription_api_fixture.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono;
using nlohmann::json;
namespace biztime = shared::biztime;
namespace sub = domain::subscription;

// Seeds a signed-in user's traffic in both places the dashboard reads, then checks the JSON the
// route answers. Set-up opens the test's own Redis client and daily-row repository beside the
// running server and makes one plan that the subscriptions share. Each test subscribes through the
// API, activates through the use case, writes usage straight into the stores and only then asks
// for the dashboard. Redis and the database are thus the only link between the seeded numbers and
// the answer.
class DashboardAPITest : public SubscriptionAPITest {
 protected:
  // The server and the test's own client get the same settings, so buckets written by the test
  // land where the route looks for them.
  void Configure() override {
    redis_cfg_ = ScratchRedisConfig();
    cfg_.Redis = redis_cfg_;
  }

  void SetUp() override {
    SubscriptionAPITest::SetUp();
    // A fatal failure or a skip in the base only returns from the base's SetUp. Without this check
    // the lines below would go on to use a store that may not be there.
    if (HasFatalFailure() || IsSkipped()) return;
    redis_ = infrastructure::cache::RedisClient::New(redis_cfg_);
    stats_ = std::make_shared<infrastructure::repository::SubscriptionUsageStatsRepositoryImpl>(store_->DB(),
                                                                                               QuietLogger());
    plan_ = NewPlan("dash", AllCycles());
  }

  // A new active subscription of the user on plan_; its public id.
  std::string Subscribe(const SignedIn& who) {
    const auto r = As(who, "POST", "/subscriptions", json{{"plan_id", plan_}, {"billing_cycle", "monthly"}}.dump());
    // ASSERT needs a function that returns void, so a refused request is only noted here and the
    // run goes on.
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string sid = Body(r)["data"]["subscription"]["id"];
    router_->subscriptions->UseCases.Activate->Execute(ctx_, SubscriptionID(sid));
    return sid;
  }

  // Adds to the hour's counters instead of setting them, so two calls for one hour sum up. The key
  // also joins that hour's active set. The resource id is fixed at 1, as in DailyRow.
  void Bucket(shared::Instant hour, std::uint64_t subscription, const std::string& type, long long up,
              long long down) {
    const std::string id = infrastructure::cache::HourID(hour);
    const std::string key = infrastructure::cache::HourlyBucketKey(id, subscription, type, 1);
    redis_->Do(ctx_, {"HINCRBY", key, "upload", std::to_string(up)});
    redis_->Do(ctx_, {"HINCRBY", key, "download", std::to_string(down)});
    redis_->Do(ctx_, {"SADD", infrastructure::cache::HourlyActiveSetKey(id), key});
  }

  void DailyRow(shared::Instant day, std::uint64_t subscription, const std::string& type, std::uint64_t up,
                std::uint64_t down) {
    auto row = sub::NewSubscriptionUsageStats(type, 1, subscription, sub::Granularity::Daily(), day);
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
  std::shared_ptr<infrastructure::cache::RedisClient> redis_;
  std::shared_ptr<infrastructure::repository::SubscriptionUsageStatsRepositoryImpl> stats_;
  std::string plan_;
};

TEST_F(DashboardAPITest, CountsEachHourOnceAcrossDailyRowsAndBuckets) {
  const std::string sid = Subscribe(user_);
  const std::uint64_t id = SubscriptionID(sid);
  // The period began three business days ago.
  const auto today = biztime::StartOfDayUTC(biztime::NowUTC());
  const auto yesterday = today - hours(24);
  {
    auto repo = router_->subscriptions->SubscriptionRepo;
    auto s = repo->GetByID(ctx_, id);
    // Only the start moves; the end is kept. This makes the row dated 72 hours before today the
    // first one inside the period and the row at 96 hours the one just outside.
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
  // Stops the test here if the list is empty, since indexing a const JSON array past its end is
  // undefined.
  ASSERT_EQ(d["subscriptions"].size(), 1u);
  const json& s = d["subscriptions"][0];
  EXPECT_EQ(s["id"], sid);
  EXPECT_EQ(s["status"], "active");
  EXPECT_EQ(s["is_active"], true);
  EXPECT_EQ(s["plan"]["id"], plan_);
  EXPECT_EQ(s["plan"]["plan_type"], "node");
  // Upload is 1000 + 200 + 30 + 4 = 1234 and download 1 + 2 + 3 + 40 = 46. Counting yesterday from
  // both its row and its bucket would give 1264 and 49.
  EXPECT_EQ(s["usage"], (json{{"upload", 1234}, {"download", 46}, {"total", 1280}}));
  EXPECT_EQ(d["total_usage"], s["usage"]);
  // Keys in their documented order.
  const std::string raw = As(user_, "GET", "/users/me/dashboard").body;
  // Parsed objects keep their keys sorted, so only the raw text can show the order in which the
  // server wrote them.
  EXPECT_NE(raw.find("{\"subscriptions\":[{\"id\":\"" + sid + "\",\"plan\":{\"id\":"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\"total_usage\":{\"upload\":1234,\"download\":46,\"total\":1280}"), std::string::npos);
}

TEST_F(DashboardAPITest, EveryStateOfTheAnswer) {
  // No subscriptions: an empty list and zeros.
  const json empty = Dashboard(admin_);
  EXPECT_EQ(empty, (json{{"subscriptions", json::array()},
                         {"total_usage", {{"upload", 0}, {"download", 0}, {"total", 0}}}}));

  const std::string a = Subscribe(user_);
  const std::string b = Subscribe(user_);
  Bucket(biztime::NowUTC(), SubscriptionID(a), "node", 5, 0);
  Bucket(biztime::NowUTC(), SubscriptionID(b), "forward_rule", 0, 7);
  // The suspended subscription stays in the list, and its 7 bytes of download still count in the
  // total below.
  router_->subscriptions->UseCases.Suspend->Execute(ctx_, {SubscriptionID(b), "manual"});
  // A plan that is gone is left out of its subscriptions.
  Exec("UPDATE plans SET deleted_at = NOW() WHERE sid = '" + plan_ + "'");

  const json d = Dashboard(user_);
  ASSERT_EQ(d["subscriptions"].size(), 2u);
  // Entries are told apart by id, so the test does not depend on the order of the list.
  for (const auto& s : d["subscriptions"]) {
    EXPECT_FALSE(s.contains("plan")) << s;
    EXPECT_EQ(s["is_active"], s["id"] == a) << s;
    EXPECT_EQ(s["status"], s["id"] == a ? "active" : "suspended");
  }
  EXPECT_EQ(d["total_usage"], (json{{"upload", 5}, {"download", 7}, {"total", 12}}));

  // Sent without a sign-in, unlike the requests made through As.
  EXPECT_EQ(Call("GET", "/users/me/dashboard").status, 401);
}

}  // namespace
}  // namespace tavok::testing
