// The node traffic staging against the real Redis: its exact layout, and
// that staged bytes reach the hour buckets exactly once whatever fails and
// however many processes flush.
#include "internal/infrastructure/cache/redis_subscription_traffic_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_clock.hpp"
#include "internal/infrastructure/cache/traffic_ledger.hpp"
#include "internal/infrastructure/services/subscription_traffic_committer.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/process.hpp"
#include "tests/support/redis_reads.hpp"
#include "tests/support/reply_dropping_proxy.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/traffic_ledger.hpp"

namespace tavok::infrastructure::cache {
namespace {

using namespace std::chrono;
using application::traffic::StagingWriteID;
using shared::Context;
using Hash = std::map<std::string, std::string>;

using ::tavok::testing::kTrafficHour;
using ::tavok::testing::kTrafficNow;
// Follows traffic from the staging hashes "sub_traffic:node:subscription" to the hour buckets
// "sub_hourly:hour:subscription:node:node" on a real Redis. Increments add to a staging hash and
// list the pair in an active set; a flush moves what the pair gained since the last one into the
// bucket of the current hour and records how far it got. Guarded writes carry a writer and a
// sequence, so they can be sent again. The tests repeat writes, drop replies and run several
// flushers at once, then compare the stored numbers.
const StagingWriteID kPlain{};

// Gives each test a cache on a scratch database, plus helpers that read Redis directly instead of
// asking the cache. Tests use fixed keys, sum up whole key patterns and even run FLUSHDB, so cfg_
// must never point at a database holding anything else.
class RedisSubscriptionTrafficCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    cfg_ = testing::ScratchRedisConfig();
    client_ = RedisClient::New(cfg_);
    const auto each = testing::UnlimitedAgentRecords(logs_.Logger());
    cache_ = std::make_unique<RedisSubscriptionTrafficCache>(
        client_, logs_.Logger(), testing::NewTrafficLedger(client_, logs_.Logger(), each), each);
  }

  // The staging of a process of its own over the Redis of `config`, with
  // that process's ledger.
  static std::shared_ptr<RedisSubscriptionTrafficCache> OtherProcess(const shared::config::RedisConfig& config,
                                                                     const shared::logger::LoggerPtr& log,
                                                                     std::size_t batch = kStagingFlushBatch) {
    auto client = RedisClient::New(config);
    const auto each = testing::UnlimitedAgentRecords(log);
    auto ledger = testing::NewTrafficLedger(client, log, each);
    // The ledger is built before this line because the client pointer is moved away here. Each
    // call makes its own client and ledger, so two results share nothing but the Redis server, as
    // separate processes would.
    return std::make_shared<RedisSubscriptionTrafficCache>(std::move(client), log, std::move(ledger), each, batch);
  }

  Hash HashAt(const std::string& key) { return testing::RedisHash(*client_, key); }
  // The pairs the active set lists (its mark left out).
  std::vector<std::string> Active() {
    std::vector<std::string> out;
    for (const auto& m : client_->Do(ctx_, {"SMEMBERS", "sub_traffic:active"}).AsArray()) {
      // "whole" is a mark kept in the same set and not a pair, so it would spoil the comparisons
      // with expected keys.
      if (m.AsString() != "whole") out.push_back(m.AsString());
    }
    // SMEMBERS returns members in no particular order.
    std::sort(out.begin(), out.end());
    return out;
  }
  long long TTL(const std::string& key) { return client_->Do(ctx_, {"TTL", key}).AsInteger(); }
  // Every byte in every hour bucket of the database.
  std::pair<long long, long long> BucketTotals() {
    // Finds buckets through the per-hour active sets, so a bucket that was written but not listed
    // would be missing from the sum. A member without either field, such as the set's own mark,
    // adds nothing.
    long long up = 0, down = 0;
    for (const auto& set : client_->Do(ctx_, {"KEYS", "sub_hourly:active:*"}).AsArray()) {
      for (const auto& m : client_->Do(ctx_, {"SMEMBERS", set.AsString()}).AsArray()) {
        const Hash h = HashAt(m.AsString());
        if (h.count("upload")) up += std::stoll(h.at("upload"));
        if (h.count("download")) down += std::stoll(h.at("download"));
      }
    }
    return {up, down};
  }
  nlohmann::json LastSummary() {
    // Without a completed flush this is a null value, and value() on it throws instead of
    // returning the default. The -1 that callers pass stands only for a summary lacking that
    // count.
    const auto done = logs_.WithMessage("subscription traffic flush completed");
    return done.empty() ? nlohmann::json() : done.back();
  }

  testing::LogCapture logs_;
  std::shared_ptr<shared::logger::RecordLimit> records_ = std::make_shared<shared::logger::RecordLimit>(logs_.Logger());
  shared::config::RedisConfig cfg_;
  std::shared_ptr<RedisClient> client_;
  std::unique_ptr<RedisSubscriptionTrafficCache> cache_;
  Context ctx_ = Context::Background();
};

TEST_F(RedisSubscriptionTrafficCacheTest, StagesIncrementsUnderTheSharedLayout) {
  struct Case {
    const char* name;
    StagingWriteID id;
  };
  // The same steps run without and with a writer id, so both ways of writing must leave the same
  // layout.
  for (const Case& c : {Case{"plain pipeline", kPlain}, Case{"guarded write", StagingWriteID{"w1", 1}}}) {
    SCOPED_TRACE(c.name);
    client_->Do(ctx_, {"FLUSHDB"});
    cache_->IncrementSubscriptionTraffic(ctx_, 7, 42, 100, 200, c.id);
    EXPECT_EQ(HashAt("sub_traffic:7:42"), (Hash{{"download", "200"}, {"upload", "100"}}));
    EXPECT_GT(TTL("sub_traffic:7:42"), 86400 - 5);
    EXPECT_EQ(Active(), std::vector<std::string>{"sub_traffic:7:42"});
    // In Redis -1 means the key exists and has no expiry: the staging hashes run out after a day,
    // the set listing them doesn't.
    EXPECT_EQ(TTL("sub_traffic:active"), -1);

    StagingWriteID next = c.id;
    // The sequence has to rise, or the second guarded write would pass for a repeat of the first
    // and add nothing. The plain id stays empty.
    if (!next.Writer.empty()) next.Sequence = 2;
    cache_->IncrementSubscriptionTraffic(ctx_, 7, 42, -5, 10, next);
    // A negative amount is ignored on its own side only: upload stays at 100 while download goes
    // from 200 to 210.
    EXPECT_EQ(HashAt("sub_traffic:7:42"), (Hash{{"download", "210"}, {"upload", "100"}}));
    cache_->IncrementSubscriptionTraffic(ctx_, 7, 43, 0, 0, next);
    // A write of nothing on both sides creates no hash.
    EXPECT_EQ(HashAt("sub_traffic:7:43"), Hash{});
  }
}

TEST_F(RedisSubscriptionTrafficCacheTest, AppliesEachGuardedWriteOnce) {
  cache_->IncrementSubscriptionTraffic(ctx_, 1, 2, 10, 0, {"a", 5});
  cache_->IncrementSubscriptionTraffic(ctx_, 1, 2, 10, 0, {"a", 5});  // sent again
  cache_->IncrementSubscriptionTraffic(ctx_, 1, 2, 10, 0, {"a", 4});  // older than the last applied
  // The last applied sequence is kept per writer and per pair: writer b may use 5 after a did, and
  // a may use 5 again for pair 1:3.
  cache_->IncrementSubscriptionTraffic(ctx_, 1, 2, 1, 0, {"b", 5});   // another writer
  cache_->IncrementSubscriptionTraffic(ctx_, 1, 3, 7, 0, {"a", 5});   // another pair
  cache_->IncrementSubscriptionTraffic(ctx_, 1, 2, 100, 0, {"a", 6});
  // 10 from a/5 counted once, 1 from b/5 and 100 from a/6 make 111; the repeat and the older a/4
  // add nothing.
  EXPECT_EQ(HashAt("sub_traffic:1:2").at("upload"), "111");
  EXPECT_EQ(HashAt("sub_traffic:1:3").at("upload"), "7");
}

TEST_F(RedisSubscriptionTrafficCacheTest, FlushMovesWhatEachPairGainedIntoTheHourOfTheFlush) {
  // The bucket is chosen by the time of the flush, so the clock is held still to keep the expected
  // hour key from changing during the test.
  testing::ManualClock clock(kTrafficNow);
  cache_->IncrementSubscriptionTraffic(ctx_, 7, 42, 100, 200, kPlain);
  cache_->IncrementSubscriptionTraffic(ctx_, 8, 42, 5, 0, kPlain);

  cache_->FlushToDatabase(ctx_);
  EXPECT_EQ(HashAt("sub_hourly:" + kTrafficHour + ":42:node:7"), (Hash{{"download", "200"}, {"upload", "100"}}));
  // A side that gained nothing gets no field, so there is no download entry here.
  EXPECT_EQ(HashAt("sub_hourly:" + kTrafficHour + ":42:node:8"), (Hash{{"upload", "5"}}));
  EXPECT_GT(TTL("sub_hourly:" + kTrafficHour + ":42:node:7"), 49 * 3600 - 5);
  EXPECT_EQ(client_->Do(ctx_, {"SMEMBERS", "sub_hourly:active:" + kTrafficHour}).AsArray().size(), 3u)
      << "both buckets and the set's mark";
  // The staging hash survives the flush. The last_flushed fields record what was moved, and the
  // next flush moves only the difference.
  EXPECT_EQ(
      HashAt("sub_traffic:7:42"),
      (Hash{{"download", "200"}, {"last_flushed_download", "200"}, {"last_flushed_upload", "100"}, {"upload", "100"}}));
  EXPECT_TRUE(Active().empty());
  EXPECT_EQ(client_->Do(ctx_, {"SISMEMBER", "sub_traffic:active", "whole"}).AsInteger(), 1)
      << "the first flush lists the staged pairs and marks the set";
  EXPECT_EQ(LastSummary().value("flushed_count", -1), 2);

  // Nothing new: nothing moves.
  cache_->FlushToDatabase(ctx_);
  EXPECT_EQ(logs_.WithMessage("subscription traffic flush completed, no active entries").size(), 1u);

  // New traffic an hour later moves only the new bytes, into that hour.
  clock.Advance(1h);
  cache_->IncrementSubscriptionTraffic(ctx_, 7, 42, 10, 0, kPlain);
  cache_->FlushToDatabase(ctx_);
  // Upload stands at 110 with 100 already moved, so 10 goes into the new hour and the old bucket
  // keeps its 100.
  EXPECT_EQ(HashAt("sub_hourly:2024050208:42:node:7"), (Hash{{"upload", "10"}}));
  EXPECT_EQ(HashAt("sub_hourly:" + kTrafficHour + ":42:node:7").at("upload"), "100");
}

TEST_F(RedisSubscriptionTrafficCacheTest, FlushClearsMembersThatHoldNothingToMove) {
  testing::ManualClock clock(kTrafficNow);
  // Expired, not a staging key, and already moved (another process's flush).
  client_->Do(ctx_, {"SADD", "sub_traffic:active", "sub_traffic:9:9", "sub_traffic:x:9", "sub_traffic:1:1"});
  // Upload 5 with 5 already flushed leaves nothing to move, though the pair is still listed.
  client_->Do(ctx_, {"HSET", "sub_traffic:1:1", "upload", "5", "download", "0", "last_flushed_upload", "5",
                     "last_flushed_download", "0"});
  cache_->FlushToDatabase(ctx_);
  // All three members must go, including the one whose key can't be parsed; otherwise each later
  // flush would meet them again.
  EXPECT_TRUE(Active().empty());
  EXPECT_EQ(BucketTotals(), (std::pair<long long, long long>{0, 0}));
  const auto summary = LastSummary();
  EXPECT_EQ(summary.value("flushed_count", -1), 0);
  EXPECT_EQ(summary.value("skipped_count", -1), 1);
  EXPECT_EQ(summary.value("error_count", -1), 0);
  EXPECT_EQ(logs_.WithMessage("failed to parse subscription traffic key").size(), 1u);
}

TEST_F(RedisSubscriptionTrafficCacheTest, MovesCountersBeyondDoublePrecisionExactly) {
  testing::ManualClock clock(kTrafficNow);
  struct Case {
    const char* upload;
    const char* last_flushed;
    const char* moved;
  };
  // 9007199254740993 is 2^53 + 1, which a double can't hold, and 9223372036854775807 is the
  // largest signed 64-bit value. 10000000000 and 9999999999 differ in length, so comparing them as
  // text gives the wrong order, and 2000000000 - 1999999999 has to borrow through nearly every
  // digit.
  const std::vector<Case> cases = {
      {"9007199254740993", "0", "9007199254740993"},
      {"9223372036854775807", "1", "9223372036854775806"},
      {"10000000000", "9999999999", "1"},
      {"2000000000", "1999999999", "1"},
  };
  std::uint64_t sub = 0;
  for (const auto& c : cases) {
    ++sub;
    const std::string key = "sub_traffic:3:" + std::to_string(sub);
    client_->Do(ctx_, {"HSET", key, "upload", c.upload, "last_flushed_upload", c.last_flushed});
    // Planting the hash alone isn't enough: a flush finds its work through the active set.
    client_->Do(ctx_, {"SADD", "sub_traffic:active", key});
  }
  cache_->FlushToDatabase(ctx_);
  sub = 0;
  for (const auto& c : cases) {
    ++sub;
    EXPECT_EQ(HashAt("sub_hourly:" + kTrafficHour + ":" + std::to_string(sub) + ":node:3").at("upload"), c.moved)
        << c.upload << " - " << c.last_flushed;
  }
}

// A reply lost after Redis ran the command: the caller sees a failure and
// tries again, and nothing is counted twice.
TEST_F(RedisSubscriptionTrafficCacheTest, ALostReplyNeverCountsTwice) {
  testing::ManualClock clock(kTrafficNow);
  testing::ReplyDroppingProxy proxy(cfg_.Host, static_cast<std::uint16_t>(cfg_.Port));
  auto proxied_cfg = cfg_;
  proxied_cfg.Port = proxy.Port();
  // Only this cache talks through the proxy. cache_ and client_ go to Redis directly, so the
  // checks below see what really landed even while replies are being dropped.
  const auto proxied = OtherProcess(proxied_cfg, logs_.Logger());

  // The scripts are known to the server before replies start to go missing.
  proxied->IncrementSubscriptionTraffic(ctx_, 1, 1, 1, 0, {"w", 1});
  // The write and the flush each run once with replies intact, since dropping starts with EVALSHA,
  // which works only for a script the server already knows.
  proxied->FlushToDatabase(ctx_);

  proxy.DropRepliesTo("EVALSHA");
  EXPECT_ANY_THROW(proxied->IncrementSubscriptionTraffic(ctx_, 7, 42, 300, 0, {"w", 2}));
  EXPECT_EQ(HashAt("sub_traffic:7:42").at("upload"), "300");  // it did land
  proxy.DropRepliesTo("");
  // Sent again under the same writer and sequence, which is what lets Redis recognise it; a new
  // sequence would have made 600.
  proxied->IncrementSubscriptionTraffic(ctx_, 7, 42, 300, 0, {"w", 2});
  EXPECT_EQ(HashAt("sub_traffic:7:42").at("upload"), "300");

  proxy.DropRepliesTo("EVALSHA");
  proxied->FlushToDatabase(ctx_);
  EXPECT_GE(proxy.Dropped(), 1);
  // The flush doesn't throw for a lost reply but counts it as an error, although the bucket
  // already holds the bytes.
  EXPECT_EQ(LastSummary().value("error_count", -1), 1);
  EXPECT_EQ(HashAt("sub_hourly:" + kTrafficHour + ":42:node:7").at("upload"), "300");  // it did land
  proxy.DropRepliesTo("");
  proxied->FlushToDatabase(ctx_);
  // The first flush after the fault settles the open move; a further one shows that nothing is
  // left over to be added again.
  proxied->FlushToDatabase(ctx_);

  EXPECT_EQ(HashAt("sub_hourly:" + kTrafficHour + ":42:node:7").at("upload"), "300");
  EXPECT_TRUE(Active().empty());
}

// The committer over the real client. A group whose replies are lost (as
// when Redis restarts with them unsent) is sent on past the usual retries
// until Redis answers for it, within the report's time, and counted once; a
// group that never reached Redis is refused after the usual retries and
// said not to be staged.
TEST_F(RedisSubscriptionTrafficCacheTest, TheCommitterSettlesAGroupWhoseReplyWasLost) {
  services::SubscriptionTrafficCommitter::Options options;
  // Two short pauses keep the usual retries down to a few attempts, so six dropped replies below
  // are well past them.
  options.retry_pauses = {10ms, 10ms};
  const std::string refused = "failed to stage subscription traffic, reports refused";
  auto clock = std::make_shared<RedisClock>(client_, logs_.Logger());
  // Measured over the direct client before any fault, so the clock doesn't depend on the proxy.
  clock->Measure(ctx_);

  testing::ReplyDroppingProxy proxy(cfg_.Host, static_cast<std::uint16_t>(cfg_.Port));
  auto proxied_cfg = cfg_;
  proxied_cfg.Port = proxy.Port();
  auto proxied = OtherProcess(proxied_cfg, logs_.Logger());
  // Loads the group script with its reply intact, so that the faulty phase starts at EVALSHA. The
  // pair 1:1 is not looked at later.
  proxied->IncrementSubscriptionTrafficGroup(ctx_, {{1, 1, 1, 0, {}}}, {"warm", 1});  // the script is loaded
  {
    services::SubscriptionTrafficCommitter committer(proxied, clock, logs_.Logger(), records_, options);
    committer.Start();
    proxy.DropRepliesTo("EVALSHA");
    std::thread redis_back([&] {
      // Replies come back once six were dropped. The count also ends the loop after 4000 waits of
      // 5 ms, about 20 seconds, which is longer than the 10 that Stage gets, so join can't hang if
      // too few are dropped.
      for (int i = 0; i < 4000 && proxy.Dropped() < 6; ++i) std::this_thread::sleep_for(5ms);
      proxy.DropRepliesTo("");
    });
    // Stage runs here while the other thread repairs the connection. It must return normally,
    // because the group did land and Redis confirms it in the end.
    EXPECT_NO_THROW(committer.Stage(7, {{42, 300, 3}}, steady_clock::now() + 10s));
    redis_back.join();
    EXPECT_GE(proxy.Dropped(), 6);
    // The group went out at least six times without an answer, yet 300 and 3 appear once.
    EXPECT_EQ(HashAt("sub_traffic:7:42"), (Hash{{"download", "3"}, {"upload", "300"}}));
    EXPECT_TRUE(logs_.WithMessage(refused).empty());
  }

  auto gone_cfg = cfg_;
  // Nothing should be listening on this port, so no command can have reached Redis. That is what
  // sets this half apart from a lost reply.
  gone_cfg.Port = testing::FreePort();
  services::SubscriptionTrafficCommitter committer(OtherProcess(gone_cfg, logs_.Logger()), clock, logs_.Logger(),
                                                   records_, options);
  committer.Start();
  EXPECT_ANY_THROW(committer.Stage(7, {{43, 1, 1}}, steady_clock::now() + 3s));
  const auto logged = logs_.WithMessage(refused);
  ASSERT_EQ(logged.size(), 1u);
  // The connection never came up, so the record can say for certain that nothing was staged, and
  // the warning about possibly staged traffic must stay out of the log.
  EXPECT_EQ(logged[0]["may_be_staged"], false);
  EXPECT_TRUE(logs_.WithMessage("traffic possibly staged").empty());
}

// Processes sharing one Redis: each stages and flushes at the same time as
// the others; every staged byte lands in the buckets exactly once.
TEST_F(RedisSubscriptionTrafficCacheTest, ConcurrentFlushersMoveEveryByteOnce) {
  constexpr int kProcesses = 4;
  constexpr int kWritesEach = 400;
  std::atomic<long long> staged_up{0}, staged_down{0};
  std::atomic<int> writing{kProcesses};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProcesses; ++p) {
    // Writers spread over 3 nodes and 5 subscriptions, up to 15 pairs, while a flush batch is 8,
    // so a flush may need more than one batch.
    auto cache = OtherProcess(cfg_, testing::QuietLogger(), 8);
    // cache and p are captured by value, as both go out of scope at the end of the loop step while
    // the thread still runs; everything else is shared and outlives the joins.
    threads.emplace_back([&, cache, p] {
      std::mt19937 rng(static_cast<unsigned>(p));
      for (int i = 0; i < kWritesEach; ++i) {
        const std::int64_t up = rng() % 1000, down = rng() % 1000;
        // Each writer thread has its own name and counts from 1, so no two writes share an id and
        // none is taken for a repeat.
        cache->IncrementSubscriptionTraffic(ctx_, 1 + rng() % 3, 1 + rng() % 5, up, down,
                                            {"p" + std::to_string(p), static_cast<std::uint64_t>(i + 1)});
        // Added only after the increment returned, so the totals hold what the cache accepted.
        staged_up += up;
        staged_down += down;
      }
      // Tells the flushers that this writer is done; they go on until the count reaches zero.
      writing--;
    });
    threads.emplace_back([&, cache] {
      while (writing.load() > 0) cache->FlushToDatabase(ctx_);
      // The loop may leave while a write that came in during its last flush is still staged, so
      // each flusher runs once more after the writers ended.
      cache->FlushToDatabase(ctx_);
    });
  }
  for (auto& t : threads) t.join();
  cache_->FlushToDatabase(ctx_);
  // The clock isn't held here and the run may cross an hour, so the sum is taken over all hours
  // and not from one bucket.
  EXPECT_EQ(BucketTotals(), (std::pair<long long, long long>{staged_up.load(), staged_down.load()}));
}

TEST_F(RedisSubscriptionTrafficCacheTest, ReadsStagedAndUnmovedTraffic) {
  testing::ManualClock clock(kTrafficNow);
  EXPECT_FALSE(cache_->GetSubscriptionTraffic(ctx_, 7, 42).has_value());
  cache_->IncrementSubscriptionTraffic(ctx_, 7, 42, 100, 200, kPlain);
  cache_->FlushToDatabase(ctx_);
  cache_->IncrementSubscriptionTraffic(ctx_, 7, 42, 1, 2, kPlain);
  cache_->IncrementSubscriptionTraffic(ctx_, 8, 42, 10, 0, kPlain);
  cache_->IncrementSubscriptionTraffic(ctx_, 8, 43, 50, 0, kPlain);

  const auto staged = cache_->GetSubscriptionTraffic(ctx_, 7, 42);
  ASSERT_TRUE(staged.has_value());
  // Counts everything staged, moved or not: 100 + 1 up and 200 + 2 down.
  EXPECT_EQ(staged->Upload, 101);
  EXPECT_EQ(staged->Download, 202);
  // Per subscription over its nodes, what no flush moved yet.
  const auto total = cache_->StagedTraffic(ctx_, 42);
  // Only unmoved bytes count here: 1 up and 2 down on node 7 plus 10 up on node 8 make 13. The 100
  // and 200 were flushed already, and the 50 on node 8 belongs to subscription 43.
  EXPECT_EQ(std::tuple(total.Upload, total.Download, total.Total), std::tuple(11u, 2u, 13u));
  EXPECT_EQ(cache_->StagedTraffic(ctx_, 44).Total, 0u);

  // A flush takes the moved pairs out of the subscription's index; a pair
  // that expired leaves it at the next read.
  cache_->FlushToDatabase(ctx_);
  EXPECT_EQ(cache_->StagedTraffic(ctx_, 42).Total, 0u);
  EXPECT_EQ(client_->Do(ctx_, {"SCARD", "sub_traffic_index:42"}).AsInteger(), 0);
  cache_->IncrementSubscriptionTraffic(ctx_, 9, 42, 4, 0, {"w", 1});
  cache_->IncrementSubscriptionTraffic(ctx_, 10, 42, 3, 0, kPlain);
  // Stands in for an expiry: the hash is gone while the subscription's index still lists the pair.
  client_->Do(ctx_, {"DEL", "sub_traffic:10:42"});
  EXPECT_EQ(cache_->StagedTraffic(ctx_, 42).Total, 4u);
  // The read just above dropped the vanished pair from the index, which leaves only node 9.
  EXPECT_EQ(client_->Do(ctx_, {"SCARD", "sub_traffic_index:42"}).AsInteger(), 1);
}

// The group write of acknowledged reports: every pair or none, in one step,
// and a group sent again under its id adds nothing; batches of guarded
// writes go in one pipeline, each applied once.
TEST_F(RedisSubscriptionTrafficCacheTest, GroupsAndBatchesApplyEachWriteOnce) {
  using application::traffic::StagingWrite;
  // The single writes have no id of their own; the group's id covers them together. The last one
  // holds no bytes and must leave neither a hash nor a listed pair.
  const std::vector<StagingWrite> group{{7, 42, 100, 1, {}}, {8, 42, 5, 0, {}}, {7, 43, 0, 9, {}}, {7, 44, 0, 0, {}}};
  cache_->IncrementSubscriptionTrafficGroup(ctx_, group, {"g", 1});
  cache_->IncrementSubscriptionTrafficGroup(ctx_, group, {"g", 1});  // the reply was lost: sent again
  EXPECT_EQ(HashAt("sub_traffic:7:42"), (Hash{{"download", "1"}, {"upload", "100"}}));
  EXPECT_EQ(HashAt("sub_traffic:8:42"), (Hash{{"upload", "5"}}));
  EXPECT_EQ(HashAt("sub_traffic:7:43"), (Hash{{"download", "9"}}));
  EXPECT_EQ(HashAt("sub_traffic:7:44"), Hash{});
  EXPECT_EQ(Active(), (std::vector<std::string>{"sub_traffic:7:42", "sub_traffic:7:43", "sub_traffic:8:42"}));
  // 101 bytes on node 7 and 5 on node 8; a second application of the group would give 212.
  EXPECT_EQ(cache_->StagedTraffic(ctx_, 42).Total, 106u);
  // Same writer with the next sequence, so this is a new write and not a repeat.
  cache_->IncrementSubscriptionTrafficGroup(ctx_, {{7, 42, 1, 0, {}}}, {"g", 2});
  EXPECT_EQ(HashAt("sub_traffic:7:42").at("upload"), "101");

  // Here each write has its own id. The third repeats pair and id of the first and is dropped,
  // while the second has the same id for another pair and counts.
  const std::vector<StagingWrite> batch{{1, 2, 10, 0, {"b", 5}}, {1, 3, 7, 0, {"b", 5}}, {1, 2, 10, 0, {"b", 5}}};
  const auto outcomes = cache_->IncrementSubscriptionTrafficBatch(ctx_, batch);
  ASSERT_EQ(outcomes.size(), 3u);
  // A write skipped as a repeat also reports no failure, so the sender can treat it as done.
  for (const auto& o : outcomes) EXPECT_FALSE(o.Failure);
  EXPECT_EQ(HashAt("sub_traffic:1:2").at("upload"), "10");
  EXPECT_EQ(HashAt("sub_traffic:1:3").at("upload"), "7");
}

TEST(StagingKeyTest, ParsesNodeThenSubscription) {
  const auto parts = ParseStagingKey("sub_traffic:7:42");
  EXPECT_EQ(parts.NodeID, 7u);
  EXPECT_EQ(parts.SubscriptionID, 42u);
  EXPECT_EQ(StagingKey(7, 42), "sub_traffic:7:42");
  // "sub_traffic:active" shares the prefix but is the set, not a pair. The others lack a part,
  // have one too many, aren't unsigned numbers or carry another prefix, and the message repeats
  // the whole key.
  for (const char* bad : {"sub_traffic:active", "sub_traffic:7", "sub_traffic:7:x", "sub_traffic:-1:2",
                          "sub_traffic:1:2:3", "sub_hourly:1:2"}) {
    EXPECT_EQ(testing::ErrorText([&] { ParseStagingKey(bad); }), std::string("invalid key format: ") + bad);
  }
}

}  // namespace
}  // namespace tavok::infrastructure::cache
