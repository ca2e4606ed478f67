// The subscription traffic buffer over an in-memory staging that behaves
// like the real one: it applies each guarded write once, it forgets a
// writer's guard an hour after the writer's last applied write or kept
// guard (on the test's clock), and it can be made to refuse writes (an
// error reply, as a full Redis gives), to be unreachable, or to lose the
// reply of a write it applied.
#include "internal/infrastructure/services/subscription_traffic_buffer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/application/forward/agents/agent_ports.hpp"
#include "internal/application/traffic/subscription_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/logs.hpp"

namespace tavok::infrastructure::services {
namespace {

using namespace std::chrono;
using application::traffic::StagingWrite;
using application::traffic::StagingWriteID;

// The test's steady clock.
struct TestClock {
  steady_clock::time_point now = steady_clock::time_point() + hours(1000);
  SubscriptionTrafficBuffer::Clock Reader() {
    return [this] { return now; };
  }
};

class FakeStaging final : public application::traffic::SubscriptionTrafficCacheWriter {
 public:
  enum class Mode {
    Ok,
    Full,         // an error reply: nothing applied
    Unreachable,  // nothing left this process
    ReplyLost,    // applied, and its reply lost
    LostInDoubt,  // sent and never answered, not applied
  };
  explicit FakeStaging(TestClock& clock) : clock_(clock) {}

  void IncrementSubscriptionTraffic(const shared::Context&, std::uint64_t node_id, std::uint64_t subscription_id,
                                    std::int64_t upload, std::int64_t download, const StagingWriteID& id) override {
    Apply({node_id, subscription_id, upload, download, id});
  }
  std::vector<application::traffic::WriteOutcome> IncrementSubscriptionTrafficBatch(
      const shared::Context&, const std::vector<StagingWrite>& writes) override {
    std::vector<application::traffic::WriteOutcome> out;
    for (const auto& w : writes) {
      bool replaced = false;
      auto failure = shared::errors::Capture([&] { replaced = Apply(w); });
      out.push_back({failure, replaced});
    }
    return out;
  }
  void KeepWriterGuard(const shared::Context&, const std::string& writer) override {
    std::lock_guard lock(mu);
    ++keeps;
    if (mode == Mode::Unreachable || mode == Mode::LostInDoubt) throw cache::RedisUnreachable("connection refused");
    if (Guard(writer)) guards[writer].expires = clock_.now + hours(1);
  }

  struct Write {
    std::uint64_t node, sub;
    std::int64_t up, down;
    std::uint64_t seq;
    steady_clock::time_point at;
  };
  std::mutex mu;
  std::atomic<Mode> mode{Mode::Ok};
  int fail_next = 0;                                          // calls refused before anything is applied
  std::set<std::pair<std::uint64_t, std::uint64_t>> refused;  // pairs answered with an error
  std::vector<Write> writes;                                  // every write sent
  int keeps = 0;
  // The next write finds its writer's guard planted over by a key of
  // another kind: the guard is forgotten and written anew, and the write
  // answered so.
  bool plant_over_guard = false;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<std::int64_t, std::int64_t>> counters;

 private:
  struct WriterGuard {
    steady_clock::time_point expires;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> last;
  };
  // The writer's guard, unless it expired (then forgotten).
  WriterGuard* Guard(const std::string& writer) {
    auto it = guards.find(writer);
    if (it == guards.end()) return nullptr;
    if (clock_.now >= it->second.expires) {
      guards.erase(it);
      return nullptr;
    }
    return &it->second;
  }
  // Whether the write's answer says its guard was written anew.
  bool Apply(const StagingWrite& w) {
    std::lock_guard lock(mu);
    writes.push_back({w.NodeID, w.SubscriptionID, w.Upload, w.Download, w.ID.Sequence, clock_.now});
    if (fail_next > 0) {
      --fail_next;
      throw cache::RedisUnreachable("connection refused");
    }
    if (refused.contains({w.NodeID, w.SubscriptionID})) throw cache::RedisError("WRONGTYPE of another kind");
    switch (mode.load()) {
      case Mode::Full:
        throw cache::RedisError("OOM command not allowed when used memory > 'maxmemory'.");
      case Mode::Unreachable:
        throw cache::RedisUnreachable("connection refused");
      case Mode::LostInDoubt:
        throw std::runtime_error("i/o timeout");
      default:
        break;
    }
    const bool replaced = std::exchange(plant_over_guard, false);
    if (replaced) guards.erase(w.ID.Writer);
    WriterGuard* guard = Guard(w.ID.Writer);
    const auto pair = std::make_pair(w.NodeID, w.SubscriptionID);
    if (!guard || guard->last[pair] < w.ID.Sequence) {
      if (!guard) guard = &guards[w.ID.Writer];
      guard->last[pair] = w.ID.Sequence;
      guard->expires = clock_.now + hours(1);
      auto& [up, down] = counters[pair];
      if (w.Upload > 0) up += w.Upload;
      if (w.Download > 0) down += w.Download;
    }
    if (mode == Mode::ReplyLost) throw std::runtime_error("connection reset by peer");
    return replaced;
  }

  TestClock& clock_;
  std::map<std::string, WriterGuard> guards;
};

using Pair = std::pair<std::int64_t, std::int64_t>;

class SubscriptionTrafficBufferTest : public ::testing::Test {
 protected:
  Pair Staged(std::uint64_t node, std::uint64_t sub) {
    std::lock_guard lock(staging_->mu);
    return staging_->counters[{node, sub}];
  }
  std::vector<FakeStaging::Write> Writes() {
    std::lock_guard lock(staging_->mu);
    return staging_->writes;
  }
  SubscriptionTrafficBuffer::Options Fast() {
    SubscriptionTrafficBuffer::Options o;
    o.flush_interval = milliseconds(10);
    o.retry_interval = seconds(5);
    o.stop_retry_pause = milliseconds(1);
    o.writer_id = "w";
    o.clock = clock_.Reader();
    o.records = records_;
    return o;
  }
  // Flushes, the test's clock a retry interval on each time.
  void FlushFor(steady_clock::duration d) {
    for (const auto until = clock_.now + d; clock_.now < until; clock_.now += seconds(5)) buffer_.Flush();
  }

  TestClock clock_;
  std::shared_ptr<FakeStaging> staging_ = std::make_shared<FakeStaging>(clock_);
  testing::LogCapture logs_;
  std::shared_ptr<shared::logger::RecordLimit> records_ = std::make_shared<shared::logger::RecordLimit>(
      logs_.Logger(), shared::logger::RecordLimit::Options{minutes(1), 100000, clock_.Reader()});
  SubscriptionTrafficBuffer buffer_{staging_, logs_.Logger(), Fast()};
};

TEST_F(SubscriptionTrafficBufferTest, SumsReportsPerNodeAndSubscriptionIntoOneWriteEach) {
  buffer_.AddTraffic(1, 3, 10, 1);
  buffer_.AddTraffic(1, 3, 20, 2);
  buffer_.AddTraffic(1, 3, 30, 3);
  buffer_.AddTraffic(2, 3, 5, 0);   // the same subscription on another node
  buffer_.AddTraffic(1, 19, 7, 7);  // shares subscription 3's shard
  buffer_.AddTraffic(1, 4, 0, 0);   // nothing to add
  EXPECT_EQ(buffer_.PendingEntries(), 3u);
  buffer_.Flush();

  EXPECT_EQ(Writes().size(), 3u);
  EXPECT_EQ(Staged(1, 3), Pair(60, 6));
  EXPECT_EQ(Staged(2, 3), Pair(5, 0));
  EXPECT_EQ(Staged(1, 19), Pair(7, 7));
  EXPECT_EQ(buffer_.PendingEntries(), 0u);
  buffer_.Flush();
  EXPECT_EQ(Writes().size(), 3u);
}

TEST_F(SubscriptionTrafficBufferTest, DiscardsSumsWithNothingPositiveAndWritesMixedSignsAsTheyAre) {
  buffer_.AddTraffic(1, 1, -5, -5);
  buffer_.AddTraffic(1, 2, 8, -3);
  buffer_.Flush();
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0].up, 8);
  EXPECT_EQ(Writes()[0].down, -3);
}

TEST_F(SubscriptionTrafficBufferTest, SumsSaturateInsteadOfOverflowing) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  buffer_.AddTraffic(1, 1, kMax - 1, 1);
  buffer_.AddTraffic(1, 1, kMax - 1, 1);
  buffer_.Flush();
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0].up, kMax);
  EXPECT_EQ(Writes()[0].down, 2);
}

// Whatever keeps a write from going through, for far longer than any count
// of attempts: it is sent again, unchanged, with its sequence, once per
// retry interval, until Redis takes it, then the pair's newer traffic,
// summed beside it meanwhile, in one write of its own; every byte is
// staged once. The buffer holds the pair once throughout, and the records
// of the waiting traffic come once a minute with the pairs and bytes.
TEST_F(SubscriptionTrafficBufferTest, AFailedWriteIsKeptWithItsSequenceAndSentAgainUntilRedisTakesIt) {
  struct Case {
    const char* name;
    FakeStaging::Mode mode;
  };
  for (const Case& c :
       {Case{"a full Redis", FakeStaging::Mode::Full}, Case{"an unreachable Redis", FakeStaging::Mode::Unreachable},
        Case{"a reply lost after the write was applied", FakeStaging::Mode::ReplyLost},
        Case{"a write sent and never answered", FakeStaging::Mode::LostInDoubt}}) {
    SCOPED_TRACE(c.name);
    staging_ = std::make_shared<FakeStaging>(clock_);
    testing::LogCapture logs;
    auto records = std::make_shared<shared::logger::RecordLimit>(
        logs.Logger(), shared::logger::RecordLimit::Options{minutes(1), 100000, clock_.Reader()});
    auto o = Fast();
    o.records = records;
    SubscriptionTrafficBuffer buffer(staging_, logs.Logger(), o);

    buffer.AddTraffic(1, 1, 100, 10);
    staging_->mode = c.mode;
    EXPECT_FALSE(buffer.Flush()) << "nothing went through: the buffer waits before the next flush";
    staging_->mode = c.mode == FakeStaging::Mode::ReplyLost ? FakeStaging::Mode::Full : c.mode;
    // Two minutes and more, with newer traffic of the pair on every tick.
    std::int64_t newer = 0;
    for (int i = 0; i < 30; ++i) {
      clock_.now += seconds(1);
      buffer.AddTraffic(1, 1, 5, 0);
      newer += 5;
      buffer.Flush();  // not yet due: nothing sent
      clock_.now += seconds(4);
      buffer.Flush();
      EXPECT_EQ(buffer.PendingEntries(), 1u) << "the old write and the newer traffic are one pair";
      if (i == 20) records->Flush();  // a minute and more has passed
    }
    const auto failed = Writes();
    int sends = 0;
    for (const auto& w : failed) {
      ++sends;
      EXPECT_EQ(w.seq, failed[0].seq) << "the same write each time";
      EXPECT_EQ(w.up, 100) << "unchanged";
    }
    EXPECT_EQ(sends, 31) << "once per retry interval";

    staging_->mode = FakeStaging::Mode::Ok;
    clock_.now += seconds(5);
    buffer.Flush();
    buffer.Flush();
    EXPECT_EQ(Staged(1, 1), Pair(100 + newer, 10)) << "every byte once";
    EXPECT_EQ(buffer.PendingEntries(), 0u);
    const auto all = Writes();
    EXPECT_GT(all.back().seq, all[all.size() - 2].seq) << "the newer traffic after the old write, apart";
    EXPECT_EQ(all.back().up, newer);

    const auto waiting = logs.WithMessage("failed to flush subscription traffic to redis, will retry");
    ASSERT_EQ(waiting.size(), 2u) << "the first at once, then one for the minute";
    EXPECT_EQ(waiting[0].value("pairs", 0), 1);
    EXPECT_EQ(waiting[0].value("upload", 0), 100);
    EXPECT_GT(waiting[1].value("repeated", 0), 20);
    EXPECT_EQ(waiting[1].value("pairs", 0), 1);
    EXPECT_GT(waiting[1].value("upload", 0), 100) << "what waits at the minute's end, the newer traffic included";
    EXPECT_TRUE(logs.WithMessage("subscription traffic write in doubt given up, possibly staged").empty());
  }
}

// A staging known to fail is not waited for: from a flush whose writes all
// failed until one goes through, WaitFlushed answers false at once, so the
// agents' passes that wait for it before a quota check keep their pace
// while Redis is full or away. The first failure is waited for (nobody
// knew), and once Redis takes writes again so is every flush.
TEST_F(SubscriptionTrafficBufferTest, AStagingKnownToFailIsNotWaitedFor) {
  for (const auto mode : {FakeStaging::Mode::Full, FakeStaging::Mode::Unreachable}) {
    SCOPED_TRACE(mode == FakeStaging::Mode::Full ? "a full Redis" : "an unreachable Redis");
    staging_ = std::make_shared<FakeStaging>(clock_);
    auto o = Fast();
    o.clock = {};  // the flush thread's clock: failed writes come due again
    o.retry_interval = milliseconds(50);
    SubscriptionTrafficBuffer buffer(staging_, logs_.Logger(), o);
    buffer.Start();
    buffer.AddTraffic(1, 1, 10, 0);
    EXPECT_TRUE(buffer.WaitFlushed(seconds(30)));
    staging_->mode = mode;
    buffer.AddTraffic(1, 1, 5, 0);
    EXPECT_TRUE(buffer.WaitFlushed(seconds(30))) << "the flush that failed first, kept for a retry";
    for (int i = 0; i < 5; ++i) {
      buffer.AddTraffic(1, 2 + i, 5, 0);
      // Waiting would last until the next flush, 50 ms away, and say true.
      EXPECT_FALSE(buffer.WaitFlushed(hours(1))) << i << ": not waited for while every write fails";
    }
    staging_->mode = FakeStaging::Mode::Ok;
    EXPECT_TRUE(testing::Eventually([&] { return buffer.WaitFlushed(seconds(30)); }))
        << "waited for again once a write went through";
    buffer.AddTraffic(1, 1, 1, 0);
    EXPECT_TRUE(buffer.WaitFlushed(seconds(30)));
    buffer.Stop();
    EXPECT_EQ(Staged(1, 1), Pair(16, 0)) << "every byte once";
    for (std::uint64_t sub = 2; sub < 7; ++sub) EXPECT_EQ(Staged(1, sub), Pair(5, 0)) << sub;
  }
}

// A writer's guard the staging found holding another kind of value and
// wrote anew is a guard lost: a write in doubt, sent again, is applied
// whether or not its first copy was. Its bytes are logged "traffic possibly
// staged" (the bound of what may count twice), and it is sent all the same;
// a write not in doubt is not logged.
TEST_F(SubscriptionTrafficBufferTest, AGuardWrittenAnewLogsTheWritesThenInDoubt) {
  buffer_.AddTraffic(1, 1, 100, 10);
  buffer_.AddTraffic(2, 2, 5, 0);
  staging_->mode = FakeStaging::Mode::ReplyLost;  // both applied, their replies lost
  buffer_.Flush();
  staging_->mode = FakeStaging::Mode::Ok;
  staging_->plant_over_guard = true;
  buffer_.AddTraffic(3, 3, 7, 0);
  clock_.now += seconds(5);
  buffer_.Flush();
  EXPECT_EQ(buffer_.PendingEntries(), 0u);
  EXPECT_EQ(Staged(1, 1), Pair(200, 20)) << "applied again, as the record warns";
  EXPECT_EQ(Staged(3, 3), Pair(7, 0));
  ASSERT_EQ(logs_.WithMessage("traffic possibly staged").size(), 1u) << "once a minute, the rest summed";
  records_->FlushAll();
  const auto staged = logs_.WithMessage("traffic possibly staged");
  ASSERT_EQ(staged.size(), 2u) << "both writes in doubt, and not the new one";
  EXPECT_EQ(staged[0].value("writer", ""), "w");
  EXPECT_EQ(staged[1].value("repeated", 0), 1);
  EXPECT_EQ(staged[0].value("upload", 0) + staged[1].value("upload", 0), 105);
  EXPECT_EQ(staged[0].value("download", 0) + staged[1].value("download", 0), 10);
}

// A write in doubt keeps the staging's guard alive while it waits, however
// long Redis refuses it, so that once Redis takes writes again the copy
// applied long ago is recognised. When Redis answers nothing at all, not
// even the keep, the write is sent again only until 50 minutes after it
// went out; then it is given up with one record (it may or may not have
// been applied), never sent to be counted a second time, and the pair's
// newer traffic goes on.
TEST_F(SubscriptionTrafficBufferTest, AWriteInDoubtIsNeverSentAfterItsGuardMayHaveGone) {
  {
    SCOPED_TRACE("Redis full for three hours after a lost reply");
    buffer_.AddTraffic(1, 1, 100, 0);
    staging_->mode = FakeStaging::Mode::ReplyLost;
    buffer_.Flush();
    staging_->mode = FakeStaging::Mode::Full;
    FlushFor(hours(3));
    EXPECT_GT(staging_->keeps, 0);
    staging_->mode = FakeStaging::Mode::Ok;
    FlushFor(seconds(10));
    EXPECT_EQ(Staged(1, 1), Pair(100, 0)) << "applied once";
    EXPECT_EQ(buffer_.PendingEntries(), 0u);
  }
  for (const auto mode : {FakeStaging::Mode::ReplyLost, FakeStaging::Mode::LostInDoubt}) {
    const bool applied = mode == FakeStaging::Mode::ReplyLost;
    SCOPED_TRACE(applied ? "Redis silent for an hour after a lost reply" : "Redis silent for an hour, never applied");
    staging_->counters.clear();
    records_->Flush();  // the last record's minute is over
    const std::size_t given_up_before =
        logs_.WithMessage("subscription traffic write in doubt given up, possibly staged").size();
    buffer_.AddTraffic(2, 2, 70, 7);
    staging_->mode = mode;
    buffer_.Flush();
    const auto sent_at = clock_.now;
    staging_->mode = FakeStaging::Mode::Unreachable;
    buffer_.AddTraffic(2, 2, 3, 0);
    FlushFor(hours(1) + minutes(5));
    for (const auto& w : Writes()) {
      if (w.node == 2 && w.up == 70) {
        EXPECT_LT(w.at - sent_at, minutes(50)) << "sent while its guard may be gone";
      }
    }
    staging_->mode = FakeStaging::Mode::Ok;
    const std::size_t before = Writes().size();
    FlushFor(seconds(10));
    for (std::size_t i = before; i < Writes().size(); ++i) {
      EXPECT_NE(Writes()[i].up, 70) << "never sent again";
    }
    EXPECT_EQ(Staged(2, 2), Pair((applied ? 70 : 0) + 3, applied ? 7 : 0)) << "never twice; the newer traffic too";
    const auto given_up = logs_.WithMessage("subscription traffic write in doubt given up, possibly staged");
    ASSERT_EQ(given_up.size(), given_up_before + 1);
    EXPECT_EQ(given_up.back().value("node_id", 0), 2);
    EXPECT_EQ(given_up.back().value("upload", 0), 70);
    EXPECT_EQ(given_up.back().value("writer", ""), "w");
    EXPECT_GE(given_up.back().value("in_doubt_seconds", 0), 50 * 60);
    EXPECT_LT(given_up.back().value("in_doubt_seconds", 0), 60 * 60);
  }
}

// A pair Redis refuses does not hold the others back: the flushes go on at
// their pace, and the refused write is sent again once per retry interval.
TEST_F(SubscriptionTrafficBufferTest, ARefusedPairWaitsAloneWhileTheOthersGoOn) {
  buffer_.AddTraffic(1, 1, 100, 0);
  buffer_.AddTraffic(2, 2, 1, 0);
  staging_->refused = {{1, 1}};
  EXPECT_TRUE(buffer_.Flush()) << "a write went through: no pause for everyone";
  for (int i = 2; i <= 3; ++i) {
    buffer_.AddTraffic(2, 2, i, 0);
    EXPECT_TRUE(buffer_.Flush());
    EXPECT_EQ(Staged(2, 2).first, i * (i + 1) / 2) << "flush " << i;
  }
  EXPECT_EQ(Writes().size(), 4u) << "the refused write is not sent again before its time";
  clock_.now += seconds(5);
  EXPECT_FALSE(buffer_.Flush()) << "alone, and refused again";
  staging_->refused.clear();
  clock_.now += seconds(5);
  EXPECT_TRUE(buffer_.Flush());
  EXPECT_EQ(Staged(1, 1), Pair(100, 0));
}

TEST_F(SubscriptionTrafficBufferTest, StopWritesEverythingAddedAndRidesOutAShortOutage) {
  buffer_.AddTraffic(1, 1, 1, 1);
  buffer_.AddTraffic(2, 2, 2, 2);
  // Redis is away for Stop's first three writes.
  staging_->fail_next = 3;
  buffer_.Stop();
  EXPECT_EQ(Staged(1, 1), Pair(1, 1));
  EXPECT_EQ(Staged(2, 2), Pair(2, 2));
  EXPECT_EQ(buffer_.PendingEntries(), 0u);
  EXPECT_TRUE(logs_.WithMessage("subscription traffic not written to redis at shutdown, lost").empty());
  EXPECT_EQ(logs_.WithMessage("subscription traffic buffer stopped").size(), 1u);
}

TEST_F(SubscriptionTrafficBufferTest, WhatStopCannotWriteIsRecordedWithItsBytes) {
  buffer_.AddTraffic(1, 1, 40, 4);
  buffer_.AddTraffic(2, 2, 2, 0);
  staging_->mode = FakeStaging::Mode::Full;
  buffer_.Stop();
  const auto lost = logs_.WithMessage("subscription traffic not written to redis at shutdown, lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].value("pairs", 0), 2);
  EXPECT_EQ(lost[0].value("upload", 0), 42);
  EXPECT_EQ(lost[0].value("download", 0), 4);
}

TEST_F(SubscriptionTrafficBufferTest, ConcurrentReportsAreAllWritten) {
  buffer_.Start();
  std::vector<std::thread> reporters;
  for (int t = 0; t < 8; ++t) {
    reporters.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) buffer_.AddTraffic(1 + i % 3, 1 + (i + t) % 40, 1, 2);
    });
  }
  for (auto& r : reporters) r.join();
  buffer_.Stop();
  std::int64_t up = 0, down = 0;
  for (const auto& [key, c] : staging_->counters) {
    up += std::get<0>(c);
    down += std::get<1>(c);
  }
  EXPECT_EQ(up, 8 * 2000);
  EXPECT_EQ(down, 2 * 8 * 2000);
}

// The rule buffer's key reaches the rule staging with each id in its own
// field, and its records name the rule and the subscription charged (when
// there is one), not a node.
class FakeRuleStaging final : public application::forward::RuleTrafficCacheWriter {
 public:
  std::vector<application::traffic::WriteOutcome> IncrementRuleTrafficBatch(
      const shared::Context&, const std::vector<application::forward::RuleTrafficWrite>& batch) override {
    std::vector<application::traffic::WriteOutcome> out;
    for (const auto& w : batch) {
      writes.push_back(w);
      if (lose_replies) {
        out.push_back({std::make_exception_ptr(std::runtime_error("i/o timeout")), false});
      } else {
        // The first write the batch answers carries the guard written anew.
        out.push_back({nullptr, std::exchange(guard_replaced, false)});
      }
    }
    return out;
  }
  void KeepWriterGuard(const shared::Context&, const std::string&) override {}

  std::vector<application::forward::RuleTrafficWrite> writes;
  bool lose_replies = false;
  bool guard_replaced = false;
};

TEST(RuleTrafficBufferTest, KeysByRuleAndChargedSubscriptionAndNamesThemInRecords) {
  TestClock clock;
  testing::LogCapture logs;
  auto staging = std::make_shared<FakeRuleStaging>();
  RuleTrafficBuffer::Options o;
  o.writer_id = "r";
  o.clock = clock.Reader();
  o.records = testing::UnlimitedRecords(logs.Logger());
  RuleTrafficBuffer buffer(staging, logs.Logger(), o);
  buffer.AddTraffic({.rule_id = 7}, 10, 1);
  buffer.AddTraffic({.rule_id = 7, .charged_subscription_id = 3}, 20, 2, 40, 4);
  buffer.AddTraffic({.rule_id = 7, .charged_subscription_id = 3}, 5, 0, 10, 0);
  staging->lose_replies = true;
  buffer.Flush();
  ASSERT_EQ(staging->writes.size(), 2u);
  std::map<std::uint64_t, application::forward::RuleTrafficWrite> by_charged;
  for (const auto& w : staging->writes) by_charged[w.SubscriptionID] = w;
  EXPECT_EQ(by_charged[0].RuleID, 7u);
  EXPECT_EQ(by_charged[0].Upload, 10);
  EXPECT_EQ(by_charged[0].ShareUpload, 0);
  EXPECT_EQ(by_charged[3].RuleID, 7u);
  EXPECT_EQ(std::make_tuple(by_charged[3].Upload, by_charged[3].Download), std::make_tuple(25, 2));
  EXPECT_EQ(std::make_tuple(by_charged[3].ShareUpload, by_charged[3].ShareDownload), std::make_tuple(50, 4));
  EXPECT_EQ(by_charged[3].Writer, "r");

  staging->lose_replies = false;
  staging->guard_replaced = true;
  clock.now += seconds(5);
  buffer.Flush();
  const auto staged = logs.WithMessage("traffic possibly staged");
  ASSERT_EQ(staged.size(), 2u);
  for (const auto& r : staged) {
    EXPECT_EQ(r.value("rule_id", 0), 7) << r.dump();
    EXPECT_FALSE(r.contains("node_id")) << r.dump();
    EXPECT_EQ(r.value("subscription_id", 0), r.value("upload", 0) == 25 ? 3 : 0) << r.dump();
  }
  EXPECT_EQ(logs.WithMessage("failed to flush rule traffic to redis, will retry").size(), 1u);
}

}  // namespace
}  // namespace tavok::infrastructure::services
