// A subscription's index of its staging keys against the real Redis: it
// carries its mark once it lists every pair that may hold bytes not yet
// moved, a staged sum is built only from a marked index (one that was lost
// is listed again from the staging active set first), and neither the mark
// nor a restore's token is ever read as a pair.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_subscription_traffic_cache.hpp"
#include "internal/infrastructure/cache/traffic_keys.hpp"
#include "internal/infrastructure/cache/traffic_ledger.hpp"
#include "internal/infrastructure/cache/traffic_scripts.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/redis_reads.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/traffic_ledger.hpp"

namespace tavok::infrastructure::cache {
namespace {

using ::tavok::testing::kTrafficNow;

const std::string kIndex = "sub_traffic_index:42";
const std::string kSum = "sub_traffic_staged:42";

class StagingIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    cfg_ = testing::ScratchRedisConfig();
    client_ = RedisClient::New(cfg_);
    // One process: both caches share its ledger.
    const auto each = testing::UnlimitedAgentRecords(logs_.Logger());
    ledger_ = testing::NewTrafficLedger(client_, logs_.Logger(), each);
    staging_ = std::make_unique<RedisSubscriptionTrafficCache>(client_, logs_.Logger(), ledger_, each);
    hourly_ = std::make_unique<RedisHourlyTrafficCache>(client_, logs_.Logger(), ledger_);
  }

  Reply Do(const Command& command) { return client_->Do(ctx_, command); }
  void Stage(std::uint64_t node, std::int64_t up) { staging_->IncrementSubscriptionTraffic(ctx_, node, 42, up, 1, {}); }
  // Subscription 42's staged upload as the quota reads it.
  std::uint64_t Read() { return hourly_->GetSubscriptionTraffic(ctx_, {42, "", false, {}, {}, true}).Staged.Upload; }
  // A clean Redis whose staging active set carries its mark, as the first
  // flush leaves it (an index is marked whole only from such a set).
  void Clean() {
    Do({"FLUSHDB"});
    staging_->FlushToDatabase(ctx_);
  }
  // A clean Redis where subscription 42's pairs on nodes 7 and 8 hold 100
  // and 20 bytes up; what the read that builds their staged sum counts.
  std::uint64_t StageTwoPairs() {
    Clean();
    Stage(7, 100);
    Stage(8, 20);
    return Read();
  }
  // The records with `message`, those naming `key` alone when one is given.
  std::size_t Records(const char* message, const std::string& key = "") {
    std::size_t n = 0;
    for (const auto& r : logs_.WithMessage(message)) n += key.empty() || r.value("key", "") == key ? 1 : 0;
    return n;
  }
  std::set<std::string> Members(const std::string& key) {
    std::set<std::string> out;
    for (const auto& m : Do({"SMEMBERS", key}).AsArray()) out.insert(m.AsString());
    return out;
  }

  testing::LogCapture logs_;
  shared::config::RedisConfig cfg_;
  std::shared_ptr<RedisClient> client_;
  std::shared_ptr<TrafficLedger> ledger_;
  std::unique_ptr<RedisSubscriptionTrafficCache> staging_;
  std::unique_ptr<RedisHourlyTrafficCache> hourly_;
  shared::Context ctx_ = shared::Context::Background();
};

// Two nodes' pairs of subscription 42 hold staged bytes and its index is
// marked; the index is then lost in some way, a third pair is staged (and
// so makes the index anew, listing only itself), and the staged sum is
// dropped: the read that builds it counts every pair, the index listed
// again from the active set and marked.
TEST_F(StagingIndexTest, ALostIndexHidesNoPairFromTheStagedSumBuiltAgain) {
  testing::ManualClock clock(kTrafficNow);
  struct Case {
    const char* name;
    std::vector<Command> lose;
    std::set<std::string> notes;  // what the index holds besides its pairs afterwards
    bool recorded;                // a record names the index replaced
  };
  const std::vector<Case> cases = {
      {"deleted (or evicted)", {{"DEL", kIndex}}, {"whole"}, false},
      {"of another kind", {{"DEL", kIndex}, {"SET", kIndex, "not a set"}}, {"whole"}, true},
      // A process that died in its restore left its token: the index is
      // still unmarked, and the token is no pair.
      {"left with a dead restore's token",
       {{"DEL", kIndex}, {"SADD", kIndex, "restoring:0123456789abcdef01234567"}},
       {"whole", "restoring:0123456789abcdef01234567"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(StageTwoPairs(), 120u);
    ASSERT_EQ(Members(kIndex), (std::set<std::string>{"sub_traffic:7:42", "sub_traffic:8:42", "whole"}));
    const std::size_t named_before = Records(kTrafficKeyReplaced, kIndex);
    for (const auto& command : c.lose) Do(command);
    Stage(9, 3);
    Do({"DEL", kSum});

    EXPECT_EQ(Read(), 123u);
    std::set<std::string> want{"sub_traffic:7:42", "sub_traffic:8:42", "sub_traffic:9:42"};
    want.insert(c.notes.begin(), c.notes.end());
    EXPECT_EQ(Members(kIndex), want);
    EXPECT_GT(Do({"TTL", kIndex}).AsInteger(), 0);
    EXPECT_EQ(Records(kTrafficKeyReplaced, kIndex) > named_before, c.recorded);
    EXPECT_TRUE(logs_.WithMessage("failed to read subscription traffic in one step, reading its parts").empty());
  }
}

// Two nodes' pairs of subscription 42 hold staged bytes when its index is
// lost and its staged sum goes. While the staging active set holds at most
// kStagingActiveListedMax members, the read that builds the sum lists it
// itself: it counts both pairs and writes them with the mark into the
// index in that same call, with no restore by the server. One member more,
// and the read asks the server, whose pass over the active set restores
// the index before the read runs again. Either way no byte is hidden, and
// an index of another kind is replaced with a record naming it.
TEST_F(StagingIndexTest, AReadListsASmallActiveSetItselfAndLeavesALargeOneToTheServer) {
  testing::ManualClock clock(kTrafficNow);
  constexpr std::size_t kBound = kStagingActiveListedMax;
  struct Case {
    const char* name;
    std::vector<Command> lose;
    bool staged_since;    // a third pair staged after the loss makes the index anew, unmarked
    std::size_t members;  // of the active set when the read runs
    bool by_server;       // the ledger restores the index (a read of its own otherwise)
    bool recorded;        // a record names the index replaced
  };
  const std::vector<Command> deleted{{"DEL", kIndex}};
  const std::vector<Command> foreign{{"DEL", kIndex}, {"SET", kIndex, "not a set"}};
  const std::vector<Case> cases = {
      {"deleted", deleted, false, 5, false, false},
      {"deleted, among others' pairs", deleted, false, kBound - 7, false, false},
      {"made anew by a stage, the active set at the bound", deleted, true, kBound, false, false},
      {"of another kind", foreign, false, 500, false, true},
      {"deleted, the active set one over the bound", deleted, false, kBound + 1, true, false},
      {"made anew by a stage, over the bound", deleted, true, kBound + 40, true, false},
      {"of another kind, over the bound", foreign, false, kBound + 1, true, true},
  };

  const auto passes = [&] {
    return Records("staging indexes restored from the active set") + Records("staging indexes marked");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(StageTwoPairs(), 120u);
    // Other subscriptions' pairs fill the active set up to `members` (its
    // mark among them), two of them with bytes and ids that hold 42's
    // digits.
    std::vector<Command> others{{"HSET", "sub_traffic:7:142", "upload", "1000"},
                                {"HSET", "sub_traffic:7:420", "upload", "1000"},
                                {"SADD", std::string(kStagingActiveSet), "sub_traffic:7:142", "sub_traffic:7:420"}};
    for (std::size_t i = c.staged_since ? 6 : 5; i < c.members; ++i) {
      others.push_back({"SADD", std::string(kStagingActiveSet), StagingKey(1000 + i, 1000 + i % 50)});
    }
    ThrowFirstError(client_->Pipeline(ctx_, others));
    const std::size_t named_before = Records(kTrafficKeyReplaced, kIndex);
    const std::size_t passes_before = passes();
    for (const auto& command : c.lose) Do(command);
    if (c.staged_since) Stage(9, 3);
    Do({"DEL", kSum});
    ASSERT_EQ(Do({"SCARD", std::string(kStagingActiveSet)}).AsInteger(), static_cast<long long>(c.members));

    EXPECT_EQ(Read(), c.staged_since ? 123u : 120u);
    std::set<std::string> want{"sub_traffic:7:42", "sub_traffic:8:42", "whole"};
    if (c.staged_since) want.insert("sub_traffic:9:42");
    EXPECT_EQ(Members(kIndex), want);
    EXPECT_GT(Do({"TTL", kIndex}).AsInteger(), 0);
    EXPECT_EQ(passes() > passes_before, c.by_server);
    EXPECT_EQ(Records(kTrafficKeyReplaced, kIndex) - named_before, c.recorded ? 1u : 0u);
    EXPECT_TRUE(logs_.WithMessage("failed to read subscription traffic in one step, reading its parts").empty());
    // Built whole: the next read keeps the sum, and a pair's bytes staged
    // now are counted by the raise.
    Stage(8, 1);
    EXPECT_EQ(Read(), c.staged_since ? 124u : 121u);
  }
}

// A subscription that never staged a pair: the read builds a staged sum of
// nothing and leaves its index marked and empty, so the read after the
// sum's day lists nothing again.
TEST_F(StagingIndexTest, ASubscriptionWithoutPairsGetsAMarkedEmptyIndexFromItsRead) {
  testing::ManualClock clock(kTrafficNow);
  Clean();
  Do({"SADD", std::string(kStagingActiveSet), StagingKey(7, 43)});
  EXPECT_EQ(Read(), 0u);
  EXPECT_EQ(Members(kIndex), std::set<std::string>{"whole"});
  EXPECT_GT(Do({"TTL", kIndex}).AsInteger(), 0);
  EXPECT_EQ(Do({"HGET", kSum, "upload"}).AsString(), "0");
}

// A move takes its pair out of the index and leaves the mark, so the index
// of a subscription whose every pair was moved stays marked and the next
// stage does not make it anew without it. The mark and another restore's
// token are never counted, nor taken out as pairs that are gone, by the
// build of the staged sum or by the read of the pairs one by one.
TEST_F(StagingIndexTest, TheMarkOutlivesTheLastMoveAndNoNoteIsAPair) {
  testing::ManualClock clock(kTrafficNow);
  Clean();
  Stage(7, 100);
  ASSERT_EQ(Read(), 100u);
  ASSERT_EQ(Members(kIndex), (std::set<std::string>{"sub_traffic:7:42", "whole"}));

  staging_->FlushToDatabase(ctx_);
  EXPECT_EQ(Members(kIndex), std::set<std::string>{"whole"}) << "the last pair moved";
  EXPECT_GT(Do({"TTL", kIndex}).AsInteger(), 0);
  Stage(7, 5);
  EXPECT_EQ(Members(kIndex), (std::set<std::string>{"sub_traffic:7:42", "whole"}));
  // A pair planted in the active set alone: a restore would list it, a
  // marked index is built from as it stands.
  Do({"HSET", "sub_traffic:99:42", "upload", "1000"});
  Do({"SADD", std::string(kStagingActiveSet), "sub_traffic:99:42"});
  Do({"DEL", kSum});
  EXPECT_EQ(Read(), 5u) << "a marked index is built from without a restore";

  // Another process's restore under way, and a pair that is gone.
  Do({"SADD", kIndex, "restoring:another", "sub_traffic:9:42"});
  Do({"DEL", kSum});
  EXPECT_EQ(Read(), 5u);
  EXPECT_EQ(Members(kIndex), (std::set<std::string>{"sub_traffic:7:42", "restoring:another", "whole"}));
  Do({"SADD", kIndex, "sub_traffic:9:42"});
  EXPECT_EQ(staging_->StagedTraffic(ctx_, 42).Upload, 5u);
  EXPECT_EQ(Members(kIndex), (std::set<std::string>{"sub_traffic:7:42", "restoring:another", "whole"}));
}

// The server's restore lists an index's pairs from the staging active set,
// which lists every pair only while it carries its mark: the restore holds
// the set by its token from before its listing to its end, and marks the
// index only when the set still holds it (not lost, nor made again and
// restored meanwhile). A set without its mark, or of another kind, is held
// not at all, and the ledger's restore then marks nothing and leaves no
// token behind.
TEST_F(StagingIndexTest, AnIndexIsMarkedOnlyWhileTheActiveSetHeldTheRestoresToken) {
  testing::ManualClock clock(kTrafficNow);
  const std::string active(kStagingActiveSet);
  const std::string pair = StagingKey(7, 42);
  const auto step = [&](const std::vector<std::string>& keys, const std::vector<std::string>& args) {
    return HourSetsScript().Run(*client_, ctx_, keys, args);
  };
  const auto hold = [&] { return step({active}, {"hold", "restoring:t"}).AsInteger(); };
  const auto begin = [&] { return step({kIndex}, {"begin", "restoring:t", "3600"}).AsArray().at(0).integer; };
  const auto add = [&] { return step({kIndex}, {"add", "restoring:t", "3600", pair}).AsInteger(); };
  const auto end = [&] { return step({active, kIndex}, {"end", "restoring:t", "held"}).AsArray().at(0).integer; };
  struct Case {
    const char* name;
    std::vector<Command> active_before;  // after Clean(), which marks it
    std::function<void()> meanwhile;     // between the hold and the end
    long long held, ended;
    std::set<std::string> index;  // its members afterwards
  };
  const std::vector<Case> cases = {
      {"held throughout", {}, [] {}, 1, 1, {pair, "whole"}},
      {"lost and restored meanwhile",
       {},
       [&] {
         Do({"DEL", active});
         Do({"SADD", active, pair, "whole"});
       },
       1,
       0,
       {pair}},
      {"without its mark", {{"DEL", active}, {"SADD", active, pair}}, [] {}, 0, 0, {pair}},
      {"of another kind", {{"DEL", active}, {"SET", active, "another kind"}}, [] {}, 0, 0, {pair}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clean();
    for (const auto& command : c.active_before) Do(command);
    EXPECT_EQ(hold(), c.held);
    EXPECT_EQ(begin(), 1);
    c.meanwhile();
    EXPECT_EQ(add(), 1);
    EXPECT_EQ(end(), c.ended);
    EXPECT_EQ(Members(kIndex), c.index) << "the token leaves the index too";
    if (Do({"TYPE", active}).AsString() == "set") {
      EXPECT_EQ(Members(active).count("restoring:t"), 0u) << "the token leaves the active set";
    }

    // The ledger's restore, over the same set.
    Do({"DEL", kIndex});
    for (const auto& command : c.active_before) Do(command);
    if (c.held == 0) {
      EXPECT_ANY_THROW(ledger_->RestoreIndexes(ctx_, {42}));
      EXPECT_EQ(Do({"SISMEMBER", kIndex, "whole"}).AsInteger(), 0);
      if (Do({"TYPE", active}).AsString() == "set") {
        for (const auto& m : Members(active)) EXPECT_EQ(m.rfind("restoring:", 0), std::string::npos) << m;
      }
    } else {
      ledger_->RestoreIndexes(ctx_, {42});
      EXPECT_EQ(Do({"SISMEMBER", kIndex, "whole"}).AsInteger(), 1);
    }
  }
}

// Two processes restore a lost index over an active set of several SSCAN
// pages (two callers of one of them at once, which may share a pass) while
// new pairs of the subscription are staged: the index ends marked listing
// every pair, and the staged sum built from it counts them all.
TEST_F(StagingIndexTest, RestoresRacingStagesLoseNoPair) {
  testing::ManualClock clock(kTrafficNow);
  Clean();
  std::vector<Command> others;
  for (int i = 0; i < 3000; ++i) {
    others.push_back({"SADD", std::string(kStagingActiveSet), StagingKey(1000 + i, 1000 + i % 50)});
  }
  ThrowFirstError(client_->Pipeline(ctx_, others));
  std::uint64_t want = 0;
  for (std::uint64_t node = 1; node <= 100; ++node) {
    Stage(node, static_cast<std::int64_t>(node));
    want += node;
  }
  Do({"DEL", kIndex});

  const auto first =
      testing::NewTrafficLedger(RedisClient::New(cfg_), logs_.Logger(), testing::UnlimitedAgentRecords(logs_.Logger()));
  const auto second =
      testing::NewTrafficLedger(RedisClient::New(cfg_), logs_.Logger(), testing::UnlimitedAgentRecords(logs_.Logger()));
  std::vector<std::thread> threads;
  threads.emplace_back([&] { first->RestoreIndexes(ctx_, {42}); });
  threads.emplace_back([&] { first->RestoreIndexes(ctx_, {44}); });
  threads.emplace_back([&] { second->RestoreIndexes(ctx_, {43, 42}); });
  threads.emplace_back([&] {
    // A third process, staging while the two restore.
    const auto client = RedisClient::New(cfg_);
    const auto each = testing::UnlimitedAgentRecords(logs_.Logger());
    RedisSubscriptionTrafficCache stager(client, logs_.Logger(),
                                         testing::NewTrafficLedger(client, logs_.Logger(), each), each);
    for (std::uint64_t node = 101; node <= 200; ++node) stager.IncrementSubscriptionTraffic(ctx_, node, 42, 1, 1, {});
  });
  for (auto& t : threads) t.join();
  want += 100;

  const auto members = Members(kIndex);
  EXPECT_EQ(members.count("whole"), 1u);
  for (std::uint64_t node = 1; node <= 200; ++node) EXPECT_EQ(members.count(StagingKey(node, 42)), 1u) << node;
  EXPECT_EQ(members.size(), 201u);
  for (const char* empty : {"sub_traffic_index:43", "sub_traffic_index:44"}) {
    EXPECT_EQ(Members(empty), std::set<std::string>{"whole"}) << empty << ": no pair, marked empty";
  }
  Do({"DEL", kSum});
  EXPECT_EQ(Read(), want);
}

}  // namespace
}  // namespace tavok::infrastructure::cache
