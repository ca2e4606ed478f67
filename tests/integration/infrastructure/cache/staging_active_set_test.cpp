// The staging active sets (the node staging's "sub_traffic:active", the
// rule staging's "forward:traffic:active_rules") against the real Redis and
// MariaDB: a set lost, or replaced for holding another kind, strands no
// staged byte. The flush that finds it without its mark lists the staged
// keys again before it moves anything, so a pair's bytes reach their bucket
// and a rule's its counters in the database; the flush after it trusts the
// marked set as it stands; a subscription's index is never marked whole
// from a set that lacks its mark, so its usage read counts every byte; and
// the node staging's set is restored ahead of any flush, at start or once
// a read finds it without its mark.
#include <gtest/gtest.h>
#include <soci/soci.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/infrastructure/cache/redis_claims.hpp"
#include "internal/infrastructure/cache/redis_clock.hpp"
#include "internal/infrastructure/cache/redis_forward_traffic_cache.hpp"
#include "internal/infrastructure/cache/traffic_keys.hpp"
#include "internal/infrastructure/cache/traffic_scripts.hpp"
#include "internal/infrastructure/repository/forward_traffic_mover.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/agent_seed.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/redis_reads.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/traffic_stores.hpp"

namespace tavok::infrastructure::cache {
namespace {

using namespace std::chrono;
using ::tavok::testing::kTrafficHour;
using ::tavok::testing::kTrafficNow;
using Bytes = std::tuple<long long, long long>;

constexpr const char* kRestored = "staging active set restored from the staged keys";

class StagingActiveSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    stores_ = std::make_unique<testing::TrafficStores>("active_set", logs_.Logger());
    auto clock = std::make_shared<RedisClock>(stores_->redis, logs_.Logger());
    clock->Measure(ctx_);
    rules_ = std::make_unique<RedisForwardTrafficCache>(
        stores_->redis, std::make_shared<RedisClaims>(stores_->redis),
        std::make_shared<repository::ForwardTrafficMoverImpl>(stores_->store->DB(), logs_.Logger()), clock,
        logs_.Logger(), std::make_shared<application::common::AgentRecordLimit>(logs_.Logger()), stores_->ledger);
    const shared::db::Conn conn = stores_->store->DB()->Acquire(ctx_);
    for (int i = 0; i < 3; ++i) {
      *conn
          << "INSERT INTO forward_rules (sid, agent_id, name, listen_port, created_at, updated_at) VALUES ('fr_active" +
                 std::to_string(i) + "', 1, 'r', " + std::to_string(20000 + i) + ", NOW(6), NOW(6))";
      rule_ids_.push_back(testing::LastID(*conn));
    }
  }

  Reply Do(const Command& command) { return stores_->redis->Do(ctx_, command); }
  void Stage(std::uint64_t node, std::uint64_t sub, std::int64_t up, std::int64_t down) {
    stores_->staging->IncrementSubscriptionTraffic(ctx_, node, sub, up, down, {"w", ++sequence_});
  }
  void StageRule(std::uint64_t rule, std::int64_t up, std::int64_t down) {
    const auto outcomes = rules_->IncrementRuleTrafficBatch(ctx_, {{rule, up, down, 0, 0, 0, "w", ++sequence_}});
    if (outcomes.at(0).Failure) std::rethrow_exception(outcomes[0].Failure);
  }
  Bytes Bucket(std::uint64_t node, std::uint64_t sub) {
    auto h = testing::RedisHash(*stores_->redis, HourlyBucketKey(kTrafficHour, sub, "node", node));
    return {std::stoll("0" + h["upload"]), std::stoll("0" + h["download"])};
  }
  Bytes Counters(std::uint64_t rule) {
    long long up = 0, down = 0;
    const unsigned long long id = rule;
    const shared::db::Conn conn = stores_->store->DB()->Acquire(ctx_);
    *conn << "SELECT upload_bytes, download_bytes FROM forward_rules WHERE id = :id", soci::into(up), soci::into(down),
        soci::use(id, "id");
    return {up, down};
  }
  void ZeroCounters() {
    const shared::db::Conn conn = stores_->store->DB()->Acquire(ctx_);
    *conn << "UPDATE forward_rules SET upload_bytes = 0, download_bytes = 0, traffic_generation = '', "
             "traffic_moved_upload = 0, traffic_moved_download = 0";
  }
  std::size_t Records(const char* message, const std::string& key = "") {
    std::size_t n = 0;
    for (const auto& r : logs_.WithMessage(message)) n += key.empty() || r.value("key", "") == key ? 1 : 0;
    return n;
  }
  // Subscription 42's usage as the quota reads it: its buckets of the last
  // hours and what its pairs hold beyond their last move.
  Bytes Usage() {
    const auto got =
        stores_->hourly->GetSubscriptionTraffic(ctx_, {42, "", true, kTrafficNow - hours(2), kTrafficNow, true});
    return {static_cast<long long>(got.Buckets.Upload + got.Staged.Upload),
            static_cast<long long>(got.Buckets.Download + got.Staged.Download)};
  }

  testing::LogCapture logs_;
  shared::Context ctx_ = shared::Context::Background();
  std::unique_ptr<testing::TrafficStores> stores_;
  std::unique_ptr<RedisForwardTrafficCache> rules_;
  std::vector<std::uint64_t> rule_ids_;
  std::uint64_t sequence_ = 0;
};

// A pair (node 7, subscription 42) or a rule holds 777/888 bytes staged and
// gets no further write; its active set, marked by an earlier flush, is
// then deleted or replaced by a value of another kind, and another pair or
// rule may be staged after it (the set made anew, without its mark). Within
// two flushes the bytes reach the bucket, or the rule's counters, exactly
// once; a set of another kind is named by one record; and the second flush
// trusts the set it restored: a staged hash planted beside it, in no set,
// is not found.
TEST_F(StagingActiveSetTest, ALostSetStrandsNoBytesAndIsListedOnce) {
  testing::ManualClock clock(kTrafficNow);
  struct Side {
    const char* name;
    std::string set;
    std::function<void()> stage_before, stage_since, plant, flush;
    std::function<Bytes()> lost_bytes, since_bytes, planted_bytes;
  };
  const std::uint64_t r1 = rule_ids_[0], r2 = rule_ids_[1], r3 = rule_ids_[2];
  const std::vector<Side> sides = {
      {"pairs", std::string(kStagingActiveSet), [&] { Stage(7, 42, 777, 888); }, [&] { Stage(8, 43, 10, 20); },
       [&] {
         Do({"HSET", StagingKey(5, 77), "upload", "50", "download", "60"});
       },
       [&] { stores_->staging->FlushToDatabase(ctx_); }, [&] { return Bucket(7, 42); }, [&] { return Bucket(8, 43); },
       [&] { return Bucket(5, 77); }},
      {"rules", std::string(kRuleTrafficActiveSet), [&] { StageRule(r1, 777, 888); }, [&] { StageRule(r3, 10, 20); },
       [&] {
         Do({"HSET", RuleTrafficKey(r2), "upload", "50", "download", "60", "gen", "planted"});
       },
       [&] { ASSERT_TRUE(rules_->FlushToDatabase(ctx_)); }, [&] { return Counters(r1); }, [&] { return Counters(r3); },
       [&] { return Counters(r2); }},
  };
  for (const Side& side : sides) {
    for (const bool foreign : {false, true}) {
      for (const bool staged_since : {false, true}) {
        SCOPED_TRACE(std::string(side.name) + (foreign ? ": of another kind" : ": deleted") +
                     (staged_since ? ", another staged since" : ""));
        Do({"FLUSHDB"});
        ZeroCounters();
        side.flush();  // the set as a running server keeps it: marked
        EXPECT_EQ(Do({"SISMEMBER", side.set, "whole"}).AsInteger(), 1);
        side.stage_before();
        const std::size_t named = Records(kTrafficKeyReplaced, side.set);
        const std::size_t restores = Records(kRestored);
        Do({"DEL", side.set});
        if (foreign) Do({"SET", side.set, "another kind"});
        if (staged_since) side.stage_since();

        side.flush();
        side.flush();
        EXPECT_EQ(side.lost_bytes(), Bytes(777, 888)) << "moved once";
        if (staged_since) {
          EXPECT_EQ(side.since_bytes(), Bytes(10, 20));
        }
        EXPECT_EQ(Records(kTrafficKeyReplaced, side.set) - named, foreign ? 1u : 0u);
        EXPECT_EQ(Records(kRestored), restores + 1) << "one restore, which found the lost bytes";
        EXPECT_EQ(Do({"SISMEMBER", side.set, "whole"}).AsInteger(), 1);

        // Marked, the set is taken as it stands: no flush lists the staged
        // keys again.
        side.plant();
        side.flush();
        EXPECT_EQ(side.planted_bytes(), Bytes(0, 0)) << "the flush after the restore listed the keyspace";
        EXPECT_EQ(Records(kRestored), restores + 1);
        EXPECT_TRUE(logs_.WithMessage("failed to get active rules set").empty());
        EXPECT_TRUE(logs_.WithMessage("failed to get active subscriptions set").empty());
      }
    }
  }
}

// Subscription 42's pairs on nodes 7 and 8 hold 1,500/2,500 and 20/60
// bytes, its staged sum built by a read (its index marked). Then the
// staging's active set is lost together with the index, the staged sum and
// its due set (deleted, or each replaced by a value of another kind), and
// a pair on node 9 is staged since, so both sets come back listing it
// alone. A read then marks no index from the set that lacks its mark: once
// the set is restored and the flush has moved every pair, and a pair is
// staged again, the usage read counts every byte staged.
TEST_F(StagingActiveSetTest, AnIndexIsMarkedOnlyFromAMarkedActiveSet) {
  testing::ManualClock clock(kTrafficNow);
  const std::vector<std::string> lost = {std::string(kStagingActiveSet), StagingIndexKey(42), StagedSumKey(42),
                                         StagedDueKey(42)};
  for (const bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "of another kind" : "deleted");
    Do({"FLUSHDB"});
    stores_->staging->FlushToDatabase(ctx_);
    Stage(7, 42, 1500, 2500);
    Stage(8, 42, 20, 60);
    ASSERT_EQ(Usage(), Bytes(1520, 2560));
    ASSERT_EQ(Do({"SISMEMBER", StagingIndexKey(42), "whole"}).AsInteger(), 1);
    for (const auto& key : lost) {
      Do({"DEL", key});
      if (foreign) Do({"SET", key, "another kind"});
    }
    Stage(9, 42, 10, 20);

    // Until the active set is restored (the read asks for that), a read
    // counts the index as it stands, and neither marks it nor keeps the
    // sum.
    EXPECT_EQ(Usage(), Bytes(10, 20));
    EXPECT_EQ(Do({"SISMEMBER", StagingIndexKey(42), "whole"}).AsInteger(), 0) << "marked from an unmarked set";
    stores_->staging->FlushToDatabase(ctx_);
    EXPECT_EQ(std::make_tuple(Bucket(7, 42), Bucket(8, 42), Bucket(9, 42)),
              std::make_tuple(Bytes(1500, 2500), Bytes(20, 60), Bytes(10, 20)));
    Stage(9, 42, 5, 5);
    EXPECT_EQ(Usage(), Bytes(1535, 2585)) << "every byte staged";
    stores_->staging->FlushToDatabase(ctx_);
    EXPECT_EQ(Usage(), Bytes(1535, 2585));
  }
}

// The node staging's active set without its mark is restored before any
// flush: at start (the server's start pass asks the ledger, as here) and
// as soon as a read of staged traffic finds it so. Rows: a fresh Redis,
// where the first staging makes the set without its mark; a set marked by
// a flush, then deleted or replaced by a value of another kind, with a
// pair (node 7) staged before the loss that gets no further write and a
// pair (node 8) staged since. Within seconds of the start or of the read,
// and with no flush, the set carries its mark and lists every pair with
// bytes not yet moved; the next read then marks subscription 42's index
// and keeps its staged sum; and the flush moves every byte once.
TEST_F(StagingActiveSetTest, ASetWithoutItsMarkIsRestoredBeforeAnyFlush) {
  testing::ManualClock clock(kTrafficNow);
  const std::string active(kStagingActiveSet);
  enum class Loss { Fresh, Deleted, Foreign };
  enum class By { Start, Read };
  struct Row {
    const char* name;
    Loss loss;
    By by;
  };
  const std::vector<Row> rows = {
      {"a fresh Redis, at start", Loss::Fresh, By::Start},     {"a fresh Redis, by a read", Loss::Fresh, By::Read},
      {"deleted, at start", Loss::Deleted, By::Start},         {"deleted, by a read", Loss::Deleted, By::Read},
      {"of another kind, by a read", Loss::Foreign, By::Read},
  };
  const auto marked = [&] { return Do({"SISMEMBER", active, "whole"}).AsInteger() == 1; };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Do({"FLUSHDB"});
    if (row.loss == Loss::Fresh) {
      Stage(7, 42, 777, 888);
    } else {
      stores_->staging->FlushToDatabase(ctx_);  // the set as a running server keeps it: marked
      Stage(7, 42, 777, 888);
      Do({"DEL", active});
      if (row.loss == Loss::Foreign) Do({"SET", active, "another kind"});
    }
    Stage(8, 42, 10, 20);
    ASSERT_FALSE(marked());

    if (row.by == By::Start) {
      stores_->ledger->RestoreActiveSoon(TrafficLedger::ActiveSet::Pairs);
    } else {
      // Counted from the index pair by pair, and not kept.
      EXPECT_EQ(Usage(), Bytes(787, 908));
      EXPECT_EQ(Do({"EXISTS", StagedSumKey(42)}).AsInteger(), 0);
    }
    EXPECT_TRUE(testing::Eventually(marked, seconds(5))) << "no restore before the flush";
    std::set<std::string> members;
    for (const auto& m : Do({"SMEMBERS", active}).AsArray()) members.insert(m.AsString());
    EXPECT_EQ(members, (std::set<std::string>{StagingKey(7, 42), StagingKey(8, 42), "whole"}));
    EXPECT_EQ(Bucket(7, 42), Bytes(0, 0)) << "nothing moved yet";

    EXPECT_EQ(Usage(), Bytes(787, 908));
    EXPECT_EQ(Do({"SISMEMBER", StagingIndexKey(42), "whole"}).AsInteger(), 1);
    EXPECT_EQ(Do({"HGET", StagedSumKey(42), "upload"}).AsString(), "787") << "the staged sum kept";

    stores_->staging->FlushToDatabase(ctx_);
    EXPECT_EQ(std::make_tuple(Bucket(7, 42), Bucket(8, 42)), std::make_tuple(Bytes(777, 888), Bytes(10, 20)));
    EXPECT_EQ(Usage(), Bytes(787, 908)) << "moved once";
  }
  EXPECT_TRUE(logs_.WithMessage("failed to restore staging active set").empty());
}

}  // namespace
}  // namespace tavok::infrastructure::cache
