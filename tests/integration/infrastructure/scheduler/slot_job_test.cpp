// Once-per-slot jobs against the real Redis: several runners standing for
// server processes (each its own claims, so its own holder name) share the
// slots; a slot runs once however they race, a slot whose runner vanished
// mid-run is run by another once its hold has passed, and a slot marked
// done never runs again.
#include "internal/infrastructure/scheduler/slot_job.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/infrastructure/cache/redis_claims.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/test_env.hpp"

namespace tavok::infrastructure::scheduler {
namespace {

using namespace std::chrono;
using shared::Context;
using Held = cache::RedisClaims::Held;

class SlotJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    redis_ = cache::RedisClient::New(testing::ScratchRedisConfig());
    claims_ = std::make_shared<cache::RedisClaims>(redis_);
  }

  // One server process's view of the slots: claims under a name of its own.
  SlotSource Process(milliseconds hold = milliseconds(900), milliseconds retry = milliseconds(100)) const {
    SlotSource s;
    s.Claims = std::make_shared<RedisSlotClaims>(claims_);
    s.Records = testing::UnlimitedRecords(testing::QuietLogger());
    s.Timing = {hold, retry};
    return s;
  }

  // Runs of the job, by slot, whoever ran them.
  struct Runs {
    std::mutex mu;
    std::map<std::string, int> by_slot;
    std::atomic<int> total{0};
    void Add(const Slot& s) {
      std::lock_guard lock(mu);
      ++by_slot[s.Name];
      ++total;
    }
    std::map<std::string, int> Snapshot() {
      std::lock_guard lock(mu);
      return by_slot;
    }
  };

  std::unique_ptr<SlotJob> Job(const SlotSource& source, Runs& runs, SlotJobOptions o = {},
                               milliseconds run_for = milliseconds(0)) {
    if (o.Name.empty()) o.Name = "test-job";
    if (!o.Schedule) o.Schedule = Every(seconds(1));
    return std::make_unique<SlotJob>(
        o,
        [&runs, run_for](const Context&, const Slot& s, bool) -> std::optional<shared::Instant> {
          runs.Add(s);
          std::this_thread::sleep_for(run_for);
          return std::nullopt;
        },
        source, testing::QuietLogger());
  }

  std::shared_ptr<cache::RedisClient> redis_;
  std::shared_ptr<cache::RedisClaims> claims_;
};

TEST_F(SlotJobTest, NamedClaimsAreKeptByTheirHolderAndClosedForGood) {
  const auto ctx = Context::Background();
  const auto t0 = shared::biztime::NowUTC();
  const std::string key = "scheduler:slot:claims-test:1";
  struct Step {
    const char* what;
    const char* holder;
    milliseconds at;  // after t0
    Held want;
  };
  const Step steps[] = {
      {"first taker", "a", milliseconds(0), Held::ByCaller},
      {"another while held", "b", milliseconds(500), Held::ByOther},
      {"the holder renews", "a", milliseconds(900), Held::ByCaller},
      {"another before the renewed end", "b", milliseconds(1800), Held::ByOther},
      {"another after it", "b", milliseconds(2000), Held::ByCaller},
      {"the old holder has lost it", "a", milliseconds(2100), Held::ByOther},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(claims_->HoldFor(ctx, key, s.holder, t0 + s.at, seconds(1)), s.want) << s.what;
  }
  claims_->ReleaseHeld(ctx, key, "a");
  EXPECT_EQ(claims_->HoldFor(ctx, key, "a", t0 + milliseconds(2200), seconds(1)), Held::ByOther)
      << "a release by one that does not hold it freed the claim";
  claims_->ReleaseHeld(ctx, key, "b");
  EXPECT_EQ(claims_->HoldFor(ctx, key, "a", t0 + milliseconds(2200), seconds(1)), Held::ByCaller);
  claims_->Close(ctx, key, minutes(1));
  EXPECT_EQ(claims_->HoldFor(ctx, key, "a", t0 + hours(1), seconds(1)), Held::Closed);
  EXPECT_EQ(claims_->HoldFor(ctx, key, "c", t0 + hours(1), seconds(1)), Held::Closed);
}

TEST_F(SlotJobTest, RacingProcessesRunEachSlotOnce) {
  Runs runs;
  std::vector<std::unique_ptr<SlotJob>> processes;
  for (int i = 0; i < 3; ++i) processes.push_back(Job(Process(), runs));
  for (auto& p : processes) p->Start();
  std::this_thread::sleep_for(milliseconds(4500));
  for (auto& p : processes) p->Stop();
  const auto by_slot = runs.Snapshot();
  EXPECT_GE(by_slot.size(), 3u);
  for (const auto& [slot, n] : by_slot) EXPECT_EQ(n, 1) << slot;
}

TEST_F(SlotJobTest, ARunLongerThanItsHoldKeepsItsSlot) {
  // Each run takes three holds: without renewal the waiting process would
  // run the same slot again.
  Runs runs;
  SlotJobOptions o;
  o.Schedule = Every(hours(1));
  o.RunLatestAtStart = true;
  auto a = Job(Process(milliseconds(300)), runs, o, milliseconds(900));
  auto b = Job(Process(milliseconds(300)), runs, o, milliseconds(900));
  a->Start();
  b->Start();
  ASSERT_TRUE(testing::Eventually([&] { return runs.total.load() >= 1; }));
  std::this_thread::sleep_for(milliseconds(1500));
  a->Stop();
  b->Stop();
  EXPECT_EQ(runs.total.load(), 1);
}

TEST_F(SlotJobTest, ASlotWhoseProcessDiedIsRunByAnotherAndADoneSlotNeverAgain) {
  const auto ctx = Context::Background();
  SlotJobOptions o;
  o.Name = "late-job";
  o.Schedule = Every(hours(1));
  o.RunLatestAtStart = true;
  const Slot current = o.Schedule->LastAt(shared::biztime::NowUTC());

  // A process took the slot and died: it never renews its hold.
  ASSERT_EQ(Process().Claims->Take(ctx, "late-job", current.Name, milliseconds(600)), SlotClaims::Outcome::Taken);

  Runs runs;
  const auto started = steady_clock::now();
  auto survivor = Job(Process(milliseconds(600), milliseconds(100)), runs, o);
  survivor->Start();
  ASSERT_TRUE(testing::Eventually([&] { return runs.total.load() == 1; }, seconds(5)))
      << "the dead process's slot was never run";
  EXPECT_LT(steady_clock::now() - started, milliseconds(600 + 100 + 500)) << "taken over later than hold + retry";
  survivor->Stop();

  // Marked done: a process that starts now leaves it alone.
  auto later = Job(Process(), runs, o);
  later->Start();
  std::this_thread::sleep_for(milliseconds(300));
  later->Stop();
  EXPECT_EQ(runs.Snapshot(), (std::map<std::string, int>{{current.Name, 1}}));
}

// A run whose work is not done keeps its slot until its next try, when the
// slot is run again once: by the same process, or, that process gone, by
// whichever takes it first then; before it, nobody runs it.
TEST_F(SlotJobTest, AnUnfinishedSlotIsKeptUntilItsTryThenRunOnce) {
  for (const bool first_gone : {false, true}) {
    SCOPED_TRACE(first_gone ? "its process gone" : "its process still there");
    const auto ctx = Context::Background();
    SlotJobOptions o;
    o.Name = first_gone ? "retried-elsewhere" : "retried-here";
    o.Schedule = Every(hours(1));
    o.RunLatestAtStart = true;
    const Slot slot = o.Schedule->LastAt(shared::biztime::NowUTC());
    std::mutex mu;
    std::vector<std::pair<int, shared::Instant>> tries;  // who, when
    const auto process = [&](int who) {
      return std::make_unique<SlotJob>(
          o,
          [&, who](const Context&, const Slot&, bool) -> std::optional<shared::Instant> {
            std::lock_guard lock(mu);
            tries.emplace_back(who, shared::biztime::NowUTC());
            if (tries.size() == 1) return tries[0].second + seconds(1);
            return std::nullopt;
          },
          Process(milliseconds(300), milliseconds(50)), testing::QuietLogger());
    };
    std::vector<std::unique_ptr<SlotJob>> processes;
    for (int i = 0; i < 2; ++i) processes.push_back(process(i));
    for (auto& p : processes) p->Start();
    ASSERT_TRUE(testing::Eventually([&] {
      std::lock_guard lock(mu);
      return !tries.empty();
    }));
    const int first = [&] {
      std::lock_guard lock(mu);
      return tries[0].first;
    }();
    if (first_gone) processes[first]->Stop();
    ASSERT_TRUE(testing::Eventually(
        [&] {
          std::lock_guard lock(mu);
          return tries.size() == 2;
        },
        seconds(5)));
    std::this_thread::sleep_for(milliseconds(300));
    for (auto& p : processes) p->Stop();
    ASSERT_EQ(tries.size(), 2u) << "run again after its try was done";
    EXPECT_GE(tries[1].second, tries[0].second + seconds(1)) << "tried again before its time";
    if (first_gone) {
      EXPECT_NE(tries[1].first, first);
    }
    EXPECT_EQ(Process().Claims->Take(ctx, o.Name, slot.Name, seconds(1)), SlotClaims::Outcome::Done);
  }
}

TEST_F(SlotJobTest, ARunCancelledAtStopGivesItsSlotBack) {
  const auto ctx = Context::Background();
  SlotJobOptions o;
  o.Name = "stopped-job";
  o.Schedule = Every(hours(1));
  o.RunLatestAtStart = true;
  o.StopGrace = milliseconds(50);
  const Slot slot = o.Schedule->LastAt(shared::biztime::NowUTC());
  std::atomic<bool> began{false};
  SlotJob job(
      o,
      [&](const Context& run, const Slot&, bool late) -> std::optional<shared::Instant> {
        EXPECT_TRUE(late);
        began = true;
        while (!run.Cancelled()) std::this_thread::sleep_for(milliseconds(5));
        return std::nullopt;
      },
      Process(), testing::QuietLogger());
  job.Start();
  ASSERT_TRUE(testing::Eventually([&] { return began.load(); }));
  EXPECT_TRUE(job.Stop());
  // Not done, not held: the next process takes it at once.
  EXPECT_EQ(Process().Claims->Take(ctx, "stopped-job", slot.Name, seconds(1)), SlotClaims::Outcome::Taken);
}

}  // namespace
}  // namespace tavok::infrastructure::scheduler
