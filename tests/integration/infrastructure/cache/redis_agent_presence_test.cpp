// The agents' presence marks against the real Redis: two stores with
// different origins stand for two server processes.
#include "internal/infrastructure/cache/redis_agent_presence.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/test_env.hpp"

namespace tavok::infrastructure::cache {
namespace {

using namespace std::chrono_literals;
using application::agenthub::AgentSide;
using shared::Context;

class RedisAgentPresenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    client_ = RedisClient::New(testing::TestRedisConfig());
    static std::mt19937_64 rng{std::random_device{}()};
    base_ = rng() % 1'000'000'000'000ull;
  }
  void TearDown() override {
    if (!client_) return;
    std::vector<std::string> keys;
    for (std::uint64_t i = 0; i < 10; ++i) {
      keys.push_back(RedisAgentPresence::Key(AgentSide::Node, base_ + i));
      keys.push_back(RedisAgentPresence::Key(AgentSide::Forward, base_ + i));
    }
    client_->Del(ctx_, keys);
  }
  long long TTL(AgentSide side, std::uint64_t id) {
    return client_->Do(ctx_, {"PTTL", RedisAgentPresence::Key(side, id)}).AsInteger();
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<RedisClient> client_;
  std::uint64_t base_ = 0;
};

// The newest connection's process holds the mark; a process that lets go
// late (its old connection ended after the agent reconnected elsewhere)
// does not remove the other's.
TEST_F(RedisAgentPresenceTest, TheLastMarkWinsAndOnlyItsOwnerClearsIt) {
  RedisAgentPresence a(client_, "proc-a"), b(client_, "proc-b");
  const std::uint64_t node = base_;
  EXPECT_FALSE(a.Holder(ctx_, AgentSide::Node, node));
  a.Mark(ctx_, AgentSide::Node, node);
  EXPECT_EQ(b.Holder(ctx_, AgentSide::Node, node), "proc-a");
  EXPECT_FALSE(b.Holder(ctx_, AgentSide::Forward, node)) << "a node and a forward agent with one id are two agents";
  b.Mark(ctx_, AgentSide::Node, node);
  a.Clear(ctx_, AgentSide::Node, node);
  EXPECT_EQ(a.Holder(ctx_, AgentSide::Node, node), "proc-b");
  b.Clear(ctx_, AgentSide::Node, node);
  EXPECT_FALSE(a.Holder(ctx_, AgentSide::Node, node));
}

// Renewal keeps its own marks, puts back one that went missing (a mark
// written while Redis was away), and never takes another process's.
TEST_F(RedisAgentPresenceTest, RenewalKeepsOwnMarksAndLeavesOthersAlone) {
  RedisAgentPresence a(client_, "proc-a", 60s), b(client_, "proc-b", 60s);
  const std::uint64_t own = base_ + 1, missing = base_ + 2, taken = base_ + 3;
  RedisAgentPresence short_lived(client_, "proc-a", 1s);
  short_lived.Mark(ctx_, AgentSide::Forward, own);
  b.Mark(ctx_, AgentSide::Forward, taken);
  a.Renew(ctx_, {{AgentSide::Forward, own}, {AgentSide::Forward, missing}, {AgentSide::Forward, taken}});
  EXPECT_GT(TTL(AgentSide::Forward, own), 50'000);
  EXPECT_EQ(a.Holder(ctx_, AgentSide::Forward, missing), "proc-a");
  EXPECT_GT(TTL(AgentSide::Forward, missing), 50'000);
  EXPECT_EQ(a.Holder(ctx_, AgentSide::Forward, taken), "proc-b");
}

// The marks of a process that stopped renewing (it died) go by themselves.
TEST_F(RedisAgentPresenceTest, AMarkNotRenewedGoesAway) {
  RedisAgentPresence a(client_, "proc-a", 300ms);
  a.Mark(ctx_, AgentSide::Node, base_ + 4);
  EXPECT_TRUE(a.Holder(ctx_, AgentSide::Node, base_ + 4));
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(a.Holder(ctx_, AgentSide::Node, base_ + 4));
}

}  // namespace
}  // namespace tavok::infrastructure::cache
