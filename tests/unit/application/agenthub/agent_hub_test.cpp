/*
 * Exercises the hub that keeps the registry of connected nodes and forward agents: registering and
 * replacing connections, queueing messages, timing out silent nodes, shutting down, and encoding
 * the envelopes it sends. Events leave the hub through receivers bound to a relay; online and
 * offline handlers run on a task lane, so a test must call WaitCallbacks before it reads the log,
 * while status reports reach their handler within the call. Node ages follow the manual clock, but
 * the shutdown's deadlines follow the real steady clock. Fake connections count what the hub tells
 * them and can play the endpoint's part.
 */
#include "internal/application/agenthub/agent_hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/one_process_presence.hpp"

namespace tavok::application::agenthub {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

class FakeConnection : public AgentConnection {
 public:
  void CloseNetwork() override {
    // Counted before the hook runs, so the count is right even for code the hook starts on another
    // thread.
    ++closes;
    if (on_close) on_close();
  }
  void GoAway() override {
    ++going_away;
    if (on_go_away) on_go_away();
  }
  std::atomic<int> closes{0};
  std::atomic<int> going_away{0};
  // What the endpoint does when told (set before the hub may tell it).
  std::function<void()> on_close;
  std::function<void()> on_go_away;
};

// Records the callbacks in the order they ran.
struct CallbackLog {
  // Callbacks arrive on the lane's threads while the test reads on its own, so every access takes
  // this lock.
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    // Returns a copy made under the lock, so the caller can search it while callbacks go on
    // adding.
    return events;
  }
};

class RecordingStatusHandler : public StatusHandler {
 public:
  void HandleStatus(std::uint64_t id, const nlohmann::json& data) override {
    // No lock here: reports are handed over on the thread that calls HandleNodeStatus, and the
    // tests read the vectors from that same thread.
    ids.push_back(id);
    seen.push_back(data);
  }
  std::vector<std::uint64_t> ids;
  std::vector<nlohmann::json> seen;
};

// A hub whose receivers are unbound: for the checks of the settings alone.
std::shared_ptr<const AgentHubReceiversRelay> Unbound() { return AgentHubReceiversRelay::New("agent hub receivers"); }

class AgentHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto receivers = std::make_shared<AgentHubReceivers>();
    receivers->NodeOnline = [this](std::uint64_t id) { log_.Add("online " + std::to_string(id)); };
    // Goes through the offline_ member at call time, so a test can swap the behaviour after the
    // hub has been built.
    receivers->NodeOffline = [this](std::uint64_t id) { offline_(id); };
    receivers->NodeStatus = status_;
    auto relay = AgentHubReceiversRelay::New("agent hub receivers");
    // Bound before Start and before any registration; an unbound relay makes every hand-over
    // throw.
    relay->Bind(receivers);
    // The time-out is 5000 ms and the callback lane has two threads, so callbacks of different
    // nodes may overlap.
    hub_ = std::make_unique<AgentHub>(testing::QuietLogger(), AgentHubConfig{5000}, relay,
                                      std::make_shared<testing::OneProcessPresence>(),
                                      shared::utils::TaskLane::OnOwnPool("hub-callback", 2, testing::QuietLogger()),
                                      testing::UnlimitedRecords(testing::QuietLogger()));
    hub_->Start();
  }

  std::vector<std::string> Drain(NodeHubConn& conn) {
    std::vector<std::string> out;
    conn.Send.Drain(out);
    return out;
  }

  ManualClock clock_{shared::Instant{} + std::chrono::hours(24 * 20000)};
  CallbackLog log_;
  // What the offline callback does (set before anything fires).
  std::function<void(std::uint64_t)> offline_ = [this](std::uint64_t id) { log_.Add("offline " + std::to_string(id)); };
  std::shared_ptr<RecordingStatusHandler> status_ = std::make_shared<RecordingStatusHandler>();
  // Declared last, so it is destroyed first, while the log, the offline callback and the status
  // handler its receivers refer to still exist.
  std::unique_ptr<AgentHub> hub_;
};

TEST_F(AgentHubTest, ASecondConnectionReplacesTheFirstWithoutAnOfflineEvent) {
  auto first_net = std::make_shared<FakeConnection>();
  auto second_net = std::make_shared<FakeConnection>();
  auto first = hub_->RegisterNodeAgent(7, first_net);
  auto second = hub_->RegisterNodeAgent(7, second_net);

  EXPECT_TRUE(first->Closed());
  EXPECT_EQ(first_net->closes.load(), 1);
  EXPECT_FALSE(second->Closed());
  EXPECT_EQ(second_net->closes.load(), 0);

  // The first connection's reader ends later and unregisters its record:
  // the node stays online with the second.
  hub_->UnregisterNodeAgent(7, first);
  // Unregistering compares the record and not just the id. Otherwise the late end of the replaced
  // connection would take down its successor.
  EXPECT_TRUE(hub_->IsNodeOnline(7));
  hub_->SendMessageToNode(7, "x");
  EXPECT_EQ(Drain(*second), std::vector<std::string>{"x"});

  hub_->WaitCallbacks();
  // Each registration fires its own online event, the replacement included, and no offline event
  // comes between them.
  EXPECT_EQ(log_.Get(), (std::vector<std::string>{"online 7", "online 7"}));

  hub_->UnregisterNodeAgent(7, second);
  EXPECT_FALSE(hub_->IsNodeOnline(7));
  hub_->WaitCallbacks();
  EXPECT_EQ(log_.Get().back(), "offline 7");
}

TEST_F(AgentHubTest, OnlyStatusReportsKeepANodeFromTimingOut) {
  auto beating = hub_->RegisterNodeAgent(1, std::make_shared<FakeConnection>());    // heartbeats only
  auto reporting = hub_->RegisterNodeAgent(2, std::make_shared<FakeConnection>());  // status every 4 s
  // Node 1 is 4 s old at the first check and 8 s at the second, past the 5 s limit. Node 2 reports
  // just before each check, so its age there is 0.
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(4s);
    hub_->HandleNodeStatus(2, nlohmann::json::object());
    hub_->CheckNodeTimeouts();
  }
  EXPECT_FALSE(hub_->IsNodeOnline(1));
  EXPECT_TRUE(beating->Closed());
  EXPECT_TRUE(hub_->IsNodeOnline(2));
  EXPECT_FALSE(reporting->Closed());

  hub_->WaitCallbacks();
  // Callbacks of different nodes run on different threads: only each
  // node's own order is fixed.
  const auto log = log_.Get();
  EXPECT_NE(std::find(log.begin(), log.end(), "offline 1"), log.end());
  EXPECT_EQ(std::find(log.begin(), log.end(), "offline 2"), log.end());
}

TEST_F(AgentHubTest, ANodeExactlyAtTheTimeOutIsNotYetStale) {
  hub_->RegisterNodeAgent(3, std::make_shared<FakeConnection>());
  clock_.Advance(5s);
  hub_->CheckNodeTimeouts();
  EXPECT_TRUE(hub_->IsNodeOnline(3));
  // The limit is exclusive: an age of exactly 5 s survives, and one nanosecond more removes the
  // node.
  clock_.Advance(1ns);
  hub_->CheckNodeTimeouts();
  EXPECT_FALSE(hub_->IsNodeOnline(3));
}

TEST(AgentHubSettingsTest, TimeOutAndCheckInterval) {
  struct Case {
    std::int64_t timeout_ms;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds tick;
  };
  // Zero and negative settings fall back to 5000 ms. The check interval is half the time-out but
  // at least one second: 10000 gives 5000, while 1500 would give 750 and is raised to 1000.
  for (const Case& c : {Case{0, 5000ms, 2500ms}, Case{-3, 5000ms, 2500ms}, Case{1000, 1000ms, 1000ms},
                        Case{1500, 1500ms, 1000ms}, Case{10000, 10000ms, 5000ms}}) {
    AgentHub hub(testing::QuietLogger(), AgentHubConfig{c.timeout_ms}, Unbound(),
                 std::make_shared<testing::OneProcessPresence>(),
                 shared::utils::TaskLane::OnOwnPool("hub-callback", 1, testing::QuietLogger()),
                 testing::UnlimitedRecords(testing::QuietLogger()));
    EXPECT_EQ(hub.NodeStatusTimeout(), c.timeout) << c.timeout_ms;
    EXPECT_EQ(hub.CheckInterval(), c.tick) << c.timeout_ms;
  }
  AgentHub defaults(testing::QuietLogger(), std::nullopt, Unbound(), std::make_shared<testing::OneProcessPresence>(),
                    shared::utils::TaskLane::OnOwnPool("hub-callback", 1, testing::QuietLogger()),
                    testing::UnlimitedRecords(testing::QuietLogger()));
  // Leaving out the whole configuration gives the same time-out as a setting of 0.
  EXPECT_EQ(defaults.NodeStatusTimeout(), 5000ms);
}

// A node that reconnects between the checker's scan and its removal keeps
// its new connection, and nobody is told it went offline.
TEST_F(AgentHubTest, TheCheckerSparesANodeThatReconnectedAfterTheScan) {
  hub_->RegisterNodeAgent(4, std::make_shared<FakeConnection>());
  clock_.Advance(6s);
  // The scan only names candidates and removes nothing; DisconnectStaleNode checks each again.
  // Calling the two halves separately lets the test put an event between them.
  auto stale = hub_->ScanStaleNodes(clock_.Now());
  ASSERT_EQ(stale.size(), 1u);

  auto fresh_net = std::make_shared<FakeConnection>();
  auto fresh = hub_->RegisterNodeAgent(4, fresh_net);
  // The scanned entry describes the first connection, so it no longer matches what is registered
  // under id 4, and false means nothing was removed.
  EXPECT_FALSE(hub_->DisconnectStaleNode(stale[0], clock_.Now()));
  EXPECT_TRUE(hub_->IsNodeOnline(4));
  EXPECT_FALSE(fresh->Closed());
  EXPECT_EQ(fresh_net->closes.load(), 0);

  hub_->WaitCallbacks();
  EXPECT_EQ(log_.Get(), (std::vector<std::string>{"online 4", "online 4"}));
}

TEST_F(AgentHubTest, TheCheckerSparesANodeThatReportedAfterTheScan) {
  hub_->RegisterNodeAgent(5, std::make_shared<FakeConnection>());
  clock_.Advance(6s);
  auto stale = hub_->ScanStaleNodes(clock_.Now());
  ASSERT_EQ(stale.size(), 1u);
  clock_.Advance(1s);
  // The record is the same one the scan saw. What spares the node is its renewed last-seen time:
  // its age is 0 at the second look, not 7 s.
  hub_->HandleNodeStatus(5, nlohmann::json::object());
  EXPECT_FALSE(hub_->DisconnectStaleNode(stale[0], clock_.Now()));
  EXPECT_TRUE(hub_->IsNodeOnline(5));
}

TEST_F(AgentHubTest, UnregisteringARecordTheCheckerRemovedFiresNothing) {
  auto conn = hub_->RegisterNodeAgent(6, std::make_shared<FakeConnection>());
  clock_.Advance(6s);
  hub_->CheckNodeTimeouts();
  // The reader of a timed-out connection still unregisters when it ends. Its record is already
  // gone by then, so a second offline event must not fire.
  hub_->UnregisterNodeAgent(6, conn);
  hub_->WaitCallbacks();
  EXPECT_EQ(log_.Get(), (std::vector<std::string>{"online 6", "offline 6"}));
}

// Online and offline handling of one node never overtake each other: a
// slow offline handler is followed, not preceded, by the reconnection's
// online handler, so administrators end on "online".
TEST_F(AgentHubTest, CallbacksOfOneNodeRunInTheOrderTheyFired) {
  std::promise<void> release;
  // A shared future can be copied, which the std::function holding the lambda requires; a plain
  // future cannot.
  std::shared_future<void> released = release.get_future().share();
  offline_ = [this, released](std::uint64_t id) {
    released.wait();
    log_.Add("offline " + std::to_string(id));
  };
  auto conn = hub_->RegisterNodeAgent(8, std::make_shared<FakeConnection>());
  hub_->UnregisterNodeAgent(8, conn);
  hub_->RegisterNodeAgent(8, std::make_shared<FakeConnection>());
  // All three events have fired by now, with the offline handler still held back. The lane's
  // second thread is free, so only the per-node ordering keeps the last online event behind it.
  release.set_value();
  hub_->WaitCallbacks();
  EXPECT_EQ(log_.Get(), (std::vector<std::string>{"online 8", "offline 8", "online 8"}));
}

TEST_F(AgentHubTest, SendingNeverWaitsAndNamesWhatWentWrong) {
  EXPECT_TRUE(IsHubError(std::make_exception_ptr(ErrNodeNotConnected()), ErrNodeNotConnected()));
  try {
    hub_->SendMessageToNode(99, "x");
    FAIL() << "no error";
  } catch (const HubError& e) {
    EXPECT_EQ(e, ErrNodeNotConnected());
    EXPECT_STREQ(e.what(), "node not connected");
  }

  auto conn = hub_->RegisterNodeAgent(9, std::make_shared<FakeConnection>());
  // Nobody drains the record, so these 256 messages fill its queue exactly and the next send must
  // fail at once instead of waiting.
  for (int i = 0; i < 256; ++i) hub_->SendMessageToNode(9, std::to_string(i));
  try {
    hub_->SendMessageToNode(9, "257th");
    FAIL() << "no error";
  } catch (const HubError& e) {
    EXPECT_EQ(e, ErrSendChannelFull());
    EXPECT_EQ(e.Code(), "SEND_CHANNEL_FULL");
  }
  auto frames = Drain(*conn);
  ASSERT_EQ(frames.size(), 256u);
  // The refused message displaced nothing: the older ones are intact and in order.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(frames[static_cast<std::size_t>(i)], std::to_string(i));

  // A record closed after the look-up reads as a full queue.
  conn->Close();
  EXPECT_THROW(hub_->SendMessageToNode(9, "x"), HubError);
}

TEST_F(AgentHubTest, CommandsCarryTheEnvelopeAndBroadcastsShareOneCommandID) {
  // The pair is the number of nodes that took the command, then the number addressed; with nobody
  // connected both are 0.
  EXPECT_EQ(hub_->BroadcastNodeAPIURLChanged("https://api.example", ""), std::make_pair(0, 0));

  auto a = hub_->RegisterNodeAgent(1, std::make_shared<FakeConnection>());
  auto b = hub_->RegisterNodeAgent(2, std::make_shared<FakeConnection>());
  auto full = hub_->RegisterNodeAgent(3, std::make_shared<FakeConnection>());
  // Fills the third node's queue directly on its record, so the broadcast reaches 2 of 3 and one
  // full queue does not stop the others.
  for (int i = 0; i < 256; ++i) full->TrySend("filler");

  EXPECT_EQ(hub_->BroadcastNodeAPIURLChanged("https://api.example/v2", "moved"), std::make_pair(2, 3));
  std::set<std::string> ids;
  for (auto* conn : {a.get(), b.get()}) {
    auto frames = Drain(*conn);
    ASSERT_EQ(frames.size(), 1u);
    // The ordered type keeps members as they were sent, so the dumps compared below also check
    // their order.
    auto msg = nlohmann::ordered_json::parse(frames[0]);
    EXPECT_EQ(msg["type"], "command");
    EXPECT_FALSE(msg.contains("node_id"));
    EXPECT_EQ(msg["timestamp"],
              std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count());
    EXPECT_EQ(msg["data"]["action"], "api_url_changed");
    EXPECT_EQ(msg["data"]["payload"].dump(), R"({"new_url":"https://api.example/v2","reason":"moved"})");
    // Both nodes' ids go into one set, so a size of 1 proves that the broadcast shared a single
    // command id.
    ids.insert(msg["data"]["command_id"].get<std::string>());
  }
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids.begin()->rfind("api_url_changed_", 0), 0u);
  EXPECT_EQ(ids.begin()->size(), std::string("api_url_changed_").size() + 36);

  // One node: a fresh id each time, and no "reason" when there is none.
  hub_->NotifyNodeAPIURLChanged(1, "https://x.example", "");
  auto frames = Drain(*a);
  ASSERT_EQ(frames.size(), 1u);
  auto msg = nlohmann::ordered_json::parse(frames[0]);
  EXPECT_NE(msg["data"]["command_id"].get<std::string>(), *ids.begin());
  EXPECT_EQ(msg["data"]["payload"].dump(), R"({"new_url":"https://x.example"})");
  // These 28 characters end inside the word timestamp, which shows that it directly follows type,
  // with no node_id between them.
  EXPECT_EQ(msg.dump().substr(0, 28), R"({"type":"command","timestamp)");
}

TEST_F(AgentHubTest, StatusOfAnUnregisteredNodeStillReachesTheHandler) {
  const auto& handler = status_;
  auto conn = hub_->RegisterNodeAgent(2, std::make_shared<FakeConnection>());
  // Registration itself sets the last-seen time, so a node that never reports still ages from
  // here.
  const auto registered_at = conn->LastSeen();
  clock_.Advance(3s);
  // Nobody is registered as 11: the report is handed on, and the time of the connected node 2 must
  // not move.
  hub_->HandleNodeStatus(11, nlohmann::json{{"cpu_percent", 5}});
  EXPECT_EQ(conn->LastSeen(), registered_at);
  // Even a null report counts as a sign of life and is passed on.
  hub_->HandleNodeStatus(2, nlohmann::json());
  EXPECT_EQ(conn->LastSeen(), clock_.Now());
  EXPECT_EQ(handler->ids, (std::vector<std::uint64_t>{11, 2}));
  EXPECT_EQ(handler->seen[0]["cpu_percent"], 5);
}

// The shutdown's close: every connection, node or forward agent, is told
// "going away" after what is queued for it and is waited for until its
// reader unregisters it; nobody hears of them going offline.
TEST_F(AgentHubTest, ClosingTellsEveryConnectionToGoAwayAndWaitsForItsEnd) {
  std::vector<std::thread> readers;
  std::mutex readers_mu;
  // Starts the thread and returns at once, so the hub is not held up inside GoAway. The lock
  // guards the vector in case hooks run on different threads.
  auto ending = [&](std::function<void()> unregister) {
    // The endpoint's reader ends a little later, on a thread of its own.
    std::lock_guard lock(readers_mu);
    readers.emplace_back([unregister = std::move(unregister)] {
      std::this_thread::sleep_for(50ms);
      unregister();
    });
  };
  auto node_net = std::make_shared<FakeConnection>();
  auto agent_net = std::make_shared<FakeConnection>();
  auto node = hub_->RegisterNodeAgent(1, node_net);
  auto agent = hub_->RegisterAgent(2, agent_net);
  hub_->SendMessageToNode(1, "queued before");
  // The hooks are set after registration because they unregister the very record it returned, and
  // they must be in place before CloseConnections calls GoAway.
  node_net->on_go_away = [&] { ending([&] { hub_->UnregisterNodeAgent(1, node); }); };
  agent_net->on_go_away = [&] { ending([&] { hub_->UnregisterAgent(2, agent); }); };
  hub_->WaitCallbacks();

  // The 5 s is only an upper bound: the call returns true as soon as both readers have
  // unregistered, about 50 ms later.
  EXPECT_TRUE(hub_->CloseConnections(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(node_net->going_away.load(), 1);
  EXPECT_EQ(agent_net->going_away.load(), 1);
  EXPECT_EQ(node_net->closes.load(), 0);  // the endpoint closes its own network
  EXPECT_FALSE(hub_->IsNodeOnline(1));
  EXPECT_FALSE(hub_->IsAgentOnline(2));
  // What was queued before still reaches the writer, nothing after it.
  EXPECT_EQ(Drain(*node), std::vector<std::string>{"queued before"});
  EXPECT_TRUE(node->Closed());

  // A connection that registers now is told at once, and is waited for
  // by a later call.
  auto late_net = std::make_shared<FakeConnection>();
  auto late = hub_->RegisterNodeAgent(3, late_net);
  EXPECT_EQ(late_net->going_away.load(), 1);
  EXPECT_TRUE(late->Closed());
  // This connection was told to go away during its registration, when it had no hook, so the test
  // starts its reader by hand.
  ending([&] { hub_->UnregisterNodeAgent(3, late); });
  EXPECT_TRUE(hub_->CloseConnections(std::chrono::steady_clock::now() + 5s));

  // The threads refer to locals of this test, so they must end before those go out of scope.
  for (auto& t : readers) t.join();
  hub_->WaitCallbacks();
  // Node 3 registered after the close had begun and is not announced as online either.
  EXPECT_EQ(log_.Get(), (std::vector<std::string>{"online 1"}));
}

// An agent that never answers the close loses its network at the deadline;
// whatever is still registered after the hub's shutdown is closed and let
// go of.
TEST_F(AgentHubTest, ConnectionsThatDoNotEndAreCutAndShutdownLetsGoOfThem) {
  auto answering_net = std::make_shared<FakeConnection>();
  auto silent_net = std::make_shared<FakeConnection>();
  auto answering = hub_->RegisterNodeAgent(1, answering_net);
  hub_->RegisterAgent(2, silent_net);
  std::thread reader;
  // Only a closed socket ends the answering one's reader.
  answering_net->on_close = [&] { reader = std::thread([&] { hub_->UnregisterNodeAgent(1, answering); }); };

  const auto start = std::chrono::steady_clock::now();
  // False because agent 2 never unregisters, even though node 1 does once its network is cut; the
  // result speaks for all connections together.
  EXPECT_FALSE(hub_->CloseConnections(start + 200ms, 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(answering_net->closes.load(), 1);
  EXPECT_EQ(silent_net->closes.load(), 1);
  // The reader may still be unregistering when the close returns, so it is joined before the
  // registry is checked.
  reader.join();
  EXPECT_FALSE(hub_->IsNodeOnline(1));
  EXPECT_TRUE(hub_->IsAgentOnline(2));

  hub_->Shutdown();
  // Repeating the shutdown is harmless: the network was closed once at the deadline and once by
  // the first call, and the count stays at 2.
  hub_->Shutdown();
  EXPECT_FALSE(hub_->IsAgentOnline(2));
  EXPECT_EQ(silent_net->closes.load(), 2);
  EXPECT_THROW(hub_->SendMessageToAgent(2, "x"), HubError);
}

TEST(NodeHubMessageTest, EnvelopeLeavesOutEmptyNodeIDAndNullData) {
  EXPECT_EQ(EncodeNodeHubMessage("config_sync", "node_abc", 17, R"({"a":1})"),
            R"({"type":"config_sync","node_id":"node_abc","timestamp":17,"data":{"a":1}})");
  EXPECT_EQ(EncodeNodeHubMessage("command", "", 5, ""), R"({"type":"command","timestamp":5})");
  // Data arrives as JSON text and is placed in the envelope as it is. Empty text and the literal
  // null both drop the member.
  EXPECT_EQ(EncodeNodeHubMessage("command", "", 5, "null"), R"({"type":"command","timestamp":5})");
  // Unlike the optional reason of a URL change, an empty checksum is still written.
  EXPECT_EQ((NodeUpdatePayload{"1.2.0", "https://dl/x", ""}.ToJSON()),
            R"({"version":"1.2.0","download_url":"https://dl/x","checksum":""})");
}

TEST(NodeHubMessageTest, URLHostForTheLog) {
  struct Case {
    const char* url;
    const char* host;
  };
  // User info, port, path and the brackets of an IPv6 address are stripped, so credentials in a
  // URL do not reach the log. Text without a host, or with an unclosed bracket, becomes a fixed
  // placeholder.
  for (const Case& c : {Case{"https://api.example.com/v1", "api.example.com"},
                        Case{"https://user:pw@api.example.com:8443/x?y", "api.example.com"},
                        Case{"https://[2001:db8::1]:443/", "2001:db8::1"}, Case{"not a url", "<invalid-url>"},
                        Case{"https://[::1/", "<invalid-url>"}}) {
    EXPECT_EQ(URLHostForLog(c.url), c.host) << c.url;
  }
}

// Until its receivers are bound the hub hands nothing on, and says so:
// nothing is silently dropped.
TEST(AgentHubUnboundTest, RefusesToHandOnWhileItsReceiversAreUnbound) {
  testing::LogCapture logs;
  auto relay = AgentHubReceiversRelay::New("agent hub receivers");
  AgentHub hub(logs.Logger(), AgentHubConfig{60000}, relay, std::make_shared<testing::OneProcessPresence>(),
               shared::utils::TaskLane::OnOwnPool("hub-callback", 1, testing::QuietLogger()),
               testing::UnlimitedRecords(logs.Logger()));
  hub.Start();
  try {
    // A report is handed over on the caller's thread, so the relay's exception comes straight back
    // to the caller.
    hub.HandleNodeStatus(1, nlohmann::json::object());
    FAIL() << "a report was taken while unbound";
  } catch (const shared::utils::RelayUnbound& e) {
    EXPECT_STREQ(e.what(), "agent hub receivers is not bound");
  }
  EXPECT_THROW(hub.RouteAgentMessage(2, "config_ack", nlohmann::json::object()), shared::utils::RelayUnbound);
  hub.RegisterNodeAgent(3, std::make_shared<FakeConnection>());
  hub.WaitCallbacks();
  // The online callback runs on the lane, where no caller can catch its exception; the hub logs it
  // with the callback's name instead.
  const auto failed = logs.WithMessage("agent hub callback failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["callback"], "node online");
  EXPECT_NE(failed[0]["error"].get<std::string>().find("agent hub receivers is not bound"), std::string::npos);

  // Bound later (as the composition does, before serving), it hands on.
  auto receivers = std::make_shared<AgentHubReceivers>();
  auto status = std::make_shared<RecordingStatusHandler>();
  receivers->NodeStatus = status;
  // The hub holds this same relay, so binding takes effect on the running hub without rebuilding
  // it.
  relay->Bind(receivers);
  hub.HandleNodeStatus(1, nlohmann::json::object());
  EXPECT_EQ(status->ids, std::vector<std::uint64_t>{1});
}

// The presence marks other server processes read follow the registry:
// made on each registration, cleared when the entry goes (by its reader,
// the time-out or the shutdown), never for a replaced connection whose
// reader ends later, each before the callbacks of the same change.
class RecordingPresence : public AgentPresence {
 public:
  // Shares the log the receivers write to, so marks and callbacks fall into one sequence. It is
  // held by reference and must outlive the hub.
  explicit RecordingPresence(CallbackLog& log) : log_(log) {}
  void Mark(const shared::Context&, AgentSide side, std::uint64_t id) override {
    log_.Add("mark " + std::string(SideName(side)) + " " + std::to_string(id));
  }
  void Clear(const shared::Context&, AgentSide side, std::uint64_t id) override {
    log_.Add("clear " + std::string(SideName(side)) + " " + std::to_string(id));
  }
  void Renew(const shared::Context&, const std::vector<std::pair<AgentSide, std::uint64_t>>& held) override {
    log_.Add("renew " + std::to_string(held.size()));
  }
  std::optional<std::string> Holder(const shared::Context&, AgentSide, std::uint64_t) override { return {}; }
  void Join(const shared::Context&) override {}
  std::vector<std::string> Processes(const shared::Context&) override { return {}; }
  void Leave(const shared::Context&) override {}

 private:
  CallbackLog& log_;
};

TEST(AgentHubPresenceTest, MarksFollowTheRegistryAheadOfTheCallbacks) {
  ManualClock clock{shared::Instant{} + std::chrono::hours(24 * 20000)};
  CallbackLog log;
  auto receivers = std::make_shared<AgentHubReceivers>();
  receivers->NodeOnline = [&log](std::uint64_t id) { log.Add("online " + std::to_string(id)); };
  receivers->NodeOffline = [&log](std::uint64_t id) { log.Add("offline " + std::to_string(id)); };
  // Recorded so that an offline callback for the forward agent would show up in the log.
  receivers->AgentOffline = [&log](std::uint64_t id) { log.Add("agent offline " + std::to_string(id)); };
  auto relay = AgentHubReceiversRelay::New("agent hub receivers");
  relay->Bind(receivers);
  AgentHub hub(testing::QuietLogger(), AgentHubConfig{5000}, relay, std::make_shared<RecordingPresence>(log),
               shared::utils::TaskLane::OnOwnPool("hub-callback", 1, testing::QuietLogger()),
               testing::UnlimitedRecords(testing::QuietLogger()));
  hub.Start();

  auto first = hub.RegisterNodeAgent(1, std::make_shared<FakeConnection>());
  auto second = hub.RegisterNodeAgent(1, std::make_shared<FakeConnection>());
  hub.UnregisterNodeAgent(1, first);  // replaced: the node is still here
  hub.UnregisterNodeAgent(1, second);
  hub.RegisterNodeAgent(2, std::make_shared<FakeConnection>());
  clock.Advance(6s);
  hub.CheckNodeTimeouts();
  hub.RegisterAgent(3, std::make_shared<FakeConnection>());
  hub.WaitCallbacks();
  // In order per agent (agents' callbacks may interleave).
  auto of = [&log](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : log.Get()) {
      // Matches the end of an entry; the size test comes first because the subtraction would wrap
      // on a shorter string. The leading space in the searched id keeps " 1" from matching an id
      // such as 11.
      if (e.size() > id.size() && e.compare(e.size() - id.size(), id.size(), id) == 0) out.push_back(e);
    }
    return out;
  };
  // Two registrations make two marks but just one clear, because unregistering the replaced
  // connection leaves the mark of its successor alone.
  EXPECT_EQ(of(" 1"), (std::vector<std::string>{"mark node 1", "online 1", "mark node 1", "online 1", "clear node 1",
                                                "offline 1"}));
  EXPECT_EQ(of(" 2"), (std::vector<std::string>{"mark node 2", "online 2", "clear node 2", "offline 2"}));
  EXPECT_EQ(of(" 3"), (std::vector<std::string>{"mark agent 3"}));
  // Ended by the shutdown: no callback, but the mark goes.
  hub.CloseConnections(std::chrono::steady_clock::now());
  // The close had no time to wait and the fake never unregisters, so agent 3 is still in the
  // registry and it falls to the shutdown to remove it.
  hub.Shutdown();
  EXPECT_EQ(log.Get().back(), "clear agent 3");
}

}  // namespace
}  // namespace tavok::application::agenthub
