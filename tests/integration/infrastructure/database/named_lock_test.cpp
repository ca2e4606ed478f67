// The database-server lock behind the first-administrator decision, with two
// lock objects standing in for two processes on one database.
#include "internal/infrastructure/database/named_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/shared/errors/app_error.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::infrastructure::database {
namespace {

using namespace std::chrono_literals;

class NamedLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<testing::MigratedDatabase>("namedlock");
  }
  std::unique_ptr<testing::MigratedDatabase> store_;
  shared::Context ctx_ = shared::Context::Background();
};

TEST_F(NamedLockTest, HoldersOnSeparateObjectsNeverOverlap) {
  // Own pools, so the only thing the two have in common is the server.
  auto other_pool = shared::db::Database::Open(store_->Config(), {}, testing::QuietLogger());
  NamedLock a(store_->DB(), "tavok:test_lock");
  NamedLock b(other_pool, "tavok:test_lock");

  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  int counter = 0;  // unguarded: only the lock keeps its increments whole
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    NamedLock& lock = i % 2 == 0 ? a : b;
    threads.emplace_back([&] {
      for (int n = 0; n < 5; ++n) {
        lock.WithLock(ctx_, [&] {
          if (inside.fetch_add(1) != 0) ++overlaps;
          const int seen = counter;
          std::this_thread::sleep_for(1ms);
          counter = seen + 1;
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, 40);
  other_pool->Close();
}

TEST_F(NamedLockTest, AWaiterGivesUpAfterItsTimeoutAndTheWorkPassesErrorsThrough) {
  auto other_pool = shared::db::Database::Open(store_->Config(), {}, testing::QuietLogger());
  NamedLock holder(store_->DB(), "tavok:test_lock", 5s);
  NamedLock waiter(other_pool, "tavok:test_lock", 1s);

  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread t([&] {
    holder.WithLock(ctx_, [&] {
      held = true;
      while (!release) std::this_thread::sleep_for(5ms);
    });
  });
  while (!held) std::this_thread::sleep_for(5ms);
  bool ran = false;
  try {
    waiter.WithLock(ctx_, [&] { ran = true; });
    ADD_FAILURE() << "the waiter got the lock while it was held";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "timed out waiting for lock tavok:test_lock");
  }
  EXPECT_FALSE(ran);
  release = true;
  t.join();

  // Released after a failing piece of work: the next caller gets the lock.
  EXPECT_THROW(holder.WithLock(ctx_, [] { throw shared::errors::Error("work failed"); }), shared::errors::Error);
  waiter.WithLock(ctx_, [&] { ran = true; });
  EXPECT_TRUE(ran);
  other_pool->Close();
}

}  // namespace
}  // namespace tavok::infrastructure::database
