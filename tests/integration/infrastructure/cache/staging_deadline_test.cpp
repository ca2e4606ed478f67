// The deadline of acknowledged staging writes, through both staging scripts
// that take one (the node committer's group write and the rule write)
// against the real Redis: the writer's guard first, then Redis's clock
// against the deadline, answered three ways.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/application/traffic/subscription_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_clock.hpp"
#include "internal/infrastructure/cache/redis_forward_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_subscription_traffic_cache.hpp"
#include "internal/infrastructure/cache/traffic_ledger.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/redis_reads.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/traffic_ledger.hpp"

namespace tavok::infrastructure::cache {
namespace {

using namespace std::chrono;
using application::traffic::StagingOutcome;
using application::traffic::StagingWriteID;

const char* StagingOutcomeName(StagingOutcome o) {
  switch (o) {
    case StagingOutcome::Applied:
      return "applied";
    case StagingOutcome::AlreadyApplied:
      return "already applied";
    case StagingOutcome::Expired:
      return "expired";
    case StagingOutcome::Refused:
      return "refused";
  }
  return "?";
}

class StagingDeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    client_ = RedisClient::New(testing::ScratchRedisConfig());
    clock_ = std::make_shared<RedisClock>(client_, logs_.Logger());
    clock_->Measure(ctx_);
    ledger_ = testing::NewTrafficLedger(client_, logs_.Logger(), testing::UnlimitedAgentRecords(logs_.Logger()));
  }

  // Every key of the database and what it holds.
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> out;
    for (const auto& key : client_->Do(ctx_, {"KEYS", "*"}).AsArray()) {
      out[key.AsString()] = client_->Do(ctx_, {"DUMP", key.AsString()}).AsString();
    }
    return out;
  }

  testing::LogCapture logs_;
  std::shared_ptr<RedisClient> client_;
  std::shared_ptr<RedisClock> clock_;
  // The one ledger of the process the test's caches stand for.
  std::shared_ptr<TrafficLedger> ledger_;
  shared::Context ctx_ = shared::Context::Background();
};

TEST_F(StagingDeadlineTest, TheGuardComesFirstThenRedisClockAgainstTheDeadline) {
  // One staged pair (node 7, subscription 42) or rule (42), written by
  // writer "w": its upload as staged.
  struct Script {
    const char* name;
    std::function<StagingOutcome(const StagingWriteID&, std::int64_t upload)> write;
    std::function<std::string()> staged_upload;
  };
  RedisSubscriptionTrafficCache node(client_, logs_.Logger(), ledger_, testing::UnlimitedAgentRecords(logs_.Logger()));
  RedisForwardTrafficCache rules(client_, nullptr, nullptr, clock_, logs_.Logger(),
                                 std::make_shared<application::common::AgentRecordLimit>(logs_.Logger()), ledger_);
  const std::vector<Script> scripts = {
      {"node group script",
       [&](const StagingWriteID& id, std::int64_t up) {
         return node.IncrementSubscriptionTrafficGroup(ctx_, {{7, 42, up, 1, {}}}, id);
       },
       [&] { return testing::RedisHash(*client_, "sub_traffic:7:42")["upload"]; }},
      {"rule script",
       [&](const StagingWriteID& id, std::int64_t up) {
         return rules.IncrementRuleTrafficGroup(ctx_, {{42, up, 1, 0, 0, 0, {}, 0}}, id);
       },
       [&] { return testing::RedisHash(*client_, "forward:traffic:42")["upload"]; }},
      // The share of subscription 9 is judged with the rule's counters.
      {"rule script with a share",
       [&](const StagingWriteID& id, std::int64_t up) {
         return rules.IncrementRuleTrafficGroup(ctx_, {{42, up, 1, 9, up / 2, 0, {}, 0}}, id);
       },
       [&] {
         std::string shares;
         for (const auto& key : client_->Do(ctx_, {"KEYS", "sub_hourly:*:9:forward_rule:42"}).AsArray()) {
           shares = testing::RedisHash(*client_, key.AsString())["upload"];
         }
         const std::string rule = testing::RedisHash(*client_, "forward:traffic:42")["upload"];
         return rule.empty() && shares.empty() ? std::string() : rule + " with a share of " + shares;
       }},
  };
  // Deadlines a second either side of now, read off this process's reading
  // of Redis's clock: a write is judged on Redis's own.
  const auto ahead = [&] { return clock_->MillisAt(steady_clock::now() + seconds(1)); };
  const auto behind = [&] { return clock_->MillisAt(steady_clock::now() - seconds(1)); };
  struct Case {
    const char* name;
    std::uint64_t sequence;
    std::function<std::int64_t()> deadline;
    StagingOutcome outcome;
    const char* upload;  // staged after it
  };
  const std::vector<Case> cases = {
      {"a fresh sequence after its deadline", 1, behind, StagingOutcome::Expired, ""},
      {"a fresh sequence before its deadline", 2, ahead, StagingOutcome::Applied, "100"},
      {"the same sequence again before its deadline", 2, ahead, StagingOutcome::AlreadyApplied, "100"},
      {"the same sequence again after its deadline", 2, behind, StagingOutcome::AlreadyApplied, "100"},
      {"an older sequence after its deadline", 1, behind, StagingOutcome::AlreadyApplied, "100"},
      {"the next sequence after its deadline", 3, behind, StagingOutcome::Expired, "100"},
      {"a write without a deadline (the buffers')", 4, [] { return std::int64_t{0}; }, StagingOutcome::Applied, "200"},
  };
  for (const auto& script : scripts) {
    client_->Do(ctx_, {"FLUSHDB"});
    const bool share = std::string(script.name).find("share") != std::string::npos;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(script.name) + ": " + c.name);
      const auto before = Snapshot();
      const StagingOutcome got = script.write({"w", c.sequence, c.deadline()}, 100);
      EXPECT_STREQ(StagingOutcomeName(got), StagingOutcomeName(c.outcome));
      const std::string upload = c.upload;
      EXPECT_EQ(script.staged_upload(), share && !upload.empty()
                                            ? upload + " with a share of " + std::to_string(std::stoi(upload) / 2)
                                            : upload);
      if (got != StagingOutcome::Applied) {
        EXPECT_EQ(Snapshot(), before) << "nothing written";
      }
    }
  }
}

// The group scripts judge a group whole: a late one writes none of its
// pairs (rules), and one applied in time is "already applied" whenever it
// comes again, late or not.
TEST_F(StagingDeadlineTest, AGroupIsJudgedWhole) {
  RedisSubscriptionTrafficCache node(client_, logs_.Logger(), ledger_, testing::UnlimitedAgentRecords(logs_.Logger()));
  const std::vector<application::traffic::StagingWrite> group = {{7, 42, 10, 0, {}}, {8, 43, 5, 5, {}}};
  const auto late = clock_->MillisAt(steady_clock::now() - seconds(1));
  EXPECT_EQ(node.IncrementSubscriptionTrafficGroup(ctx_, group, {"w", 1, late}), StagingOutcome::Expired);
  EXPECT_EQ(client_->Do(ctx_, {"DBSIZE"}).AsInteger(), 0);
  const auto soon = clock_->MillisAt(steady_clock::now() + seconds(5));
  EXPECT_EQ(node.IncrementSubscriptionTrafficGroup(ctx_, group, {"w", 2, soon}), StagingOutcome::Applied);
  EXPECT_EQ(node.IncrementSubscriptionTrafficGroup(ctx_, group, {"w", 2, late}), StagingOutcome::AlreadyApplied);
  EXPECT_EQ(testing::RedisHash(*client_, "sub_traffic:7:42")["upload"], "10");
  EXPECT_EQ(testing::RedisHash(*client_, "sub_traffic:8:43")["download"], "5");
}

// A report's rules in one write: judged whole against the deadline, but a
// rule whose counters cannot take its bytes is refused alone and leaves no
// guard, so the same write sent again judges it again: written once it fits
// in time; answered not staged, nothing written, once late.
TEST_F(StagingDeadlineTest, ARulesWriteIsJudgedWholeButARefusedRuleAlone) {
  RedisForwardTrafficCache rules(client_, nullptr, nullptr, clock_, logs_.Logger(),
                                 std::make_shared<application::common::AgentRecordLimit>(logs_.Logger()), ledger_);
  const std::vector<application::forward::RuleTrafficWrite> report = {{1, 10, 0, 0, 0, 0, {}, 0},
                                                                      {2, 5, 5, 9, 5, 5, {}, 0}};
  const auto late = [&] { return clock_->MillisAt(steady_clock::now() - seconds(1)); };
  const auto soon = [&] { return clock_->MillisAt(steady_clock::now() + seconds(5)); };
  const auto upload = [&](int rule) {
    return testing::RedisHash(*client_, "forward:traffic:" + std::to_string(rule))["upload"];
  };
  const auto share = [&] {
    std::string up;
    for (const auto& key : client_->Do(ctx_, {"KEYS", "sub_hourly:*:9:forward_rule:2"}).AsArray()) {
      up = testing::RedisHash(*client_, key.AsString())["upload"];
    }
    return up;
  };
  const std::string max = "9223372036854775807";
  std::vector<std::size_t> not_staged{7};

  EXPECT_STREQ(StagingOutcomeName(rules.IncrementRuleTrafficGroup(ctx_, report, {"w", 1, late()}, &not_staged)),
               "expired");
  EXPECT_TRUE(not_staged.empty());
  EXPECT_EQ(client_->Do(ctx_, {"DBSIZE"}).AsInteger(), 0);

  client_->Do(ctx_, {"HSET", "forward:traffic:2", "upload", max});
  EXPECT_STREQ(StagingOutcomeName(rules.IncrementRuleTrafficGroup(ctx_, report, {"w", 2, soon()}, &not_staged)),
               "applied");
  EXPECT_EQ(not_staged, (std::vector<std::size_t>{1}));
  EXPECT_EQ(upload(1), "10");
  EXPECT_EQ(upload(2), max);
  EXPECT_EQ(share(), "") << "neither the refused rule's counters nor its share";

  // Sent again late: the rule written then is already applied, the one
  // refused then is too late now.
  auto before = Snapshot();
  EXPECT_STREQ(StagingOutcomeName(rules.IncrementRuleTrafficGroup(ctx_, report, {"w", 2, late()}, &not_staged)),
               "already applied");
  EXPECT_EQ(not_staged, (std::vector<std::size_t>{1}));
  EXPECT_EQ(Snapshot(), before);

  // Sent again in time once the rule has room: it alone is written now.
  client_->Do(ctx_, {"HDEL", "forward:traffic:2", "upload"});
  EXPECT_STREQ(StagingOutcomeName(rules.IncrementRuleTrafficGroup(ctx_, report, {"w", 2, soon()}, &not_staged)),
               "applied");
  EXPECT_TRUE(not_staged.empty());
  EXPECT_EQ(upload(1), "10");
  EXPECT_EQ(upload(2), "5");
  EXPECT_EQ(share(), "5");
  before = Snapshot();
  EXPECT_STREQ(StagingOutcomeName(rules.IncrementRuleTrafficGroup(ctx_, report, {"w", 2, soon()}, &not_staged)),
               "already applied");
  EXPECT_TRUE(not_staged.empty());
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
}  // namespace tavok::infrastructure::cache
