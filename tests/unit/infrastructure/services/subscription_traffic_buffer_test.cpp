// The subscription traffic buffer over an in-memory staging that behaves
// like the real one: it applies each guarded write once, and it can be made
// to fail before or after applying a write.
#include "internal/infrastructure/services/subscription_traffic_buffer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/application/traffic/subscription_traffic_cache.hpp"
#include "tests/support/logs.hpp"

namespace tavok::infrastructure::services {
namespace {

using application::traffic::StagingWriteID;

class FakeStaging final : public application::traffic::SubscriptionTrafficCacheWriter {
 public:
  enum class Mode { Ok, FailBefore, FailAfter };

  void IncrementSubscriptionTraffic(const shared::Context&, std::uint64_t node_id, std::uint64_t subscription_id,
                                    std::int64_t upload, std::int64_t download, const StagingWriteID& id) override {
    std::lock_guard lock(mu);
    ++calls;
    if (fail_next > 0) {
      --fail_next;
      throw std::runtime_error("connection refused");
    }
    if (mode == Mode::FailBefore) throw std::runtime_error("connection refused");
    writes.push_back({node_id, subscription_id, upload, download, id.Sequence});
    auto& last = last_applied[{id.Writer, node_id, subscription_id}];
    if (id.Sequence > last) {
      last = id.Sequence;
      auto& c = counters[{node_id, subscription_id}];
      if (upload > 0) c.first += upload;
      if (download > 0) c.second += download;
    }
    if (mode == Mode::FailAfter) throw std::runtime_error("connection reset by peer");
  }

  struct Write {
    std::uint64_t node, sub;
    std::int64_t up, down;
    std::uint64_t seq;
  };
  std::mutex mu;
  std::atomic<Mode> mode{Mode::Ok};
  int fail_next = 0;  // calls that fail before anything is applied
  int calls = 0;
  std::vector<Write> writes;
  std::map<std::tuple<std::string, std::uint64_t, std::uint64_t>, std::uint64_t> last_applied;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<std::int64_t, std::int64_t>> counters;
};

using Pair = std::pair<std::int64_t, std::int64_t>;

class SubscriptionTrafficBufferTest : public ::testing::Test {
 protected:
  Pair Staged(std::uint64_t node, std::uint64_t sub) {
    std::lock_guard lock(staging_->mu);
    return staging_->counters[{node, sub}];
  }
  SubscriptionTrafficBuffer::Options Fast() {
    SubscriptionTrafficBuffer::Options o;
    o.flush_interval = std::chrono::milliseconds(10);
    o.stop_retry_pause = std::chrono::milliseconds(1);
    return o;
  }
  std::shared_ptr<FakeStaging> staging_ = std::make_shared<FakeStaging>();
  testing::LogCapture logs_;
  SubscriptionTrafficBuffer buffer_{staging_, logs_.Logger(), Fast()};
};

TEST_F(SubscriptionTrafficBufferTest, SumsReportsPerNodeAndSubscriptionIntoOneWriteEach) {
  buffer_.AddTraffic(1, 3, 10, 1);
  buffer_.AddTraffic(1, 3, 20, 2);
  buffer_.AddTraffic(1, 3, 30, 3);
  buffer_.AddTraffic(2, 3, 5, 0);   // the same subscription on another node
  buffer_.AddTraffic(1, 19, 7, 7);  // shares subscription 3's shard
  buffer_.AddTraffic(1, 4, 0, 0);   // nothing to add
  EXPECT_EQ(buffer_.PendingEntries(), 3u);
  buffer_.Flush();

  EXPECT_EQ(staging_->writes.size(), 3u);
  EXPECT_EQ(Staged(1, 3), Pair(60, 6));
  EXPECT_EQ(Staged(2, 3), Pair(5, 0));
  EXPECT_EQ(Staged(1, 19), Pair(7, 7));
  EXPECT_EQ(buffer_.PendingEntries(), 0u);
  buffer_.Flush();
  EXPECT_EQ(staging_->writes.size(), 3u);
}

TEST_F(SubscriptionTrafficBufferTest, DiscardsSumsWithNothingPositiveAndWritesMixedSignsAsTheyAre) {
  buffer_.AddTraffic(1, 1, -5, -5);
  buffer_.AddTraffic(1, 2, 8, -3);
  buffer_.Flush();
  ASSERT_EQ(staging_->writes.size(), 1u);
  EXPECT_EQ(staging_->writes[0].up, 8);
  EXPECT_EQ(staging_->writes[0].down, -3);
}

TEST_F(SubscriptionTrafficBufferTest, SumsSaturateInsteadOfOverflowing) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  buffer_.AddTraffic(1, 1, kMax - 1, 1);
  buffer_.AddTraffic(1, 1, kMax - 1, 1);
  buffer_.Flush();
  ASSERT_EQ(staging_->writes.size(), 1u);
  EXPECT_EQ(staging_->writes[0].up, kMax);
  EXPECT_EQ(staging_->writes[0].down, 2);
}

TEST_F(SubscriptionTrafficBufferTest, RetriesAFailingWriteNineTimesThenDropsIt) {
  staging_->mode = FakeStaging::Mode::FailBefore;
  buffer_.AddTraffic(1, 1, 100, 0);
  for (int i = 0; i < 12; ++i) buffer_.Flush();
  EXPECT_EQ(staging_->calls, 10);
  EXPECT_EQ(logs_.WithMessage("failed to flush subscription traffic to redis, will retry").size(), 9u);
  const auto dropped = logs_.WithMessage("subscription traffic data dropped after max retries");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].value("retry_count", 0), 10);
  EXPECT_EQ(buffer_.PendingEntries(), 0u);
}

// A write whose reply was lost is sent again unchanged, before the pair's
// newer traffic, which goes in a write of its own and is never dropped with
// the old one.
TEST_F(SubscriptionTrafficBufferTest, ResendsAWriteThatMayHaveLandedUnchangedAndKeepsNewerTrafficApart) {
  buffer_.AddTraffic(1, 1, 100, 10);
  staging_->mode = FakeStaging::Mode::FailAfter;  // applied, but the reply is lost
  buffer_.Flush();
  buffer_.AddTraffic(1, 1, 5, 0);
  staging_->mode = FakeStaging::Mode::FailBefore;
  buffer_.Flush();
  buffer_.AddTraffic(1, 1, 1, 0);
  staging_->mode = FakeStaging::Mode::Ok;
  buffer_.Flush();

  ASSERT_EQ(staging_->writes.size(), 3u);
  EXPECT_EQ(staging_->writes[0].seq, staging_->writes[1].seq);  // the same write, sent again
  EXPECT_EQ(staging_->writes[1].up, 100);
  EXPECT_GT(staging_->writes[2].seq, staging_->writes[1].seq);
  EXPECT_EQ(staging_->writes[2].up, 6);
  EXPECT_EQ(Staged(1, 1), Pair(106, 10));
}

TEST_F(SubscriptionTrafficBufferTest, NewerTrafficSurvivesTheDropOfAnOlderWrite) {
  staging_->mode = FakeStaging::Mode::FailBefore;
  buffer_.AddTraffic(1, 1, 100, 0);
  for (int i = 0; i < 9; ++i) buffer_.Flush();
  buffer_.AddTraffic(1, 1, 7, 0);
  buffer_.Flush();  // the tenth failure drops the old write; the new one fails once
  staging_->mode = FakeStaging::Mode::Ok;
  buffer_.Flush();
  EXPECT_EQ(Staged(1, 1), Pair(7, 0));
}

TEST_F(SubscriptionTrafficBufferTest, StopWritesEverythingAddedAndRidesOutAShortOutage) {
  buffer_.AddTraffic(1, 1, 1, 1);
  buffer_.AddTraffic(2, 2, 2, 2);
  // Redis is away for Stop's first three writes.
  staging_->fail_next = 3;
  buffer_.Stop();
  EXPECT_EQ(Staged(1, 1), Pair(1, 1));
  EXPECT_EQ(Staged(2, 2), Pair(2, 2));
  EXPECT_EQ(buffer_.PendingEntries(), 0u);
  EXPECT_EQ(logs_.WithMessage("subscription traffic buffer stopped").size(), 1u);
}

TEST_F(SubscriptionTrafficBufferTest, ConcurrentReportsAreAllWritten) {
  buffer_.Start();
  std::vector<std::thread> reporters;
  for (int t = 0; t < 8; ++t) {
    reporters.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) buffer_.AddTraffic(1 + i % 3, 1 + (i + t) % 40, 1, 2);
    });
  }
  for (auto& r : reporters) r.join();
  buffer_.Stop();
  std::int64_t up = 0, down = 0;
  for (const auto& [key, c] : staging_->counters) {
    up += c.first;
    down += c.second;
  }
  EXPECT_EQ(up, 8 * 2000);
  EXPECT_EQ(down, 2 * 8 * 2000);
}

}  // namespace
}  // namespace tavok::infrastructure::services
