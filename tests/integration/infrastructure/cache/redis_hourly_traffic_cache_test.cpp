// The hour buckets against the real Redis: the exact keys, fields and
// expiries other processes read, and the reads of one hour and of a range.
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/application/telegram/services/hourly_traffic_window.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_subscription_traffic_cache.hpp"
#include "internal/infrastructure/cache/traffic_ledger.hpp"
#include "internal/infrastructure/cache/traffic_scripts.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/bucket_writer.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/private_redis.hpp"
#include "tests/support/redis_reads.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/traffic_ledger.hpp"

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
    cfg_ = testing::ScratchRedisConfig();
    client_ = RedisClient::New(cfg_);
    ledger_ = testing::NewTrafficLedger(client_, logs_.Logger(), testing::UnlimitedAgentRecords(logs_.Logger()));
    cache_ = std::make_unique<RedisHourlyTrafficCache>(client_, logs_.Logger(), ledger_);
    buckets_ = std::make_unique<testing::BucketWriter>(client_, ledger_, logs_.Logger());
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
  std::size_t BucketKeyCount() { return client_->Do(ctx_, {"KEYS", "sub_hourly:??????????:*"}).AsArray().size(); }

  testing::LogCapture logs_;
  shared::config::RedisConfig cfg_;
  std::shared_ptr<RedisClient> client_;
  // The process's one ledger, which the staging built beside cache_ shares.
  std::shared_ptr<TrafficLedger> ledger_;
  std::unique_ptr<RedisHourlyTrafficCache> cache_;
  std::unique_ptr<testing::BucketWriter> buckets_;
  Context ctx_ = Context::Background();
};

// Both writers of buckets, the node staging's move and the rule staging's
// share: the bucket of the business hour, in the hour's set, living 49
// hours from its last raise.
TEST_F(RedisHourlyTrafficCacheTest, WritesTheBucketOfTheBusinessHourWithItsSetAndExpiry) {
  testing::ManualClock clock(kTrafficNow);
  struct Case {
    const char* name;
    std::uint64_t sub;
    const char* type;
    std::int64_t upload, download;
    Hash fields;  // the bucket's hash afterwards
  };
  const std::vector<Case> cases = {
      {"a node's move, both counters", 41, "node", 7, 3, {{"download", "3"}, {"upload", "7"}}},
      {"a node's move, download only", 42, "node", 0, 10, {{"download", "10"}}},
      {"a rule's share, both counters", 43, "forward_rule", 7, 3, {{"download", "3"}, {"upload", "7"}}},
      {"a rule's share, upload only", 44, "forward_rule", 5, 0, {{"upload", "5"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    buckets_->Raise(ctx_, c.sub, c.type, 7, c.upload, c.download);
    const std::string key = "sub_hourly:" + kTrafficHour + ":" + std::to_string(c.sub) + ":" + c.type + ":7";
    EXPECT_EQ(HashAt(key), c.fields);
    const auto members = Members("sub_hourly:active:" + kTrafficHour);
    EXPECT_TRUE(std::find(members.begin(), members.end(), key) != members.end());
    EXPECT_GT(TTL(key), 49 * 3600 - 5);
    EXPECT_LE(TTL(key), 49 * 3600);

    // Raises add up, and renew the expiry.
    client_->Do(ctx_, {"EXPIRE", key, "100"});
    buckets_->Raise(ctx_, c.sub, c.type, 7, 1, 2);
    const Hash again = HashAt(key);
    EXPECT_EQ(again.at("upload"), std::to_string(c.upload + 1));
    EXPECT_EQ(again.at("download"), std::to_string(c.download + 2));
    EXPECT_GT(TTL(key), 49 * 3600 - 5);
  }
  EXPECT_GT(TTL("sub_hourly:active:" + kTrafficHour), 49 * 3600 - 5);
}

TEST_F(RedisHourlyTrafficCacheTest, RefusesAResourceTypeWithAColonAndWritesNothing) {
  testing::ManualClock clock(kTrafficNow);
  EXPECT_THROW(cache_->GetHourlyTrafficRange(ctx_, 1, "a:b", 2, kTrafficNow, kTrafficNow), InvalidResourceTypeError);
  EXPECT_EQ(testing::ErrorText([&] { cache_->GetHourlyTraffic(ctx_, kTrafficNow, 1, ":", 2); }),
            "invalid resource type: must not contain colon");
  EXPECT_EQ(KeyCount(), 0);
}

TEST_F(RedisHourlyTrafficCacheTest, ReadsTheHoursOfARangeInOrderWithBothEndsIncluded) {
  testing::ManualClock clock(kTrafficNow);
  buckets_->Raise(ctx_, 9, "forward_rule", 3, 100, 200);
  clock.Advance(2h);
  buckets_->Raise(ctx_, 9, "forward_rule", 3, 0, 50);  // download only
  buckets_->Raise(ctx_, 9, "node", 3, 999, 999);       // another type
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
  buckets_->Raise(ctx_, 1, "node", 10, 5, 6);
  buckets_->Raise(ctx_, 2, "forward_rule", 20, 0, 7);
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
  buckets_->Raise(ctx_, 1, "node", 10, 5, 6);
  buckets_->Raise(ctx_, 2, "node", 10, 1, 0);
  const auto taken = cache_->GetAndCleanupHour(ctx_, kTrafficNow);
  EXPECT_EQ(taken.size(), 2u);
  // No bucket is left, and the day's sums came back to nothing.
  const Hash whole = {{"whole", "1"}};
  EXPECT_EQ(BucketKeyCount(), 0);
  EXPECT_EQ(HashAt("sub_daily:20240502:total"), whole);
  EXPECT_TRUE(cache_->GetAndCleanupHour(ctx_, kTrafficNow).empty());

  buckets_->Raise(ctx_, 1, "node", 10, 5, 6);
  cache_->CleanupHour(ctx_, kTrafficNow);
  EXPECT_EQ(BucketKeyCount(), 0);
  EXPECT_EQ(HashAt("sub_daily:20240502:total"), whole);
  EXPECT_EQ(HashAt("sub_daily:20240502:subs"), whole);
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
  ASSERT_EQ(per_sub.size(), 2u);  // in subscription order
  EXPECT_EQ(per_sub[0].SubscriptionID, 1u);
  EXPECT_EQ(per_sub[0].Total, 40u);
  EXPECT_EQ(per_sub[1].SubscriptionID, 3u);
  EXPECT_EQ(per_sub[1].Total, 1u);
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

// The day sums against a sum over every bucket, the brute force the reads
// replace: buckets raised by both writers (the forward path's increment and
// the node flush), some written before the day had sums (as before an
// upgrade), a raise after the sums were read, one hour deleted, and every
// sum dropped and built again over changed buckets. Ranges of whole days
// read the sums, the others their hours.
TEST_F(HourlyTrafficWindowTest, DaySumsAreTheSumsOfTheirBuckets) {
  testing::ManualClock clock(kTrafficNow);
  // Before any sum of 1 May exists: buckets of that day written directly.
  Put("2024050103", 5, "node", 10, 70, 7);
  Put("2024050103", 6, "forward_rule", 3, 0, 9);
  Put("2024050104", 6, "node", 11, -4, 2);  // a negative counter adds 0
  struct Raise {
    shared::Instant at;
    std::uint64_t sub;
    const char* type;
    std::uint64_t res;
    std::int64_t up, down;
  };
  const shared::Instant may1 = sys_days(2024y / April / 30) + 16h;  // 00:00 on 1 May in the business zone
  const std::vector<Raise> raises = {
      {may1 - 10h, 5, "node", 10, 3, 4},          // 30 April, 14:00
      {may1 - 2h, 5, "node", 10, 30, 40},         // 30 April, 22:00
      {may1 + 3h, 5, "node", 10, 1, 1},           // into a bucket written directly
      {may1 + 3h, 7, "forward_rule", 3, 500, 0},  //
      {may1 + 23h, 6, "forward_rule", 3, 0, 60},  // 1 May, 23:00
      {may1 + 24h, 5, "node", 11, 8, 8},          // 2 May, 00:00
      {may1 + 31h, 7, "node", 10, 2, 0},          // the current hour
      {may1 + 31h, 8, "forward_rule", 4, -1, 0},  // nothing counted
  };
  for (const Raise& r : raises) {
    clock.Set(r.at);
    buckets_->Raise(ctx_, r.sub, r.type, r.res, r.up, r.down);
  }
  // Node traffic through the staging and its flush, in two hours.
  RedisSubscriptionTrafficCache staging(client_, logs_.Logger(), ledger_,
                                        testing::UnlimitedAgentRecords(logs_.Logger()));
  clock.Set(may1 + 23h + 10min);
  staging.IncrementSubscriptionTraffic(ctx_, 12, 9, 1000, 2000, {});
  staging.FlushToDatabase(ctx_);
  clock.Set(kTrafficNow);
  staging.IncrementSubscriptionTraffic(ctx_, 12, 9, 5, 0, {});
  staging.IncrementSubscriptionTraffic(ctx_, 11, 5, 0, 6, {});
  staging.FlushToDatabase(ctx_);

  const std::vector<std::pair<shared::Instant, shared::Instant>> ranges = {
      {may1, may1 + 24h - 1ns},          // yesterday, whole
      {may1 + 24h, kTrafficNow},         // today up to now
      {may1, kTrafficNow + 10h},         // both, past now
      {kTrafficNow - 48h, kTrafficNow},  // from the middle of 30 April
      {may1 + 3h + 5min, kTrafficNow},   // from the middle of yesterday
      {may1 + 23h, may1 + 23h},          // one hour
  };
  auto check = [&](const char* phase) {
    for (const auto& [from, to] : ranges) {
      SCOPED_TRACE(std::string(phase) + " " + shared::utils::FormatRFC3339(from) + " .. " +
                   shared::utils::FormatRFC3339(to));
      const auto buckets = cache_->GetAllHourlyTrafficBatch(ctx_, from, to);
      for (const std::string type : {"", "node", "forward_rule"}) {
        SCOPED_TRACE(type);
        application::traffic::TrafficSummary platform;
        std::map<std::uint64_t, application::traffic::TrafficSummary> per_sub, per_resource;
        auto add = [](application::traffic::TrafficSummary& t, std::int64_t up, std::int64_t down) {
          t.Upload += static_cast<std::uint64_t>(std::max<std::int64_t>(up, 0));
          t.Download += static_cast<std::uint64_t>(std::max<std::int64_t>(down, 0));
          t.Total = t.Upload + t.Download;
        };
        for (const auto& b : buckets) {
          if (!type.empty() && b.ResourceType != type) continue;
          add(platform, b.Upload, b.Download);
          add(per_sub[b.SubscriptionID], b.Upload, b.Download);
          add(per_resource[b.ResourceID], b.Upload, b.Download);
        }
        auto totals = [](const std::map<std::uint64_t, application::traffic::TrafficSummary>& m) {
          std::map<std::uint64_t, std::vector<std::uint64_t>> out;
          for (const auto& [id, t] : m) out[id] = {t.Upload, t.Download, t.Total};
          return out;
        };
        const auto got_platform = cache_->GetPlatformTotalTraffic(ctx_, type, from, to);
        EXPECT_EQ((std::vector<std::uint64_t>{got_platform.Upload, got_platform.Download, got_platform.Total}),
                  (std::vector<std::uint64_t>{platform.Upload, platform.Download, platform.Total}));
        std::map<std::uint64_t, application::traffic::TrafficSummary> grouped;
        for (const auto& g : cache_->GetTrafficGroupedBySubscription(ctx_, type, from, to)) {
          EXPECT_TRUE(grouped.empty() || grouped.rbegin()->first < g.SubscriptionID) << "in subscription order";
          grouped[g.SubscriptionID] = {g.Upload, g.Download, g.Total};
        }
        EXPECT_EQ(totals(grouped), totals(per_sub));
        EXPECT_EQ(totals(cache_->GetTotalTrafficBySubscriptionIDs(ctx_, {5, 6, 7, 9, 99}, type, from, to)),
                  totals(per_sub));
        std::map<std::uint64_t, application::traffic::TrafficSummary> one_by_one;
        for (std::uint64_t sub : {5u, 6u, 7u, 9u, 99u}) {
          const auto got = cache_->GetSubscriptionTraffic(ctx_, {sub, type, true, from, to, false}).Buckets;
          if (got.Total > 0) one_by_one[sub] = got;
        }
        EXPECT_EQ(totals(one_by_one), totals(per_sub)) << "one subscription at a time";
        if (!type.empty()) {
          EXPECT_EQ(totals(cache_->GetTrafficGroupedByResourceID(ctx_, type, from, to)), totals(per_resource));
        }
      }
      // The resources of a subscription: every one it has a bucket of in
      // the range (a resource of the same days without one may be named).
      for (std::uint64_t sub : {5u, 6u, 9u}) {
        std::set<std::pair<std::string, std::uint64_t>> want;
        for (const auto& b : buckets) {
          if (b.SubscriptionID == sub) want.emplace(b.ResourceType, b.ResourceID);
        }
        const auto got = cache_->GetSubscriptionResources(ctx_, sub, from, to);
        for (const auto& r : want) EXPECT_EQ(got.count(r), 1u) << sub << " " << r.first << ":" << r.second;
      }
    }
  };
  check("as written");
  EXPECT_EQ(HashAt("sub_daily:20240501:total"), (Hash{{"whole", "1"},
                                                      {"node:upload", "1071"},
                                                      {"node:download", "2010"},
                                                      {"forward_rule:upload", "500"},
                                                      {"forward_rule:download", "69"}}));
  EXPECT_EQ(Members("sub_daily:20240501:sub:6"), (std::vector<std::string>{"forward_rule:3", "node:11", "whole"}));
  // The day's version as stored data relies on it: when its sums were
  // built, how often they changed since, the hour sums' mark, and one mark
  // per subscription with traffic that day.
  {
    Hash version = HashAt("sub_daily:20240501:version");
    EXPECT_TRUE(std::regex_match(version["built"], std::regex(R"(\d+\.\d{6})"))) << version["built"];
    EXPECT_TRUE(std::regex_match(version["changes"], std::regex(R"(\d+)"))) << version["changes"];
    version.erase("built");
    version.erase("changes");
    Hash want{{"hours", "1"}};
    for (const auto& b : cache_->GetAllHourlyTrafficBatch(ctx_, may1, may1 + 24h - 1ns)) {
      if (b.Upload > 0 || b.Download > 0) want["sub:" + std::to_string(b.SubscriptionID)] = "1";
    }
    EXPECT_EQ(version, want);
  }

  // Each change after a read is seen by the next read of the same cache,
  // which keeps the days' sums it read.
  clock.Set(may1 + 5h);
  buckets_->Raise(ctx_, 5, "node", 10, 100, 0);
  clock.Set(kTrafficNow);
  check("raised again");
  cache_->CleanupHour(ctx_, may1 + 3h);
  check("an hour deleted");
  // Dropped, and built again from buckets that changed meanwhile.
  for (const auto& key : client_->Do(ctx_, {"KEYS", "sub_daily:*"}).AsArray())
    client_->Do(ctx_, {"DEL", key.AsString()});
  Put("2024050105", 9, "node", 12, 11, 0);
  check("built again");
  for (const std::string day : {"20240501", "20240502"}) {
    EXPECT_GT(TTL("sub_daily:" + day + ":total"), 49 * 3600 - 5);
    EXPECT_GT(TTL("sub_daily:" + day + ":subs"), 49 * 3600 - 5);
  }
}

// One subscription's buckets and its staged node traffic, read in one
// script: each part only when asked, the type and the range as the reads
// over many hours take them.
TEST_F(HourlyTrafficWindowTest, OneSubscriptionsBucketsAndStagedTrafficInOneStep) {
  testing::ManualClock clock(kTrafficNow);
  Put("2024050123", 1, "node", 10, 100, 0);        // yesterday, 23:00
  Put("2024050206", 1, "node", 10, 5, 0);          //
  Put("2024050206", 1, "forward_rule", 7, 0, 40);  // a download only
  Put("2024050207", 1, "node", 10, 20, 2);         // the current hour
  Put("2024050207", 1, "node", 11, -9, 1);         // a negative counter adds 0
  Put("2024050207", 2, "node", 10, 300, 0);        // another subscription
  RedisSubscriptionTrafficCache staging(client_, logs_.Logger(), ledger_,
                                        testing::UnlimitedAgentRecords(logs_.Logger()));
  staging.IncrementSubscriptionTraffic(ctx_, 3, 1, 30, 4, {});
  staging.IncrementSubscriptionTraffic(ctx_, 4, 1, 0, 6, {});
  staging.IncrementSubscriptionTraffic(ctx_, 3, 2, 1000, 1000, {});
  const shared::Instant far_back = kTrafficNow - days(3);

  struct Case {
    const char* name;
    application::traffic::SubscriptionTrafficQuery query;
    std::vector<std::uint64_t> want;  // buckets up, down, total; staged up, down, total
  };
  const std::vector<Case> cases = {
      {"every type with the staging", {1, "", true, far_back, kTrafficNow, true}, {125, 43, 168, 30, 10, 40}},
      {"node only", {1, "node", true, far_back, kTrafficNow, true}, {125, 3, 128, 30, 10, 40}},
      {"the buckets alone", {1, "forward_rule", true, far_back, kTrafficNow, false}, {0, 40, 40, 0, 0, 0}},
      {"the staging alone", {1, "", false, far_back, kTrafficNow, true}, {0, 0, 0, 30, 10, 40}},
      {"the current hour", {1, "", true, kTrafficNow - 10min, kTrafficNow, false}, {20, 3, 23, 0, 0, 0}},
      {"nothing asked", {1, "", false, far_back, kTrafficNow, false}, {0, 0, 0, 0, 0, 0}},
      {"no traffic", {99, "", true, far_back, kTrafficNow, true}, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = cache_->GetSubscriptionTraffic(ctx_, c.query);
    EXPECT_EQ((std::vector<std::uint64_t>{got.Buckets.Upload, got.Buckets.Download, got.Buckets.Total,
                                          got.Staged.Upload, got.Staged.Download, got.Staged.Total}),
              c.want);
  }

  // Moved into the current hour's buckets, the staged bytes count there
  // instead, once.
  staging.FlushToDatabase(ctx_);
  const auto moved = cache_->GetSubscriptionTraffic(ctx_, {1, "", true, far_back, kTrafficNow, true});
  EXPECT_EQ(moved.Buckets.Total + moved.Staged.Total, 168u + 40u);
  EXPECT_EQ(moved.Staged.Total, 0u);
  EXPECT_THROW(cache_->GetSubscriptionTraffic(ctx_, {1, "node:1", true, far_back, kTrafficNow, true}),
               InvalidResourceTypeError);
}

// A key of another kind fails no read of a subscription's traffic: an
// hour's set of another kind is replaced and restored from its buckets
// before the day is built (nothing counted short), a staged sum or due set
// of another kind is built anew, a staging index of another kind replaced
// and restored from the staging active set before the staged sum is built
// (its pairs count).
TEST_F(HourlyTrafficWindowTest, OneSubscriptionsReadReplacesKeysOfAnotherKind) {
  testing::ManualClock clock(kTrafficNow);
  Put("2024050206", 1, "node", 10, 5, 0);
  Put("2024050207", 1, "node", 10, 20, 2);
  RedisSubscriptionTrafficCache staging(client_, logs_.Logger(), ledger_,
                                        testing::UnlimitedAgentRecords(logs_.Logger()));
  staging.FlushToDatabase(ctx_);  // the staging active set marked, as the first flush leaves it
  staging.IncrementSubscriptionTraffic(ctx_, 4, 1, 6, 3, {"w", 1});
  const auto read = [&] {
    return cache_->GetSubscriptionTraffic(ctx_, {1, "", true, kTrafficNow - hours(3), kTrafficNow, true});
  };
  ASSERT_EQ(read().Buckets.Total, 27u);  // the day's sums built

  for (const std::string& key :
       {HourlyActiveSetKey("2024050206"), std::string("sub_traffic_staged:1"), std::string("sub_traffic_due:1")}) {
    SCOPED_TRACE(key);
    client_->Do(ctx_, {"DEL", "sub_daily:20240502:version"});  // the day is built again from its sets
    client_->Do(ctx_, {"DEL", key});
    client_->Do(ctx_, {"SET", key, "not ours"});
    const auto got = read();
    EXPECT_EQ(got.Buckets.Total, 27u);
    EXPECT_EQ(got.Staged.Total, 9u);
    EXPECT_NE(client_->Do(ctx_, {"TYPE", key}).AsString(), "string");
  }
  EXPECT_TRUE(logs_.WithMessage("failed to read subscription traffic in one step, reading its parts").empty());
  EXPECT_TRUE(logs_.WithMessage("failed to get active set for hour").empty());

  client_->Do(ctx_, {"SET", "sub_traffic_index:1", "not a set"});
  client_->Do(ctx_, {"DEL", "sub_traffic_staged:1"});
  const auto again = read();
  EXPECT_EQ(again.Buckets.Total, 27u);
  EXPECT_EQ(again.Staged.Total, 9u);
  EXPECT_TRUE(logs_.WithMessage("failed to read subscription traffic in one step, reading its parts").empty());
  std::set<std::string> index;
  for (const auto& m : client_->Do(ctx_, {"SMEMBERS", "sub_traffic_index:1"}).AsArray()) index.insert(m.AsString());
  EXPECT_EQ(index, (std::set<std::string>{"sub_traffic:4:1", "whole"}));
  const auto named = logs_.WithMessage(kTrafficKeyReplaced);
  EXPECT_TRUE(std::any_of(named.begin(), named.end(),
                          [](const auto& r) { return r.value("key", "") == "sub_traffic_index:1"; }));
}

// A bucket of another kind (set by hand, or by another program sharing the
// Redis) holds nothing this program wrote: every reader of buckets counts
// it as empty and the others as they are, it holds back no read, and it is
// replaced (gone, its day to be built again) with one record naming it.
TEST_F(HourlyTrafficWindowTest, EveryReaderOfBucketsCountsOneOfAnotherKindAsEmpty) {
  testing::ManualClock clock(kTrafficNow);
  const std::string foreign = HourlyBucketKey(kTrafficHour, 1, "node", 10);
  const auto from = kTrafficNow - hours(5);
  const auto total = [](const std::vector<HourlyTrafficData>& buckets) {
    std::uint64_t sum = 0;
    for (const auto& b : buckets) sum += static_cast<std::uint64_t>(b.Upload + b.Download);
    return sum;
  };
  struct Case {
    const char* name;
    std::function<std::uint64_t()> read;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {"an hour's buckets (the roll-up, the hourly trend)",
       [&] { return total(cache_->GetAllHourlyTraffic(ctx_, kTrafficNow)); }, 340},
      {"the hours of a window (the administrators' summaries)",
       [&] {
         application::telegram::HourlyTrafficWindow window(
             std::shared_ptr<application::traffic::HourlyTrafficCache>(cache_.get(), [](auto*) {}), logs_.Logger());
         return window.Sum(ctx_, from, kTrafficNow, nullptr, "");
       },
       340},
      {"every bucket of a range", [&] { return total(cache_->GetAllHourlyTrafficBatch(ctx_, from, kTrafficNow)); },
       340},
      {"a few subscriptions' buckets",
       [&] {
         return cache_->GetTotalTrafficBySubscriptionIDs(ctx_, {1, 2}, "", from, kTrafficNow)[1].Total;
       },
       40},
      {"a resource's hours",
       [&] {
         std::uint64_t sum = 0;
         for (const auto& p : cache_->GetHourlyTrafficRange(ctx_, 1, "node", 10, from, kTrafficNow)) {
           sum += static_cast<std::uint64_t>(p.Upload + p.Download);
         }
         return sum;
       },
       0},
      {"one bucket",
       [&] {
         const auto c = cache_->GetHourlyTraffic(ctx_, kTrafficNow, 1, "node", 10);
         return static_cast<std::uint64_t>(c.Upload + c.Download);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_->Do(ctx_, {"FLUSHDB"});
    buckets_->Raise(ctx_, 1, "node", 10, 5, 6);
    buckets_->Raise(ctx_, 2, "node", 10, 300, 0);
    buckets_->Raise(ctx_, 1, "forward_rule", 7, 0, 40);
    client_->Do(ctx_, {"DEL", foreign});
    client_->Do(ctx_, {"SET", foreign, "planted"});
    const auto named = [&] {
      std::size_t n = 0;
      for (const auto& r : logs_.WithMessage(kTrafficKeyReplaced)) n += r.value("key", "") == foreign ? 1 : 0;
      return n;
    };
    const std::size_t before = named();
    std::uint64_t got = 0;
    ASSERT_NO_THROW(got = c.read());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(named(), before + 1) << "one record names the key";
    EXPECT_EQ(client_->Do(ctx_, {"TYPE", foreign}).AsString(), "none") << "replaced by an empty bucket";
    // Read again: the same, and no second record.
    EXPECT_EQ(c.read(), c.want);
    EXPECT_EQ(named(), before + 1);
    // The day's sums, which still counted what the key held before it was
    // overwritten, are built again from the buckets as they stand.
    EXPECT_EQ(cache_->GetPlatformTotalTraffic(ctx_, "", shared::biztime::StartOfDayUTC(kTrafficNow), kTrafficNow).Total,
              340u);
  }
}

// Each subscription's hour sums of a day: one hash per subscription and
// day, beside the buckets and never mistaken for one (no bucket key's shape,
// in no hour's set). A day whose sums were built before the hour sums were
// kept is built again from its buckets, whole, with nothing counted twice.
TEST_F(HourlyTrafficWindowTest, SubscriptionHourSumsKeepToKeysOfTheirOwn) {
  testing::ManualClock clock(kTrafficNow);
  Put("2024050203", 1, "node", 10, 5, 0);  // before the day had sums
  buckets_->Raise(ctx_, 1, "forward_rule", 7, 0, 40);
  buckets_->Raise(ctx_, 1, "node", 11, 3, 3);
  buckets_->Raise(ctx_, 2, "node", 10, 300, 0);
  EXPECT_EQ(HashAt("sub_daily:20240502:use:1"), (Hash{{"03:node:upload", "5"},
                                                      {"07:forward_rule:download", "40"},
                                                      {"07:node:upload", "3"},
                                                      {"07:node:download", "3"},
                                                      {"whole", "1"}}));
  EXPECT_EQ(HashAt("sub_daily:20240502:use:2"), (Hash{{"07:node:upload", "300"}, {"whole", "1"}}));
  EXPECT_EQ(TTL("sub_daily:20240502:use:1"), 49 * 3600);
  RedisSubscriptionTrafficCache staging(client_, logs_.Logger(), ledger_,
                                        testing::UnlimitedAgentRecords(logs_.Logger()));
  staging.FlushToDatabase(ctx_);  // the staging active set marked, as the first flush leaves it
  staging.IncrementSubscriptionTraffic(ctx_, 4, 1, 9, 0, {"w", 1});
  const auto read = [&] {
    const auto got = cache_->GetSubscriptionTraffic(ctx_, {1, "", true, kTrafficNow - hours(30), kTrafficNow, true});
    return std::vector<std::uint64_t>{got.Buckets.Upload, got.Buckets.Download, got.Staged.Upload, got.Staged.Download};
  };
  EXPECT_EQ(read(), (std::vector<std::uint64_t>{8, 43, 9, 0}));
  EXPECT_EQ(HashAt("sub_traffic_staged:1"), (Hash{{"upload", "9"}, {"download", "0"}}));
  const auto due = client_->Do(ctx_, {"ZRANGE", "sub_traffic_due:1", "0", "-1"}).AsArray();
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].AsString(), "sub_traffic:4:1");
  EXPECT_EQ(due[1].AsString(), "whole");

  for (const auto& key : client_->Do(ctx_, {"KEYS", "*"}).AsArray()) {
    const std::string k = key.AsString();
    if (k.rfind("sub_hourly:active:", 0) == 0) {
      for (const auto& member : Members(k)) {
        if (!IsHourSetNote(member)) {
          EXPECT_NO_THROW(ParseHourlyTrafficKey(member)) << member;
        }
      }
    } else if (k.rfind("sub_hourly:", 0) != 0) {
      EXPECT_ANY_THROW(ParseHourlyTrafficKey(k)) << k;
    }
  }

  // As an earlier build left the day: its sums without the hour sums.
  client_->Do(ctx_, {"DEL", "sub_daily:20240502:use:1", "sub_daily:20240502:use:2"});
  client_->Do(ctx_, {"HDEL", "sub_daily:20240502:version", "hours"});
  const Hash subs = HashAt("sub_daily:20240502:subs");
  EXPECT_EQ(read(), (std::vector<std::uint64_t>{8, 43, 9, 0}));
  EXPECT_EQ(HashAt("sub_daily:20240502:subs"), subs);
  EXPECT_EQ(HashAt("sub_daily:20240502:use:2"), (Hash{{"07:node:upload", "300"}, {"whole", "1"}}));
}

// Node traffic staged and moved while one subscription is read over and
// over: each read holds at least every byte staged before it began and at
// most those whose write had begun before it ended, and never less than
// the read before it. A move between the staged sum and the hour sums
// would hide bytes or count them twice.
TEST_F(HourlyTrafficWindowTest, AMoveDuringReadsNeitherHidesNorDoublesBytes) {
  testing::ManualClock clock(kTrafficNow);
  RedisSubscriptionTrafficCache staging(client_, logs_.Logger(), ledger_,
                                        testing::UnlimitedAgentRecords(logs_.Logger()));
  std::atomic<std::uint64_t> begun{0}, done{0};
  std::atomic<bool> writing{true}, stop{false};
  std::thread writer([&] {
    std::mt19937 rng(7);
    std::uint64_t sequence = 0;
    const auto end = steady_clock::now() + milliseconds(1500);
    while (steady_clock::now() < end && !stop) {
      if (rng() % 8 == 0) {
        staging.FlushToDatabase(ctx_);
        continue;
      }
      const std::int64_t up = 1 + rng() % 1000, down = rng() % 1000;
      begun += static_cast<std::uint64_t>(up + down);
      staging.IncrementSubscriptionTraffic(ctx_, 1 + rng() % 20, 1, up, down, {"w", ++sequence});
      done += static_cast<std::uint64_t>(up + down);
    }
    writing = false;
  });
  struct Joined {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joined() {
      stop = true;
      t.join();
    }
  } joined{stop, writer};
  std::uint64_t last = 0;
  int reads = 0;
  while (writing) {
    const std::uint64_t lo = done;
    const auto got = cache_->GetSubscriptionTraffic(ctx_, {1, "", true, kTrafficNow - hours(3), kTrafficNow, true});
    const std::uint64_t hi = begun;
    const std::uint64_t total = got.Buckets.Total + got.Staged.Total;
    ASSERT_LE(lo, total) << "read " << reads;
    ASSERT_LE(total, hi) << "read " << reads;
    ASSERT_LE(last, total) << "read " << reads;
    last = total;
    ++reads;
  }
  staging.FlushToDatabase(ctx_);
  const auto moved = cache_->GetSubscriptionTraffic(ctx_, {1, "", true, kTrafficNow - hours(3), kTrafficNow, true});
  EXPECT_EQ(moved.Buckets.Total, done.load());
  EXPECT_EQ(moved.Staged.Total, 0u);
  EXPECT_GT(reads, 20);
}

// An hour's set of another kind lists nothing a read could trust: each
// read that reads the sets replaces it and restores it from the hour's
// buckets, so no bucket is hidden from it, and no read fails for it.
TEST_F(HourlyTrafficWindowTest, AnHourSetOfAnotherKindIsRestoredByEveryReadOfTheSets) {
  testing::ManualClock clock(kTrafficNow);
  Put("2024050206", 1, "node", 11, 3, 0);
  Put("2024050207", 1, "node", 10, 7, 0);
  const auto from = kTrafficNow - hours(3);
  const std::string set = HourlyActiveSetKey("2024050206");
  struct Read {
    const char* name;
    std::function<std::uint64_t()> total;  // the hours' upload as it reads them
  };
  const std::vector<Read> reads = {
      {"a subscription's totals",
       [&] { return cache_->GetTotalTrafficBySubscriptionIDs(ctx_, {1}, "", from, kTrafficNow)[1].Upload; }},
      {"the batch of every bucket",
       [&] {
         std::uint64_t up = 0;
         for (const auto& d : cache_->GetAllHourlyTrafficBatch(ctx_, from, kTrafficNow)) {
           up += static_cast<std::uint64_t>(d.Upload);
         }
         return up;
       }},
      {"the platform's total", [&] { return cache_->GetPlatformTotalTraffic(ctx_, "", from, kTrafficNow).Upload; }},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    client_->Do(ctx_, {"DEL", set});
    client_->Do(ctx_, {"SET", set, "not a set"});
    std::uint64_t got = 0;
    EXPECT_NO_THROW(got = r.total());
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(client_->Do(ctx_, {"TYPE", set}).AsString(), "set");
  }
  EXPECT_TRUE(logs_.WithMessage("failed to get active set for hour").empty());
}

// A subscription's read costs Redis the same commands whether it has one
// resource, one hour and one staged pair, or dozens of each (counted by a
// server of the test's own).
TEST(SubscriptionTrafficReadTest, CostsTheSameCommandsWhateverTheHoursResourcesAndPairs) {
  TAVOK_REQUIRE_SERVICES();
  testing::PrivateRedis server("read-cost");
  const Context ctx = Context::Background();
  auto client = RedisClient::New(server.Config());
  testing::LogCapture logs;
  const auto records = testing::UnlimitedAgentRecords(logs.Logger());
  const auto ledger = testing::NewTrafficLedger(client, logs.Logger(), records);
  RedisHourlyTrafficCache cache(client, logs.Logger(), ledger);
  RedisSubscriptionTrafficCache staging(client, logs.Logger(), ledger, records);
  // Rule shares: they reach the buckets without moving the staged pairs.
  testing::BucketWriter buckets(client, ledger, logs.Logger());
  testing::ManualClock clock(kTrafficNow - hours(30));
  staging.FlushToDatabase(ctx);  // the staging active set marked, as the first flush leaves it
  buckets.Raise(ctx, 1, "forward_rule", 1, 10, 10);
  staging.IncrementSubscriptionTraffic(ctx, 1, 1, 5, 5, {"w", 1});
  std::uint64_t sequence = 1;
  for (int h = 0; h < 30; ++h) {
    for (std::uint64_t r = 1; r <= 20; ++r) buckets.Raise(ctx, 2, "forward_rule", r, 10, 10);
    for (std::uint64_t n = 1; n <= 10; ++n)
      staging.IncrementSubscriptionTraffic(ctx, n + 10 * h, 2, 1, 1, {"w", ++sequence});
    clock.Advance(hours(1));
  }
  // The commands run inside the scripts, every kind counted.
  const auto commands = [&] {
    long long calls = 0;
    const std::string stats = client->Do(ctx, {"INFO", "commandstats"}).AsString();
    for (std::size_t at = stats.find("calls="); at != std::string::npos; at = stats.find("calls=", at + 1)) {
      calls += std::stoll(stats.substr(at + 6));
    }
    return calls;
  };
  std::vector<long long> cost;
  for (std::uint64_t sub : {1u, 2u}) {
    const application::traffic::SubscriptionTrafficQuery query{sub,         "",  true, kTrafficNow - hours(40),
                                                               kTrafficNow, true};
    cache.GetSubscriptionTraffic(ctx, query);  // the sums are there from here on
    client->Do(ctx, {"CONFIG", "RESETSTAT"});
    const auto got = cache.GetSubscriptionTraffic(ctx, query);
    cost.push_back(commands());
    EXPECT_GT(got.Buckets.Total + got.Staged.Total, 0u);
  }
  EXPECT_EQ(cost[0], cost[1]) << "one resource, hour and pair against 20 resources, 30 hours and 300 pairs";
}

// The steps of a restore of hour sets, as the server runs them around its
// SCAN: a set gets the mark only when it still holds the restore's token,
// so a set lost again meanwhile (and made anew by a raise) stays without
// it; two restores of one set both end marked; a key of another kind is
// replaced and restored as a set that was lost.
TEST_F(RedisHourlyTrafficCacheTest, ARestoreMarksOnlyASetThatHeldItsTokenThroughout) {
  const std::string set = HourlyActiveSetKey(kTrafficHour);
  const std::string bucket = HourlyBucketKey(kTrafficHour, 1, "node", 1);
  const std::string raised = HourlyBucketKey(kTrafficHour, 2, "node", 1);
  const auto step = [&](const std::vector<std::string>& args) {
    return HourSetsScript().Run(*client_, ctx_, {set}, args);
  };
  const auto begin = [&](const std::string& token) { return step({"begin", token, "3600"}).AsArray().at(0).integer; };
  const auto end = [&](const std::string& token) { return step({"end", token}).AsArray().at(0).integer; };
  const auto add = [&](const std::string& token) { return step({"add", token, "3600", bucket}).AsInteger(); };
  const auto raise = [&] { client_->Do(ctx_, {"SADD", set, raised}); };
  const auto lose = [&] { client_->Do(ctx_, {"DEL", set}); };
  struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> members;  // the set's afterwards
  };
  const std::vector<Case> cases = {
      {"listed whole",
       [&] {
         EXPECT_EQ(begin("restoring:a"), 1);
         raise();
         EXPECT_EQ(add("restoring:a"), 1);
         EXPECT_EQ(end("restoring:a"), 1);
         EXPECT_EQ(begin("restoring:b"), 0) << "marked: nothing to restore";
       },
       {bucket, raised, "whole"}},
      {"lost again while listed",
       [&] {
         EXPECT_EQ(begin("restoring:a"), 1);
         lose();
         raise();
         EXPECT_EQ(add("restoring:a"), 1);
         EXPECT_EQ(end("restoring:a"), 0);
       },
       {bucket, raised}},
      {"two restores at once",
       [&] {
         EXPECT_EQ(begin("restoring:a"), 1);
         EXPECT_EQ(begin("restoring:b"), 1);
         EXPECT_EQ(add("restoring:b"), 1);
         EXPECT_EQ(end("restoring:b"), 1);
         EXPECT_EQ(add("restoring:a"), 0);
         EXPECT_EQ(end("restoring:a"), 1);
       },
       {bucket, "whole"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lose();
    c.run();
    EXPECT_EQ(Members(set), c.members);
    EXPECT_GT(TTL(set), 0) << "a set a restore makes expires";
  }
  client_->Do(ctx_, {"SET", set, "another kind"});
  EXPECT_EQ(begin("restoring:c"), 2);
  EXPECT_EQ(Members(set), std::vector<std::string>{"restoring:c"});
  EXPECT_GT(TTL(set), 0);
  EXPECT_EQ(add("restoring:c"), 1);
  EXPECT_EQ(end("restoring:c"), 1);
  EXPECT_EQ(Members(set), (std::vector<std::string>{bucket, "whole"}));
}

// A day whose hour set and sums were lost, restored by two stores at once
// (two processes) while raises go on: no bucket is hidden from the set or
// from the sums built from it, whichever restore lists a page first.
TEST_F(RedisHourlyTrafficCacheTest, RestoresAtOnceWithRaisesMeanwhileHideNoBucket) {
  testing::ManualClock clock(kTrafficNow);
  const std::string set = HourlyActiveSetKey(kTrafficHour);
  // Buckets over several SCAN pages, in their set, as the raises left them.
  buckets_->Raise(ctx_, 1, "node", 1, 1, 1);
  std::vector<Command> commands;
  for (std::uint64_t r = 2; r <= 3000; ++r) {
    const std::string key = HourlyBucketKey(kTrafficHour, 1 + r % 40, "node", r);
    commands.push_back({"HSET", key, "upload", std::to_string(r), "download", "1"});
    commands.push_back({"SADD", set, key});
  }
  ThrowFirstError(client_->Pipeline(ctx_, commands));
  for (const auto& k : client_->Do(ctx_, {"KEYS", "sub_daily:*"}).AsArray()) client_->Do(ctx_, {"DEL", k.AsString()});
  client_->Do(ctx_, {"DEL", set});

  const auto first =
      testing::NewTrafficLedger(RedisClient::New(cfg_), logs_.Logger(), testing::UnlimitedAgentRecords(logs_.Logger()));
  const auto second =
      testing::NewTrafficLedger(RedisClient::New(cfg_), logs_.Logger(), testing::UnlimitedAgentRecords(logs_.Logger()));
  std::vector<std::thread> threads;
  threads.emplace_back([&] { first->Restore(ctx_, {"20240502"}); });
  threads.emplace_back([&] { second->Restore(ctx_, {"20240502"}); });
  threads.emplace_back([&] {
    for (std::uint64_t r = 3001; r <= 3100; ++r) buckets_->Raise(ctx_, 1 + r % 40, "forward_rule", r, r, 1);
  });
  for (auto& t : threads) t.join();

  std::uint64_t upload = 0, buckets = 0;
  const auto members = Members(set);
  for (const auto& k : client_->Do(ctx_, {"KEYS", "sub_hourly:" + kTrafficHour + ":*"}).AsArray()) {
    EXPECT_TRUE(std::binary_search(members.begin(), members.end(), k.AsString())) << k.AsString();
    upload += std::stoull(HashAt(k.AsString()).at("upload"));
    ++buckets;
  }
  EXPECT_EQ(buckets, 3100u);
  EXPECT_TRUE(std::binary_search(members.begin(), members.end(), "whole"));
  EXPECT_EQ(cache_->GetPlatformTotalTraffic(ctx_, "", kTrafficNow - hours(10), kTrafficNow).Upload, upload);
  EXPECT_EQ(cache_->GetTrafficGroupedBySubscription(ctx_, "", kTrafficNow - hours(10), kTrafficNow).size(), 40u);
  EXPECT_FALSE(logs_.WithMessage("hour sets restored from their buckets").empty());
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
