// The forwarding usage window: where the hour buckets end and the daily
// rows begin, and which buckets count.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/application/forward/usecases/owner_rule_use_cases.hpp"
#include "internal/application/traffic/hourly_traffic_cache.hpp"
#include "internal/application/traffic/period_start_base.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/subscription_fakes.hpp"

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

// `total` for any subscriptions, plus the rows of those asked in `rows`.
class RecordingDays : public app::DailyForwardTraffic {
 public:
  std::uint64_t Total(const shared::Context&, const std::vector<std::uint64_t>& ids, Instant from,
                      Instant to) override {
    asked = {from, to};
    std::uint64_t sum = total;
    for (const auto id : ids) sum += rows.contains(id) ? rows.at(id) : 0;
    return sum;
  }
  std::optional<std::pair<Instant, Instant>> asked;
  std::uint64_t total = 0;
  std::map<std::uint64_t, std::uint64_t> rows;
};

class ForwardTrafficWindowTest : public ::testing::Test {
 protected:
  // Now: 10:30 UTC on 10 March.
  ManualClock clock_{At(2025, 3, 10, 10) + 30min};
  std::shared_ptr<MemoryHours> hours_ = std::make_shared<MemoryHours>();
  std::shared_ptr<RecordingDays> days_ = std::make_shared<RecordingDays>();
  std::shared_ptr<MemoryUsageBases> bases_ = std::make_shared<MemoryUsageBases>();
  app::ForwardTrafficWindow window_{hours_, days_, bases_, QuietLogger()};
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
  const std::uint64_t used = window_.Used(ctx_, {{7, At(2025, 3, 7, 15)}}, At(2025, 4, 7) - 1ns);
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
    EXPECT_EQ(window_.Used(ctx_, {{7, k.from}}, At(2025, 4, 1)), k.used) << k.name;
    EXPECT_EQ(days_->asked.has_value(), k.reads_days) << k.name;
  }
}

// A usage reset or a renewal keeps with its start what the start's hour
// and day held before it (its base). The window takes off the part it
// reads (the hour from its bucket, or the day from its row), only for the
// subscription whose start opens the window and only off its own use.
TEST_F(ForwardTrafficWindowTest, TakesOffWhatTheOpeningStartsHourOrDayHeldBeforeIt) {
  using Base = domain::subscription::PeriodUsageBase;
  const Instant this_hour = shared::biztime::TruncateToHourInBiz(clock_.Now());
  const Instant reset_now = this_hour + 20min;           // in the bucket window
  const Instant reset_old = At(2025, 3, 7, 15) + 20min;  // its day read from its row
  // Subscription 7 reported 600 this hour before the reset, 50 after it.
  hours_->buckets[this_hour] = {{7, "forward_rule", 1, 600, 50}, {8, "forward_rule", 2, 30, 10}};
  days_->rows = {{7, 10'000}, {8, 3'000}};
  const Base hour_and_day{"forward_rule", {600, 0, 600}, {900, 0, 900}};

  struct Case {
    const char* name;
    std::vector<traffic::WindowMember> members;
    std::vector<std::tuple<std::uint64_t, Instant, Base>> bases;
    bool bases_fail;
    std::uint64_t used;
  };
  const std::vector<Case> cases = {
      {"a reset this hour: the hour's earlier bytes come off",
       {{7, reset_now}},
       {{7, reset_now, hour_and_day}},
       false,
       50},
      {"a start before yesterday: its day counts whole from its row, and its day's earlier bytes come off",
       {{7, reset_old}},
       {{7, reset_old, hour_and_day}},
       false,
       10'000 + 650 - 900},
      {"a subscription whose period opens later counts whole from the window's start, its own base kept",
       {{7, reset_old}, {8, reset_now}},
       {{7, reset_old, hour_and_day}, {8, reset_now, Base{"forward_rule", {30, 0, 30}, {30, 0, 30}}}},
       false,
       (10'000 + 650 - 900) + (3'000 + 40)},
      {"a base above the subscription's own use leaves it at 0 and takes nothing off the others",
       {{7, reset_old}, {8, reset_now}},
       {{7, reset_old, Base{"forward_rule", {0, 0, 0}, {20'000, 0, 20'000}}}},
       false,
       3'000 + 40},
      {"bases of the other types take nothing off",
       {{7, reset_now}},
       {{7, reset_now, Base{"node", {600, 0, 600}, {600, 0, 600}}}, {7, reset_now, Base{"", {600, 0, 600}, {0, 0, 0}}}},
       false,
       650},
      {"bases that cannot be read take nothing off", {{7, reset_now}}, {{7, reset_now, hour_and_day}}, true, 650},
  };
  for (const auto& c : cases) {
    bases_->kept.clear();
    for (const auto& [id, start, base] : c.bases) bases_->kept[{id, start}].push_back(base);
    bases_->fail = c.bases_fail;
    EXPECT_EQ(window_.Used(ctx_, c.members, At(2025, 4, 7)), c.used) << c.name;
  }
}

}  // namespace
}  // namespace tavok::testing
