/*
 * Exercises the two free functions that react to a node coming online or going offline: they look
 * up the node's facts, broadcast an event to administrators and raise an alert, and the online one
 * also pushes the configuration. Facts, sync and alerts are fakes that record or fail on demand,
 * while the admin hub is real and its events are read back from a subscribed stream. Each step may
 * fail without an exception reaching the caller, so the tests check the log as well as the
 * effects.
 */
#include "internal/application/agenthub/agent_callbacks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/application/adminhub/admin_hub.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::application::agenthub {
namespace {

using namespace std::chrono_literals;

struct FakeNodes : NodeFactsReader {
  NodeFacts GetNodeFacts(const shared::Context&, std::uint64_t id) override {
    if (missing) throw shared::errors::NewNotFoundError("node not found");
    // Works on a copy, so the SID made from the id is not written back into the facts a test has
    // set.
    NodeFacts f = facts;
    f.SID = "node_" + std::to_string(id);
    return f;
  }
  NodeFacts facts{"", "Edge", false, std::nullopt};
  bool missing = false;
};

struct FakeSync : NodeConfigFullSyncer {
  void FullSyncToNode(const shared::Context&, std::uint64_t id) override {
    // Recorded before the throw, so a failed push still counts as attempted.
    synced.push_back(id);
    if (fail) throw std::runtime_error("queue full");
  }
  std::vector<std::uint64_t> synced;
  bool fail = false;
};

struct RecordingAlerts : NodeAlertNotifier {
  void NotifyNodeOnline(const shared::Context&, std::uint64_t id, const std::string& sid, const std::string& name,
                        bool muted) override {
    calls.push_back("online " + std::to_string(id) + " " + sid + " " + name + (muted ? " muted" : ""));
  }
  void NotifyNodeOffline(const shared::Context&, std::uint64_t id, const std::string& sid, const std::string& name,
                         shared::Instant last_seen, int minutes, bool muted) override {
    calls.push_back("offline " + std::to_string(id) + " " + sid + " " + name + (muted ? " muted" : ""));
    seen.push_back(last_seen);
    offline_minutes.push_back(minutes);
  }
  std::vector<std::string> calls;
  std::vector<shared::Instant> seen;
  std::vector<int> offline_minutes;
};

class AgentCallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = std::make_shared<adminhub::AdminHub>(testing::QuietLogger(), std::nullopt);
    // Subscribed before any callback runs, so the events broadcast later are queued on this stream
    // for Events to read.
    stream_ = admin_->RegisterConnWithSubscription("c", 1, {}, {}, true, false);
    deps_.ConfigSync = sync_;
    deps_.Nodes = nodes_;
  }
  std::vector<std::string> Events() {
    std::vector<adminhub::Frame> frames;
    // Draining empties the queue, so each call returns just the events since the previous one.
    stream_->Send.Drain(frames);
    std::vector<std::string> out;
    for (const auto& f : frames) {
      // The 7 is the length of "event: ". From "event: node:online" and a newline this cuts out
      // "node:online"; a frame is expected to have such a line.
      const auto at = f->find("event: ") + 7;
      out.push_back(f->substr(at, f->find('\n', at) - at));
    }
    return out;
  }

  testing::ManualClock clock_{shared::Instant{} + std::chrono::hours(24 * 20000)};
  testing::LogCapture logs_;
  std::shared_ptr<FakeNodes> nodes_ = std::make_shared<FakeNodes>();
  std::shared_ptr<FakeSync> sync_ = std::make_shared<FakeSync>();
  RecordingAlerts alerts_;
  NodeCallbackDeps deps_;
  std::shared_ptr<adminhub::AdminHub> admin_;
  std::shared_ptr<adminhub::SSEConn> stream_;
};

TEST_F(AgentCallbacksTest, ANodeComingOnlineIsSyncedAnnouncedAndAlerted) {
  // Muting does not suppress the call: the flag is passed on and the notifier is left to act on
  // it.
  nodes_->facts.MuteNotification = true;
  OnNodeOnline(4, deps_, admin_.get(), &alerts_, logs_.Logger());
  EXPECT_EQ(sync_->synced, std::vector<std::uint64_t>{4});
  EXPECT_EQ(Events(), std::vector<std::string>{"node:online"});
  EXPECT_EQ(alerts_.calls, std::vector<std::string>{"online 4 node_4 Edge muted"});

  // A failed configuration push does not hold back the event or the alert.
  sync_->fail = true;
  OnNodeOnline(5, deps_, admin_.get(), &alerts_, logs_.Logger());
  EXPECT_EQ(Events(), std::vector<std::string>{"node:online"});
  EXPECT_EQ(alerts_.calls.size(), 2u);
  EXPECT_EQ(logs_.WithMessage("failed to sync config to node on connect").size(), 1u);
}

TEST_F(AgentCallbacksTest, AnOfflineAlertCarriesTheLastSeenTime) {
  // Three minutes before the manual clock's present, which is where the 3 offline minutes below
  // come from.
  const auto seen = clock_.Now() - 3min;
  nodes_->facts.LastSeenAt = seen;
  OnNodeOffline(6, deps_, admin_.get(), &alerts_, logs_.Logger());
  EXPECT_EQ(Events(), std::vector<std::string>{"node:offline"});
  ASSERT_EQ(alerts_.seen.size(), 1u);
  EXPECT_EQ(alerts_.seen[0], seen);
  EXPECT_EQ(alerts_.offline_minutes[0], 3);

  // Without a last-seen time the present moment stands in for it, so the alert reports 0 minutes
  // offline.
  nodes_->facts.LastSeenAt.reset();
  OnNodeOffline(6, deps_, admin_.get(), &alerts_, logs_.Logger());
  EXPECT_EQ(alerts_.seen[1], clock_.Now());
  EXPECT_EQ(alerts_.offline_minutes[1], 0);
}

TEST_F(AgentCallbacksTest, ANodeThatCannotBeReadProducesNoEventAndNoAlert) {
  nodes_->missing = true;
  OnNodeOnline(7, deps_, admin_.get(), &alerts_, logs_.Logger());
  OnNodeOffline(7, deps_, admin_.get(), &alerts_, logs_.Logger());
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(alerts_.calls.empty());
  // The push needs just the id and does not depend on the facts, so the online callback still
  // syncs node 7 although its look-up fails.
  EXPECT_EQ(sync_->synced, std::vector<std::uint64_t>{7});
  // The two callbacks log different messages, so each failure is found exactly once.
  EXPECT_EQ(logs_.WithMessage("failed to get node for SSE broadcast").size(), 1u);
  EXPECT_EQ(logs_.WithMessage("failed to get node for offline notification").size(), 1u);
}

}  // namespace
}  // namespace tavok::application::agenthub
