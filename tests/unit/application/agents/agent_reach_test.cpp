// Several server processes in one test program: each "process" is a real
// AgentHub with its AgentReach, joined by an in-memory channel that
// delivers each message to every subscriber in publishing order on a
// thread of its own (as Redis does), and by one shared presence map.
#include "internal/application/agents/agent_reach.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/agents/change_announcer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/one_process_presence.hpp"

namespace tavok::application::agents {
namespace {

using agenthub::AgentConnection;
using agenthub::AgentHubConfig;
using agenthub::AgentHubConn;
using agenthub::AgentHubReceivers;
using agenthub::AgentHubReceiversRelay;
using agenthub::HubConn;
using agenthub::HubError;
using agenthub::kSendQueueCapacity;
using agenthub::NodeHubConn;

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Eventually;

class ReachTestConnection : public AgentConnection {
 public:
  void CloseNetwork() override { ++closes; }
  void GoAway() override {}
  std::atomic<int> closes{0};
};

// Redis PUBLISH/SUBSCRIBE in memory: each subscriber gets every message in
// publishing order, on its own delivery thread.
class ReachTestBus {
 public:
  struct Subscriber {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queue;
    bool done = false;
    std::function<void(std::string_view)> deliver;
    std::thread thread;
  };

  ~ReachTestBus() { Close(); }

  // Delivers what is queued, then ends the delivery threads.
  void Close() {
    for (auto& s : subscribers_) {
      {
        std::lock_guard lock(s->mu);
        s->done = true;
      }
      s->cv.notify_all();
      if (s->thread.joinable()) s->thread.join();
    }
  }

  void Subscribe(std::function<void(std::string_view)> deliver) {
    auto s = std::make_unique<Subscriber>();
    s->deliver = std::move(deliver);
    Subscriber* raw = s.get();
    s->thread = std::thread([raw] {
      std::unique_lock lock(raw->mu);
      for (;;) {
        raw->cv.wait(lock, [raw] { return raw->done || !raw->queue.empty(); });
        if (raw->queue.empty()) return;
        std::string m = std::move(raw->queue.front());
        raw->queue.pop_front();
        lock.unlock();
        raw->deliver(m);
        lock.lock();
      }
    });
    std::lock_guard lock(mu_);
    subscribers_.push_back(std::move(s));
  }

  long long Publish(const std::string& payload) {
    std::lock_guard lock(mu_);
    if (down_) throw std::runtime_error("redis is down");
    for (auto& s : subscribers_) {
      {
        std::lock_guard q(s->mu);
        s->queue.push_back(payload);
      }
      s->cv.notify_all();
    }
    return static_cast<long long>(subscribers_.size());
  }

  void SetDown(bool down) {
    std::lock_guard lock(mu_);
    down_ = down;
  }

 private:
  std::mutex mu_;
  bool down_ = false;
  std::vector<std::unique_ptr<Subscriber>> subscribers_;
};

// The channel of one process. While the bus is down a notice is kept and
// sent once it is up again (Resend), as the Redis channel does.
std::string ReachTestPresenceKey(AgentSide side, std::uint64_t id) {
  return std::string(SideName(side)) + std::to_string(id);
}

class ReachTestChannel : public AgentChannel {
 public:
  ReachTestChannel(std::shared_ptr<ReachTestBus> bus, std::shared_ptr<std::map<std::string, std::string>> marks,
                   std::shared_ptr<std::mutex> marks_mu)
      : bus_(std::move(bus)), marks_(std::move(marks)), marks_mu_(std::move(marks_mu)) {}
  long long Publish(const shared::Context&, const std::string& payload) override { return bus_->Publish(payload); }
  bool Announce(const shared::Context&, const std::string& payload) override {
    std::lock_guard lock(mu_);
    if (kept_.empty()) {
      try {
        bus_->Publish(payload);
        return true;
      } catch (const std::exception&) {
      }
    }
    kept_.push_back(payload);
    return false;
  }
  void PublishTakeover(const shared::Context&, const std::string& payload, AgentSide side, std::uint64_t id,
                       const std::string& holder) override {
    // The mark and the notice in one step, as the Redis script does.
    std::lock_guard lock(*marks_mu_);
    (*marks_)[ReachTestPresenceKey(side, id)] = holder;
    bus_->Publish(payload);
  }
  bool Up() const override { return true; }
  void Resend() {
    std::lock_guard lock(mu_);
    for (const auto& payload : kept_) bus_->Publish(payload);
    kept_.clear();
  }

 private:
  std::shared_ptr<ReachTestBus> bus_;
  std::shared_ptr<std::map<std::string, std::string>> marks_;
  std::shared_ptr<std::mutex> marks_mu_;
  std::mutex mu_;
  std::vector<std::string> kept_;
};

// The presence store of every process.
class ReachTestPresence : public AgentPresence {
 public:
  ReachTestPresence(std::shared_ptr<std::map<std::string, std::string>> marks, std::shared_ptr<std::mutex> mu,
                    std::string origin)
      : marks_(std::move(marks)), mu_(std::move(mu)), origin_(std::move(origin)) {
    Join(shared::Context::Background());
  }
  void Mark(const shared::Context&, AgentSide side, std::uint64_t id) override {
    std::lock_guard lock(*mu_);
    (*marks_)[Key(side, id)] = origin_;
  }
  void Clear(const shared::Context&, AgentSide side, std::uint64_t id) override {
    std::lock_guard lock(*mu_);
    auto it = marks_->find(Key(side, id));
    if (it != marks_->end() && it->second == origin_) marks_->erase(it);
  }
  void Renew(const shared::Context&, const std::vector<std::pair<AgentSide, std::uint64_t>>&) override {}
  std::optional<std::string> Holder(const shared::Context&, AgentSide side, std::uint64_t id) override {
    std::lock_guard lock(*mu_);
    auto it = marks_->find(Key(side, id));
    if (it == marks_->end()) return std::nullopt;
    return it->second;
  }
  static std::string Key(AgentSide side, std::uint64_t id) { return ReachTestPresenceKey(side, id); }
  // The live processes, as marks under their own key.
  void Join(const shared::Context&) override {
    std::lock_guard lock(*mu_);
    (*marks_)["process " + origin_] = origin_;
  }
  std::vector<std::string> Processes(const shared::Context&) override {
    std::lock_guard lock(*mu_);
    std::vector<std::string> out;
    for (const auto& [key, origin] : *marks_) {
      if (key.starts_with("process ")) out.push_back(origin);
    }
    return out;
  }
  void Leave(const shared::Context&) override {
    std::lock_guard lock(*mu_);
    marks_->erase("process " + origin_);
  }

 private:
  std::shared_ptr<std::map<std::string, std::string>> marks_;
  std::shared_ptr<std::mutex> mu_;
  std::string origin_;
};

// What the notices asked of one process: "kind id [rule change]".
class ReachTestPushes : public AgentNoticeReceiver {
 public:
  void OnNotice(const shared::Context&, const AgentNotice& n) override {
    std::string line = n.Kind + " " + std::to_string(n.ID);
    if (!n.RuleSID.empty()) line += " " + n.RuleSID + " " + n.Change;
    if (!n.Data.empty()) line += " " + n.Data;
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The relay the reach hands notices through, bound to what records them.
std::shared_ptr<AgentNoticeReceiverRelay> Notices(std::shared_ptr<AgentNoticeReceiver> pushes) {
  auto relay = AgentNoticeReceiverRelay::New("agent notice receiver");
  relay->Bind(std::move(pushes));
  return relay;
}

struct ReachTestProcess {
  std::string origin;
  std::shared_ptr<ReachTestChannel> channel;
  std::shared_ptr<AgentHub> hub;
  std::shared_ptr<AgentReach> reach;
  // How the use cases announce their changes through the reach.
  std::shared_ptr<ChangeAnnouncer> changes;
  std::shared_ptr<ReachTestPushes> pushes = std::make_shared<ReachTestPushes>();
  std::shared_ptr<std::atomic<int>> offline = std::make_shared<std::atomic<int>>(0);
  std::map<std::uint64_t, std::shared_ptr<NodeHubConn>> nodes;
  std::map<std::uint64_t, std::shared_ptr<AgentHubConn>> agents;

  // Everything queued to a connection so far.
  static std::vector<std::string> Queued(HubConn<std::string>& conn) {
    std::vector<std::string> out;
    conn.Send.Drain(out);
    return out;
  }
};

class AgentReachTest : public ::testing::Test {
 protected:
  ReachTestProcess& Start(const std::string& origin, std::chrono::milliseconds reply_timeout = 2s,
                          std::chrono::milliseconds takeover_hold = 0ms) {
    auto p = std::make_unique<ReachTestProcess>();
    p->origin = origin;
    auto receivers = std::make_shared<AgentHubReceivers>();
    receivers->NodeOffline = [offline = p->offline](std::uint64_t) { ++*offline; };
    receivers->AgentOffline = [offline = p->offline](std::uint64_t) { ++*offline; };
    auto relay = AgentHubReceiversRelay::New("agent hub receivers");
    relay->Bind(receivers);
    auto presence = std::make_shared<ReachTestPresence>(marks_, marks_mu_, origin);
    p->hub = std::make_shared<AgentHub>(testing::QuietLogger(), AgentHubConfig{60000, takeover_hold}, relay, presence,
                                        shared::utils::TaskLane::OnOwnPool("hub-callback", 1, testing::QuietLogger()),
                                        testing::UnlimitedRecords(testing::QuietLogger()));
    p->hub->Start();
    AgentReachOptions options;
    options.ReplyTimeout = reply_timeout;
    p->channel = std::make_shared<ReachTestChannel>(bus_, marks_, marks_mu_);
    p->reach = std::make_shared<AgentReach>(
        p->hub, origin, presence, p->channel, Notices(p->pushes), testing::QuietLogger(),
        shared::utils::TaskLane::OnOwnPool("agent-push", 4, testing::QuietLogger()), options);
    p->changes = std::make_shared<ChangeAnnouncer>(p->reach);
    receivers->Takeovers = p->reach;
    bus_->Subscribe([reach = p->reach.get()](std::string_view m) { reach->Receive(m); });
    processes_.push_back(std::move(p));
    return *processes_.back();
  }

  void ConnectNode(ReachTestProcess& p, std::uint64_t id) {
    p.nodes[id] = p.hub->RegisterNodeAgent(id, std::make_shared<ReachTestConnection>());
    p.hub->WaitCallbacks();  // its presence mark
  }
  void ConnectAgent(ReachTestProcess& p, std::uint64_t id) {
    p.agents[id] = p.hub->RegisterAgent(id, std::make_shared<ReachTestConnection>());
    p.hub->WaitCallbacks();
  }

  // Lets every message published so far be delivered and handled.
  void Settle() {
    std::this_thread::sleep_for(50ms);
    for (auto& p : processes_) p->reach->WaitPushes();
  }

  void TearDown() override {
    bus_->Close();
    for (auto& p : processes_) p->reach->Stop();
  }

  std::shared_ptr<std::map<std::string, std::string>> marks_ = std::make_shared<std::map<std::string, std::string>>();
  std::shared_ptr<std::mutex> marks_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<ReachTestBus> bus_ = std::make_shared<ReachTestBus>();
  std::vector<std::unique_ptr<ReachTestProcess>> processes_;
};

// A change announced by either process runs once, in the process whose hub
// holds the agent, and nowhere when no process does.
TEST_F(AgentReachTest, ANoticeRunsOnceWhereTheAgentIsHeld) {
  struct Case {
    const char* name;
    int maker;   // 0 or 1
    int holder;  // 0, 1, or -1 for nobody
  };
  const Case cases[] = {
      {"maker holds it", 0, 0}, {"the other holds it", 0, 1}, {"nobody holds it", 0, -1},
      {"maker holds it", 1, 1}, {"the other holds it", 1, 0}, {"nobody holds it", 1, -1},
  };
  std::uint64_t next = 1;
  auto& a = Start("procA");
  auto& b = Start("procB");
  ReachTestProcess* ps[] = {&a, &b};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", made in process " + std::to_string(c.maker));
    const std::uint64_t node = next++, agent = next++;
    if (c.holder >= 0) {
      ConnectNode(*ps[c.holder], node);
      ConnectAgent(*ps[c.holder], agent);
    }
    const auto before_a = a.pushes->Lines().size(), before_b = b.pushes->Lines().size();
    ps[c.maker]->changes->NotifyConfigChange(shared::Context::Background(), node);
    ps[c.maker]->changes->NotifyRuleChange(shared::Context::Background(), agent, "fr_x", "updated");
    Settle();
    // Two agents' pushes run under their own keys, in either order.
    const std::vector<std::string> want{"node_config " + std::to_string(node),
                                        "rule " + std::to_string(agent) + " fr_x updated"};
    for (int i = 0; i < 2; ++i) {
      const auto lines = ps[i]->pushes->Lines();
      std::vector<std::string> got(lines.begin() + (i == 0 ? before_a : before_b), lines.end());
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, i == c.holder ? want : std::vector<std::string>{}) << "process " << i;
    }
  }
}

// Changes made one after the other, alternately in either process, reach
// the holder in that order.
TEST_F(AgentReachTest, NoticesFromBothProcessesRunInTheOrderTheyWereMade) {
  auto& a = Start("procA");
  auto& b = Start("procB");
  ConnectAgent(b, 7);
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) {
    const std::string rule = "fr_" + std::to_string(i);
    const std::string change = i % 2 ? "added" : "removed";
    (i % 3 ? a : b).changes->NotifyRuleChange(shared::Context::Background(), 7, rule, change);
    want.push_back("rule 7 " + rule + " " + change);
  }
  ASSERT_TRUE(Eventually([&] { return b.pushes->Lines().size() == want.size(); }));
  EXPECT_EQ(b.pushes->Lines(), want);
  EXPECT_TRUE(a.pushes->Lines().empty());
}

// "Online" and "send and wait" as if the processes were one: a command for
// an agent of the other process is queued there, and its refusals come
// back as the hub's own errors.
TEST_F(AgentReachTest, CommandsReachAnAgentOfTheOtherProcessAndItsRefusalsComeBack) {
  auto& a = Start("procA");
  auto& b = Start("procB");
  ConnectNode(b, 3);
  ConnectAgent(b, 4);
  EXPECT_TRUE(a.reach->IsNodeOnline(3));
  EXPECT_TRUE(a.reach->IsAgentOnline(4));
  EXPECT_FALSE(a.reach->IsNodeOnline(4)) << "a forward agent is no node";
  EXPECT_FALSE(a.reach->IsAgentOnline(99));

  a.reach->NotifyNodeAPIURLChanged(3, "https://api.example.com", "moved");
  const auto update = a.reach->SendUpdateCommand(4, {"cmd-1", "1.2.0", "https://dl/x", std::string(64, 'c')});
  EXPECT_FALSE(update.has_value());
  auto node_frames = ReachTestProcess::Queued(*b.nodes[3]);
  ASSERT_EQ(node_frames.size(), 1u);
  const json node_cmd = json::parse(node_frames[0]);
  EXPECT_EQ(node_cmd["type"], "command");
  EXPECT_EQ(node_cmd["data"]["action"], "api_url_changed");
  EXPECT_EQ(node_cmd["data"]["payload"], json::parse(R"({"new_url":"https://api.example.com","reason":"moved"})"));
  auto agent_frames = ReachTestProcess::Queued(*b.agents[4]);
  ASSERT_EQ(agent_frames.size(), 1u);
  EXPECT_EQ(json::parse(agent_frames[0])["data"]["command_id"], "cmd-1");

  // Offline anywhere: the not-connected error of its kind, at once.
  EXPECT_THROW(
      {
        try {
          a.reach->NotifyNodeAPIURLChanged(50, "https://x", "");
        } catch (const HubError& e) {
          EXPECT_EQ(e, agenthub::ErrNodeNotConnected());
          throw;
        }
      },
      HubError);
  EXPECT_EQ(a.reach->SendUpdateCommand(51, {"cmd-2", "1", "u", "c"}), forward::AgentSendFailure::NotConnected);

  // A full queue at the holder is reported as such.
  for (std::size_t i = 0; i < kSendQueueCapacity; ++i) b.hub->SendMessageToAgent(4, "{}");
  EXPECT_EQ(a.reach->SendUpdateCommand(4, {"cmd-3", "1", "u", "c"}), forward::AgentSendFailure::QueueFull);
}

// A holder that never answers (its process died; the mark lives on a few
// seconds) counts as not connected once the reply time is up.
TEST_F(AgentReachTest, AHolderThatDoesNotAnswerCountsAsNotConnected) {
  auto& a = Start("procA", 200ms);
  {
    std::lock_guard lock(*marks_mu_);
    (*marks_)[ReachTestPresence::Key(AgentSide::Node, 8)] = "procGone";
  }
  EXPECT_TRUE(a.reach->IsNodeOnline(8));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(a.reach->SendMessageToNode(8, "{}"), HubError);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // Its other agents are not waited for again: offline at once.
  {
    std::lock_guard lock(*marks_mu_);
    (*marks_)[ReachTestPresence::Key(AgentSide::Forward, 9)] = "procGone";
  }
  EXPECT_FALSE(a.reach->IsAgentOnline(9));
  const auto again = std::chrono::steady_clock::now();
  EXPECT_THROW(a.reach->SendMessageToAgent(9, "{}"), HubError);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 100ms);
}

// One command id for every node of every process; the counts are summed.
TEST_F(AgentReachTest, ABroadcastIsOneCommandCountedOverEveryProcess) {
  auto& a = Start("procA");
  auto& b = Start("procB");
  auto& c = Start("procC");
  ConnectNode(a, 1);
  ConnectNode(b, 2);
  ConnectNode(b, 3);
  ConnectAgent(c, 9);
  // Node 3's writer is stalled: its queue takes nothing more.
  for (std::size_t i = 0; i < kSendQueueCapacity; ++i) b.hub->SendMessageToNode(3, "{}");

  EXPECT_EQ(a.reach->BroadcastNodeAPIURLChanged("https://new.example.com", ""), std::make_pair(2, 3));
  const auto at_a = ReachTestProcess::Queued(*a.nodes[1]);
  const auto at_b = ReachTestProcess::Queued(*b.nodes[2]);
  ASSERT_EQ(at_a.size(), 1u);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(json::parse(at_a[0])["data"]["command_id"], json::parse(at_b[0])["data"]["command_id"]);

  EXPECT_EQ(b.reach->BroadcastAPIURLChanged("https://new.example.com", "r"), std::make_pair(1, 1));
  EXPECT_EQ(ReachTestProcess::Queued(*c.agents[9]).size(), 1u);
}

// Without the channel a process is on its own: changes and commands reach
// only its own agents.
TEST_F(AgentReachTest, WithoutAChannelOnlyThisProcessesAgentsAreReached) {
  auto& b = Start("procB");
  auto receivers = std::make_shared<AgentHubReceivers>();
  auto pushes = std::make_shared<ReachTestPushes>();
  auto relay = AgentHubReceiversRelay::New("agent hub receivers");
  relay->Bind(receivers);
  auto hub = std::make_shared<AgentHub>(testing::QuietLogger(), AgentHubConfig{60000}, relay,
                                        std::make_shared<testing::OneProcessPresence>("alone"),
                                        shared::utils::TaskLane::OnOwnPool("hub-callback", 1, testing::QuietLogger()),
                                        testing::UnlimitedRecords(testing::QuietLogger()));
  hub->Start();
  auto alone =
      std::make_shared<AgentReach>(hub, "alone", nullptr, nullptr, Notices(pushes), testing::QuietLogger(),
                                   shared::utils::TaskLane::OnOwnPool("agent-push", 1, testing::QuietLogger()));
  hub->RegisterNodeAgent(1, std::make_shared<ReachTestConnection>());
  ConnectNode(b, 2);

  ChangeAnnouncer changes(alone);
  changes.NotifyConfigChange(shared::Context::Background(), 1);
  changes.NotifyConfigChange(shared::Context::Background(), 2);
  alone->WaitPushes();
  Settle();
  EXPECT_EQ(pushes->Lines(), std::vector<std::string>{"node_config 1"});
  EXPECT_TRUE(b.pushes->Lines().empty());
  EXPECT_FALSE(alone->IsNodeOnline(2));
  EXPECT_EQ(alone->BroadcastNodeAPIURLChanged("https://x.example.com", ""), std::make_pair(1, 1));
  alone->Stop();
}

// A probe result for a task another process sent, and an agent's coming
// or going for the administrators' browsers, reach every other process
// (the sender has handled them itself).
TEST_F(AgentReachTest, WhatIsMeantForTheOthersReachesEveryOtherProcessOnly) {
  auto& a = Start("procA");
  auto& b = Start("procB");
  auto& c = Start("procC");
  b.reach->PassOn(5, R"({"task_id":"t1","success":true})");
  b.reach->RelayAdminEvent("node:online", "node_x", "Edge");
  const std::vector<std::string> want{R"(probe_result 5 {"task_id":"t1","success":true})",
                                      R"(admin_event 0 {"event":"node:online","sid":"node_x","name":"Edge"})"};
  ASSERT_TRUE(Eventually([&] { return a.pushes->Lines().size() == 2 && c.pushes->Lines().size() == 2; }));
  EXPECT_EQ(a.pushes->Lines(), want);
  EXPECT_EQ(c.pushes->Lines(), want);
  Settle();
  EXPECT_TRUE(b.pushes->Lines().empty());

  ConnectAgent(b, 3);
  EXPECT_TRUE(a.reach->HeldElsewhere(AgentSide::Forward, 3));
  EXPECT_FALSE(b.reach->HeldElsewhere(AgentSide::Forward, 3));
  EXPECT_FALSE(a.reach->HeldElsewhere(AgentSide::Node, 3));
}

// After the channel was lost, the agents held here get their full
// configurations (notices published in the gap were missed); the first
// subscription sends nothing.
TEST_F(AgentReachTest, AfterAGapTheAgentsHeldHereGetFullSyncs) {
  auto& a = Start("procA");
  auto& b = Start("procB");
  ConnectNode(a, 1);
  ConnectAgent(a, 2);
  ConnectNode(b, 3);
  a.reach->ChannelUp();
  a.reach->WaitPushes();
  EXPECT_TRUE(a.pushes->Lines().empty());
  a.reach->ChannelRepair();
  a.reach->WaitPushes();
  auto lines = a.pushes->Lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"agent_full_sync 2", "node_full_sync 1"}));
  EXPECT_TRUE(b.pushes->Lines().empty());
}

// A forward agent disabled in one process loses its connection in the
// other.
TEST_F(AgentReachTest, ADisconnectClosesTheAgentWhereverItIs) {
  auto& a = Start("procA");
  auto& b = Start("procB");
  auto conn = std::make_shared<ReachTestConnection>();
  b.agents[6] = b.hub->RegisterAgent(6, conn);
  a.reach->DisconnectAgent(6);
  ASSERT_TRUE(Eventually([&] { return conn->closes.load() == 1; }));
  EXPECT_TRUE(b.agents[6]->Closed());
}

TEST(AgentReachMessagesTest, MessagesSurviveTheirTextAndBadOnesAreRefused) {
  ReachMessage send;
  send.Type = "send";
  send.Origin = "o1";
  send.To = "o2";
  send.Request = "r1";
  send.Side = AgentSide::Forward;
  send.ID = 18446744073709551615ull;
  send.Frame = R"({"type":"command","data":{"x":"\u2028<&>"}})";
  const auto back = DecodeReachMessage(EncodeReachMessage(send));
  EXPECT_EQ(back.Type, "send");
  EXPECT_EQ(back.To, "o2");
  EXPECT_EQ(back.Request, "r1");
  EXPECT_EQ(back.Side, AgentSide::Forward);
  EXPECT_EQ(back.ID, send.ID);
  EXPECT_EQ(back.Frame, send.Frame);

  ReachMessage notice;
  notice.Type = "notice";
  notice.Origin = "o1";
  notice.Notice = {"rule", 12, "fr_abc", "removed", ""};
  const auto n = DecodeReachMessage(EncodeReachMessage(notice)).Notice;
  EXPECT_EQ(n.Kind, "rule");
  EXPECT_EQ(n.ID, 12u);
  EXPECT_EQ(n.RuleSID, "fr_abc");
  EXPECT_EQ(n.Change, "removed");
  EXPECT_FALSE(n.AsStored);
  // A subscription's switch: marked, and still named, for a reader that
  // does not know the mark.
  notice.Notice.AsStored = true;
  const std::string text = EncodeReachMessage(notice);
  EXPECT_NE(text.find(R"("change":"removed","as_stored":true)"), std::string::npos) << text;
  const auto switched = DecodeReachMessage(text).Notice;
  EXPECT_TRUE(switched.AsStored);
  EXPECT_EQ(switched.Change, "removed");

  for (const char* bad :
       {"not json", "[]", R"({"origin":"o"})", R"({"type":"send","side":"moon"})", R"({"type":"send","id":-1})",
        R"({"type":"counted","notified":"2"})", R"({"type":"notice","kind":"rule","as_stored":"yes"})"}) {
    EXPECT_THROW(DecodeReachMessage(bad), std::invalid_argument) << bad;
  }
}

// A notice that cannot be published runs at once for the maker's own
// agents, and reaches the others when the channel sends it again; the
// maker does not run it a second time then.
TEST_F(AgentReachTest, ANoticeSentAgainRunsOnceAtItsMakerAndReachesTheOthers) {
  auto& a = Start("procA");
  auto& b = Start("procB");
  ConnectNode(a, 1);
  ConnectNode(b, 2);
  bus_->SetDown(true);
  a.changes->NotifyConfigChange(shared::Context::Background(), 1);
  a.changes->NotifyConfigChange(shared::Context::Background(), 2);
  Settle();
  EXPECT_EQ(a.pushes->Lines(), std::vector<std::string>{"node_config 1"}) << "the maker's own, at once";
  EXPECT_TRUE(b.pushes->Lines().empty());
  bus_->SetDown(false);
  a.channel->Resend();
  ASSERT_TRUE(Eventually([&] { return b.pushes->Lines().size() == 1; }));
  Settle();
  EXPECT_EQ(b.pushes->Lines(), std::vector<std::string>{"node_config 2"});
  EXPECT_EQ(a.pushes->Lines(), std::vector<std::string>{"node_config 1"}) << "not run again at the maker";
}

// A newer connection of an agent at another process ends the older one as
// a replacement in one process does: its queue and network closed, no
// offline callback, the presence mark the newer holder's; what is sent
// goes to the newer one only. When two registrations race, the one whose
// notice the channel carries last stays, and only it.
TEST_F(AgentReachTest, ANewerConnectionAnywhereReplacesTheOlderOne) {
  auto& a = Start("procA");
  auto& b = Start("procB", 2s, 300ms);
  struct Case {
    const char* name;
    AgentSide side;
    bool race;  // b registers first, its notice held back: a's goes first
  };
  const Case cases[] = {{"node", AgentSide::Node, false},
                        {"forward agent", AgentSide::Forward, false},
                        {"node, racing", AgentSide::Node, true},
                        {"forward agent, racing", AgentSide::Forward, true}};
  std::uint64_t id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    auto register_at = [&](ReachTestProcess& p, std::shared_ptr<ReachTestConnection> conn) {
      if (c.side == AgentSide::Node) {
        p.nodes[id] = p.hub->RegisterNodeAgent(id, std::move(conn));
      } else {
        p.agents[id] = p.hub->RegisterAgent(id, std::move(conn));
      }
    };
    auto held = [&](ReachTestProcess& p) {
      return c.side == AgentSide::Node ? p.hub->IsNodeOnline(id) : p.hub->IsAgentOnline(id);
    };
    auto first_conn = std::make_shared<ReachTestConnection>(), second_conn = std::make_shared<ReachTestConnection>();
    // Not racing: a, then b once a's notice went round. Racing: b, whose
    // notice is held back, then a at once: a's notice goes first, so b's
    // earlier connection is the newer one.
    ReachTestProcess& first = c.race ? b : a;
    ReachTestProcess& second = c.race ? a : b;
    register_at(first, first_conn);
    if (!c.race) {
      first.hub->WaitCallbacks();
      Settle();
    }
    register_at(second, second_conn);
    ReachTestProcess& survivor = c.race ? first : second;
    ReachTestProcess& loser = c.race ? second : first;
    const auto& closed = c.race ? second_conn : first_conn;
    const auto& kept = c.race ? first_conn : second_conn;
    ASSERT_TRUE(Eventually([&] { return closed->closes.load() == 1; }));
    a.hub->WaitCallbacks();
    b.hub->WaitCallbacks();
    Settle();
    EXPECT_EQ(kept->closes.load(), 0);
    EXPECT_FALSE(held(loser));
    EXPECT_TRUE(held(survivor));
    EXPECT_EQ(a.offline->load() + b.offline->load(), 0) << "no offline callback";
    {
      std::lock_guard lock(*marks_mu_);
      EXPECT_EQ((*marks_)[ReachTestPresence::Key(c.side, id)], survivor.origin);
    }
    // A frame sent through the loser's process goes to the survivor.
    if (c.side == AgentSide::Node) {
      loser.reach->SendMessageToNode(id, "{}");
      EXPECT_EQ(ReachTestProcess::Queued(*survivor.nodes[id]).size(), 1u);
    } else {
      loser.reach->SendMessageToAgent(id, "{}");
      EXPECT_EQ(ReachTestProcess::Queued(*survivor.agents[id]).size(), 1u);
    }
  }
}

// A broadcast waits for the live processes of its deployment only: one
// that left is not waited for, and with no other process it answers at
// once.
TEST_F(AgentReachTest, ABroadcastWaitsOnlyForTheLiveProcesses) {
  auto& a = Start("procA", 2s);
  auto& b = Start("procB", 2s);
  ConnectNode(a, 1);
  ConnectNode(b, 2);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(a.reach->BroadcastNodeAPIURLChanged("https://n.example.com", ""), std::make_pair(2, 2));
  b.reach->Stop();  // leaves the list
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(a.reach->BroadcastNodeAPIURLChanged("https://n.example.com", ""), std::make_pair(1, 1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "no other process of the deployment: answered at once";
}

}  // namespace
}  // namespace tavok::application::agents
