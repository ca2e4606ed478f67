#include "internal/shared/utils/keyed_executor.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/shared/utils/start_pass.hpp"
#include "internal/shared/utils/thread_name.hpp"
#include "tests/support/logs.hpp"

namespace tavok::shared::utils {
namespace {

// Tasks of one key run one at a time in posting order even when an earlier
// one is slow; a task of another key is not held up by them.
TEST(KeyedExecutorTest, OneKeyRunsInOrderWhileOtherKeysRunBeside) {
  KeyedExecutor exec("test-pool", 4, testing::QuietLogger());
  exec.Start();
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

// What escapes a task is logged once, naming the pool and the key, and the
// tasks behind it (of its key and of none) still run on the same thread.
TEST(KeyedExecutorTest, AnEscapedFailureIsLoggedOnceAndThePoolRunsOn) {
  testing::LogCapture logs;
  KeyedExecutor exec("test-pool", 1, logs.Logger());
  exec.Start();
  std::atomic<int> ran{0};
  exec.Post("node:7", [] { throw std::runtime_error("boom"); });
  exec.Post("node:7", [&] { ++ran; });
  exec.Post([] { throw 42; });  // not even an exception
  exec.Post([&] { ++ran; });
  exec.WaitIdle();
  EXPECT_EQ(ran.load(), 2);

  const auto failed = logs.WithMessage("background task failed");
  ASSERT_EQ(failed.size(), 2u) << logs.Records().size() << " records";
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["pool"], "test-pool");
  EXPECT_EQ(failed[0]["key"], "node:7");
  EXPECT_EQ(failed[0]["error"], "boom");
  EXPECT_EQ(failed[1]["pool"], "test-pool");
  EXPECT_EQ(failed[1]["key"], "");
  EXPECT_EQ(logs.Records().size(), 2u);
}

// The threads of the process that bear a name.
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

// No thread runs before Start, and a task posted then is refused naming
// the pool: a pool nobody started would otherwise hold its tasks for good.
TEST(KeyedExecutorTest, StartsNoThreadBeforeStartAndRefusesTasksUntilThen) {
  KeyedExecutor exec("unstarted-pool", 1, testing::QuietLogger());
  EXPECT_EQ(ThreadNames().count("unstarted-poo-0"), 0u);
  EXPECT_FALSE(exec.Started());
  for (const bool keyed : {true, false}) {
    try {
      keyed ? exec.Post("k", [] {}) : exec.Post([] {});
      ADD_FAILURE() << (keyed ? "keyed" : "free") << " task taken before Start";
    } catch (const NotStarted& e) {
      EXPECT_STREQ(e.what(), "pool unstarted-pool used before it was started") << (keyed ? "keyed" : "free");
    }
  }
  exec.WaitIdle();  // nothing was taken
  exec.Start();
  EXPECT_TRUE(exec.Started());
  std::promise<void> ran;
  EXPECT_TRUE(exec.Post("k", [&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ThreadNames().count("unstarted-poo-0"), 1u) << "the thread names itself before its first task";
  exec.Stop();
  exec.Start();  // a stopped pool stays stopped
  EXPECT_FALSE(exec.Post([] {}));
}

// Each thread bears the pool's name and its index, as `top -H` shows it.
TEST(KeyedExecutorTest, ThreadsAreNamedAfterThePool) {
  KeyedExecutor exec("test-pool", 3, testing::QuietLogger());
  exec.Start();
  std::mutex mu;
  std::set<std::string> names;
  std::promise<void> all_in;
  std::shared_future<void> go = all_in.get_future().share();
  std::atomic<int> waiting{0};
  std::promise<void> three;
  // Three keys held at once take all three threads.
  for (const char* key : {"a", "b", "c"}) {
    exec.Post(key, [&, go] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard lock(mu);
        names.insert(name);
      }
      if (++waiting == 3) three.set_value();
      go.wait();
    });
  }
  three.get_future().wait();
  all_in.set_value();
  exec.WaitIdle();
  EXPECT_EQ(names, (std::set<std::string>{"test-pool-0", "test-pool-1", "test-pool-2"}));
}

// A pool built without a logger or a name is a composition fault; a
// configured size never is: past the kernel's 15 characters the name is
// cut, never the index, so the threads of a large pool stay apart.
TEST(KeyedExecutorTest, RefusesNoLoggerOrNameAndCutsLongNamesBeforeTheIndex) {
  EXPECT_THROW(KeyedExecutor("pool", 1, nullptr), std::invalid_argument);
  EXPECT_THROW(KeyedExecutor("", 1, testing::QuietLogger()), std::invalid_argument);
  struct Case {
    std::string prefix;
    std::size_t index;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{{"hub-callback", 7, "hub-callback-7"},
                                         {"hub-callback", 99, "hub-callback-99"},
                                         {"hub-callback", 100, "hub-callbac-100"},
                                         {"hub-callback", 12345, "hub-callb-12345"},
                                         {"fifteen-chars-x", 0, "fifteen-chars-0"}}) {
    EXPECT_EQ(PoolThreadName(c.prefix, c.index), c.name) << c.prefix << " " << c.index;
  }
}

// A started thread bears its name as soon as its start returns, whether or
// not it has run yet: whoever counts a part's threads by name right after
// starting it finds them all.
TEST(KeyedExecutorTest, ANamedThreadBearsItsNameWhenItsStartReturns) {
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) {
    const std::string name = PoolThreadName("named", static_cast<std::size_t>(i));
    threads.push_back(NamedThread(name, [gate] { gate.wait(); }));
    char buf[16] = {};
    ASSERT_EQ(pthread_getname_np(threads.back().native_handle(), buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), name) << "thread " << i;
  }
  go.set_value();
  for (auto& t : threads) t.join();
}

TEST(KeyedExecutorTest, StopRunsWhatWasQueuedAndDropsLaterPosts) {
  std::atomic<int> ran{0};
  KeyedExecutor exec("test-pool", 2, testing::QuietLogger());
  exec.Start();
  for (int i = 0; i < 50; ++i) exec.Post("k", [&] { ++ran; });
  exec.Stop();
  EXPECT_EQ(ran.load(), 50);
  exec.Post("k", [&] { ++ran; });
  exec.Post([&] { ++ran; });
  EXPECT_EQ(ran.load(), 50);
}

// The last owner may let go of the pool from inside one of its tasks.
TEST(KeyedExecutorTest, CanBeDestroyedFromItsOwnTask) {
  auto exec = std::make_shared<KeyedExecutor>("test-pool", 2, testing::QuietLogger());
  exec->Start();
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
