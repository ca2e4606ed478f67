#include "internal/domain/subscription/usage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "tests/support/errors.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::testing {
namespace {

namespace sub = domain::subscription;
using namespace std::chrono_literals;

// 00:00 of 11 December 2024 in the business zone (UTC+08:00).
const shared::Instant kDay = std::chrono::sys_days{std::chrono::year{2024} / 12 / 10} + 16h;

TEST(UsageStatsTest, ConstructionChecksInOrder) {
  struct Case {
    std::string type;
    std::uint64_t resource;
    std::string granularity;
    std::string error;
  };
  const Case cases[] = {
      {"", 0, "hourly", "resource type is required"},
      {"node", 0, "hourly", "resource ID is required"},
      {"node", 1, "hourly", "invalid granularity: hourly"},
      {"node", 1, "", "invalid granularity: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.granularity);
    EXPECT_EQ(ErrorText([&] {
                sub::NewSubscriptionUsageStats(c.type, c.resource, 7, sub::Granularity(c.granularity), kDay);
              }),
              c.error);
  }
  auto stats = sub::NewSubscriptionUsageStats("node", 3, 0, sub::Granularity::Daily(), kDay);
  EXPECT_FALSE(stats->SubscriptionID().has_value()) << "subscription 0 means none";
  EXPECT_EQ(stats->SID().rfind("usagestat_", 0), 0u);
  EXPECT_EQ(stats->ID(), 0u);
  EXPECT_TRUE(stats->IsEmpty());
}

TEST(UsageStatsTest, AccumulateKeepsTotalAndSkipsZeros) {
  ManualClock clock(kDay);
  auto stats = sub::NewSubscriptionUsageStats("node", 3, 9, sub::Granularity::Monthly(), kDay);
  stats->Accumulate(10, 3);
  const auto stamped = stats->UpdatedAt();
  clock.Advance(1h);
  stats->Accumulate(0, 0);
  EXPECT_EQ(stats->UpdatedAt(), stamped) << "a zero contribution changes nothing";
  stats->Accumulate(5, 0);
  EXPECT_EQ(stats->Upload(), 15u);
  EXPECT_EQ(stats->Download(), 3u);
  EXPECT_EQ(stats->Total(), 18u);
  EXPECT_GT(stats->UpdatedAt(), stamped);
  stats->SetUsage(1, 2);
  EXPECT_EQ(stats->TotalTraffic(), 3u);
  EXPECT_NO_THROW(stats->Validate());
}

// Counters near the top of their range add up to the largest value, never
// to a small one, and a figure held there still reads as whole.
TEST(UsageStatsTest, SumsHoldAtTheLargestValue) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  auto stats = sub::NewSubscriptionUsageStats("node", 3, 9, sub::Granularity::Monthly(), kDay);
  stats->Accumulate(kMax - 5, 1);
  stats->Accumulate(10, 0);
  EXPECT_EQ(stats->Upload(), kMax);
  EXPECT_EQ(stats->Download(), 1u);
  EXPECT_EQ(stats->Total(), kMax);
  EXPECT_NO_THROW(stats->Validate());
  stats->SetUsage(kMax / 2 + 1, kMax / 2 + 1);
  EXPECT_EQ(stats->Total(), kMax);
  EXPECT_NO_THROW(stats->Validate());
}

TEST(UsageStatsTest, ReconstructionTakesRowsAsStoredAndValidateCatchesBadTotals) {
  sub::UsageFields f;
  f.ID = 4;
  f.SID = "usagestat_x";
  f.ResourceType = "node";
  f.ResourceID = 2;
  f.Upload = 10;
  f.Download = 3;
  f.Total = 20;
  auto stats = sub::ReconstructSubscriptionUsageStats(f, sub::Granularity::Daily());
  EXPECT_EQ(stats->Total(), 20u);
  EXPECT_EQ(ErrorText([&] { stats->Validate(); }), "total traffic must equal upload + download");
  EXPECT_EQ(ErrorText([&] { stats->SetID(5); }), "subscription usage stats ID is already set");

  auto fresh = sub::NewSubscriptionUsageStats("node", 3, 9, sub::Granularity::Daily(), kDay);
  EXPECT_EQ(ErrorText([&] { fresh->SetID(0); }), "subscription usage stats ID cannot be zero");

  f.ID = 0;
  EXPECT_EQ(ErrorText([&] { sub::ReconstructSubscriptionUsageStats(f, sub::Granularity::Daily()); }),
            "subscription usage stats ID cannot be zero");
  f.ID = 4;
  EXPECT_EQ(ErrorText([&] { sub::ReconstructSubscriptionUsageStats(f, sub::Granularity("weekly")); }),
            "invalid granularity: weekly");
}

TEST(UsageRecordTest, RatiosAndReset) {
  sub::UsageFields f;
  f.ID = 1;
  f.SID = "u";
  f.ResourceType = "forward_rule";
  f.ResourceID = 2;
  auto usage = sub::ReconstructSubscriptionUsage(f);
  EXPECT_EQ(usage->UploadRatio(), 0.0);
  usage->Accumulate(3, 1);
  EXPECT_DOUBLE_EQ(usage->UploadRatio(), 0.75);
  EXPECT_DOUBLE_EQ(usage->DownloadRatio(), 0.25);
  usage->Reset();
  EXPECT_TRUE(usage->IsEmpty());
  EXPECT_EQ(usage->Total(), 0u);
}

}  // namespace
}  // namespace tavok::testing
