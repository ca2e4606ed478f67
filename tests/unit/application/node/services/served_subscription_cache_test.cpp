// Which subscriptions a node may charge: read from the store once, then
// kept briefly, and read again early only for a subscription it lacks.
#include "internal/application/node/services/served_subscription_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/logs.hpp"
#include "tests/support/node_agent_fakes.hpp"

namespace tavok::application::node {
namespace {

using namespace std::chrono;
using Map = std::map<std::string, std::uint64_t>;

class ServedSubscriptionCacheTest : public ::testing::Test {
 protected:
  ServedSubscriptionCache::Options Opts() {
    ServedSubscriptionCache::Options o;
    o.ttl = seconds(30);
    o.miss_refresh = seconds(2);
    o.clock = [this] { return now_; };
    return o;
  }
  Map Resolve(std::uint64_t node, std::vector<std::string> sids) {
    return cache_.Resolve(shared::Context::Background(), node, sids);
  }
  int Reads() {
    std::lock_guard lock(store_->mu);
    return store_->served_reads;
  }

  steady_clock::time_point now_ = steady_clock::time_point() + hours(1);
  std::shared_ptr<testing::FakeSubscriberStore> store_ = std::make_shared<testing::FakeSubscriberStore>();
  ServedSubscriptionCache cache_{store_, testing::QuietLogger(), Opts()};
};

TEST_F(ServedSubscriptionCacheTest, ResolvesOnlyWhatTheNodeServesAndReadsTheStoreOncePerWhile) {
  store_->Add({11, "sub_a", "", 1, "active", {}}, {1});
  store_->Add({12, "sub_b", "", 1, "active", {}}, {2});
  EXPECT_EQ(Resolve(1, {"sub_a", "sub_b"}), (Map{{"sub_a", 11}}));
  EXPECT_EQ(Resolve(2, {"sub_a", "sub_b"}), (Map{{"sub_b", 12}}));
  EXPECT_EQ(Reads(), 2);

  now_ += seconds(1);
  EXPECT_EQ(Resolve(1, {"sub_a"}), (Map{{"sub_a", 11}}));
  EXPECT_EQ(Resolve(1, {"sub_b"}), Map{});  // a stranger, but the list is fresh
  EXPECT_EQ(Reads(), 2);
}

TEST_F(ServedSubscriptionCacheTest, ANewSubscriptionIsChargedAfterTheMissIntervalAndAGoneOneAfterTheTTL) {
  store_->Add({11, "sub_a", "", 1, "active", {}}, {1});
  Resolve(1, {"sub_a"});
  store_->Add({13, "sub_c", "", 1, "active", {}}, {1});
  now_ += seconds(3);
  EXPECT_EQ(Resolve(1, {"sub_c"}), (Map{{"sub_c", 13}}));
  EXPECT_EQ(Reads(), 2);

  {
    std::lock_guard lock(store_->mu);
    store_->served[1].clear();
  }
  now_ += seconds(10);
  EXPECT_EQ(Resolve(1, {"sub_a"}), (Map{{"sub_a", 11}}));  // known, and the list is within its TTL
  now_ += seconds(30);
  EXPECT_EQ(Resolve(1, {"sub_a"}), Map{});
  EXPECT_EQ(Reads(), 3);
}

TEST_F(ServedSubscriptionCacheTest, AStoreFailureIsTheCallersAndIsTriedAgainNextTime) {
  store_->Add({11, "sub_a", "", 1, "active", {}}, {1});
  store_->fail = true;
  EXPECT_ANY_THROW(Resolve(1, {"sub_a"}));
  store_->fail = false;
  EXPECT_EQ(Resolve(1, {"sub_a"}), (Map{{"sub_a", 11}}));
}

}  // namespace
}  // namespace tavok::application::node
