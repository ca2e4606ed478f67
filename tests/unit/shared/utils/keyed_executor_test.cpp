#include "internal/shared/utils/keyed_executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavok::shared::utils {
namespace {

// Tasks of one key run one at a time in posting order even when an earlier
// one is slow; a task of another key is not held up by them.
TEST(KeyedExecutorTest, OneKeyRunsInOrderWhileOtherKeysRunBeside) {
  KeyedExecutor exec(4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };

  exec.Post("a", [&, released] {
    released.wait();  // the first task of "a" is slow
    note("a1");
  });
  exec.Post("a", [&] { note("a2"); });
  exec.Post("a", [&] { note("a3"); });
  std::promise<void> b_ran;
  exec.Post("b", [&] {
    note("b1");
    b_ran.set_value();
  });

  // "b" finishes while "a" is still blocked.
  b_ran.get_future().wait();
  release.set_value();
  exec.WaitIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "a1", "a2", "a3"}));
}

TEST(KeyedExecutorTest, AThrowingTaskDoesNotStopTheKeyOrThePool) {
  KeyedExecutor exec(1);
  std::atomic<int> ran{0};
  exec.Post("k", [] { throw std::runtime_error("boom"); });
  exec.Post("k", [&] { ++ran; });
  exec.Post([&] { ++ran; });
  exec.WaitIdle();
  EXPECT_EQ(ran.load(), 2);
}

TEST(KeyedExecutorTest, StopRunsWhatWasQueuedAndDropsLaterPosts) {
  std::atomic<int> ran{0};
  KeyedExecutor exec(2);
  for (int i = 0; i < 50; ++i) exec.Post("k", [&] { ++ran; });
  exec.Stop();
  EXPECT_EQ(ran.load(), 50);
  exec.Post("k", [&] { ++ran; });
  exec.Post([&] { ++ran; });
  EXPECT_EQ(ran.load(), 50);
}

// The last owner may let go of the pool from inside one of its tasks.
TEST(KeyedExecutorTest, CanBeDestroyedFromItsOwnTask) {
  auto exec = std::make_shared<KeyedExecutor>(2);
  std::promise<void> done;
  auto* raw = exec.get();
  raw->Post("k", [owner = std::move(exec), &done]() mutable {
    owner.reset();
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace tavok::shared::utils
