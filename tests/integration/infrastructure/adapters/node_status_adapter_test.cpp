// The node status hash against the real Redis: what a report writes, how
// long it lives, and the reads of one and of many nodes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "internal/infrastructure/adapters/node_report_adapters.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/test_env.hpp"

namespace tavok::infrastructure::adapters {
namespace {

using namespace std::chrono;
using application::node::NodeStatusUpdate;
using application::node::NodeSystemStatus;
using shared::Context;

class NodeStatusAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    client_ = cache::RedisClient::New(testing::ScratchRedisConfig());
    updater_ = std::make_unique<NodeSystemStatusUpdaterAdapter>(client_, logs_.Logger());
    querier_ = std::make_unique<NodeSystemStatusQuerierAdapter>(client_, logs_.Logger());
  }
  long long TTL(const std::string& key) { return client_->Do(ctx_, {"TTL", key}).AsInteger(); }

  testing::LogCapture logs_;
  std::shared_ptr<cache::RedisClient> client_;
  std::unique_ptr<NodeSystemStatusUpdaterAdapter> updater_;
  std::unique_ptr<NodeSystemStatusQuerierAdapter> querier_;
  Context ctx_ = Context::Background();
};

TEST_F(NodeStatusAdapterTest, StoresEveryFieldWithTheServerTimeForFiveMinutes) {
  const shared::Instant now = sys_days(2024y / May / 1) + 8h + 500ms;
  testing::ManualClock clock(now);
  NodeStatusUpdate update;
  update.CPUPercent = 12.5;
  update.MemoryUsed = 2048;
  update.Hostname = "edge-1";
  update.AgentVersion = "1.4.2";
  updater_->UpdateSystemStatus(ctx_, 17, update);

  const auto fields = client_->Do(ctx_, {"HGETALL", "node:17:status"}).AsArray();
  EXPECT_EQ(fields.size(), 2u * 67u);
  EXPECT_EQ(client_->Do(ctx_, {"HGET", "node:17:status", "updated_at"}).AsString(), "1714550400");
  EXPECT_EQ(client_->Do(ctx_, {"HGET", "node:17:status", "cpu_percent"}).AsString(), "12.50");
  EXPECT_GT(TTL("node:17:status"), 295);

  const auto read = querier_->GetNodeSystemStatus(ctx_, 17);
  ASSERT_TRUE(read.has_value());
  NodeSystemStatus expected;
  static_cast<NodeStatusUpdate&>(expected) = update;
  expected.UpdatedAt = 1714550400;
  EXPECT_EQ(*read, expected);

  // A later report pushes the expiry back to five minutes.
  client_->Do(ctx_, {"EXPIRE", "node:17:status", "200"});
  updater_->UpdateSystemStatus(ctx_, 17, update);
  EXPECT_GT(TTL("node:17:status"), 295);
}

TEST_F(NodeStatusAdapterTest, NodesWithoutAStatusAreAbsent) {
  EXPECT_FALSE(querier_->GetNodeSystemStatus(ctx_, 5).has_value());
  EXPECT_TRUE(querier_->GetMultipleNodeSystemStatus(ctx_, {}).empty());

  NodeStatusUpdate a, b;
  a.CPUCores = 4;
  b.CPUCores = 8;
  updater_->UpdateSystemStatus(ctx_, 1, a);
  updater_->UpdateSystemStatus(ctx_, 3, b);
  const auto many = querier_->GetMultipleNodeSystemStatus(ctx_, {1, 2, 3});
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many.at(1).CPUCores, 4);
  EXPECT_EQ(many.at(3).CPUCores, 8);
}

TEST_F(NodeStatusAdapterTest, AFailedReadIsAnErrorNotAnEmptyStatus) {
  client_->Do(ctx_, {"SET", "node:9:status", "not a hash"});
  EXPECT_EQ(testing::ErrorText([&] { querier_->GetNodeSystemStatus(ctx_, 9); }).rfind("failed to get node status: ", 0),
            0u);
  EXPECT_EQ(testing::ErrorText([&] {
              querier_->GetMultipleNodeSystemStatus(ctx_, {1, 9});
            }).rfind("failed to get node statuses: ", 0),
            0u);
  EXPECT_EQ(testing::ErrorText([&] {
              updater_->UpdateSystemStatus(ctx_, 9, NodeStatusUpdate{});
            }).rfind("failed to store node status: ", 0),
            0u);
}

}  // namespace
}  // namespace tavok::infrastructure::adapters
