// One agent that drives counters to the end of their range, scaled down
// (the counters set near the maximum directly), and an honest subscription
// on the same node and rule beside it, on the real Redis and MariaDB: the
// honest bytes reach their bucket, their hour sums and, after the roll-up,
// their daily row exactly once, and no flush fails.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>

#include "internal/domain/subscription/usage.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/redis_reads.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/traffic_stores.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono;
namespace cache = infrastructure::cache;
namespace biztime = shared::biztime;

const std::string kMax = "9223372036854775807";
const std::string kNearMax = "9223372036854775307";  // 500 bytes below it

class TrafficCounterRangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    stores_ = std::make_unique<TrafficStores>("counter_range", logs_.Logger());
  }

  void Set(const std::string& key, const std::string& field, const std::string& value) {
    stores_->redis->Do(ctx_, {"HSET", key, field, value});
  }
  std::tuple<std::string, std::string> Counters(const std::string& key) {
    auto h = RedisHash(*stores_->redis, key);
    return {h["upload"], h["download"]};
  }

  const shared::Context ctx_ = shared::Context::Background();
  LogCapture logs_;
  std::unique_ptr<TrafficStores> stores_;
};

// Hostile subscription 1 and honest subscription 3 on node 5 and rules 8
// (subscription 1's) and 9 (3's). The day's sums over everyone (the
// totals, node 5's and the rules' resource sums) stand 500 bytes below the
// maximum, and so do subscription 1's own bucket of the node and of its
// rule: its bytes then hold the shared sums at the maximum or are refused,
// and subscription 3's are counted once, whatever the flushes.
TEST_F(TrafficCounterRangeTest, AnotherSubscriptionsCountersNeitherFailAFlushNorCountItsBytesTwice) {
  const shared::Instant day = biztime::StartOfDayUTC(biztime::FromBizLocal(local_days{2024y / June / 3}));
  ManualClock clock(day + hours(10) + minutes(5));
  const std::string hour = cache::HourID(clock.Now()), d = hour.substr(0, 8);
  const auto sums = [&](const std::string& kind) { return "sub_daily:" + d + ":" + kind; };
  const std::string hostile_bucket = cache::HourlyBucketKey(hour, 1, "node", 5);
  const std::string honest_bucket = cache::HourlyBucketKey(hour, 3, "node", 5);
  const std::string hostile_rule = cache::HourlyBucketKey(hour, 1, "forward_rule", 8);
  const std::string honest_rule = cache::HourlyBucketKey(hour, 3, "forward_rule", 9);

  // The day as the hostile agent left it.
  stores_->staging->IncrementSubscriptionTraffic(ctx_, 5, 1, 1, 1, {});
  stores_->staging->FlushToDatabase(ctx_);
  stores_->buckets->Raise(ctx_, 1, "forward_rule", 8, 1, 1);
  for (const std::string field : {"node:upload", "forward_rule:upload"}) Set(sums("total"), field, kNearMax);
  for (const std::string field : {"node:5:upload", "forward_rule:8:upload", "forward_rule:9:upload"}) {
    Set(sums("resources"), field, kNearMax);
  }

  // Its reports go on beside an honest one, and three flushes run.
  stores_->staging->IncrementSubscriptionTraffic(ctx_, 5, 1, 1000, 0, {});
  stores_->staging->IncrementSubscriptionTraffic(ctx_, 5, 3, 1000, 2000, {});
  stores_->buckets->Raise(ctx_, 1, "forward_rule", 8, 1000, 0);
  stores_->buckets->Raise(ctx_, 3, "forward_rule", 9, 1000, 2000);
  for (int i = 0; i < 3; ++i) stores_->staging->FlushToDatabase(ctx_);
  EXPECT_EQ(RedisHash(*stores_->redis, sums("total"))["node:upload"], kMax);
  EXPECT_EQ(RedisHash(*stores_->redis, sums("total"))["node:upload:clamped"], "1");
  EXPECT_FALSE(logs_.WithMessage("daily traffic sums held at their maximum").empty());

  // Its own buckets near the maximum: its next bytes are refused, the
  // node's move of them once, with one record, and not tried again.
  Set(hostile_bucket, "upload", kNearMax);
  Set(hostile_rule, "upload", kNearMax);
  stores_->staging->IncrementSubscriptionTraffic(ctx_, 5, 1, 1000, 0, {});
  stores_->buckets->Raise(ctx_, 1, "forward_rule", 8, 1000, 0);
  stores_->staging->IncrementSubscriptionTraffic(ctx_, 5, 3, 10, 20, {});
  stores_->buckets->Raise(ctx_, 3, "forward_rule", 9, 10, 20);
  for (int i = 0; i < 3; ++i) stores_->staging->FlushToDatabase(ctx_);

  EXPECT_TRUE(logs_.WithMessage("failed to flush subscription traffic to hourly cache").empty());
  const auto refused = logs_.WithMessage("node traffic not moved, the subscription's counters would leave their range");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["node_id"], 5);
  EXPECT_EQ(refused[0]["subscription_id"], 1);
  EXPECT_EQ(refused[0]["upload"], 1000);
  EXPECT_EQ(Counters(hostile_bucket), std::make_tuple(kNearMax, std::string("1")));
  EXPECT_EQ(Counters(hostile_rule), std::make_tuple(kNearMax, std::string("1")));
  EXPECT_EQ(stores_->staging->StagedTraffic(ctx_, 1).Total, 0u) << "taken out of the staging";

  // The honest subscription's bytes, once each.
  EXPECT_EQ(Counters(honest_bucket), std::make_tuple(std::string("1010"), std::string("2020")));
  EXPECT_EQ(Counters(honest_rule), std::make_tuple(std::string("1010"), std::string("2020")));
  for (const std::string type : {"node", "forward_rule"}) {
    SCOPED_TRACE(type);
    const auto hours_sum =
        stores_->hourly->GetSubscriptionTraffic(ctx_, {3, type, true, day, clock.Now(), false}).Buckets;
    EXPECT_EQ(std::make_tuple(hours_sum.Upload, hours_sum.Download), std::make_tuple(1010u, 2020u));
  }

  // The next day's roll-up writes its daily rows from the buckets.
  clock.Set(day + hours(24 + 3));
  RollUpYesterday(*stores_->aggregator, ctx_);
  for (const std::string type : {"node", "forward_rule"}) {
    SCOPED_TRACE(type);
    const auto row = stores_->stats->GetTotalBySubscriptionIDs(
        ctx_, {3}, type, domain::subscription::Granularity::Daily(), day, day + hours(23));
    EXPECT_EQ(std::make_tuple(row.Upload, row.Download, row.Total), std::make_tuple(1010u, 2020u, 3030u));
  }
}

}  // namespace
}  // namespace tavok::testing
