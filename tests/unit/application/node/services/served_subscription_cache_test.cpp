// Which subscriptions a node may charge: read from the store once, then
// kept, read again early only for a subscription the list lacks (at once
// for one activated after the list was read), and never waited for longer
// than a short bound: while the store fails or stalls the last known list
// stands, and what it lacks is "unknown", never "not served".
#include "internal/application/node/services/served_subscription_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/node_agent_fakes.hpp"

namespace tavok::application::node {
namespace {

using namespace std::chrono;
using Map = std::map<std::string, std::uint64_t>;
using Names = std::vector<std::string>;

class ServedSubscriptionCacheTest : public ::testing::Test {
 protected:
  void TearDown() override {
    store_->Release();
    cache_.Stop();
  }
  ServedSubscriptionCache::Options Opts() {
    ServedSubscriptionCache::Options o;
    o.ttl = seconds(30);
    o.miss_refresh = seconds(2);
    o.read_bound = milliseconds(300);
    o.clock = [this] { return now_.load(); };
    return o;
  }
  ServedResolution Resolve(std::uint64_t node, Names sids) {
    return cache_.Resolve(shared::Context::Background(), node, sids);
  }
  Map IDs(std::uint64_t node, Names sids) { return Resolve(node, std::move(sids)).IDs; }
  int Reads() {
    std::lock_guard lock(store_->mu);
    return store_->served_reads;
  }
  void Fail(bool fail) {
    std::lock_guard lock(store_->mu);
    store_->fail = fail;
  }
  void Advance(steady_clock::duration d) { now_ = now_.load() + d; }

  std::atomic<steady_clock::time_point> now_{steady_clock::time_point() + hours(1)};
  std::shared_ptr<testing::FakeSubscriberStore> store_ = std::make_shared<testing::FakeSubscriberStore>();
  testing::LogCapture logs_;
  std::shared_ptr<RecentActivations> changes_ =
      std::make_shared<RecentActivations>(seconds(30), [this] { return now_.load(); });
  ServedSubscriptionCache cache_{store_, logs_.Logger(),
                                 shared::utils::TaskLane::OnOwnPool("served-read", 4, testing::QuietLogger()), changes_,
                                 Opts()};
};

TEST_F(ServedSubscriptionCacheTest, ResolvesOnlyWhatTheNodeServesAndReadsTheStoreOncePerWhile) {
  store_->Add({11, "sub_a", "", 1, "active", {}}, {1});
  store_->Add({12, "sub_b", "", 1, "active", {}}, {2});
  const auto first = Resolve(1, {"sub_a", "sub_b"});
  EXPECT_EQ(first.IDs, (Map{{"sub_a", 11}}));
  EXPECT_TRUE(first.Unknown.empty()) << "a list just read says who is not served";
  EXPECT_EQ(IDs(2, {"sub_a", "sub_b"}), (Map{{"sub_b", 12}}));
  EXPECT_EQ(Reads(), 2);

  Advance(seconds(1));
  EXPECT_EQ(IDs(1, {"sub_a"}), (Map{{"sub_a", 11}}));
  EXPECT_EQ(IDs(1, {"sub_b"}), Map{});  // a stranger, but the list is fresh
  EXPECT_EQ(Reads(), 2);
}

TEST_F(ServedSubscriptionCacheTest, NodesServingTheSameSubscriptionsKeepTheirOwnListOnceOneChanges) {
  // Nodes 1 and 2 read equal lists (kept once, shared); then node 1 alone
  // gains a subscription. Node 2's fresh list must not gain it with node 1.
  store_->Add({11, "sub_a", "", 1, "active", {}}, {1, 2});
  store_->Add({12, "sub_b", "", 1, "active", {}}, {1, 2});
  EXPECT_EQ(IDs(1, {"sub_a"}), (Map{{"sub_a", 11}}));
  Advance(seconds(3));
  EXPECT_EQ(IDs(2, {"sub_a", "sub_b"}), (Map{{"sub_a", 11}, {"sub_b", 12}}));
  store_->Add({13, "sub_c", "", 1, "active", {}}, {1});
  EXPECT_EQ(IDs(1, {"sub_a", "sub_b", "sub_c"}), (Map{{"sub_a", 11}, {"sub_b", 12}, {"sub_c", 13}}));
  const auto two = Resolve(2, {"sub_a", "sub_b", "sub_c"});
  EXPECT_EQ(two.IDs, (Map{{"sub_a", 11}, {"sub_b", 12}}));
  EXPECT_TRUE(two.Unknown.empty()) << "node 2's list is fresh: sub_c is not served there";
  EXPECT_EQ(Reads(), 3);
}

TEST_F(ServedSubscriptionCacheTest, ANewSubscriptionIsChargedAfterTheMissIntervalAndAGoneOneAfterTheTTL) {
  store_->Add({11, "sub_a", "", 1, "active", {}}, {1});
  Resolve(1, {"sub_a"});
  store_->Add({13, "sub_c", "", 1, "active", {}}, {1});
  Advance(seconds(3));
  EXPECT_EQ(IDs(1, {"sub_c"}), (Map{{"sub_c", 13}}));
  EXPECT_EQ(Reads(), 2);

  {
    std::lock_guard lock(store_->mu);
    store_->served[1].clear();
  }
  Advance(seconds(10));
  EXPECT_EQ(IDs(1, {"sub_a"}), (Map{{"sub_a", 11}}));  // known, and the list is within its TTL
  Advance(seconds(30));
  EXPECT_EQ(IDs(1, {"sub_a"}), Map{});
  EXPECT_EQ(Reads(), 3);
}

// A failing store: nothing known yet is all unknown; a list once read keeps
// serving its subscriptions past its TTL, and what it lacks is unknown. The
// store is asked again only after the miss interval, and a read that works
// puts things right.
TEST_F(ServedSubscriptionCacheTest, WhileTheStoreFailsTheLastKnownListStandsAndTheRestIsUnknown) {
  store_->Add({11, "sub_a", "", 1, "active", {}}, {1});
  store_->Add({12, "sub_b", "", 1, "active", {}}, {2});
  Fail(true);
  auto r = Resolve(1, {"sub_a"});
  EXPECT_TRUE(r.IDs.empty());
  EXPECT_EQ(r.Unknown, Names{"sub_a"});

  Fail(false);
  Advance(seconds(2));
  ASSERT_EQ(IDs(1, {"sub_a"}), (Map{{"sub_a", 11}}));
  const int reads = Reads();
  Fail(true);
  Advance(minutes(5));
  for (int i = 0; i < 3; ++i) {
    r = Resolve(1, {"sub_a", "sub_x"});
    EXPECT_EQ(r.IDs, (Map{{"sub_a", 11}})) << "pass " << i;
    EXPECT_EQ(r.Unknown, Names{"sub_x"}) << "pass " << i;
  }
  EXPECT_EQ(Reads(), reads + 1) << "a failed read is not repeated within the miss interval";
  // Once per outage: the first, before anything was known, and this one.
  EXPECT_EQ(logs_.WithMessage("failed to read the subscriptions a node serves, the last known list stands").size(), 2u);

  Fail(false);
  Advance(seconds(2));
  r = Resolve(1, {"sub_a", "sub_x"});
  EXPECT_EQ(r.IDs, (Map{{"sub_a", 11}}));
  EXPECT_TRUE(r.Unknown.empty()) << "the store answered: sub_x is not served";
}

// A store that stops answering costs the first caller the read bound and
// the next ones nothing; the read finishes off the callers and its answer
// is used from then on.
TEST_F(ServedSubscriptionCacheTest, AStalledReadIsWaitedForAtMostTheBoundThenRunsOn) {
  store_->Add({11, "sub_a", "", 1, "active", {}}, {1});
  ASSERT_EQ(IDs(1, {"sub_a"}), (Map{{"sub_a", 11}}));
  store_->Add({13, "sub_c", "", 1, "active", {}}, {1});
  store_->Stall();
  Advance(seconds(31));

  auto started = steady_clock::now();
  auto r = Resolve(1, {"sub_a", "sub_c"});
  const auto first_wait = steady_clock::now() - started;
  EXPECT_EQ(r.IDs, (Map{{"sub_a", 11}}));
  EXPECT_EQ(r.Unknown, Names{"sub_c"});
  EXPECT_GE(first_wait, milliseconds(250));
  EXPECT_LT(first_wait, seconds(2));

  Advance(milliseconds(300));  // the bound has passed since the read began
  started = steady_clock::now();
  r = Resolve(1, {"sub_a", "sub_c"});
  EXPECT_LT(steady_clock::now() - started, milliseconds(100)) << "the read already ran past the bound";
  EXPECT_EQ(r.Unknown, Names{"sub_c"});

  store_->Release();
  EXPECT_TRUE(testing::Eventually([&] { return IDs(1, {"sub_c"}) == Map{{"sub_c", 13}}; }));
  EXPECT_EQ(Reads(), 2);
}

// A node's list was read; then something changes which subscriptions it
// serves, and 0.1 s later, well within the miss interval, the node names a
// subscription its list lacks, three times. Each row: the change, whether
// the store then lists the subscription for the node, and whether the change
// buys a read of the node's list: one, no more, and what that read lacks is
// not served.
TEST_F(ServedSubscriptionCacheTest, AChangeAfterTheListWasReadCostsOneReadAndIsJudgedByIt) {
  using Change = std::function<void(RecentActivations&, std::uint64_t node, const std::string& sid)>;
  struct Row {
    const char* name;
    Change change;
    bool served;     // the store lists it for the node after the change
    bool buys_read;  // the change is one the list may not show
  };
  const std::vector<Row> rows = {
      {"a subscription of its plan activated", [](auto& c, auto, const auto& sid) { c.Activated(sid); }, true, true},
      {"a subscription activated on a plan it does not serve", [](auto& c, auto, const auto& sid) { c.Activated(sid); },
       false, true},
      {"the node joined a group of a plan",
       [](auto& c, auto node, const auto&) {
         c.OnInvalidation({"node", {node}, "updated", "o"});
       },
       true, true},
      {"a group was bound to a plan",
       [](auto& c, auto, const auto&) {
         c.OnInvalidation({"resource_group", {9}, "updated", "o"});
       },
       true, true},
      {"a plan changed",
       [](auto& c, auto, const auto&) {
         c.OnInvalidation({"plan", {3}, "updated", "o"});
       },
       true, true},
      {"the change channel was lost and is back", [](auto& c, auto, const auto&) { c.ChangesMissed(); }, true, true},
      {"the invalidation channel is back", [](auto& c, auto, const auto&) { c.OnChannelState(true); }, true, true},
      // No change known: a name lacking from a fresh list is not served,
      // whatever the store would say now.
      {"another node joined a group",
       [](auto& c, auto, const auto&) {
         c.OnInvalidation({"node", {999}, "updated", "o"});
       },
       true, false},
      {"the node's public address changed",
       [](auto& c, auto node, const auto&) {
         c.OnInvalidation({"node", {node}, "public_ip", "o"});
       },
       true, false},
      {"another subscription activated", [](auto& c, auto, const auto&) { c.Activated("sub_other"); }, true, false},
  };
  std::uint64_t node = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++node;
    const std::string sid = "sub_new" + std::to_string(node);
    store_->Add({11, "sub_a", "", 1, "active", {}}, {node});
    const int before = Reads();
    ASSERT_EQ(IDs(node, {"sub_a"}), (Map{{"sub_a", 11}}));
    Advance(milliseconds(100));
    store_->Add({node * 10, sid, "", 1, "active", {}}, {row.served ? node : 999});
    row.change(*changes_, node, sid);
    for (int i = 0; i < 3; ++i) {
      Advance(milliseconds(100));
      const auto r = Resolve(node, {sid});
      EXPECT_EQ(r.IDs, row.served && row.buys_read ? (Map{{sid, node * 10}}) : Map{}) << "pass " << i;
      EXPECT_TRUE(r.Unknown.empty()) << "pass " << i << ": the list was read after the change";
    }
    EXPECT_EQ(Reads() - before, row.buys_read ? 2 : 1);
  }
}

// A node naming strangers over and over, while subscriptions of other
// plans are activated all the time: still one read per miss interval.
TEST_F(ServedSubscriptionCacheTest, StrangersCostOneReadPerIntervalWhileOtherActivationsFlow) {
  store_->Add({11, "sub_a", "", 1, "active", {}}, {1});
  ASSERT_EQ(IDs(1, {"sub_a"}), (Map{{"sub_a", 11}}));
  for (int i = 0; i < 60; ++i) {
    const std::string other = "sub_other" + std::to_string(i);
    store_->Add({static_cast<std::uint64_t>(100 + i), other, "", 1, "active", {}}, {2});
    changes_->Activated(other);
    Advance(milliseconds(100));
    const auto r = Resolve(1, {"sub_a", "sub_stranger" + std::to_string(i % 3)});
    EXPECT_EQ(r.IDs, (Map{{"sub_a", 11}})) << i;
    EXPECT_TRUE(r.Unknown.empty()) << i;
  }
  // 6 s: the first read, then one per 2 s.
  EXPECT_EQ(Reads(), 4);
}

// The read an activation buys fails: the name is in doubt, not a stranger,
// and the store is not asked again within the miss interval for it; a
// later activation buys a read at once, and what it finds is believed.
TEST_F(ServedSubscriptionCacheTest, AnActivatedNameAFailedReadCouldNotSettleIsUnknown) {
  store_->Add({11, "sub_a", "", 1, "active", {}}, {1});
  ASSERT_EQ(IDs(1, {"sub_a"}), (Map{{"sub_a", 11}}));
  store_->Add({13, "sub_c", "", 1, "active", {}}, {1});
  Fail(true);
  changes_->Activated("sub_c");
  for (int i = 0; i < 3; ++i) {
    Advance(milliseconds(100));
    const auto r = Resolve(1, {"sub_a", "sub_c"});
    EXPECT_EQ(r.IDs, (Map{{"sub_a", 11}})) << i;
    EXPECT_EQ(r.Unknown, Names{"sub_c"}) << i;
  }
  EXPECT_EQ(Reads(), 2);
  Fail(false);
  changes_->Activated("sub_c");
  Advance(milliseconds(100));
  EXPECT_EQ(IDs(1, {"sub_c"}), (Map{{"sub_c", 13}}));
  EXPECT_EQ(Reads(), 3);
}

}  // namespace
}  // namespace tavok::application::node
