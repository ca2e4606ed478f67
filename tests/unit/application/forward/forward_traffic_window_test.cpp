// The forwarding usage window: where the hour buckets end and the daily
// rows begin, and which buckets count.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/application/forward/usecases/owner_rule_use_cases.hpp"
#include "internal/application/traffic/hourly_traffic_cache.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::testing {
namespace {

namespace app = application::forward;
namespace traffic = application::traffic;
using shared::Instant;
using namespace std::chrono_literals;

Instant At(int y, unsigned m, unsigned d, int h = 0) {
  return Instant(std::chrono::sys_days(std::chrono::year(y) / m / d)) + std::chrono::hours(h);
}

// Hour buckets held in memory; which hours were read.
class MemoryHours : public traffic::HourlyTrafficCache {
 public:
  void CleanupHour(const shared::Context&, Instant) override {}
  std::vector<traffic::HourlyTrafficData> GetAllHourlyTraffic(const shared::Context&, Instant hour) override {
    if (fail) throw shared::errors::Error("redis down");
    read.push_back(hour);
    auto it = buckets.find(hour);
    return it == buckets.end() ? std::vector<traffic::HourlyTrafficData>{} : it->second;
  }
  std::vector<traffic::HourlyTrafficData> GetAndCleanupHour(const shared::Context&, Instant) override { return {}; }
  Counters GetHourlyTraffic(const shared::Context&, Instant, std::uint64_t, std::string_view, std::uint64_t) override {
    return {};
  }
  std::vector<traffic::HourlyTrafficPoint> GetHourlyTrafficRange(const shared::Context&, std::uint64_t,
                                                                 std::string_view, std::uint64_t, Instant,
                                                                 Instant) override {
    return {};
  }
  void IncrementHourlyTraffic(const shared::Context&, std::uint64_t, std::string_view, std::uint64_t, std::int64_t,
                              std::int64_t) override {}
  // The reads over many hours are not used by the window.
  std::map<std::uint64_t, traffic::TrafficSummary> GetTotalTrafficBySubscriptionIDs(const shared::Context&,
                                                                                    const std::vector<std::uint64_t>&,
                                                                                    std::string_view, Instant,
                                                                                    Instant) override {
    return {};
  }
  traffic::SubscriptionTraffic GetSubscriptionTraffic(const shared::Context&,
                                                      const traffic::SubscriptionTrafficQuery&) override {
    return {};
  }
  std::set<std::pair<std::string, std::uint64_t>> GetSubscriptionResources(const shared::Context&, std::uint64_t,
                                                                           Instant, Instant) override {
    return {};
  }
  std::vector<traffic::HourlyTrafficData> GetAllHourlyTrafficBatch(const shared::Context&, Instant, Instant) override {
    return {};
  }
  traffic::TrafficSummary GetPlatformTotalTraffic(const shared::Context&, std::string_view, Instant, Instant) override {
    return {};
  }
  std::vector<traffic::SubscriptionTrafficSummary> GetTrafficGroupedBySubscription(const shared::Context&,
                                                                                   std::string_view, Instant,
                                                                                   Instant) override {
    return {};
  }
  std::map<std::uint64_t, traffic::TrafficSummary> GetTrafficGroupedByResourceID(const shared::Context&,
                                                                                 std::string_view, Instant,
                                                                                 Instant) override {
    return {};
  }

  std::map<Instant, std::vector<traffic::HourlyTrafficData>> buckets;
  std::vector<Instant> read;
  bool fail = false;
};

class RecordingDays : public app::DailyForwardTraffic {
 public:
  std::uint64_t Total(const shared::Context&, const std::vector<std::uint64_t>&, Instant from, Instant to) override {
    asked = {from, to};
    return total;
  }
  std::optional<std::pair<Instant, Instant>> asked;
  std::uint64_t total = 0;
};

class ForwardTrafficWindowTest : public ::testing::Test {
 protected:
  // Now: 10:30 UTC on 10 March.
  ManualClock clock_{At(2025, 3, 10, 10) + 30min};
  std::shared_ptr<MemoryHours> hours_ = std::make_shared<MemoryHours>();
  std::shared_ptr<RecordingDays> days_ = std::make_shared<RecordingDays>();
  app::ForwardTrafficWindow window_{hours_, days_, QuietLogger()};
  const shared::Context ctx_ = shared::Context::Background();
};

// The start of the business day that holds t.
Instant Day(Instant t) { return shared::biztime::StartOfDayUTC(t); }

TEST_F(ForwardTrafficWindowTest, SplitsAtTheStartOfYesterdayWithNoHourCountedTwice) {
  const Instant split = Day(Day(clock_.Now()) - 1ns);
  ASSERT_EQ(Day(clock_.Now()) - split, 24h);
  // Yesterday's first hour and this hour count; other subscriptions and
  // node traffic do not.
  hours_->buckets[split] = {{7, "forward_rule", 1, 100, 50}, {8, "forward_rule", 1, 1000, 0}, {7, "node", 2, 5, 5}};
  const Instant this_hour = shared::biztime::TruncateToHourInBiz(clock_.Now());
  hours_->buckets[this_hour] = {{7, "forward_rule", 3, 1, 2}};
  days_->total = 10'000;

  // A period that began three days ago at 15:00.
  const std::uint64_t used = window_.Used(ctx_, {7}, At(2025, 3, 7, 15), At(2025, 4, 7) - 1ns);
  EXPECT_EQ(used, 10'000u + 150u + 3u);
  ASSERT_TRUE(days_->asked);
  EXPECT_EQ(days_->asked->first, Day(At(2025, 3, 7, 15))) << "the day that holds the start counts whole";
  EXPECT_EQ(days_->asked->second, split - 1ns);
  ASSERT_FALSE(hours_->read.empty());
  EXPECT_EQ(hours_->read.front(), split);
  EXPECT_EQ(hours_->read.back(), this_hour);
}

TEST_F(ForwardTrafficWindowTest, RecentPeriodsAndFailingSourcesReadWhatTheyCan) {
  struct Case {
    const char* name;
    Instant from;
    bool hours_fail;
    bool reads_days;
    std::uint64_t used;
  };
  hours_->buckets[shared::biztime::TruncateToHourInBiz(clock_.Now() - 1h)] = {{7, "forward_rule", 1, 40, 2}};
  days_->total = 500;
  const std::vector<Case> cases = {
      {"began two hours ago: hour buckets only", clock_.Now() - 2h, false, false, 42},
      {"began in the future: nothing", At(2025, 3, 11), false, false, 0},
      {"buckets down: the daily rows still count", At(2025, 3, 1), true, true, 500},
  };
  for (const auto& k : cases) {
    hours_->fail = k.hours_fail;
    days_->asked.reset();
    EXPECT_EQ(window_.Used(ctx_, {7}, k.from, At(2025, 4, 1)), k.used) << k.name;
    EXPECT_EQ(days_->asked.has_value(), k.reads_days) << k.name;
  }
}

}  // namespace
}  // namespace tavok::testing
