// The hour buckets against the real Redis: the exact keys, fields and
// expiries other processes read, and the reads of one hour and of a range.
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/redis_reads.hpp"
#include "tests/support/test_env.hpp"

namespace tavok::infrastructure::cache {
namespace {

using namespace std::chrono;
using application::traffic::HourlyTrafficData;
using application::traffic::HourlyTrafficPoint;
using application::traffic::InvalidResourceTypeError;
using shared::Context;

using ::tavok::testing::kTrafficHour;
using ::tavok::testing::kTrafficNow;

class RedisHourlyTrafficCacheTest : public ::testing::Test {
 protected:
  using Hash = std::map<std::string, std::string>;

  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    client_ = RedisClient::New(testing::ScratchRedisConfig());
    cache_ = std::make_unique<RedisHourlyTrafficCache>(client_, logs_.Logger());
  }

  Hash HashAt(const std::string& key) { return testing::RedisHash(*client_, key); }
  std::vector<std::string> Members(const std::string& set) {
    std::vector<std::string> out;
    for (const auto& m : client_->Do(ctx_, {"SMEMBERS", set}).AsArray()) out.push_back(m.AsString());
    std::sort(out.begin(), out.end());
    return out;
  }
  long long TTL(const std::string& key) { return client_->Do(ctx_, {"TTL", key}).AsInteger(); }
  long long KeyCount() { return client_->Do(ctx_, {"DBSIZE"}).AsInteger(); }

  testing::LogCapture logs_;
  std::shared_ptr<RedisClient> client_;
  std::unique_ptr<RedisHourlyTrafficCache> cache_;
  Context ctx_ = Context::Background();
};

TEST_F(RedisHourlyTrafficCacheTest, WritesTheBucketOfTheBusinessHourWithItsSetAndExpiry) {
  testing::ManualClock clock(kTrafficNow);
  struct Case {
    const char* name;
    std::int64_t upload, download;
    Hash fields;      // the bucket's hash afterwards
    bool registered;  // the bucket key is in the hour's active set
  };
  const std::vector<Case> cases = {
      {"both counters", 7, 3, {{"download", "3"}, {"upload", "7"}}, true},
      {"negative upload adds nothing but download", -5, 10, {{"download", "10"}}, true},
      {"negative and zero still register the bucket", -5, 0, {}, true},
      {"nothing to add sends nothing", 0, 0, {}, false},
  };
  std::uint64_t sub = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++sub;
    cache_->IncrementHourlyTraffic(ctx_, sub, "node", 7, c.upload, c.download);
    const std::string key = "sub_hourly:" + kTrafficHour + ":" + std::to_string(sub) + ":node:7";
    EXPECT_EQ(HashAt(key), c.fields);
    const auto members = Members("sub_hourly:active:" + kTrafficHour);
    EXPECT_EQ(std::find(members.begin(), members.end(), key) != members.end(), c.registered);
    if (!c.fields.empty()) {
      EXPECT_GT(TTL(key), 49 * 3600 - 5);
      EXPECT_LE(TTL(key), 49 * 3600);
    }
  }
  EXPECT_GT(TTL("sub_hourly:active:" + kTrafficHour), 49 * 3600 - 5);

  // Writes add up, and renew the expiry.
  client_->Do(ctx_, {"EXPIRE", "sub_hourly:" + kTrafficHour + ":41:node:7", "100"});
  cache_->IncrementHourlyTraffic(ctx_, 41, "node", 7, 1, 2);
  EXPECT_EQ(HashAt("sub_hourly:" + kTrafficHour + ":41:node:7"), (Hash{{"download", "5"}, {"upload", "8"}}));
  EXPECT_GT(TTL("sub_hourly:" + kTrafficHour + ":41:node:7"), 49 * 3600 - 5);
}

TEST_F(RedisHourlyTrafficCacheTest, RefusesAResourceTypeWithAColonAndWritesNothing) {
  testing::ManualClock clock(kTrafficNow);
  EXPECT_THROW(cache_->IncrementHourlyTraffic(ctx_, 1, "node:x", 2, 5, 5), InvalidResourceTypeError);
  EXPECT_THROW(cache_->GetHourlyTrafficRange(ctx_, 1, "a:b", 2, kTrafficNow, kTrafficNow), InvalidResourceTypeError);
  EXPECT_EQ(testing::ErrorText([&] { cache_->IncrementHourlyTraffic(ctx_, 1, ":", 2, 5, 5); }),
            "invalid resource type: must not contain colon");
  EXPECT_EQ(KeyCount(), 0);
}

TEST_F(RedisHourlyTrafficCacheTest, ReadsTheHoursOfARangeInOrderWithBothEndsIncluded) {
  testing::ManualClock clock(kTrafficNow);
  cache_->IncrementHourlyTraffic(ctx_, 9, "forward_rule", 3, 100, 200);
  clock.Advance(2h);
  cache_->IncrementHourlyTraffic(ctx_, 9, "forward_rule", 3, 0, 50);  // download only
  cache_->IncrementHourlyTraffic(ctx_, 9, "node", 3, 999, 999);       // another type
  const shared::Instant first = sys_days(2024y / May / 1) + 23h;
  const shared::Instant third = first + 2h;

  const auto points = cache_->GetHourlyTrafficRange(ctx_, 9, "forward_rule", 3, kTrafficNow, third + 59min);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].Hour, first);
  EXPECT_EQ(points[0].Upload, 100);
  EXPECT_EQ(points[0].Download, 200);
  EXPECT_EQ(points[1].Hour, third);
  EXPECT_EQ(points[1].Upload, 0);
  EXPECT_EQ(points[1].Download, 50);

  EXPECT_EQ(cache_->GetHourlyTrafficRange(ctx_, 9, "forward_rule", 3, third + 10min, third + 20min).size(), 1u);
  EXPECT_TRUE(cache_->GetHourlyTrafficRange(ctx_, 9, "forward_rule", 3, third, first).empty());
  EXPECT_TRUE(cache_->GetHourlyTrafficRange(ctx_, 9, "forward_rule", 3, first + 1h, first + 1h).empty());
}

TEST_F(RedisHourlyTrafficCacheTest, ListsEveryBucketOfAnHourAndSkipsWhatCannotBeRead) {
  testing::ManualClock clock(kTrafficNow);
  cache_->IncrementHourlyTraffic(ctx_, 1, "node", 10, 5, 6);
  cache_->IncrementHourlyTraffic(ctx_, 2, "forward_rule", 20, 0, 7);
  const std::string set = "sub_hourly:active:" + kTrafficHour;
  // A member whose bucket expired, one that is no bucket key, and one whose
  // bucket exists under a broken key.
  client_->Do(ctx_, {"SADD", set, "sub_hourly:" + kTrafficHour + ":3:node:30"});
  client_->Do(ctx_, {"SADD", set, "sub_hourly:" + kTrafficHour + ":x:node:30"});
  client_->Do(ctx_, {"HSET", "sub_hourly:" + kTrafficHour + ":x:node:30", "upload", "1"});

  auto all = cache_->GetAllHourlyTraffic(ctx_, kTrafficNow + 20min);
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.SubscriptionID < b.SubscriptionID; });
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].SubscriptionID, 1u);
  EXPECT_EQ(all[0].ResourceType, "node");
  EXPECT_EQ(all[0].ResourceID, 10u);
  EXPECT_EQ(all[0].Upload, 5);
  EXPECT_EQ(all[0].Download, 6);
  EXPECT_EQ(all[1].ResourceType, "forward_rule");
  EXPECT_EQ(all[1].Upload, 0);
  EXPECT_EQ(all[1].Download, 7);
  ASSERT_EQ(logs_.WithMessage("failed to parse hourly traffic key").size(), 1u);

  // Another hour has nothing.
  EXPECT_TRUE(cache_->GetAllHourlyTraffic(ctx_, kTrafficNow - 3h).empty());
}

TEST_F(RedisHourlyTrafficCacheTest, GetAndCleanupReturnsTheHourAndDeletesIt) {
  testing::ManualClock clock(kTrafficNow);
  cache_->IncrementHourlyTraffic(ctx_, 1, "node", 10, 5, 6);
  cache_->IncrementHourlyTraffic(ctx_, 2, "node", 10, 1, 0);
  const auto taken = cache_->GetAndCleanupHour(ctx_, kTrafficNow);
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(KeyCount(), 0);
  EXPECT_TRUE(cache_->GetAndCleanupHour(ctx_, kTrafficNow).empty());

  cache_->IncrementHourlyTraffic(ctx_, 1, "node", 10, 5, 6);
  cache_->CleanupHour(ctx_, kTrafficNow);
  EXPECT_EQ(KeyCount(), 0);
  const auto counters = cache_->GetHourlyTraffic(ctx_, kTrafficNow, 1, "node", 10);
  EXPECT_EQ(counters.Upload, 0);
  EXPECT_EQ(counters.Download, 0);
}

// The reads over many hours, against buckets written the way the flush
// writes them. kTrafficNow is 07:30 on 2 May in the business zone, so the window
// runs from 07:00 on 30 April to 07:00 on 2 May.
class HourlyTrafficWindowTest : public RedisHourlyTrafficCacheTest {
 protected:
  void Put(const std::string& hour, std::uint64_t sub, const std::string& type, std::uint64_t res, long long up,
           long long down) {
    const std::string key = HourlyBucketKey(hour, sub, type, res);
    if (up != 0) client_->Do(ctx_, {"HSET", key, "upload", std::to_string(up)});
    if (down != 0) client_->Do(ctx_, {"HSET", key, "download", std::to_string(down)});
    client_->Do(ctx_, {"SADD", HourlyActiveSetKey(hour), key});
  }
};

TEST_F(HourlyTrafficWindowTest, CountsTheHoursOfTheLastTwoDaysOnly) {
  testing::ManualClock clock(kTrafficNow);
  Put("2024043006", 1, "node", 10, 1000, 0);  // 49 hours back: left out
  Put("2024043007", 1, "node", 10, 100, 1);   // the hour of now - 48 h
  Put("2024050207", 1, "node", 10, 20, 2);    // the current hour
  Put("2024050208", 1, "node", 10, 3000, 0);  // a later hour: left out
  const auto far_back = kTrafficNow - days(3);
  const auto tomorrow = kTrafficNow + days(1);

  auto totals = cache_->GetTotalTrafficBySubscriptionIDs(ctx_, {1}, "", far_back, tomorrow);
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(totals[1].Upload, 120u);
  EXPECT_EQ(totals[1].Download, 3u);
  EXPECT_EQ(totals[1].Total, 123u);
  EXPECT_EQ(cache_->GetAllHourlyTrafficBatch(ctx_, far_back, tomorrow).size(), 2u);
  EXPECT_EQ(cache_->GetPlatformTotalTraffic(ctx_, "", far_back, tomorrow).Total, 123u);

  // A range that ends a few minutes before now - 48 h still reads that hour;
  // one wholly before it, or wholly after now, reads nothing.
  const auto cut = kTrafficNow - hours(48);
  EXPECT_EQ(cache_->GetTotalTrafficBySubscriptionIDs(ctx_, {1}, "", far_back, cut - minutes(5))[1].Total, 101u);
  EXPECT_TRUE(cache_->GetTotalTrafficBySubscriptionIDs(ctx_, {1}, "", far_back, cut - hours(1)).empty());
  EXPECT_TRUE(cache_->GetAllHourlyTrafficBatch(ctx_, kTrafficNow + hours(1), tomorrow).empty());
  // From and to in the current hour: exactly that hour.
  EXPECT_EQ(cache_->GetTotalTrafficBySubscriptionIDs(ctx_, {1}, "", kTrafficNow - minutes(20), kTrafficNow)[1].Total,
            22u);
}

TEST_F(HourlyTrafficWindowTest, FiltersBySubscriptionAndTypeAndGroups) {
  testing::ManualClock clock(kTrafficNow);
  Put("2024050206", 1, "node", 10, 5, 0);
  Put("2024050206", 1, "forward_rule", 7, 0, 40);  // a bucket with only a download
  Put("2024050207", 2, "node", 10, 300, 0);
  Put("2024050207", 2, "node", 11, 0, 0);          // no traffic: not counted
  Put("2024050207", 3, "forward_rule", 7, -9, 1);  // a negative counter adds 0
  client_->Do(ctx_, {"SADD", HourlyActiveSetKey("2024050207"), "not-a-bucket"});
  const auto from = kTrafficNow - hours(5);

  auto by_id = cache_->GetTotalTrafficBySubscriptionIDs(ctx_, {1, 2, 99}, "", from, kTrafficNow);
  EXPECT_EQ(by_id.size(), 2u);  // 99 has no traffic and no entry
  EXPECT_EQ(by_id[1].Total, 45u);
  EXPECT_EQ(by_id[1].Download, 40u);
  EXPECT_EQ(by_id[2].Total, 300u);
  EXPECT_EQ(cache_->GetTotalTrafficBySubscriptionIDs(ctx_, {1}, "node", from, kTrafficNow)[1].Total, 5u);
  EXPECT_TRUE(cache_->GetTotalTrafficBySubscriptionIDs(ctx_, {}, "", from, kTrafficNow).empty());

  EXPECT_EQ(cache_->GetPlatformTotalTraffic(ctx_, "node", from, kTrafficNow).Total, 305u);
  EXPECT_EQ(cache_->GetPlatformTotalTraffic(ctx_, "", from, kTrafficNow).Total, 346u);
  EXPECT_EQ(cache_->GetPlatformTotalTraffic(ctx_, "", kTrafficNow - days(5), kTrafficNow - days(4)).Total, 0u);

  auto per_sub = cache_->GetTrafficGroupedBySubscription(ctx_, "forward_rule", from, kTrafficNow);
  ASSERT_EQ(per_sub.size(), 2u);
  EXPECT_EQ(per_sub[1].Total, 40u);
  EXPECT_EQ(per_sub[3].Total, 1u);
  auto per_node = cache_->GetTrafficGroupedByResourceID(ctx_, "node", from, kTrafficNow);
  ASSERT_EQ(per_node.size(), 1u);  // node 11 had no traffic
  EXPECT_EQ(per_node[10].Total, 305u);

  EXPECT_EQ(testing::ErrorText([&] { cache_->GetTrafficGroupedByResourceID(ctx_, "", from, kTrafficNow); }),
            "resource type is required");
  for (const auto& read : std::vector<std::function<void()>>{
           [&] { cache_->GetTotalTrafficBySubscriptionIDs(ctx_, {1}, "node:1", from, kTrafficNow); },
           [&] { cache_->GetPlatformTotalTraffic(ctx_, "a:b", from, kTrafficNow); },
           [&] { cache_->GetTrafficGroupedBySubscription(ctx_, "a:b", from, kTrafficNow); },
           [&] { cache_->GetTrafficGroupedByResourceID(ctx_, "a:b", from, kTrafficNow); }}) {
    EXPECT_THROW(read(), InvalidResourceTypeError);
  }
}

TEST_F(HourlyTrafficWindowTest, AnUnreadableHourIsSkippedBySubscriptionReadsAndFailsTheBatch) {
  testing::ManualClock clock(kTrafficNow);
  Put("2024050207", 1, "node", 10, 7, 0);
  client_->Do(ctx_, {"SET", HourlyActiveSetKey("2024050206"), "not a set"});
  const auto from = kTrafficNow - hours(3);

  EXPECT_EQ(cache_->GetTotalTrafficBySubscriptionIDs(ctx_, {1}, "", from, kTrafficNow)[1].Total, 7u);
  EXPECT_EQ(logs_.WithMessage("failed to get active set for hour").size(), 1u);
  EXPECT_EQ(testing::ErrorText([&] {
              cache_->GetAllHourlyTrafficBatch(ctx_, from, kTrafficNow);
            }).rfind("failed to get active sets batch: ", 0),
            0u);
  EXPECT_ANY_THROW(cache_->GetPlatformTotalTraffic(ctx_, "", from, kTrafficNow));
}

TEST(HourlyTrafficKeyTest, ParsesOnlyWholeBucketKeys) {
  const auto k = ParseHourlyTrafficKey("sub_hourly:2024050207:42:forward_rule:18446744073709551615");
  EXPECT_EQ(k.HourID, "2024050207");
  EXPECT_EQ(k.SubscriptionID, 42u);
  EXPECT_EQ(k.ResourceType, "forward_rule");
  EXPECT_EQ(k.ResourceID, 18446744073709551615ull);

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"sub_daily:2024050207:1:node:2", "invalid key prefix: sub_daily:2024050207:1:node:2"},
      {"sub_hourly:active:2024050207", "invalid key format: sub_hourly:active:2024050207"},
      {"sub_hourly:2024050207:1:node:2:3", "invalid key format: sub_hourly:2024050207:1:node:2:3"},
      {"sub_hourly:2024050207:-1:node:2", "invalid subscription ID in key sub_hourly:2024050207:-1:node:2"},
      {"sub_hourly:2024050207:1:node:", "invalid resource ID in key sub_hourly:2024050207:1:node:"},
  };
  for (const auto& [key, prefix] : bad) {
    const std::string text = testing::ErrorText([&] { ParseHourlyTrafficKey(key); });
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << key << " -> " << text;
  }
}

}  // namespace
}  // namespace tavok::infrastructure::cache
