/*
 * Runs a task every ten milliseconds on its own thread to see that an exception ends one run and
 * not the ticking, then checks which constructor arguments are rejected.
 */
#include "internal/infrastructure/scheduler/periodic_task.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "tests/support/eventually.hpp"
#include "tests/support/logs.hpp"

namespace tavok::infrastructure::scheduler {
namespace {

using namespace std::chrono_literals;

// A run that throws is logged once with the task's name, and the next tick
// comes as usual on the same named thread.
TEST(PeriodicTaskTest, AnEscapedFailureIsLoggedOnceAndTheNextTickRuns) {
  testing::LogCapture logs;
  // Atomic because the task's thread counts while the test's thread polls.
  std::atomic<int> runs{0};
  std::promise<std::string> thread_name;
  PeriodicTask task(
      "test-tick", 10ms,
      [&] {
        // The first run alone sets the promise, since a second set_value would itself throw and
        // add another failure to the log.
        if (++runs == 1) {
          // Linux thread names hold 15 characters and a terminating zero, hence 16 bytes. The
          // 16-character name in the next test is one too long.
          char name[16] = {};
          pthread_getname_np(pthread_self(), name, sizeof name);
          thread_name.set_value(name);
          throw std::runtime_error("boom");
        }
      },
      logs.Logger());
  task.Start();
  ASSERT_TRUE(testing::Eventually([&] { return runs.load() >= 3; }, 5s));
  task.Stop();

  EXPECT_EQ(thread_name.get_future().get(), "test-tick");
  const auto failed = logs.WithMessage("background task failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["pool"], "test-tick");
  EXPECT_EQ(failed[0]["error"], "boom");
}

TEST(PeriodicTaskTest, RefusesNoLoggerAndANameThatWouldBeCut) {
  const auto noop = [] {};
  EXPECT_THROW(PeriodicTask("test-tick", 10ms, noop, nullptr), std::invalid_argument);
  EXPECT_THROW(PeriodicTask("sixteen-chars-xx", 10ms, noop, testing::QuietLogger()), std::invalid_argument);
  EXPECT_THROW(PeriodicTask("", 10ms, noop, testing::QuietLogger()), std::invalid_argument);
}

}  // namespace
}  // namespace tavok::infrastructure::scheduler
