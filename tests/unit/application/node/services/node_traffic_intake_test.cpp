// The node websocket's traffic, off the connections' readers: each report
// judged on its own, what the node does not serve skipped, what nobody can
// tell about while the store is away held (bounded) and staged once it is
// back, and every charged subscription's quota checked after staging.
#include "internal/application/node/services/node_traffic_intake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "internal/application/subscription/services/traffic_limit_check.hpp"
#include "tests/support/logs.hpp"

namespace tavok::application::node {
namespace {

using namespace std::chrono;
using Buffered = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>;

struct IntakeBuffer : SubscriptionTrafficBufferWriter {
  void AddTraffic(std::uint64_t node, std::uint64_t sub, std::int64_t up, std::int64_t down) override {
    std::lock_guard lock(mu);
    added.emplace_back(node, sub, up, down);
  }
  bool WaitStaged(std::chrono::milliseconds) override {
    std::lock_guard lock(mu);
    staged_at = added.size();
    return true;
  }
  std::vector<Buffered> Snapshot() {
    std::lock_guard lock(mu);
    return added;
  }
  std::mutex mu;
  std::vector<Buffered> added;
  std::size_t staged_at = 0;  // what was added when the last wait for staging began
};

// The subscriptions node 77 serves, by public id; while `away`, every name
// the node's list lacks is unknown.
struct IntakeServed : ServedSubscriptions {
  ServedResolution Resolve(const shared::Context&, std::uint64_t, const std::vector<std::string>& sids) override {
    std::lock_guard lock(mu);
    ++calls;
    ServedResolution out;
    for (const auto& s : sids) {
      if (auto it = known.find(s); it != known.end()) {
        out.IDs[s] = it->second;
      } else if (away) {
        out.Unknown.push_back(s);
      }
    }
    return out;
  }
  std::mutex mu;
  std::map<std::string, std::uint64_t> known;
  bool away = false;
  int calls = 0;
};

struct IntakeQuotaChecks : subscription::TrafficLimitCheck {
  void CheckAndEnforceTrafficLimit(const shared::Context&, std::uint64_t id) const override {
    std::lock_guard lock(mu);
    checked.push_back(id);
    staged_before_check = buffer->staged_at;
  }
  void CheckAndEnforceForwardTrafficLimit(const shared::Context&, std::uint64_t) const override {}
  mutable std::mutex mu;
  mutable std::vector<std::uint64_t> checked;
  mutable std::size_t staged_before_check = 0;
  std::shared_ptr<IntakeBuffer> buffer;
};

class NodeTrafficIntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served_->known = {{"sub_A", 1}, {"sub_C", 3}, {"sub_D", 4}, {"sub_E", 5}};
    quota_->buffer = buffer_;
    NodeTrafficIntake::Options o;
    o.held_per_node = 3;
    o.held_for = minutes(5);
    o.clock = [this] { return now_.load(); };
    intake_ = std::make_unique<NodeTrafficIntake>(served_, buffer_, quota_, logs_.Logger(), o);
  }
  void Send(std::vector<SubscriptionUsageReportItem> reports) {
    intake_->Accept(77, std::move(reports));
    intake_->WaitIdle();
  }
  void Retry() {
    intake_->RetryHeld();
    intake_->WaitIdle();
  }
  void Away(bool away) {
    std::lock_guard lock(served_->mu);
    served_->away = away;
  }
  void Serve(const std::string& sid, std::uint64_t id) {
    std::lock_guard lock(served_->mu);
    served_->known[sid] = id;
  }
  std::vector<nlohmann::json> Dropped() { return logs_.WithMessage("held traffic dropped"); }

  std::atomic<steady_clock::time_point> now_{steady_clock::time_point() + hours(1)};
  testing::LogCapture logs_;
  std::shared_ptr<IntakeBuffer> buffer_ = std::make_shared<IntakeBuffer>();
  std::shared_ptr<IntakeServed> served_ = std::make_shared<IntakeServed>();
  std::shared_ptr<IntakeQuotaChecks> quota_ = std::make_shared<IntakeQuotaChecks>();
  std::unique_ptr<NodeTrafficIntake> intake_;
};

TEST_F(NodeTrafficIntakeTest, EachReportIsJudgedOnItsOwn) {
  Send({{"sub_A", 100, 200},
        {"sub_B", 1, 1},
        {"sub_A", 0, 0},
        {"sub_C", -1, 5},
        {"sub_D", (std::int64_t{1} << 40) + 1, 0},
        {"sub_E", std::int64_t{1} << 40, 0},
        {"sub_A", 3, 4},
        {"", 9, 9}});
  EXPECT_EQ(buffer_->Snapshot(),
            (std::vector<Buffered>{{77, 1, 100, 200}, {77, 5, std::int64_t{1} << 40, 0}, {77, 1, 3, 4}}));
  EXPECT_EQ(served_->calls, 1);  // every id in one look-up
  // Each subscription charged, once, after the buffer staged its bytes.
  EXPECT_EQ(quota_->checked, (std::vector<std::uint64_t>{1, 5}));
  EXPECT_EQ(quota_->staged_before_check, 3u);
  const auto skipped = logs_.WithMessage("subscription SID not found or not served by node, skipping");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0]["subscription_sid"], "sub_B");
  EXPECT_EQ(logs_.WithMessage("negative traffic rejected").size(), 1u);
  EXPECT_EQ(logs_.WithMessage("excessive traffic rejected").size(), 1u);
  const auto added = logs_.WithMessage("traffic added to buffer");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]["added_count"], 3);
}

// While the store cannot tell, reports of subscriptions the node's list
// lacks are held, summed per subscription, and staged exactly once the
// store answers; those it then says the node does not serve are let go.
TEST_F(NodeTrafficIntakeTest, WhatNobodyCanTellAboutIsHeldAndStagedOnceTheStoreAnswers) {
  Away(true);
  Send({{"sub_A", 1, 2}, {"sub_N", 10, 20}, {"sub_S", 7, 7}, {"usr_X", 5, 5}, {"sub_" + std::string(100, 'x'), 5, 5}});
  Send({{"sub_N", 5, 5}, {"sub_N", -1, 0}});
  Retry();
  EXPECT_EQ(buffer_->Snapshot(), (std::vector<Buffered>{{77, 1, 1, 2}})) << "only the known subscription is staged";
  EXPECT_EQ(logs_.WithMessage("subscription SID not found or not served by node, skipping").size(), 2u)
      << "what cannot name a subscription is not held";
  EXPECT_EQ(quota_->checked, (std::vector<std::uint64_t>{1}));

  Away(false);
  Serve("sub_N", 9);
  Retry();
  EXPECT_EQ(buffer_->Snapshot(), (std::vector<Buffered>{{77, 1, 1, 2}, {77, 9, 15, 25}}));
  EXPECT_EQ(quota_->checked, (std::vector<std::uint64_t>{1, 9}));
  const auto staged = logs_.WithMessage("held traffic staged");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0]["reports"], 2);
  EXPECT_TRUE(Dropped().empty()) << "sub_S turned out not served: skipped, not lost to the stall";

  Retry();  // nothing held any more
  EXPECT_EQ(buffer_->Snapshot().size(), 2u);
}

// Held traffic is bounded per node, in subscriptions and in time; what
// falls over either bound, and what is still held when the intake closes,
// is dropped and logged at warn with its bytes. A closed intake refuses
// new events.
TEST_F(NodeTrafficIntakeTest, HeldTrafficIsBoundedAndWhatFallsOverIsLoggedWithItsBytes) {
  Away(true);
  Send({{"sub_1", 1, 1}, {"sub_2", 2, 2}, {"sub_3", 3, 3}, {"sub_4", 4, 40}, {"sub_5", 5, 50}});
  auto dropped = Dropped();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["reason"], "too many subscriptions held for the node");
  EXPECT_EQ(dropped[0]["reports"], 2);
  EXPECT_EQ(dropped[0]["upload"], 9);
  EXPECT_EQ(dropped[0]["download"], 90);
  EXPECT_EQ(dropped[0]["level"], "WARN");

  now_ = now_.load() + minutes(4);
  Send({{"sub_3", 30, 30}, {"sub_6", 6, 6}});  // a held one grows; a fourth does not fit
  now_ = now_.load() + minutes(1);
  Retry();
  dropped = Dropped();
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(dropped[1]["reason"], "too many subscriptions held for the node");
  EXPECT_EQ(dropped[1]["upload"], 6);
  EXPECT_EQ(dropped[2]["reason"], "held too long");
  EXPECT_EQ(dropped[2]["reports"], 4);
  EXPECT_EQ(dropped[2]["upload"], 1 + 2 + 3 + 30);

  Send({{"sub_7", 70, 7}});
  intake_->Close();
  dropped = Dropped();
  ASSERT_EQ(dropped.size(), 4u);
  EXPECT_EQ(dropped[3]["reason"], "shutting down");
  EXPECT_EQ(dropped[3]["upload"], 70);
  EXPECT_TRUE(buffer_->Snapshot().empty());

  intake_->Accept(77, {{"sub_A", 1, 1}});
  EXPECT_EQ(logs_.WithMessage("traffic event refused: agent intake closed").size(), 1u);
  EXPECT_TRUE(buffer_->Snapshot().empty());
}

// At shutdown what is held gets one more chance: the store answering by
// then stages it.
TEST_F(NodeTrafficIntakeTest, ClosingStagesWhatTheStoreCanTellAboutByThen) {
  Away(true);
  Send({{"sub_N", 10, 20}});
  Away(false);
  Serve("sub_N", 9);
  intake_->Close();
  EXPECT_EQ(buffer_->Snapshot(), (std::vector<Buffered>{{77, 9, 10, 20}}));
  EXPECT_TRUE(Dropped().empty());
}

}  // namespace
}  // namespace tavok::application::node
