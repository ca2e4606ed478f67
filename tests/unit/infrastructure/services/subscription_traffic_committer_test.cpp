// The committer over an in-memory staging that behaves like the real group
// script: all pairs or none, each group id applied once, its guard checked
// before its deadline. It can fail as the Redis client does: unreachable
// (nothing sent), with the connection lost after applying, or stalled (an
// attempt waits out its caller and stays queued, to run, guard and deadline
// checked, when Redis resumes).
#include "internal/infrastructure/services/subscription_traffic_committer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/application/traffic/subscription_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/db/db_error.hpp"
#include "tests/support/logs.hpp"

namespace tavok::infrastructure::services {
namespace {

using namespace std::chrono;
using application::traffic::kAcknowledgedWriteMargin;
using application::traffic::StagingOutcome;
using application::traffic::StagingWrite;
using application::traffic::StagingWriteID;
using Item = SubscriptionTrafficCommitter::Item;
using Counters = std::pair<std::int64_t, std::int64_t>;

// Redis's clock as this host's steady clock.
struct SteadyStagingClock final : application::traffic::StagingClock {
  std::int64_t MillisAt(steady_clock::time_point at) const override {
    return duration_cast<milliseconds>(at.time_since_epoch()).count();
  }
  bool ReadAgain(steady_clock::time_point, steady_clock::time_point) override { return false; }
};

// A reading of a Redis clock that runs `ahead` of this host's steady clock:
// what was read of it at the last reading, read again when asked (`fresh`:
// whether a reading again is kept).
struct SteppedStagingClock final : application::traffic::StagingClock {
  explicit SteppedStagingClock(std::shared_ptr<std::atomic<std::int64_t>> ahead_ms, bool fresh = true)
      : ahead(std::move(ahead_ms)), read(ahead->load()), fresh(fresh) {}
  std::int64_t MillisAt(steady_clock::time_point at) const override {
    return SteadyStagingClock().MillisAt(at) + read.load();
  }
  bool ReadAgain(steady_clock::time_point, steady_clock::time_point) override {
    ++reads;
    if (fresh) read = ahead->load();
    return fresh;
  }
  std::shared_ptr<std::atomic<std::int64_t>> ahead;
  std::atomic<std::int64_t> read;
  bool fresh;
  std::atomic<int> reads{0};
};

class FakeGroupStaging final : public application::traffic::SubscriptionTrafficGroupWriter {
 public:
  enum class Mode { Ok, FailBefore, FailAfter, Stalled };
  static constexpr const char* kRefused = "failed to connect to redis: Connection refused";

  application::traffic::GroupStaging StageGroup(const shared::Context& ctx, const std::vector<StagingWrite>& writes,
                                                const StagingWriteID& id) override {
    return {Group(ctx, writes, id), {}};
  }

  StagingOutcome Group(const shared::Context& ctx, const std::vector<StagingWrite>& writes, const StagingWriteID& id) {
    std::unique_lock lock(mu);
    ++calls;
    ids.push_back(id);
    if (fail_next > 0) {
      --fail_next;
      throw cache::RedisUnreachable(kRefused);
    }
    if (mode == Mode::FailBefore) throw cache::RedisUnreachable(kRefused);
    if (mode == Mode::Stalled) {
      // Sent into a Redis that reads nothing: it runs when Redis resumes,
      // whether or not its caller is still waiting.
      auto& copy = queued.emplace_back(Queued{writes, id, std::nullopt});
      resumed.wait_until(lock, *ctx.Deadline(), [&] { return copy.outcome.has_value(); });
      if (copy.outcome) return *copy.outcome;
      throw std::runtime_error("failed to execute redis command EVALSHA: Resource temporarily unavailable");
    }
    const StagingOutcome outcome = Run(writes, id);
    if (mode == Mode::FailAfter) {
      mode = Mode::Ok;  // the reply of this one is lost; the next goes through
      fail_next = down_after_loss;
      throw std::runtime_error("failed to receive from redis: Connection reset by peer");
    }
    return outcome;
  }

  // Redis answers again: what was queued runs in the order it came.
  void Resume() {
    std::lock_guard lock(mu);
    mode = Mode::Ok;
    for (auto& q : queued) q.outcome = Run(q.writes, q.id);
    resumed.notify_all();
  }

  Counters At(std::uint64_t node, std::uint64_t sub) {
    std::lock_guard lock(mu);
    return counters[{node, sub}];
  }
  std::int64_t UploadTotal() {
    std::lock_guard lock(mu);
    std::int64_t total = 0;
    for (const auto& [key, c] : counters) total += c.first;
    return total;
  }

  std::mutex mu;
  std::condition_variable resumed;
  Mode mode = Mode::Ok;
  int fail_next = 0;
  int down_after_loss = 0;  // attempts refused after a lost reply
  int calls = 0;
  int groups = 0;  // groups applied
  // How far Redis's clock runs ahead of this host's steady clock.
  std::shared_ptr<std::atomic<std::int64_t>> redis_ahead_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  std::vector<StagingWriteID> ids;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Counters> counters;

 private:
  struct Queued {
    std::vector<StagingWrite> writes;
    StagingWriteID id;
    std::optional<StagingOutcome> outcome;
  };
  // The script: the writer's guard, then the deadline on Redis's clock.
  StagingOutcome Run(const std::vector<StagingWrite>& writes, const StagingWriteID& id) {
    if (applied.contains({id.Writer, id.Sequence})) return StagingOutcome::AlreadyApplied;
    if (id.Deadline != 0 && SteadyStagingClock().MillisAt(steady_clock::now()) + redis_ahead_ms->load() > id.Deadline) {
      return StagingOutcome::Expired;
    }
    applied.insert({id.Writer, id.Sequence});
    ++groups;
    for (const auto& w : writes) {
      auto& c = counters[{w.NodeID, w.SubscriptionID}];
      c.first += w.Upload;
      c.second += w.Download;
    }
    return StagingOutcome::Applied;
  }
  std::set<std::pair<std::string, std::uint64_t>> applied;
  std::list<Queued> queued;
};

class SubscriptionTrafficCommitterTest : public ::testing::Test {
 protected:
  void SetUp() override { committer_.Start(); }
  static SubscriptionTrafficCommitter::Options Quick() {
    SubscriptionTrafficCommitter::Options o;
    o.window = milliseconds(5);
    o.retry_pauses = {milliseconds(1), milliseconds(1)};
    return o;
  }
  static steady_clock::time_point In(milliseconds d) { return steady_clock::now() + d; }
  void Stage(std::uint64_t node, const std::vector<Item>& items, milliseconds budget = seconds(3)) {
    committer_.Stage(node, items, In(budget));
  }
  std::vector<nlohmann::json> Refused() const {
    return logs_.WithMessage("failed to stage subscription traffic, reports refused");
  }

  std::shared_ptr<FakeGroupStaging> staging_ = std::make_shared<FakeGroupStaging>();
  testing::LogCapture logs_;
  std::shared_ptr<shared::logger::RecordLimit> records_ = std::make_shared<shared::logger::RecordLimit>(logs_.Logger());
  SubscriptionTrafficCommitter committer_{staging_, std::make_shared<SteadyStagingClock>(), logs_.Logger(), records_,
                                          Quick()};
};

TEST_F(SubscriptionTrafficCommitterTest, ReportsArrivingTogetherAreSummedIntoFewGroupsAndAllAnswered) {
  constexpr int kThreads = 8, kReports = 50;
  std::vector<std::thread> agents;
  for (int t = 0; t < kThreads; ++t) {
    agents.emplace_back([&, t] {
      for (int i = 0; i < kReports; ++i) Stage(1 + t % 2, {{1, 10, 1}, {2, 5, 0}, {1, 1, 1}, {3, 0, 0}});
    });
  }
  for (auto& a : agents) a.join();
  // Each Stage returned, so its report is in the staging already.
  const std::int64_t per_node = kThreads / 2 * kReports;
  EXPECT_EQ(staging_->At(1, 1), Counters(11 * per_node, 2 * per_node));
  EXPECT_EQ(staging_->At(2, 2), Counters(5 * per_node, 0));
  EXPECT_EQ(staging_->At(1, 3), Counters(0, 0));
  EXPECT_LT(staging_->groups, kThreads * kReports / 2);
}

// A group's write carries the earliest deadline of its reports, on Redis's
// clock, less the margin its reply is waited for.
TEST_F(SubscriptionTrafficCommitterTest, AGroupCarriesTheEarliestDeadlineOfItsReports) {
  SubscriptionTrafficCommitter::Options options = Quick();
  options.window = milliseconds(100);
  SubscriptionTrafficCommitter committer(staging_, std::make_shared<SteadyStagingClock>(), logs_.Logger(), records_,
                                         options);
  committer.Start();
  const auto later = In(seconds(3)), sooner = In(seconds(2));
  std::thread first([&] { committer.Stage(1, {{1, 1, 0}}, later); });
  std::this_thread::sleep_for(milliseconds(10));
  committer.Stage(1, {{2, 1, 0}}, sooner);
  first.join();
  ASSERT_EQ(staging_->ids.size(), 1u) << "both reports in one group";
  EXPECT_EQ(staging_->ids[0].Deadline, SteadyStagingClock().MillisAt(sooner - kAcknowledgedWriteMargin));
}

// The clock of Redis's host stepped forward after this process read it:
// every deadline lies in Redis's past, and Redis answers "expired" while
// this host's clock says there is time. The clock is read again and the
// group, which wrote nothing, sent again under its sequence with the
// deadline read again; a reading that brings nothing new leaves the answer
// as it was.
TEST_F(SubscriptionTrafficCommitterTest, AnExpiredAnswerWithTimeLeftReadsRedissClockAgain) {
  struct Case {
    const char* name;
    std::int64_t step_ms;
    bool fresh;  // the reading again is kept
    bool staged;
    int sent, reads;
  };
  const std::vector<Case> cases = {
      {"a step forward, read again", 60000, true, true, 2, 1},
      {"a step forward, the reading again not kept", 60000, false, false, 1, 1},
      {"a step backward (nothing to see)", -60000, true, true, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto staging = std::make_shared<FakeGroupStaging>();
    auto clock = std::make_shared<SteppedStagingClock>(staging->redis_ahead_ms, c.fresh);
    SubscriptionTrafficCommitter committer(staging, clock, logs_.Logger(), records_, Quick());
    committer.Start();
    *staging->redis_ahead_ms = c.step_ms;
    bool staged = true;
    try {
      committer.Stage(1, {{7, 100, 10}}, In(seconds(3)));
    } catch (const shared::db::StoreUnavailable& e) {
      staged = false;
      EXPECT_NE(std::string(e.what()).find("after its deadline"), std::string::npos) << e.what();
    }
    EXPECT_EQ(staged, c.staged);
    EXPECT_EQ(staging->calls, c.sent);
    EXPECT_EQ(clock->reads.load(), c.reads);
    EXPECT_EQ(staging->At(1, 7), c.staged ? Counters(100, 10) : Counters(0, 0));
    if (c.sent == 2) {
      EXPECT_EQ(staging->ids[1].Sequence, staging->ids[0].Sequence);
      EXPECT_EQ(staging->ids[1].Deadline, staging->ids[0].Deadline + c.step_ms) << "the same instant, read again";
    }
  }
}

TEST_F(SubscriptionTrafficCommitterTest, AGroupWhoseReplyWasLostIsSentAgainAndCountedOnce) {
  staging_->mode = FakeGroupStaging::Mode::FailAfter;
  Stage(1, {{7, 100, 10}});
  ASSERT_EQ(staging_->calls, 2);
  EXPECT_EQ(staging_->At(1, 7), Counters(100, 10));
  EXPECT_EQ(staging_->ids[1].Sequence, staging_->ids[0].Sequence);
  EXPECT_EQ(staging_->ids[1].Deadline, staging_->ids[0].Deadline) << "a resend carries its first deadline";
}

// Redis restarting with a group's reply unsent: the group is applied, then
// refused while Redis is down and loading. Refusing it would have the agent
// send the bytes again, so it is sent on until Redis answers for it, by the
// report's deadline; past that it is refused, and its bytes are logged as
// possibly staged, per node.
TEST_F(SubscriptionTrafficCommitterTest, AGroupThatMayHaveBeenAppliedIsSentUntilRedisAnswersForIt) {
  staging_->mode = FakeGroupStaging::Mode::FailAfter;
  staging_->down_after_loss = 20;
  Stage(1, {{7, 100, 10}});
  EXPECT_EQ(staging_->calls, 22);
  EXPECT_EQ(staging_->At(1, 7), Counters(100, 10));
  EXPECT_TRUE(Refused().empty());

  staging_->mode = FakeGroupStaging::Mode::FailAfter;
  staging_->down_after_loss = 1000000;
  const auto started = steady_clock::now();
  try {
    Stage(1, {{7, 5, 5}, {8, 1, 0}}, seconds(1));
    ADD_FAILURE() << "staged";
  } catch (const shared::db::StoreUnavailable&) {
  }
  EXPECT_GE(steady_clock::now() - started, milliseconds(900));
  EXPECT_LT(steady_clock::now() - started, milliseconds(1200));
  const auto refused = Refused();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["may_be_staged"], true);
  const auto possibly = logs_.WithMessage("traffic possibly staged");
  ASSERT_EQ(possibly.size(), 1u);
  EXPECT_EQ(possibly[0]["node_id"], 1);
  EXPECT_EQ(possibly[0]["upload"], 6);
  EXPECT_EQ(possibly[0]["download"], 5);
  EXPECT_EQ(possibly[0]["sequence"], staging_->ids.back().Sequence);
  EXPECT_EQ(staging_->At(1, 7), Counters(105, 15)) << "it was staged, as logged";
}

// While Redis keeps failing, every group refused writes its records once a
// minute: the refusal and, per node, the bytes in doubt, the first at once
// and the rest summed (bytes and the range of the writes' sequences) when
// the minute ends. Nothing in doubt goes missing from the log: per node the
// records hold every byte staged behind the refusals.
TEST_F(SubscriptionTrafficCommitterTest, RefusalsWhileRedisFailsAreLoggedOnceAMinuteWithEveryByteInDoubt) {
  constexpr int kReports = 6;
  for (int i = 0; i < kReports; ++i) {
    staging_->mode = FakeGroupStaging::Mode::FailAfter;
    staging_->down_after_loss = 1000000;
    staging_->fail_next = 0;
    const std::uint64_t node = 1 + i % 2;
    EXPECT_THROW(Stage(node, {{7, 100 + i, 1}, {8, 10, 0}}, milliseconds(600)), shared::db::StoreUnavailable);
  }
  const auto possibly = [&] { return logs_.WithMessage("traffic possibly staged"); };
  EXPECT_EQ(Refused().size(), 1u);
  EXPECT_EQ(possibly().size(), 2u) << "one per node";

  records_->FlushAll();
  const auto refused = Refused();
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[1]["repeated"], kReports - 1);
  EXPECT_EQ(refused[1]["reports"], kReports - 1);
  for (const std::uint64_t node : {1u, 2u}) {
    SCOPED_TRACE(node);
    std::int64_t upload = 0, download = 0;
    std::vector<std::uint64_t> sequences;
    for (const auto& r : possibly()) {
      if (r["node_id"] != node) continue;
      upload += r["upload"].get<std::int64_t>();
      download += r["download"].get<std::int64_t>();
      if (r.contains("sequence")) sequences.push_back(r["sequence"]);
      if (r.contains("sequence_from")) {
        sequences.push_back(r["sequence_from"]);
        sequences.push_back(r["sequence_to"]);
        EXPECT_EQ(r["repeated"], kReports / 2 - 1);
      }
    }
    const Counters staged(staging_->At(node, 7).first + staging_->At(node, 8).first,
                          staging_->At(node, 7).second + staging_->At(node, 8).second);
    EXPECT_EQ(Counters(upload, download), staged);
    ASSERT_EQ(sequences.size(), 3u);
    EXPECT_LT(sequences[0], sequences[1]);
    EXPECT_LT(sequences[1], sequences[2]);
  }
}

TEST_F(SubscriptionTrafficCommitterTest, AShortOutageIsRiddenOutAndALongerOneRefusesTheReportUncounted) {
  staging_->fail_next = 2;
  Stage(1, {{7, 1, 1}});
  EXPECT_EQ(staging_->At(1, 7), Counters(1, 1));

  staging_->mode = FakeGroupStaging::Mode::FailBefore;
  const int calls_before = staging_->calls;
  EXPECT_THROW(Stage(1, {{7, 100, 100}}), shared::db::StoreUnavailable);
  EXPECT_EQ(staging_->calls - calls_before, 3);
  EXPECT_EQ(staging_->At(1, 7), Counters(1, 1));
  const auto refused = Refused();
  ASSERT_EQ(refused.size(), 1u);
  // Nothing reached Redis, so no more than the usual attempts were made.
  EXPECT_EQ(refused[0]["may_be_staged"], false);
  EXPECT_TRUE(logs_.WithMessage("traffic possibly staged").empty());

  // The agent sends the same counts again once Redis is back.
  staging_->mode = FakeGroupStaging::Mode::Ok;
  Stage(1, {{7, 100, 100}});
  EXPECT_EQ(staging_->At(1, 7), Counters(101, 101));
}

// While Redis does not answer, every report is answered by its deadline:
// refused unsent when its time to be sent runs out in the queue behind the
// stalled group, refused once its own group was waited for. When Redis
// resumes and runs what was queued, nothing refused is counted, and what
// was answered staged is counted once.
TEST_F(SubscriptionTrafficCommitterTest, WhileRedisStallsEachReportIsAnsweredInTimeAndARefusedOneNeverCounts) {
  constexpr auto kBudget = milliseconds(800);
  staging_->mode = FakeGroupStaging::Mode::Stalled;
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> answered_staged{0};
  std::atomic<int> refused{0}, late{0};
  std::vector<std::thread> agents;
  for (int t = 0; t < 4; ++t) {
    agents.emplace_back([&, t] {
      for (std::int64_t n = 1; !stop; ++n) {
        const std::int64_t bytes = t * 1000 + n;
        const auto started = steady_clock::now();
        try {
          Stage(1 + t % 2, {{static_cast<std::uint64_t>(t), bytes, 0}}, kBudget);
          answered_staged += bytes;
        } catch (const shared::db::StoreUnavailable&) {
          ++refused;
        }
        if (steady_clock::now() - started > kBudget + milliseconds(100)) ++late;
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(2500));
  const int calls_in_stall = [&] {
    std::lock_guard lock(staging_->mu);
    return staging_->calls;
  }();
  staging_->Resume();
  std::this_thread::sleep_for(milliseconds(300));
  stop = true;
  for (auto& a : agents) a.join();

  EXPECT_GT(refused.load(), 4);
  EXPECT_EQ(late.load(), 0);
  // One group at a time was sent into the stall; the reports queued behind
  // it were refused without being sent.
  EXPECT_LE(calls_in_stall, 2500 / (kBudget.count() - 100) + 1);
  EXPECT_GT(answered_staged.load(), 0);
  EXPECT_EQ(staging_->UploadTotal(), answered_staged.load());
}

// Reports racing with Stop are each either staged and answered, or refused
// and not counted.
TEST_F(SubscriptionTrafficCommitterTest, StopAnswersWhatWaitsAndRefusesWhatComesAfter) {
  std::atomic<int> answered{0}, refused{0};
  std::vector<std::thread> agents;
  for (int t = 0; t < 8; ++t) {
    agents.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        try {
          Stage(1, {{1, 1, 0}});
          ++answered;
        } catch (const std::exception&) {
          ++refused;
        }
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(20));
  committer_.Stop();
  for (auto& a : agents) a.join();
  EXPECT_EQ(answered + refused, 8 * 200);
  EXPECT_EQ(staging_->At(1, 1), Counters(answered.load(), 0));
}

}  // namespace
}  // namespace tavok::infrastructure::services
