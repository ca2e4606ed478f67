// The hour buckets against the real Redis: the exact keys, fields and
// expiries other processes read, and the reads of one hour and of a range.
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

// 2024-05-01 23:30 UTC is 2024-05-02 07:30 in the business zone.
const shared::Instant kNow = sys_days(2024y / May / 1) + 23h + 30min;
const std::string kHour = "2024050207";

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
  testing::ManualClock clock(kNow);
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
    const std::string key = "sub_hourly:" + kHour + ":" + std::to_string(sub) + ":node:7";
    EXPECT_EQ(HashAt(key), c.fields);
    const auto members = Members("sub_hourly:active:" + kHour);
    EXPECT_EQ(std::find(members.begin(), members.end(), key) != members.end(), c.registered);
    if (!c.fields.empty()) {
      EXPECT_GT(TTL(key), 49 * 3600 - 5);
      EXPECT_LE(TTL(key), 49 * 3600);
    }
  }
  EXPECT_GT(TTL("sub_hourly:active:" + kHour), 49 * 3600 - 5);

  // Writes add up, and renew the expiry.
  client_->Do(ctx_, {"EXPIRE", "sub_hourly:" + kHour + ":41:node:7", "100"});
  cache_->IncrementHourlyTraffic(ctx_, 41, "node", 7, 1, 2);
  EXPECT_EQ(HashAt("sub_hourly:" + kHour + ":41:node:7"), (Hash{{"download", "5"}, {"upload", "8"}}));
  EXPECT_GT(TTL("sub_hourly:" + kHour + ":41:node:7"), 49 * 3600 - 5);
}

TEST_F(RedisHourlyTrafficCacheTest, RefusesAResourceTypeWithAColonAndWritesNothing) {
  testing::ManualClock clock(kNow);
  EXPECT_THROW(cache_->IncrementHourlyTraffic(ctx_, 1, "node:x", 2, 5, 5), InvalidResourceTypeError);
  EXPECT_THROW(cache_->GetHourlyTrafficRange(ctx_, 1, "a:b", 2, kNow, kNow), InvalidResourceTypeError);
  EXPECT_EQ(testing::ErrorText([&] { cache_->IncrementHourlyTraffic(ctx_, 1, ":", 2, 5, 5); }),
            "invalid resource type: must not contain colon");
  EXPECT_EQ(KeyCount(), 0);
}

TEST_F(RedisHourlyTrafficCacheTest, ReadsTheHoursOfARangeInOrderWithBothEndsIncluded) {
  testing::ManualClock clock(kNow);
  cache_->IncrementHourlyTraffic(ctx_, 9, "forward_rule", 3, 100, 200);
  clock.Advance(2h);
  cache_->IncrementHourlyTraffic(ctx_, 9, "forward_rule", 3, 0, 50);  // download only
  cache_->IncrementHourlyTraffic(ctx_, 9, "node", 3, 999, 999);       // another type
  const shared::Instant first = sys_days(2024y / May / 1) + 23h;
  const shared::Instant third = first + 2h;

  const auto points = cache_->GetHourlyTrafficRange(ctx_, 9, "forward_rule", 3, kNow, third + 59min);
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
  testing::ManualClock clock(kNow);
  cache_->IncrementHourlyTraffic(ctx_, 1, "node", 10, 5, 6);
  cache_->IncrementHourlyTraffic(ctx_, 2, "forward_rule", 20, 0, 7);
  const std::string set = "sub_hourly:active:" + kHour;
  // A member whose bucket expired, one that is no bucket key, and one whose
  // bucket exists under a broken key.
  client_->Do(ctx_, {"SADD", set, "sub_hourly:" + kHour + ":3:node:30"});
  client_->Do(ctx_, {"SADD", set, "sub_hourly:" + kHour + ":x:node:30"});
  client_->Do(ctx_, {"HSET", "sub_hourly:" + kHour + ":x:node:30", "upload", "1"});

  auto all = cache_->GetAllHourlyTraffic(ctx_, kNow + 20min);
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
  EXPECT_TRUE(cache_->GetAllHourlyTraffic(ctx_, kNow - 3h).empty());
}

TEST_F(RedisHourlyTrafficCacheTest, GetAndCleanupReturnsTheHourAndDeletesIt) {
  testing::ManualClock clock(kNow);
  cache_->IncrementHourlyTraffic(ctx_, 1, "node", 10, 5, 6);
  cache_->IncrementHourlyTraffic(ctx_, 2, "node", 10, 1, 0);
  const auto taken = cache_->GetAndCleanupHour(ctx_, kNow);
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(KeyCount(), 0);
  EXPECT_TRUE(cache_->GetAndCleanupHour(ctx_, kNow).empty());

  cache_->IncrementHourlyTraffic(ctx_, 1, "node", 10, 5, 6);
  cache_->CleanupHour(ctx_, kNow);
  EXPECT_EQ(KeyCount(), 0);
  const auto counters = cache_->GetHourlyTraffic(ctx_, kNow, 1, "node", 10);
  EXPECT_EQ(counters.Upload, 0);
  EXPECT_EQ(counters.Download, 0);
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
