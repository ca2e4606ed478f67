#include "internal/interfaces/http/wire/pools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/shared/utils/keyed_executor.hpp"
#include "internal/shared/utils/start_pass.hpp"
#include "internal/shared/utils/task_lane.hpp"
#include "tests/support/logs.hpp"

namespace tavok::interfaces::http::wire {
namespace {

using namespace std::chrono_literals;

// A database that answers nothing: every store thread is taken by a task
// that waits on it. What must go on during a stall (the status writes, the
// pushes, the token lookups, the traffic passes) still runs at once on its
// own pool; the store's own next task waits until the stall ends.
TEST(TaskPoolsTest, AStalledStoreDelaysNoOtherPool) {
  const TaskPools pools = NewTaskPools(testing::QuietLogger());
  shared::utils::StartPass starts;
  AddStarts(starts, pools);
  starts.Run();
  std::mutex mu;
  std::condition_variable cv;
  bool stalled = true;
  std::size_t waiting = 0;
  std::vector<std::shared_ptr<shared::utils::TaskLane>> store_lanes;
  for (std::size_t i = 0; i < kStorePoolThreads; ++i) {
    auto lane = TaskPools::Lane(pools.Store, "stalled-" + std::to_string(i), 0);
    lane->Post("k", [&] {
      std::unique_lock lock(mu);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] { return !stalled; });
    });
    store_lanes.push_back(std::move(lane));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return waiting == kStorePoolThreads; }));
  }
  auto next_store_task = TaskPools::Lane(pools.Store, "next", 0);
  std::promise<void> store_ran;
  next_store_task->Post([&] { store_ran.set_value(); });

  struct Case {
    const char* pool;
    std::shared_ptr<shared::utils::KeyedExecutor> executor;
  };
  for (const Case& c : {Case{"status", pools.Status}, Case{"push", pools.Push}, Case{"tokens", pools.Tokens},
                        Case{"intake", pools.Intake}}) {
    auto lane = TaskPools::Lane(c.executor, "probe", 0);
    std::promise<void> ran;
    ASSERT_TRUE(lane->Post("node:1", [&] { ran.set_value(); })) << c.pool;
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready) << c.pool << " waited behind the store";
  }
  auto store_done = store_ran.get_future();
  EXPECT_EQ(store_done.wait_for(100ms), std::future_status::timeout) << "the store pool was not full";

  {
    std::lock_guard lock(mu);
    stalled = false;
  }
  cv.notify_all();
  EXPECT_EQ(store_done.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tavok::interfaces::http::wire
