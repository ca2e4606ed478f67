#include "internal/shared/utils/task_lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/shared/utils/keyed_executor.hpp"
#include "internal/shared/utils/start_pass.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/logs.hpp"

namespace tavok::shared::utils {
namespace {

using namespace std::chrono_literals;
using ::tavok::testing::Gate;

// Counts tasks that reached it, so a test can wait until N have.
class Arrivals {
 public:
  void Arrive() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  bool AwaitCount(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

std::shared_ptr<KeyedExecutor> Pool(std::size_t threads) {
  auto pool = std::make_shared<KeyedExecutor>("test-pool", threads, testing::QuietLogger());
  pool->Start();
  return pool;
}

// Within a lane one key keeps posting order; the same key in another lane
// of the pool is another key, which a slow task of the first does not hold
// up.
TEST(TaskLaneTest, KeysAreOrderedWithinALaneAndApartAcrossLanes) {
  auto pool = Pool(4);
  TaskLane a(pool, "a");
  TaskLane b(pool, "b");
  Gate gate;
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  std::promise<void> b_ran;
  ASSERT_TRUE(a.Post("node:1", [&] {
    gate.Wait();
    note("a1");
  }));
  a.Post("node:1", [&] { note("a2"); });
  a.Post("node:1", [&] { note("a3"); });
  b.Post("node:1", [&] {
    note("b1");
    b_ran.set_value();
  });
  ASSERT_EQ(b_ran.get_future().wait_for(10s), std::future_status::ready) << "lane b waited behind lane a's key";
  gate.Open();
  a.WaitIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "a1", "a2", "a3"}));
}

// Stopping one lane waits for its own queued and running tasks only, and
// refuses its new ones, while another lane's task still runs and the other
// lane still takes tasks.
TEST(TaskLaneTest, StopDrainsOnlyItsOwnLaneAndRefusesItsNewTasks) {
  auto pool = Pool(2);
  TaskLane stopping(pool, "stopping");
  TaskLane other(pool, "other");
  Gate other_gate;
  std::promise<void> other_started;
  other.Post("k", [&] {
    other_started.set_value();
    other_gate.Wait();
  });
  other_started.get_future().wait();

  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) stopping.Post("k" + std::to_string(i % 3), [&] { ++ran; });
  stopping.Post([&] { throw std::runtime_error("escaped"); });  // still counts as done
  auto stopped = std::async(std::launch::async, [&] { stopping.Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "Stop waited for another lane's task";
  EXPECT_EQ(ran.load(), 20);
  EXPECT_FALSE(stopping.Post("k0", [&] { ++ran; }));
  EXPECT_FALSE(stopping.Post([&] { ++ran; }));

  std::promise<void> later;
  EXPECT_TRUE(other.Post("j", [&] { later.set_value(); }));
  EXPECT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
  other_gate.Open();
  other.Stop();
  EXPECT_EQ(ran.load(), 20);
}

// A task may stop its own lane, or let go of the last owner of it: neither
// waits for the task itself nor for the task of its key behind it, which
// still runs; posts from then on are refused.
TEST(TaskLaneTest, StopFromOneOfItsOwnTasksDoesNotWaitForItself) {
  auto pool = Pool(1);
  auto lane = std::make_shared<TaskLane>(pool, "self");
  std::promise<bool> refused;
  std::promise<void> behind;
  Gate both_posted;
  lane->Post("k", [&, raw = lane.get()] {
    both_posted.Wait();
    raw->Stop();
    refused.set_value(!raw->Post("k", [] {}));
  });
  lane->Post("k", [&] { behind.set_value(); });
  both_posted.Open();
  auto refused_f = refused.get_future();
  ASSERT_EQ(refused_f.wait_for(10s), std::future_status::ready) << "Stop from its own task waited for itself";
  EXPECT_TRUE(refused_f.get());
  EXPECT_EQ(behind.get_future().wait_for(10s), std::future_status::ready);

  auto owned = std::make_shared<TaskLane>(pool, "owned");
  std::promise<void> released;
  auto* raw = owned.get();
  raw->Post("k", [owner = std::move(owned), &released]() mutable {
    owner.reset();  // the lane's destructor stops it
    released.set_value();
  });
  EXPECT_EQ(released.get_future().wait_for(10s), std::future_status::ready);
}

// A capped lane whose tasks all hang holds at most its cap of the pool's
// threads; another lane's task runs on the rest. Its waiting tasks are
// handed to the pool in posting order as room frees (with a cap of one,
// tasks of different keys then run in that order), and its Stop waits for
// them too.
TEST(TaskLaneTest, ACappedLaneLeavesTheRestOfThePoolToTheOthers) {
  auto pool = Pool(2);
  TaskLane capped(pool, "capped", 1);
  TaskLane other(pool, "other");
  Gate gate;
  Arrivals started;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  for (int i = 0; i < 5; ++i) {
    capped.Post("k" + std::to_string(i), [&, i] {
      const int now = ++running;
      if (now > most) most = now;
      started.Arrive();
      gate.Wait();
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      --running;
    });
  }
  ASSERT_TRUE(started.AwaitCount(1));
  std::promise<void> ran;
  other.Post("k0", [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready) << "the capped lane took every thread";
  gate.Open();
  capped.Stop();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(most.load(), 1);
}

// A lane refuses no pool, no prefix, and a prefix whose separator would let
// two lanes' keys meet ("a" + "b/c" and "a/b" + "c").
TEST(TaskLaneTest, RefusesNoPoolAndABadPrefix) {
  EXPECT_THROW(TaskLane(nullptr, "x"), std::invalid_argument);
  EXPECT_THROW(TaskLane(Pool(1), ""), std::invalid_argument);
  EXPECT_THROW(TaskLane(Pool(1), "a/b"), std::invalid_argument);
}

// Posting to a lane whose pool was stopped is refused and leaves nothing
// outstanding to wait for.
TEST(TaskLaneTest, APoolStoppedFirstRefusesTheLanesTasks) {
  auto pool = Pool(1);
  TaskLane lane(pool, "late", 1);
  pool->Stop();
  EXPECT_FALSE(lane.Post("k", [] {}));
  EXPECT_FALSE(lane.Post([] {}));
  auto waited = std::async(std::launch::async, [&] { lane.WaitIdle(); });
  EXPECT_EQ(waited.wait_for(10s), std::future_status::ready);
}

// A lane on a pool nobody started refuses its tasks, naming the pool,
// before it counts them: its Stop then has nothing to wait for.
TEST(TaskLaneTest, ALaneOnAnUnstartedPoolRefusesItsTasksAndStopsAtOnce) {
  auto pool = std::make_shared<KeyedExecutor>("idle-pool", 1, testing::QuietLogger());
  TaskLane lane(pool, "owner", 1);
  for (const bool keyed : {true, false}) {
    try {
      keyed ? lane.Post("k", [] {}) : lane.Post([] {});
      ADD_FAILURE() << (keyed ? "keyed" : "free") << " task taken before the pool started";
    } catch (const NotStarted& e) {
      EXPECT_STREQ(e.what(), "pool idle-pool used before it was started") << (keyed ? "keyed" : "free");
    }
  }
  lane.WaitIdle();  // nothing was counted
  pool->Start();
  std::promise<void> ran;
  EXPECT_TRUE(lane.Post("k", [&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  lane.Stop();
}

}  // namespace
}  // namespace tavok::shared::utils
