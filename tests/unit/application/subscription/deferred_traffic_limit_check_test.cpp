// The deferred quota check: each subscription checked at most once per
// interval, and every report followed by a check that starts after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/application/subscription/services/traffic_limit_check.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/logs.hpp"

namespace tavok::application::subscription {
namespace {

using namespace std::chrono;
using Clock = steady_clock;
using Key = std::pair<std::uint64_t, bool>;  // subscription, forward

// Records when each check started; a check may be held until released.
class RecordingCheck final : public TrafficLimitCheck {
 public:
  void CheckAndEnforceTrafficLimit(const shared::Context&, std::uint64_t id) const override { Record({id, false}); }
  void CheckAndEnforceForwardTrafficLimit(const shared::Context&, std::uint64_t id) const override {
    Record({id, true});
  }

  std::map<Key, std::vector<Clock::time_point>> Starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [key, times] : starts_) n += times.size();
    return n;
  }
  // Checks started from now on wait until Release.
  void Hold() { held_ = true; }
  void Release() { held_ = false; }

 private:
  void Record(const Key& key) const {
    {
      std::lock_guard lock(mu_);
      starts_[key].push_back(Clock::now());
    }
    while (held_) std::this_thread::sleep_for(milliseconds(1));
  }

  mutable std::mutex mu_;
  mutable std::map<Key, std::vector<Clock::time_point>> starts_;
  std::atomic<bool> held_{false};
};

constexpr milliseconds kInterval{200};

class DeferredTrafficLimitCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    checks_ = std::make_shared<DeferredTrafficLimitCheck>(
        inner_, shared::utils::TaskLane::OnOwnPool("quota-check", 2, testing::QuietLogger()), kInterval);
    // What the server's ticker does, ten times as often.
    ticker_ = std::thread([this] {
      while (!stop_ticker_) {
        checks_->RunDue();
        std::this_thread::sleep_for(milliseconds(10));
      }
    });
  }
  void TearDown() override {
    stop_ticker_ = true;
    ticker_.join();
    checks_->Stop();
  }

  void Report(const Key& key) {
    const shared::Context ctx = shared::Context::Background();
    if (key.second) {
      checks_->CheckAndEnforceForwardTrafficLimit(ctx, key.first);
    } else {
      checks_->CheckAndEnforceTrafficLimit(ctx, key.first);
    }
  }

  std::shared_ptr<RecordingCheck> inner_ = std::make_shared<RecordingCheck>();
  std::shared_ptr<DeferredTrafficLimitCheck> checks_;
  std::atomic<bool> stop_ticker_{false};
  std::thread ticker_;
};

// Reports of several subscriptions and both kinds at random moments over
// seven intervals, some while a check runs: per subscription and kind, no
// two checks start within an interval of each other, and every report is
// followed by a check that starts after it, within about an interval.
TEST_F(DeferredTrafficLimitCheckTest, ChecksEachSubscriptionAtMostOncePerIntervalAndNeverSkipsAReport) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const std::vector<Key> keys = {{1, false}, {1, true}, {2, false}, {3, false}};
  std::map<Key, std::vector<Clock::time_point>> reports;
  const auto end = Clock::now() + 7 * kInterval;
  while (Clock::now() < end) {
    const Key& key = keys[rng() % keys.size()];
    if (rng() % 40 == 0) inner_->Hold();  // the next checks run long
    if (rng() % 10 == 0) inner_->Release();
    reports[key].push_back(Clock::now());
    Report(key);
    std::this_thread::sleep_for(microseconds(rng() % 20000));
  }
  inner_->Release();
  const auto last = Clock::now();
  ASSERT_TRUE(testing::Eventually(
      [&] {
        const auto starts = inner_->Starts();
        for (const auto& [key, times] : reports) {
          const auto it = starts.find(key);
          if (it == starts.end() || it->second.back() < times.back()) return false;
        }
        return true;
      },
      seconds(3)));

  const auto starts = inner_->Starts();
  for (const auto& [key, times] : reports) {
    SCOPED_TRACE("subscription " + std::to_string(key.first) + (key.second ? " forward" : " node"));
    const auto& checked = starts.at(key);
    for (std::size_t i = 1; i < checked.size(); ++i) {
      // The record is taken just after the check's own start: a little slack.
      EXPECT_GE(checked[i] - checked[i - 1], kInterval - milliseconds(5)) << "checks " << i - 1 << " and " << i;
    }
    for (const auto& reported : times) {
      const auto after = std::lower_bound(checked.begin(), checked.end(), reported);
      ASSERT_NE(after, checked.end()) << "a report without a check after it";
    }
    EXPECT_LE(checked.back() - last, kInterval + milliseconds(150)) << "the last report waited too long";
    EXPECT_LE(checked.size(), times.size());
  }
}

// A report right after a check waits for the interval's end; at Stop the
// waiting check runs at once, and later reports are refused.
TEST_F(DeferredTrafficLimitCheckTest, StopRunsTheChecksThatWaitAndRefusesLaterOnes) {
  Report({7, false});
  ASSERT_TRUE(testing::Eventually([&] { return inner_->Count() == 1; }, seconds(2)));
  Report({7, false});  // within the interval: due at its end
  const auto stopping = Clock::now();
  checks_->Stop();
  EXPECT_EQ(inner_->Count(), 2u) << "the due check ran before Stop returned";
  EXPECT_LT(Clock::now() - stopping, kInterval) << "without waiting for the interval";
  Report({8, false});
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(inner_->Count(), 2u);
}

}  // namespace
}  // namespace tavok::application::subscription
