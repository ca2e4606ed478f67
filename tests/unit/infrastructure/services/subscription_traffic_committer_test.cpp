// The committer over an in-memory staging that behaves like the real group
// write: all pairs or none, each group id applied once, and it can fail
// before or after applying, failing as the Redis client does: unreachable
// (nothing sent) or with the connection lost after sending.
#include "internal/infrastructure/services/subscription_traffic_committer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/application/traffic/subscription_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "tests/support/logs.hpp"

namespace tavok::infrastructure::services {
namespace {

using application::traffic::StagingWrite;
using application::traffic::StagingWriteID;
using Item = SubscriptionTrafficCommitter::Item;
using Counters = std::pair<std::int64_t, std::int64_t>;

class FakeGroupStaging final : public application::traffic::SubscriptionTrafficGroupWriter {
 public:
  enum class Mode { Ok, FailBefore, FailAfter };
  static constexpr const char* kRefused = "failed to connect to redis: Connection refused";

  void IncrementSubscriptionTrafficGroup(const shared::Context&, const std::vector<StagingWrite>& writes,
                                         const StagingWriteID& id) override {
    std::lock_guard lock(mu);
    ++calls;
    if (fail_next > 0) {
      --fail_next;
      throw cache::RedisUnreachable(kRefused);
    }
    if (mode == Mode::FailBefore) throw cache::RedisUnreachable(kRefused);
    if (applied.insert({id.Writer, id.Sequence}).second) {
      ++groups;
      for (const auto& w : writes) {
        auto& c = counters[{w.NodeID, w.SubscriptionID}];
        c.first += w.Upload;
        c.second += w.Download;
      }
    }
    if (mode == Mode::FailAfter) {
      mode = Mode::Ok;  // the reply of this one is lost; the next goes through
      fail_next = down_after_loss;
      throw std::runtime_error("failed to receive from redis: Connection reset by peer");
    }
  }

  Counters At(std::uint64_t node, std::uint64_t sub) {
    std::lock_guard lock(mu);
    return counters[{node, sub}];
  }

  std::mutex mu;
  Mode mode = Mode::Ok;
  int fail_next = 0;
  int down_after_loss = 0;  // attempts refused after a lost reply
  int calls = 0;
  int groups = 0;  // groups applied
  std::set<std::pair<std::string, std::uint64_t>> applied;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Counters> counters;
};

class SubscriptionTrafficCommitterTest : public ::testing::Test {
 protected:
  void SetUp() override { committer_.Start(); }
  static SubscriptionTrafficCommitter::Options Quick() {
    SubscriptionTrafficCommitter::Options o;
    o.window = std::chrono::milliseconds(5);
    o.retry_pauses = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    o.settle_within = std::chrono::seconds(1);
    return o;
  }
  std::shared_ptr<FakeGroupStaging> staging_ = std::make_shared<FakeGroupStaging>();
  testing::LogCapture logs_;
  SubscriptionTrafficCommitter committer_{staging_, logs_.Logger(), Quick()};
};

TEST_F(SubscriptionTrafficCommitterTest, ReportsArrivingTogetherAreSummedIntoFewGroupsAndAllAnswered) {
  constexpr int kThreads = 8, kReports = 50;
  std::vector<std::thread> agents;
  for (int t = 0; t < kThreads; ++t) {
    agents.emplace_back([&, t] {
      for (int i = 0; i < kReports; ++i) {
        committer_.Stage(1 + t % 2, {{1, 10, 1}, {2, 5, 0}, {1, 1, 1}, {3, 0, 0}});
      }
    });
  }
  for (auto& a : agents) a.join();
  // Each Stage returned, so its report is in the staging already.
  const std::int64_t per_node = kThreads / 2 * kReports;
  EXPECT_EQ(staging_->At(1, 1), Counters(11 * per_node, 2 * per_node));
  EXPECT_EQ(staging_->At(2, 2), Counters(5 * per_node, 0));
  EXPECT_EQ(staging_->At(1, 3), Counters(0, 0));
  EXPECT_LT(staging_->groups, kThreads * kReports / 2);
}

TEST_F(SubscriptionTrafficCommitterTest, AGroupWhoseReplyWasLostIsSentAgainAndCountedOnce) {
  staging_->mode = FakeGroupStaging::Mode::FailAfter;
  committer_.Stage(1, {{7, 100, 10}});
  EXPECT_EQ(staging_->calls, 2);
  EXPECT_EQ(staging_->At(1, 7), Counters(100, 10));
}

// Redis restarting with a group's reply unsent: the group is applied, then
// refused for longer than the usual retries while Redis is down and
// loading. Refusing it would have the agent send the bytes again, so it is
// sent on until Redis answers for it; past the bound it is refused and said
// to be unsettled.
TEST_F(SubscriptionTrafficCommitterTest, AGroupThatMayHaveBeenAppliedIsSentUntilRedisAnswersForIt) {
  staging_->mode = FakeGroupStaging::Mode::FailAfter;
  staging_->down_after_loss = 20;
  committer_.Stage(1, {{7, 100, 10}});
  EXPECT_EQ(staging_->calls, 22);
  EXPECT_EQ(staging_->At(1, 7), Counters(100, 10));
  EXPECT_TRUE(logs_.WithMessage("failed to stage subscription traffic, reports refused").empty());

  staging_->mode = FakeGroupStaging::Mode::FailAfter;
  staging_->down_after_loss = 1000000;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(committer_.Stage(1, {{7, 5, 5}}), std::exception);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  const auto refused = logs_.WithMessage("failed to stage subscription traffic, reports refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["may_be_staged"], true);
}

TEST_F(SubscriptionTrafficCommitterTest, AShortOutageIsRiddenOutAndALongerOneRefusesTheReportUncounted) {
  staging_->fail_next = 2;
  committer_.Stage(1, {{7, 1, 1}});
  EXPECT_EQ(staging_->At(1, 7), Counters(1, 1));

  staging_->mode = FakeGroupStaging::Mode::FailBefore;
  const int calls_before = staging_->calls;
  EXPECT_THROW(committer_.Stage(1, {{7, 100, 100}}), std::exception);
  EXPECT_EQ(staging_->calls - calls_before, 3);
  EXPECT_EQ(staging_->At(1, 7), Counters(1, 1));
  const auto refused = logs_.WithMessage("failed to stage subscription traffic, reports refused");
  ASSERT_EQ(refused.size(), 1u);
  // Nothing reached Redis, so no more than the usual attempts were made.
  EXPECT_EQ(refused[0]["may_be_staged"], false);

  // The agent sends the same counts again once Redis is back.
  staging_->mode = FakeGroupStaging::Mode::Ok;
  committer_.Stage(1, {{7, 100, 100}});
  EXPECT_EQ(staging_->At(1, 7), Counters(101, 101));
}

// Reports racing with Stop are each either staged and answered, or refused
// and not counted.
TEST_F(SubscriptionTrafficCommitterTest, StopAnswersWhatWaitsAndRefusesWhatComesAfter) {
  std::atomic<int> answered{0}, refused{0};
  std::vector<std::thread> agents;
  for (int t = 0; t < 8; ++t) {
    agents.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        try {
          committer_.Stage(1, {{1, 1, 0}});
          ++answered;
        } catch (const std::exception&) {
          ++refused;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  committer_.Stop();
  for (auto& a : agents) a.join();
  EXPECT_EQ(answered + refused, 8 * 200);
  EXPECT_EQ(staging_->At(1, 1), Counters(answered.load(), 0));
}

}  // namespace
}  // namespace tavok::infrastructure::services
