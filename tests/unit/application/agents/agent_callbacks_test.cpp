/*
 * Drives the four connection callbacks, online and offline for nodes and for forward agents,
 * against in-memory fakes plus a real AdminHub with one registered stream. The fixture puts the
 * fakes into one ConnectionCallbackDeps by shared pointer, so a flag changed on a fake between two
 * calls is what the next callback sees. Results are read back as plain strings: configuration
 * pushes, event names drained from the stream, alerts, relayed events and captured log messages.
 * The tests check them straight after each call without waiting, so they count on a callback
 * having done its work when it returns.
 */
#include "internal/application/agents/agent_callbacks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/application/adminhub/admin_hub.hpp"
#include "internal/application/telegram/alert_ports.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::application::agents {
namespace {

using namespace std::chrono_literals;

// An unreadable node is reported by throwing a not-found error, whereas the agent reader can also
// return an empty optional. The SID is built from the requested id, so "node_4" in an expectation
// proves that id 4 was looked up.
struct FakeNodes : NodeFactsReader {
  NodeFacts GetNodeFacts(const shared::Context&, std::uint64_t id) override {
    if (missing) throw shared::errors::NewNotFoundError("node not found");
    NodeFacts f = facts;
    f.SID = "node_" + std::to_string(id);
    return f;
  }
  NodeFacts facts{"", "Edge", false, std::nullopt};
  bool missing = false;
};

// Fails in two ways that the callbacks must tell apart: an exception for a failed read, an empty
// optional for a deleted agent. The exception is checked first, so it wins when both flags are
// set.
struct FakeAgents : AgentFactsReader {
  std::optional<AgentFacts> GetAgentFacts(const shared::Context&, std::uint64_t id) override {
    if (fail) throw std::runtime_error("db down");
    if (deleted) return std::nullopt;
    AgentFacts f = facts;
    f.SID = "fa_" + std::to_string(id);
    return f;
  }
  AgentFacts facts{"", "Relay", false};
  bool deleted = false;
  bool fail = false;
};

// One object stands in for both syncers, so a single list shows node and agent pushes in the order
// they were made.
struct FakeSync : NodeConfigFullSyncer, AgentConfigFullSyncer {
  void FullSyncToNode(const shared::Context&, std::uint64_t id) override {
    // Recorded before the possible throw, so a push that fails still leaves its entry.
    synced.push_back("node " + std::to_string(id));
    if (fail) throw std::runtime_error("queue full");
  }
  void FullSyncToAgent(const shared::Context&, std::uint64_t id) override {
    synced.push_back("agent " + std::to_string(id));
    if (fail) throw std::runtime_error("queue full");
  }
  std::vector<std::string> synced;
  bool fail = false;
};

// Flattens each alert command into one string, so a single comparison covers kind, id, SID, name,
// mute flag and order.
struct RecordingAlerts : telegram::AgentAlertNotifier {
  void NotifyNodeOnline(const shared::Context&, const telegram::NotifyNodeOnlineCommand& c) override {
    calls.push_back("node online " + std::to_string(c.NodeID) + " " + c.NodeSID + " " + c.NodeName +
                    (c.MuteNotification ? " muted" : ""));
  }
  void NotifyNodeOffline(const shared::Context&, const telegram::NotifyNodeOfflineCommand& c) override {
    calls.push_back("node offline " + std::to_string(c.NodeID) + " " + c.NodeSID + " " + c.NodeName +
                    (c.MuteNotification ? " muted" : ""));
    // Filled by the two offline methods only, so its positions follow the offline alerts and not
    // the entries of calls.
    seen.push_back(c.LastSeenAt);
  }
  void NotifyAgentOnline(const shared::Context&, const telegram::NotifyAgentOnlineCommand& c) override {
    calls.push_back("agent online " + std::to_string(c.AgentID) + " " + c.AgentSID + " " + c.AgentName +
                    (c.MuteNotification ? " muted" : ""));
  }
  void NotifyAgentOffline(const shared::Context&, const telegram::NotifyAgentOfflineCommand& c) override {
    calls.push_back("agent offline " + std::to_string(c.AgentID) + " " + c.AgentSID + " " + c.AgentName +
                    (c.MuteNotification ? " muted" : ""));
    seen.push_back(c.LastSeenAt);
  }
  std::vector<std::string> calls;
  std::vector<std::optional<shared::Instant>> seen;
};

// The other server processes, as the callbacks see them.
struct RecordingRelay : AgentEventRelay {
  void RelayAdminEvent(std::string_view event, const std::string& sid, const std::string& name) override {
    relayed.push_back(std::string(event) + " " + sid + " " + name);
  }
  bool HeldElsewhere(AgentSide side, std::uint64_t id) override {
    // The key is the side's name with the id directly after it, as in "node5"; entries a test puts
    // in elsewhere must have the same form.
    return elsewhere.count(std::string(SideName(side)) + std::to_string(id)) > 0;
  }
  std::vector<std::string> relayed;
  std::set<std::string> elsewhere;
};

// SetUp leaves the relay unassigned; a test about several processes sets it on deps_ itself before
// the first callback.
class AgentCallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = std::make_shared<adminhub::AdminHub>(testing::QuietLogger(),
                                                  testing::UnlimitedRecords(testing::QuietLogger()), std::nullopt);
    admin_->Start();
    // Registered before any callback runs, so that the stream is there to receive the events they
    // broadcast.
    stream_ = admin_->RegisterConnWithSubscription("c", 1, {}, {}, true, true);
    deps_.NodeConfig = sync_;
    deps_.Nodes = nodes_;
    deps_.AgentConfig = sync_;
    deps_.Agents = agents_;
    deps_.Admin = admin_;
    deps_.Alerts = alerts_;
    deps_.Logger = logs_.Logger();
  }
  // Draining empties the stream's queue, so each call returns only the events since the previous
  // one.
  std::vector<std::string> Events() {
    std::vector<adminhub::Frame> frames;
    stream_->Send.Drain(frames);
    std::vector<std::string> out;
    for (const auto& f : frames) {
      // Skips the 7 characters of "event: " and reads to the end of that line: "event:
      // node:online" gives "node:online". Every frame is expected to have such a line.
      const auto at = f->find("event: ") + 7;
      out.push_back(f->substr(at, f->find('\n', at) - at));
    }
    return out;
  }

  // Only a source of a fixed time for the expectations; it is not handed to deps_.
  testing::ManualClock clock_{shared::Instant{} + std::chrono::hours(24 * 20000)};
  testing::LogCapture logs_;
  std::shared_ptr<FakeNodes> nodes_ = std::make_shared<FakeNodes>();
  std::shared_ptr<FakeAgents> agents_ = std::make_shared<FakeAgents>();
  std::shared_ptr<FakeSync> sync_ = std::make_shared<FakeSync>();
  std::shared_ptr<RecordingAlerts> alerts_ = std::make_shared<RecordingAlerts>();
  ConnectionCallbackDeps deps_;
  std::shared_ptr<adminhub::AdminHub> admin_;
  std::shared_ptr<adminhub::SSEConn> stream_;
};

TEST_F(AgentCallbacksTest, AnAgentComingOnlineIsSyncedAnnouncedAndAlerted) {
  nodes_->facts.MuteNotification = true;
  OnNodeOnline(4, deps_);
  agents_->facts.MuteNotification = true;
  OnAgentOnline(9, deps_);
  EXPECT_EQ(sync_->synced, (std::vector<std::string>{"node 4", "agent 9"}));
  EXPECT_EQ(Events(), (std::vector<std::string>{"node:online", "agent:online"}));
  // The mute flag goes with the alert; the alerts decide what it means.
  EXPECT_EQ(alerts_->calls,
            (std::vector<std::string>{"node online 4 node_4 Edge muted", "agent online 9 fa_9 Relay muted"}));

  // A failed configuration push does not hold back the event or the alert.
  sync_->fail = true;
  OnNodeOnline(5, deps_);
  OnAgentOnline(10, deps_);
  // Just the second pair, since the first was drained above; the alert list is never cleared and
  // so counts 2 + 2 = 4.
  EXPECT_EQ(Events(), (std::vector<std::string>{"node:online", "agent:online"}));
  EXPECT_EQ(alerts_->calls.size(), 4u);
  EXPECT_EQ(logs_.WithMessage("failed to sync config to node on connect").size(), 1u);
  EXPECT_EQ(logs_.WithMessage("failed to sync config to agent on connect").size(), 1u);
}

// A node's offline alert counts from its stored last contact (the alert
// takes now when it has none); a forward agent's from the moment it went.
TEST_F(AgentCallbacksTest, OfflineAlertsCarryTheLastSeenTimeTheyCountFrom) {
  const auto seen = clock_.Now() - 3min;
  nodes_->facts.LastSeenAt = seen;
  OnNodeOffline(6, deps_);
  // The same node again without a stored contact, to show that the missing time is passed on as
  // empty and not filled in by the callback.
  nodes_->facts.LastSeenAt.reset();
  OnNodeOffline(6, deps_);
  OnAgentOffline(11, deps_);
  EXPECT_EQ(Events(), (std::vector<std::string>{"node:offline", "node:offline", "agent:offline"}));
  EXPECT_EQ(alerts_->calls, (std::vector<std::string>{"node offline 6 node_6 Edge", "node offline 6 node_6 Edge",
                                                      "agent offline 11 fa_11 Relay"}));
  EXPECT_EQ(alerts_->seen, (std::vector<std::optional<shared::Instant>>{seen, std::nullopt, std::nullopt}));
}

TEST_F(AgentCallbacksTest, WhatCannotBeReadProducesNoEventAndNoAlert) {
  nodes_->missing = true;
  OnNodeOnline(7, deps_);
  OnNodeOffline(7, deps_);
  agents_->deleted = true;  // deleted while connected: nothing, and nothing logged
  OnAgentOnline(12, deps_);
  OnAgentOffline(12, deps_);
  // The deleted flag is still set, but the fake looks at this one first, so agent 13 gets the
  // exception.
  agents_->fail = true;
  OnAgentOnline(13, deps_);
  OnAgentOffline(13, deps_);
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(alerts_->calls.empty());
  // The online callbacks push configuration even when the facts cannot be read; the offline ones
  // push nothing, so each id appears once.
  EXPECT_EQ(sync_->synced, (std::vector<std::string>{"node 7", "agent 12", "agent 13"}));
  EXPECT_EQ(logs_.WithMessage("failed to get node for SSE broadcast").size(), 1u);
  EXPECT_EQ(logs_.WithMessage("failed to get node for offline notification").size(), 1u);
  // One entry, though two agents came online: it belongs to agent 13, whose read threw. Deleted
  // agent 12 would make it two if it were logged.
  EXPECT_EQ(logs_.WithMessage("failed to get agent for SSE broadcast").size(), 1u);
  EXPECT_EQ(logs_.WithMessage("failed to get agent for offline notification").size(), 1u);
}

// With several server processes, the events also reach the browsers of
// the others, and an agent that has already reconnected to another
// process raises no offline event or alert where its old connection ended.
TEST_F(AgentCallbacksTest, OtherProcessesHearTheEventsAndAMovedAgentIsNotOffline) {
  auto relay = std::make_shared<RecordingRelay>();
  deps_.Relay = relay;
  // Node 5 and agent 10 are marked as held by another process, while node 4 and agent 9 are not.
  // Of the six callbacks below, the last two must therefore leave no trace in the relay, the
  // stream or the alerts.
  relay->elsewhere = {"node5", "agent10"};
  OnNodeOnline(4, deps_);
  OnAgentOnline(9, deps_);
  OnNodeOffline(4, deps_);
  OnAgentOffline(9, deps_);
  OnNodeOffline(5, deps_);
  OnAgentOffline(10, deps_);
  EXPECT_EQ(relay->relayed, (std::vector<std::string>{"node:online node_4 Edge", "agent:online fa_9 Relay",
                                                      "node:offline node_4 Edge", "agent:offline fa_9 Relay"}));
  EXPECT_EQ(Events(), (std::vector<std::string>{"node:online", "agent:online", "node:offline", "agent:offline"}));
  EXPECT_EQ(alerts_->calls, (std::vector<std::string>{"node online 4 node_4 Edge", "agent online 9 fa_9 Relay",
                                                      "node offline 4 node_4 Edge", "agent offline 9 fa_9 Relay"}));
}

}  // namespace
}  // namespace tavok::application::agents
