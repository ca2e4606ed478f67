// Every traffic script that writes more than once, against the real Redis,
// with each key it writes made impossible in turn: a counter of the
// subscription's own at the signed 64-bit maximum refuses the write (or,
// for the staging's move, only takes the pair out of the staging); a sum
// over everyone's traffic at the maximum stays there, marked, while the
// rest is written; a day's change count at the maximum starts again; a key
// of another kind refuses nothing: a key of the pair's own is written anew
// as ours (and recorded by name), a derived key replaced as a lost one,
// every pair staged, and the reads then agree with the buckets and the
// pairs.
#include "internal/infrastructure/cache/traffic_scripts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_clock.hpp"
#include "internal/infrastructure/cache/redis_forward_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_subscription_traffic_cache.hpp"
#include "internal/infrastructure/cache/traffic_ledger.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/utils/task_lane.hpp"
#include "tests/support/bucket_writer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/private_redis.hpp"
#include "tests/support/redis_reads.hpp"
#include "tests/support/test_env.hpp"

namespace tavok::infrastructure::cache {
namespace {

using namespace std::chrono;
using ::tavok::testing::kTrafficHour;
using ::tavok::testing::kTrafficNow;

const std::string kMax = "9223372036854775807";
const std::string kDay = kTrafficHour.substr(0, 8);

std::string Day(const std::string& kind) { return "sub_daily:" + kDay + ":" + kind; }

// What a counter at the maximum does to the script.
enum class Counter {
  None,    // no counter of the key is raised: only another kind is tried
  Own,     // the subscription's (or pair's, or rule's) own: refused
  Shared,  // a sum over everyone's traffic: held at the maximum, marked
  Stamp,   // a day's change count: starts again under a new build time
};

// What a key of another kind does to the script.
enum class Kind {
  Replaced,  // replaced (a key of the pair's own written anew as ours, a
             // derived one as a lost one), the write goes through
  Dropped,   // deleted with the hour it belongs to
  Lost,      // a pair it reads: it goes (it held nothing of ours), the
             // rest stays
};

struct Target {
  std::string key;
  std::string field;  // the counter raised, for Own, Shared and Stamp
  Counter counter = Counter::None;
  Kind kind = Kind::Replaced;
  const char* record = nullptr;  // the record that names the key replaced
  // A key of the pair's own written anew: its "upload" afterwards, the
  // write's bytes alone (what the key held was not ours).
  const char* holds = nullptr;
};

// A key as it stands: its DUMP, and its time to live to the second.
struct Stored {
  std::string dump;
  long long pttl = 0;
};

class TrafficScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    Connect(testing::ScratchRedisConfig());
  }
  // The stores of one process over the Redis of `config`.
  void Connect(const shared::config::RedisConfig& config) {
    client_ = RedisClient::New(config);
    redis_clock_ = std::make_shared<RedisClock>(client_, logs_.Logger());
    redis_clock_->Measure(ctx_);
    restores_ = shared::utils::TaskLane::OnOwnPool("traffic-restore", 1, logs_.Logger());
    ledger_ = std::make_shared<TrafficLedger>(client_, logs_.Logger(), records_, restores_);
    hourly_ = std::make_unique<RedisHourlyTrafficCache>(client_, logs_.Logger(), ledger_);
    staging_ = std::make_unique<RedisSubscriptionTrafficCache>(client_, logs_.Logger(), ledger_,
                                                               testing::UnlimitedAgentRecords(logs_.Logger()));
    rules_ = std::make_unique<RedisForwardTrafficCache>(client_, nullptr, nullptr, redis_clock_, logs_.Logger(),
                                                        records_, ledger_);
    buckets_ = std::make_unique<testing::BucketWriter>(client_, ledger_, logs_.Logger());
  }

  // One buffered write of rule 5, charged to subscription 42 when `share`.
  void RuleWrite(std::uint64_t sequence, std::int64_t up, std::int64_t down, bool share) {
    const application::forward::RuleTrafficWrite w{
        5, up, down, share ? 42u : 0u, share ? up / 2 : 0, share ? down / 2 : 0, "w", sequence};
    const auto outcomes = rules_->IncrementRuleTrafficBatch(ctx_, {w});
    if (outcomes.at(0).Failure) std::rethrow_exception(outcomes[0].Failure);
  }

  Reply Do(const Command& command) { return client_->Do(ctx_, command); }
  // A hash field ("" when absent, "(another kind)" for a key of another
  // kind).
  std::string Field(const std::string& key, const std::string& field) {
    if (Do({"TYPE", key}).AsString() == "string") return "(another kind)";
    return testing::RedisHash(*client_, key)[field];
  }

  // Every key of the database, found by SCAN; DEBUG DIGEST is off.
  std::map<std::string, Stored> Snapshot() {
    std::map<std::string, Stored> out;
    std::string cursor = "0";
    do {
      const Reply page = Do({"SCAN", cursor, "COUNT", "1000"});
      cursor = page.AsArray()[0].AsString();
      for (const auto& key : page.AsArray()[1].AsArray()) {
        const std::string k = key.AsString();
        out[k] = {Do({"DUMP", k}).AsString(), Do({"PTTL", k}).AsInteger()};
      }
    } while (cursor != "0");
    return out;
  }
  // Every key that lives for a while lives an hour from now: a script
  // that sets a key's time to live again shows in the snapshot.
  void ShortenLives() {
    for (const auto& [key, stored] : Snapshot()) {
      if (stored.pttl > 0) Do({"PEXPIRE", key, "3600000"});
    }
  }
  // The keys that differ between two snapshots (a time to live moved by
  // more than the seconds the test took counts).
  static std::set<std::string> Changed(const std::map<std::string, Stored>& a, const std::map<std::string, Stored>& b) {
    std::set<std::string> out;
    for (const auto& [key, stored] : a) {
      const auto it = b.find(key);
      if (it == b.end() || it->second.dump != stored.dump || std::llabs(it->second.pttl - stored.pttl) > 5000) {
        out.insert(key);
      }
    }
    for (const auto& [key, stored] : b) {
      if (!a.count(key)) out.insert(key);
    }
    return out;
  }

  // Subscription 42's uploads as its period read counts them (its buckets
  // of the last hours and what its pairs hold beyond their last move),
  // against the same from its keys one by one.
  void ExpectReadsAgreeWithTheKeys() {
    std::uint64_t want = 0;
    const auto each = [&](const std::string& pattern, const std::function<void(const std::string&)>& add) {
      std::string cursor = "0";
      do {
        const Reply page = Do({"SCAN", cursor, "MATCH", pattern, "TYPE", "hash", "COUNT", "1000"});
        cursor = page.AsArray()[0].AsString();
        for (const auto& key : page.AsArray()[1].AsArray()) add(key.AsString());
      } while (cursor != "0");
    };
    each("sub_hourly:??????????:42:*",
         [&](const std::string& key) { want += std::stoull("0" + Field(key, "upload")); });
    each("sub_traffic:*:42", [&](const std::string& key) {
      const auto up = std::stoull("0" + Field(key, "upload")),
                 moved = std::stoull("0" + Field(key, "last_flushed_upload"));
      want += up > moved ? up - moved : 0;
    });
    const auto got = hourly_->GetSubscriptionTraffic(ctx_, {42, "", true, kTrafficNow - hours(2), kTrafficNow, true});
    EXPECT_EQ(got.Buckets.Upload + got.Staged.Upload, want) << "the period read";
  }

  testing::LogCapture logs_;
  std::shared_ptr<RedisClient> client_;
  std::shared_ptr<RedisClock> redis_clock_;
  // The ledger's restores ahead of a flush: a row waits for those its
  // fixture's reads started before it looks at the keys.
  std::shared_ptr<shared::utils::TaskLane> restores_;
  std::shared_ptr<TrafficLedger> ledger_;
  std::unique_ptr<RedisHourlyTrafficCache> hourly_;
  std::unique_ptr<RedisSubscriptionTrafficCache> staging_;
  std::shared_ptr<application::common::AgentRecordLimit> records_ =
      std::make_shared<application::common::AgentRecordLimit>(logs_.Logger());
  std::unique_ptr<RedisForwardTrafficCache> rules_;
  // Buckets raised as the server raises them (a rule's share: its
  // counters raised as well).
  std::unique_ptr<testing::BucketWriter> buckets_;
  shared::Context ctx_ = shared::Context::Background();
};

TEST_F(TrafficScriptsTest, EachKeyMadeImpossibleInTurnWritesNothingOrHoldsItsSum) {
  testing::ManualClock clock(kTrafficNow);
  const std::string bucket = "sub_hourly:" + kTrafficHour + ":42:node:7";
  const std::string rule_bucket = "sub_hourly:" + kTrafficHour + ":42:forward_rule:5";
  const std::string hour_set = "sub_hourly:active:" + kTrafficHour;
  const std::string pair = "sub_traffic:7:42", staged = "sub_traffic_staged:42", due = "sub_traffic_due:42";
  const std::string active = "sub_traffic:active", index = "sub_traffic_index:42";
  const std::string writer = "sub_traffic_writer:w";
  // Pair 7:42 staged by writer "w" and moved once (its day built), staged
  // again, its subscription's staged sum built by a read and raised since.
  const auto staged_pair = [&] {
    staging_->IncrementSubscriptionTraffic(ctx_, 7, 42, 100, 200, {"w", 1});
    staging_->FlushToDatabase(ctx_);
    staging_->IncrementSubscriptionTraffic(ctx_, 7, 42, 10, 20, {"w", 2});
    hourly_->GetSubscriptionTraffic(ctx_, {42, "", false, {}, {}, true});
    staging_->IncrementSubscriptionTraffic(ctx_, 7, 42, 5, 5, {"w", 3});
  };
  // The day's sums at a forward rule's bucket and a node's (the rule's
  // counters raised by 300 and 30 with it).
  const auto two_buckets = [&] {
    buckets_->Raise(ctx_, 42, "forward_rule", 5, 300, 30);
    buckets_->Raise(ctx_, 42, "node", 7, 100, 10);
  };
  const std::vector<Target> day_sums = {
      {Day("total"), "node:upload", Counter::Shared},
      {Day("subs"), "42:node:upload", Counter::Own},
      {Day("resources"), "node:7:upload", Counter::Shared},
      {Day("use:42"), "07:node:upload", Counter::Own},
      {Day("sub:42"), "", Counter::None},
      {Day("version"), "changes", Counter::Stamp},
  };
  const auto with = [](std::vector<Target> a, const std::vector<Target>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto rule_sums = [] {
    return std::vector<Target>{
        {Day("total"), "forward_rule:upload", Counter::Shared},
        {Day("subs"), "42:forward_rule:upload", Counter::Own},
        {Day("resources"), "forward_rule:5:upload", Counter::Shared},
        {Day("use:42"), "07:forward_rule:upload", Counter::Own},
        {Day("sub:42"), "", Counter::None},
        {Day("version"), "changes", Counter::Stamp},
    };
  };

  // Rule 5 staged by writer "w" with its share charged to subscription 42,
  // and what its staging writes.
  const auto rule_staged_with_share = [&] {
    records_->AgentGone("rule_id", 5);  // each refusal is written at once
    two_buckets();
    RuleWrite(1, 100, 10, true);
  };
  const std::vector<Target> rule_with_share =
      with({{"forward:traffic:5", "upload", Counter::Own, Kind::Replaced, kTrafficKeyReplaced, "8"},
            {"forward:traffic:active_rules", "", Counter::None, Kind::Replaced, kTrafficKeyReplaced},
            {"forward:traffic:writer:w", "", Counter::None, Kind::Replaced, kTrafficKeyReplaced},
            {rule_bucket, "upload", Counter::Own, Kind::Replaced, kTrafficKeyReplaced, "4"},
            {hour_set, "", Counter::None}},
           rule_sums());

  // What the staging scripts write, without and with a writer's guard.
  const std::vector<Target> stage = {{pair, "upload", Counter::Own, Kind::Replaced, kTrafficKeyReplaced, "1"},
                                     {active, "", Counter::None, Kind::Replaced, kTrafficKeyReplaced},
                                     {index, "", Counter::None},
                                     {staged, "upload", Counter::Own},
                                     {due, "", Counter::None}};
  const std::vector<Target> guarded_stage =
      with(stage, {{writer, "", Counter::None, Kind::Replaced, kTrafficKeyReplaced}});
  // What the scripts that delete an hour write: its buckets and set, and
  // the day's sums they lower.
  const std::vector<Target> cleaned = {{bucket, "", Counter::None, Kind::Dropped},
                                       {rule_bucket, "", Counter::None, Kind::Dropped},
                                       {hour_set, "", Counter::None, Kind::Dropped},
                                       {Day("total"), "node:upload", Counter::Shared},
                                       {Day("subs"), "", Counter::None},
                                       {Day("resources"), "node:7:upload", Counter::Shared},
                                       {Day("use:42"), "", Counter::None},
                                       {Day("version"), "changes", Counter::Stamp}};
  const auto hour_gone = [&] { return Do({"EXISTS", bucket, rule_bucket, hour_set}).AsInteger() == 0; };

  struct Script {
    const char* name;
    std::function<void()> prepare;
    std::function<void()> run;  // throws where the script failed
    std::vector<Target> targets;
    // What an own counter at the maximum may still change (nothing, but
    // where a refusal takes the pair out of the staging or the rest of a
    // group goes through).
    std::set<std::string> refused_changes;
    // Whether the script's write went through (with a sum held).
    std::function<bool()> written;
    // The script lowers the sums: a sum at the maximum is one held there,
    // marked, and stays.
    bool lowers = false;
    // The record of a refusal.
    const char* refusal = kTrafficRefused;
  };
  const std::vector<Script> scripts = {
      {"FlushPairScript",
       staged_pair,
       [&] { staging_->FlushToDatabase(ctx_); },
       with({{pair, "", Counter::None, Kind::Lost, kTrafficKeyReplaced},
             {active, "", Counter::None, Kind::Replaced, kTrafficKeyReplaced},
             {index, "", Counter::None},
             {bucket, "upload", Counter::Own, Kind::Replaced, kTrafficKeyReplaced, "15"},
             {hour_set, "", Counter::None},
             {staged, "", Counter::None},
             {due, "", Counter::None}},
            day_sums),
       {pair, active, index, staged, due},
       [&] { return Field(bucket, "upload") == "115"; },
       false,
       "node traffic not moved, the subscription's counters would leave their range"},
      // A read that builds the day's sums: each sum of another kind goes,
      // named, and the day is built again from its buckets.
      {"EnsureDaysScript",
       two_buckets,
       [&] { hourly_->GetTotalTrafficBySubscriptionIDs(ctx_, {42}, "", kTrafficNow - hours(1), kTrafficNow); },
       {{Day("total"), "", Counter::None, Kind::Lost, kTrafficKeyReplaced},
        {Day("subs"), "", Counter::None, Kind::Lost, kTrafficKeyReplaced},
        {Day("resources"), "", Counter::None, Kind::Lost, kTrafficKeyReplaced},
        {Day("use:42"), "", Counter::None, Kind::Lost, kTrafficKeyReplaced},
        {Day("sub:42"), "", Counter::None, Kind::Lost, kTrafficKeyReplaced},
        {Day("version"), "", Counter::None, Kind::Lost, kTrafficKeyReplaced}},
       {},
       [] { return true; }},
      // A read of an hour's buckets: one of another kind reads as empty and
      // goes, named; its day is built again without it.
      {"ReplaceBucketsScript",
       two_buckets,
       [&] { hourly_->GetAllHourlyTraffic(ctx_, kTrafficNow); },
       {{bucket, "", Counter::None, Kind::Lost, kTrafficKeyReplaced},
        {rule_bucket, "", Counter::None, Kind::Lost, kTrafficKeyReplaced}},
       {},
       [] { return true; }},
      {"IncrementScript (node)",
       staged_pair,
       [&] { staging_->IncrementSubscriptionTraffic(ctx_, 7, 42, 1, 1, {}); },
       stage,
       {},
       [&] { return Field(pair, "upload") == "116"; }},
      {"IncrementOnceScript",
       staged_pair,
       [&] {
         staging_->IncrementSubscriptionTraffic(ctx_, 7, 42, 1, 1, {"w", 9});
       },
       guarded_stage,
       {},
       [&] { return Field(pair, "upload") == "116"; }},
      {"IncrementGroupScript",
       staged_pair,
       [&] {
         staging_->IncrementSubscriptionTrafficGroup(ctx_, {{7, 42, 1, 1, {}}, {8, 43, 3, 3, {}}}, {"w", 9, 0});
       },
       guarded_stage,
       // The other pair of the group goes through.
       {writer, active, "sub_traffic:8:43", "sub_traffic_index:43"},
       [&] { return Field(pair, "upload") == "116" && Field("sub_traffic:8:43", "upload") == "3"; }},
      {"RuleStageScript",
       [&] { RuleWrite(1, 100, 10, false); },
       [&] { RuleWrite(2, 1, 1, false); },
       {{"forward:traffic:5", "upload", Counter::Own, Kind::Replaced, kTrafficKeyReplaced, "1"},
        {"forward:traffic:active_rules", "", Counter::None, Kind::Replaced, kTrafficKeyReplaced},
        {"forward:traffic:writer:w", "", Counter::None, Kind::Replaced, kTrafficKeyReplaced}},
       {},
       [&] { return Field("forward:traffic:5", "upload") == "101"; }},
      // The rule's counters and its subscription's share: both or neither.
      {"RuleStageScript with a share",
       rule_staged_with_share,
       [&] { RuleWrite(2, 8, 8, true); },
       rule_with_share,
       {},
       [&] { return Field("forward:traffic:5", "upload") == "408" && Field(rule_bucket, "upload") == "354"; }},
      // A report's rules in one write: a rule its counters (or its share's)
      // cannot take is refused alone, the other rule written.
      {"RuleStageScript, a report of two rules",
       rule_staged_with_share,
       [&] {
         rules_->IncrementRuleTrafficGroup(ctx_, {{5, 8, 8, 42, 4, 4, {}, 0}, {6, 3, 3, 0, 0, 0, {}, 0}}, {"w", 9, 0});
       },
       rule_with_share,
       {"forward:traffic:6", "forward:traffic:active_rules", "forward:traffic:writer:w"},
       [&] {
         return Field("forward:traffic:5", "upload") == "408" && Field(rule_bucket, "upload") == "354" &&
                Field("forward:traffic:6", "upload") == "3";
       }},
      {"CleanupHourScript",
       two_buckets,
       [&] { hourly_->CleanupHour(ctx_, kTrafficNow); },
       cleaned,
       {},
       hour_gone,
       true},
      {"GetAndCleanupHourScript",
       two_buckets,
       [&] { hourly_->GetAndCleanupHour(ctx_, kTrafficNow); },
       cleaned,
       {},
       hour_gone,
       true},
  };

  for (const Script& script : scripts) {
    for (const Target& target : script.targets) {
      for (const bool wrong_kind : {true, false}) {
        if (!wrong_kind && target.counter == Counter::None) continue;
        SCOPED_TRACE(std::string(script.name) + ": " + target.key + " " +
                     (wrong_kind ? "of another kind" : target.field + " at the maximum"));
        Do({"FLUSHDB"});
        records_->AgentGone("rule_id", 5);  // each row's records written at once
        records_->Gone(shared::logger::MakeFields("key", target.key));
        script.prepare();
        restores_->WaitIdle();
        ASSERT_EQ(Do({"EXISTS", target.key}).AsInteger(), 1) << "the fixture writes every key the script writes";
        const std::string built = Field(Day("version"), "built");
        if (wrong_kind) {
          Do({"DEL", target.key});
          Do({"SET", target.key, "another kind"});
        } else {
          Do({"HSET", target.key, target.field, kMax});
          if (script.lowers && target.counter == Counter::Shared)
            Do({"HSET", target.key, target.field + ":clamped", "1"});
        }
        ShortenLives();
        const auto before = Snapshot();
        // A move that fails is written as an error and nothing else.
        const auto flush_failures = [&] {
          return logs_.WithMessage("failed to flush subscription traffic to hourly cache").size();
        };
        const std::size_t failed_flushes = flush_failures();
        const std::size_t refusals = logs_.WithMessage(script.refusal).size();
        // The records naming the key.
        const auto naming = [&] {
          std::size_t n = 0;
          if (!target.record) return n;
          for (const auto& r : logs_.WithMessage(target.record)) n += r.value("key", "") == target.key ? 1 : 0;
          return n;
        };
        const std::size_t named = naming();
        std::string failure;
        try {
          script.run();
        } catch (const std::exception& e) {
          failure = e.what();
        }
        if (flush_failures() > failed_flushes) failure = "the move failed";
        const auto changed = Changed(before, Snapshot());

        if (wrong_kind) {
          EXPECT_EQ(failure, "");
          EXPECT_NE(Do({"TYPE", target.key}).AsString(), "string");
          if (target.record) {
            EXPECT_EQ(naming(), named + 1) << "one record names the key";
          }
          switch (target.kind) {
            case Kind::Replaced:
              if (target.holds) {
                EXPECT_EQ(Field(target.key, "upload"), target.holds) << "written anew";
              } else {
                EXPECT_TRUE(script.written()) << "every pair staged";
              }
              EXPECT_NO_THROW(ExpectReadsAgreeWithTheKeys());
              break;
            case Kind::Dropped:
              EXPECT_TRUE(script.written());
              break;
            case Kind::Lost:
              EXPECT_NO_THROW(ExpectReadsAgreeWithTheKeys());
              break;
          }
          continue;
        }
        EXPECT_EQ(failure, "");
        switch (target.counter) {
          case Counter::Own: {
            EXPECT_FALSE(script.written());
            EXPECT_EQ(changed.count(target.key), 0u);
            for (const auto& key : changed) EXPECT_EQ(script.refused_changes.count(key), 1u) << key << " changed";
            const auto records = logs_.WithMessage(script.refusal);
            ASSERT_EQ(records.size(), refusals + 1) << "one record of the refusal";
            EXPECT_TRUE(records.back().contains("subscription_id") || records.back().contains("rule_id"));
            EXPECT_TRUE(records.back().contains("upload"));
            // Answered: the same again changes nothing, and a refused move
            // is not tried again.
            const auto after = Snapshot();
            script.run();
            EXPECT_TRUE(Changed(after, Snapshot()).empty());
            break;
          }
          case Counter::Shared:
            EXPECT_TRUE(script.written());
            EXPECT_EQ(Field(target.key, target.field), kMax);
            EXPECT_EQ(Field(target.key, target.field + ":clamped"), "1");
            break;
          case Counter::Stamp:
            EXPECT_TRUE(script.written());
            // Counted again from 0, once for each bucket the script changed.
            EXPECT_LE(std::stoll(Field(target.key, "changes")), 1);
            EXPECT_NE(Field(target.key, "built"), built);
            break;
          case Counter::None:
            break;
        }
      }
    }
  }
}

// A buffer's batch answers, per write, whether the staging found the
// writer's guard holding another kind of value and wrote it anew (a guard
// lost: the buffer then logs what it holds in doubt): the write that met
// it says so, and no other, neither a later write of the batch nor one of
// another writer, nor a batch after it.
TEST_F(TrafficScriptsTest, ABatchAnswersTheWriteThatWroteItsWritersGuardAnew) {
  testing::ManualClock clock(kTrafficNow);
  using Outcomes = std::vector<application::traffic::WriteOutcome>;
  struct Case {
    const char* name;
    std::string guard;
    std::function<Outcomes(std::uint64_t sequence)> batch;  // two writes of "w", then one of "x"
  };
  const std::vector<Case> cases = {
      {"node staging", "sub_traffic_writer:w",
       [&](std::uint64_t seq) {
         return staging_->IncrementSubscriptionTrafficBatch(
             ctx_, {{7, 42, 1, 1, {"w", seq}}, {8, 42, 2, 2, {"w", seq}}, {9, 42, 3, 3, {"x", seq}}});
       }},
      {"rule staging", "forward:traffic:writer:w",
       [&](std::uint64_t seq) {
         return rules_->IncrementRuleTrafficBatch(
             ctx_, {{5, 1, 1, 0, 0, 0, "w", seq}, {6, 2, 2, 0, 0, 0, "w", seq}, {7, 3, 3, 0, 0, 0, "x", seq}});
       }},
  };
  const auto replaced = [](const Outcomes& outcomes) {
    std::vector<bool> out;
    for (const auto& o : outcomes) {
      EXPECT_FALSE(o.Failure);
      out.push_back(o.GuardReplaced);
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Do({"FLUSHDB"});
    EXPECT_EQ(replaced(c.batch(1)), (std::vector<bool>{false, false, false}));
    Do({"SET", c.guard, "another kind"});
    EXPECT_EQ(replaced(c.batch(2)), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(replaced(c.batch(3)), (std::vector<bool>{false, false, false}));
  }
}

// A hash of ours holding one field that is no counter (or, in a writer's
// guards, no sequence) keeps its other fields (a pair's unmoved bytes, a
// bucket's other direction, other pairs' guards): that field alone is set
// anew, as if it held what was last moved of it (0 for a bucket or a rule
// never moved), the raise is taken whole, and a record names the key.
TEST_F(TrafficScriptsTest, AFieldThatIsNoCounterIsSetAnewAndTheOthersKept) {
  testing::ManualClock clock(kTrafficNow);
  const std::string pair = "sub_traffic:7:42", bucket = HourlyBucketKey(kTrafficHour, 42, "node", 7);
  const std::string rule = "forward:traffic:5", writer = "sub_traffic_writer:w";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string key, field;  // the field spoiled
    std::function<void()> run;
    std::map<std::string, std::string> want;  // fields of `key` afterwards
  };
  const std::vector<Case> cases = {
      {"a pair's upload, moved before",
       [&] {
         staging_->IncrementSubscriptionTraffic(ctx_, 7, 42, 100, 200, {"w", 1});
         staging_->FlushToDatabase(ctx_);
       },
       pair,
       "upload",
       [&] {
         staging_->IncrementSubscriptionTraffic(ctx_, 7, 42, 5, 5, {"w", 2});
         staging_->FlushToDatabase(ctx_);
         EXPECT_EQ(Field(bucket, "upload"), "105") << "the 5 bytes moved whole, the 100 once";
       },
       {{"upload", "105"}, {"download", "205"}, {"last_flushed_upload", "105"}, {"last_flushed_download", "205"}}},
      {"a bucket's download",
       [&] { buckets_->Raise(ctx_, 42, "node", 7, 100, 10); },
       bucket,
       "download",
       [&] { buckets_->Raise(ctx_, 42, "node", 7, 1, 0); },
       {{"upload", "101"}, {"download", "0"}}},
      {"a rule's upload",
       [&] { RuleWrite(1, 100, 10, false); },
       rule,
       "upload",
       [&] { RuleWrite(2, 3, 3, false); },
       {{"upload", "3"}, {"download", "13"}}},
      {"a writer's guard",
       [&] {
         staging_->IncrementSubscriptionTraffic(ctx_, 7, 42, 10, 0, {"w", 1});
       },
       writer,
       pair,
       [&] {
         staging_->IncrementSubscriptionTraffic(ctx_, 7, 42, 1, 0, {"w", 2});
       },
       {{pair, "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Do({"FLUSHDB"});
    c.prepare();
    restores_->WaitIdle();
    Do({"HSET", c.key, c.field, "not ours"});
    const auto named = [&] {
      std::size_t n = 0;
      for (const auto& r : logs_.WithMessage(kTrafficKeyReplaced)) n += r.value("key", "") == c.key ? 1 : 0;
      return n;
    };
    const std::size_t before = named();
    ASSERT_NO_THROW(c.run());
    for (const auto& [field, value] : c.want) EXPECT_EQ(Field(c.key, field), value) << field;
    EXPECT_EQ(named(), before + 1) << "a record names the key";
  }
}

// A day built from buckets whose sums leave the range (they were raised
// while the day's sums were gone): each such sum is held at the maximum,
// marked, and read as that; the others are exact.
TEST_F(TrafficScriptsTest, ABuildHoldsSumsBeyondTheRangeAtTheMaximum) {
  testing::ManualClock clock(kTrafficNow);
  const std::string near_max = "9223372036854775000";
  for (const std::uint64_t node : {1u, 2u}) {
    const std::string key = HourlyBucketKey(kTrafficHour, 42, "node", node);
    Do({"HSET", key, "upload", near_max, "download", "1"});
    Do({"SADD", HourlyActiveSetKey(kTrafficHour), key});
  }
  const auto got = hourly_->GetSubscriptionTraffic(ctx_, {42, "", true, kTrafficNow - hours(1), kTrafficNow, false});
  EXPECT_EQ(got.Buckets.Upload, 9223372036854775807u);
  EXPECT_EQ(got.Buckets.Download, 2u);
  for (const auto& [key, field] : std::vector<std::pair<std::string, std::string>>{
           {Day("total"), "node:upload"}, {Day("subs"), "42:node:upload"}, {Day("use:42"), "07:node:upload"}}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Field(key, field), kMax);
    EXPECT_EQ(Field(key, field + ":clamped"), "1");
  }
  EXPECT_EQ(Field(Day("resources"), "node:1:upload"), near_max);
  EXPECT_EQ(Field(Day("total"), "node:download"), "2");
}

// A report's rules charge several subscriptions in one write, whatever of
// their day's kept sums is missing or of another kind before it (a day or
// a subscription's sums built again within the write must not drop what
// the write raised before them): afterwards the day's sums are those a
// build from the buckets makes, and every rule's share is in its bucket.
TEST_F(TrafficScriptsTest, AReportsSharesLeaveTheDaySumsAsTheirBucketsBuildThem) {
  testing::ManualClock clock(kTrafficNow);
  const std::string bucket42 = HourlyBucketKey(kTrafficHour, 42, "forward_rule", 5);
  const std::string bucket43 = HourlyBucketKey(kTrafficHour, 43, "forward_rule", 6);
  const std::vector<std::string> kinds = {"total", "subs", "resources", "use:42", "use:43", "sub:42", "sub:43"};
  // The day's sums, without what a build stamps.
  const auto sums = [&] {
    std::map<std::string, std::string> out;
    for (const auto& kind : kinds) {
      const std::string key = Day(kind);
      std::string text;
      if (Do({"TYPE", key}).AsString() == "set") {
        std::set<std::string> members;
        for (const auto& m : Do({"SMEMBERS", key}).AsArray()) members.insert(m.AsString());
        for (const auto& m : members) text += " " + m;
      } else {
        for (const auto& [field, value] : testing::RedisHash(*client_, key)) text += " " + field + "=" + value;
      }
      out[kind] = text;
    }
    for (const auto& [field, value] : testing::RedisHash(*client_, Day("version"))) {
      if (field != "built" && field != "changes") out["version"] += " " + field + "=" + value;
    }
    return out;
  };
  // Rule 5 (subscription 42) then rule 6 (43), and the other way round.
  const std::vector<application::forward::RuleTrafficWrite> report = {{5, 8, 8, 42, 4, 4, {}, 0},
                                                                      {6, 2, 2, 43, 2, 2, {}, 0}};
  const std::vector<application::forward::RuleTrafficWrite> reversed(report.rbegin(), report.rend());
  // What is gone before the report (the last: the day to be built from an
  // hour set that lost its mark, restored first), or holds a string (a
  // subscription's own sums of another kind, replaced as lost ones: the
  // day built at once).
  struct Case {
    std::vector<std::string> missing, strings;
  };
  const std::vector<Case> cases = {{{}, {}},
                                   {{Day("use:42")}, {}},
                                   {{Day("use:43")}, {}},
                                   {{Day("sub:43")}, {}},
                                   {{Day("version")}, {}},
                                   {{Day("total")}, {}},
                                   {{}, {Day("use:43")}},
                                   {{}, {Day("subs")}},
                                   {{Day("version"), HourlyActiveSetKey(kTrafficHour)}, {}}};
  std::uint64_t sequence = 0;
  for (const auto* order : {&report, &reversed}) {
    for (const auto& [missing, strings] : cases) {
      std::string named = order == &report ? "42 first, missing:" : "43 first, missing:";
      for (const auto& key : missing) named += " " + key;
      for (const auto& key : strings) named += " (a string) " + key;
      SCOPED_TRACE(named);
      Do({"FLUSHDB"});
      buckets_->Raise(ctx_, 42, "forward_rule", 5, 300, 30);
      buckets_->Raise(ctx_, 43, "forward_rule", 6, 50, 5);
      buckets_->Raise(ctx_, 42, "node", 7, 100, 10);
      for (const auto& key : missing) Do({"DEL", key});
      for (const auto& key : strings) Do({"SET", key, "x"});

      std::vector<std::size_t> not_staged{9};
      EXPECT_EQ(rules_->IncrementRuleTrafficGroup(ctx_, *order, {"w", ++sequence, 0}, &not_staged),
                application::traffic::StagingOutcome::Applied);
      EXPECT_TRUE(not_staged.empty());
      EXPECT_EQ(Field(bucket42, "upload"), "304");
      EXPECT_EQ(Field(bucket43, "upload"), "52");
      const auto kept = sums();
      EXPECT_NE(kept.at("total").find("forward_rule:upload=356"), std::string::npos) << kept.at("total");

      for (const auto& kind : kinds) Do({"DEL", Day(kind)});
      Do({"DEL", Day("version")});
      hourly_->GetSubscriptionTraffic(ctx_, {42, "", true, kTrafficNow - hours(1), kTrafficNow, false});
      EXPECT_EQ(kept, sums()) << "as a build from the buckets makes them";
    }
  }
}

// A write refused for its range writes nothing and leaves no guard, in
// every guarded script alike: sent again under the same sequence (as after
// a lost reply) it is judged again, so it is applied once what refused it
// is gone, and then only once; a write of the same group applied the first
// time is not applied again.
TEST_F(TrafficScriptsTest, ARefusedWriteLeavesNoGuardSoItsResendIsJudgedAgainAndAppliedOnce) {
  testing::ManualClock clock(kTrafficNow);
  struct Case {
    const char* name;
    std::string refused;         // the key whose counter at the maximum refuses its write of 10
    std::string other;           // a key the same call raises by 3, or none
    std::function<void()> send;  // the call, under writer "w" and sequence 9
  };
  const std::vector<Case> cases = {
      {"StageGroup", "sub_traffic:7:42", "sub_traffic:8:43",
       [&] {
         staging_->IncrementSubscriptionTrafficGroup(ctx_, {{7, 42, 10, 10, {}}, {8, 43, 3, 3, {}}}, {"w", 9, 0});
       }},
      {"StageOnce", "sub_traffic:7:42", "",
       [&] {
         staging_->IncrementSubscriptionTraffic(ctx_, 7, 42, 10, 10, {"w", 9});
       }},
      {"RuleStage", "forward:traffic:5", "forward:traffic:6",
       [&] {
         rules_->IncrementRuleTrafficGroup(ctx_, {{5, 10, 10, 0, 0, 0, {}, 0}, {6, 3, 3, 0, 0, 0, {}, 0}}, {"w", 9, 0});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Do({"FLUSHDB"});
    Do({"HSET", c.refused, "upload", kMax});
    c.send();
    EXPECT_EQ(Field(c.refused, "upload"), kMax) << "refused";
    if (!c.other.empty()) {
      EXPECT_EQ(Field(c.other, "upload"), "3");
    }
    // What refused it is gone (moved, and expired since).
    Do({"DEL", c.refused});
    for (const char* send : {"sent again", "sent a third time"}) {
      SCOPED_TRACE(send);
      c.send();
      EXPECT_EQ(Field(c.refused, "upload"), "10") << "judged again, applied once";
      if (!c.other.empty()) {
        EXPECT_EQ(Field(c.other, "upload"), "3") << "applied the first time alone";
      }
    }
  }
}

// Every script that writes, on a Redis of the test's own over its memory
// limit (noeviction, filled to it): Redis refuses a script at its first
// write that needs memory while it has written nothing, and lets one that
// has written run to its end, so each script either leaves the database as
// it was or makes every change it makes on a Redis with room.
class FullRedisScriptsTest : public TrafficScriptsTest {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    redis_ = std::make_unique<testing::PrivateRedis>("full-redis");
    Connect(redis_->Config());
  }

  void Room() {
    Do({"CONFIG", "SET", "maxmemory", "0"});
    std::vector<std::string> fillers{"DEL"};
    for (const auto& [key, stored] : Snapshot()) {
      if (key.rfind("filler:", 0) == 0) fillers.push_back(key);
    }
    if (fillers.size() > 1) Do(fillers);
  }

  // What each key holds, without what differs from one run to the next:
  // a day's build time, a rule hash's random generation, the sequences of
  // the acknowledged writes (one more each time a report is sent), the
  // scores of the staged pairs' expiries, and how long a key still lives.
  std::map<std::string, std::string> Contents() {
    std::map<std::string, std::string> out;
    for (const auto& [key, stored] : Snapshot()) {
      if (key.rfind("filler:", 0) == 0) continue;
      const std::string type = Do({"TYPE", key}).AsString();
      std::string text = type + (stored.pttl > 0 ? " (lives)" : "") + ":";
      if (type == "hash") {
        const bool sequences = key.rfind(std::string(kRuleTrafficWriterPrefix) + "ack-", 0) == 0;
        for (const auto& [field, value] : testing::RedisHash(*client_, key)) {
          if (field != "built" && field != "gen") text += " " + field + (sequences ? "" : "=" + value);
        }
      } else if (type == "set" || type == "zset") {
        std::set<std::string> members;
        const Command read = type == "set" ? Command{"SMEMBERS", key} : Command{"ZRANGE", key, "0", "-1"};
        for (const auto& m : Do(read).AsArray()) {
          members.insert(m.AsString());
        }
        for (const auto& m : members) text += " " + m;
      } else {
        text += " " + Do({"GET", key}).AsString();
      }
      out[key] = text;
    }
    return out;
  }
  std::map<std::string, Stored> Kept() {
    auto all = Snapshot();
    std::erase_if(all, [](const auto& kv) { return kv.first.rfind("filler:", 0) == 0; });
    return all;
  }

  std::unique_ptr<testing::PrivateRedis> redis_;
};

TEST_F(FullRedisScriptsTest, EachWritingScriptWritesNothingOrAll) {
  testing::ManualClock clock(kTrafficNow);
  const auto staged_pair = [&] {
    staging_->IncrementSubscriptionTraffic(ctx_, 7, 42, 100, 200, {"w", 1});
    staging_->FlushToDatabase(ctx_);
    staging_->IncrementSubscriptionTraffic(ctx_, 7, 42, 10, 20, {"w", 2});
    hourly_->GetSubscriptionTraffic(ctx_, {42, "", false, {}, {}, true});
  };
  const auto two_buckets = [&] {
    buckets_->Raise(ctx_, 42, "forward_rule", 5, 300, 30);
    buckets_->Raise(ctx_, 42, "node", 7, 100, 10);
  };
  // The day's sums gone, to be built again by the script.
  const auto sums_gone = [&] {
    two_buckets();
    staged_pair();
    for (const char* kind : {"total", "subs", "resources", "version", "use:42", "sub:42"}) Do({"DEL", Day(kind)});
    Do({"DEL", "sub_traffic_staged:42", "sub_traffic_due:42"});
  };
  const auto rule_staged = [&] {
    two_buckets();
    RuleWrite(1, 100, 10, true);
  };
  struct Script {
    const char* name;
    std::function<void()> prepare;
    std::function<void()> run;
  };
  const std::vector<Script> scripts = {
      {"FlushPairScript", staged_pair, [&] { staging_->FlushToDatabase(ctx_); }},
      {"StageScript", staged_pair, [&] { staging_->IncrementSubscriptionTraffic(ctx_, 7, 42, 1, 1, {}); }},
      {"StageOnceScript", staged_pair,
       [&] {
         staging_->IncrementSubscriptionTraffic(ctx_, 7, 42, 1, 1, {"w", 9});
       }},
      {"StageGroupScript", staged_pair,
       [&] {
         staging_->IncrementSubscriptionTrafficGroup(ctx_, {{7, 42, 1, 1, {}}, {8, 43, 3, 3, {}}}, {"w", 9, 0});
       }},
      {"StagedTotalScript",
       [&] {
         staged_pair();
         Do({"SADD", "sub_traffic_index:42", "sub_traffic:9:42"});  // a pair gone: it leaves the index
       },
       [&] { staging_->StagedTraffic(ctx_, 42); }},
      {"SubscriptionTrafficScript", sums_gone,
       [&] {
         hourly_->GetSubscriptionTraffic(ctx_, {42, "", false, {}, {}, true});
       }},
      {"EnsureDaysScript", sums_gone,
       [&] {
         EnsureDaysScript().Run(*client_, ctx_, {}, {"1", kDay, "42"});
       }},
      {"RuleStageScript", rule_staged, [&] { RuleWrite(2, 1, 1, false); }},
      {"RuleStageScript with a share", rule_staged, [&] { RuleWrite(2, 8, 8, true); }},
      {"RuleStageScript, acknowledged: a report of two rules with their shares", rule_staged,
       [&] {
         rules_->StageAcknowledged(ctx_.WithTimeout(seconds(2)),
                                   {{5, 8, 8, application::forward::RuleShare{42, 4, 4}},
                                    {6, 2, 2, application::forward::RuleShare{43, 2, 2}}});
       }},
      {"RuleRecordScript", rule_staged,
       [&] {
         RuleRecordScript().Run(*client_, ctx_, {"forward:traffic:5", "forward:traffic:active_rules"},
                                {"100", "10", "5", "86400", Field("forward:traffic:5", "gen")});
       }},
      {"RuleSettleScript",
       [&] {
         rule_staged();
         // Everything the rule's counters hold moved into the database.
         Do({"HSET", "forward:traffic:5", "last_flushed_upload", Field("forward:traffic:5", "upload"),
             "last_flushed_download", Field("forward:traffic:5", "download")});
       },
       [&] {
         RuleSettleScript().Run(*client_, ctx_, {"forward:traffic:5", "forward:traffic:active_rules"}, {"5"});
       }},
      {"CleanupHourScript", two_buckets, [&] { hourly_->CleanupHour(ctx_, kTrafficNow); }},
      {"GetAndCleanupHourScript", two_buckets, [&] { hourly_->GetAndCleanupHour(ctx_, kTrafficNow); }},
      {"ReplaceBucketsScript",
       [&] {
         two_buckets();
         Do({"DEL", HourlyBucketKey(kTrafficHour, 42, "node", 7)});
         Do({"SET", HourlyBucketKey(kTrafficHour, 42, "node", 7), "another kind"});
       },
       [&] { hourly_->GetAllHourlyTraffic(ctx_, kTrafficNow); }},
  };

  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    // What the script makes of the database on a Redis with room.
    Do({"FLUSHALL"});
    script.prepare();
    const auto untouched = Contents();
    try {
      script.run();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "with room: " << e.what();
    }
    const auto written = Contents();
    ASSERT_NE(written, untouched) << "the script changes something";

    Do({"FLUSHALL"});
    script.prepare();
    const auto before = Kept();
    // Held under what it holds: filled to the edge alone, a small write may
    // still fit once the refused one's buffers are freed.
    testing::FillToMaxmemory(*client_, true);
    std::string failure;
    try {
      script.run();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    const auto after = Kept();
    const auto got = Contents();
    Room();
    if (Changed(before, after).empty()) {
      std::cout << script.name << ": nothing written (" << (failure.empty() ? "no error" : failure) << ")\n";
    } else {
      EXPECT_EQ(got, written) << "neither nothing nor all";
      std::cout << script.name << ": all written\n";
    }
  }
}

// A restore of the staging active set ahead of the flush that fails (a
// full Redis refuses its first write) is recorded, and the reads that meet
// the set without its mark meanwhile, each still counting the staged
// bytes, start no other for kActiveRestoreRetry: a Redis that refuses
// writes is not asked again at every read. Once there is room, a read
// after the pause has the set restored.
TEST_F(FullRedisScriptsTest, ARestoreAheadThatFailsIsTriedAgainOnlyAfterAPause) {
  testing::ManualClock clock(kTrafficNow);
  const std::string active(kStagingActiveSet);
  staging_->IncrementSubscriptionTraffic(ctx_, 7, 42, 100, 200, {"w", 1});  // the set made without its mark
  // Writes Redis refused for its memory (none is a read's: a read that
  // meets the set so writes nothing).
  const auto refused = [&] {
    const std::string info = Do({"INFO", "errorstats"}).AsString();
    const auto at = info.find("errorstat_OOM:count=");
    return at == std::string::npos ? 0LL : std::stoll(info.substr(at + 20));
  };
  const auto read = [&] {
    const auto got = hourly_->GetSubscriptionTraffic(ctx_, {42, "", false, {}, {}, true});
    return std::make_pair(got.Staged.Upload, got.Staged.Download);
  };
  const auto marked = [&] { return Do({"SISMEMBER", active, "whole"}).AsInteger() == 1; };
  const auto pairs_100_200 = std::make_pair<std::uint64_t, std::uint64_t>(100, 200);
  testing::FillToMaxmemory(*client_, true);
  const long long before = refused();
  const auto start = std::chrono::steady_clock::now();

  EXPECT_EQ(read(), pairs_100_200);
  ASSERT_TRUE(testing::Eventually([&] { return !logs_.WithMessage("failed to restore staging active set").empty(); },
                                  seconds(5)));
  const long long failed = refused();
  EXPECT_GT(failed, before);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(read(), pairs_100_200);
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::this_thread::sleep_for(milliseconds(200));  // what a restore started would have sent
  if (std::chrono::steady_clock::now() - start < kActiveRestoreRetry) {
    EXPECT_EQ(refused(), failed) << "a restore tried again within the pause";
  }

  Room();
  EXPECT_TRUE(testing::Eventually(
      [&] {
        read();
        return marked();
      },
      kActiveRestoreRetry + seconds(5)));
  EXPECT_EQ(Do({"SISMEMBER", active, StagingKey(7, 42)}).AsInteger(), 1);
}

}  // namespace
}  // namespace tavok::infrastructure::cache
