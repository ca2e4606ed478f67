// The node agent websocket through real sockets: a Beast client against the
// HTTP server, the real hub and the real handler; the node token check is
// replaced by a step that takes the node id from the query.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/handlers/node_hub_handler.hpp"
#include "internal/shared/utils/json_text.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/node_agent_fakes.hpp"
#include "tests/support/node_hub_fakes.hpp"
#include "tests/support/one_process_presence.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/ws_client.hpp"

namespace tavok::interfaces::http {
namespace {

using namespace std::chrono_literals;
using application::agenthub::AgentHub;
using application::agenthub::AgentHubConfig;
using handlers::NodeHubHandler;
using testing::Eventually;
using testing::WsClient;
using Clock = std::chrono::steady_clock;

class RecordingStatusHandler : public application::agenthub::StatusHandler {
 public:
  void HandleStatus(std::uint64_t id, const nlohmann::json& data) override {
    std::lock_guard lock(mu);
    seen.emplace_back(id, data);
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, nlohmann::json>> seen;
};

class NodeHubWsTest : public ::testing::Test {
 protected:
  void Start(AgentHubConfig hub_config = {60000}, ws::Limits limits = {}) {
    auto receivers = std::make_shared<application::agenthub::AgentHubReceivers>();
    receivers->NodeStatus = status_;
    receivers->NodeOnline = [this](std::uint64_t id) { Note("online " + std::to_string(id)); };
    receivers->NodeOffline = [this](std::uint64_t id) { Note("offline " + std::to_string(id)); };
    auto relay = application::agenthub::AgentHubReceiversRelay::New("agent hub receivers");
    relay->Bind(receivers);
    hub_ =
        std::make_shared<AgentHub>(logs_.Logger(), hub_config, relay, std::make_shared<testing::OneProcessPresence>(),
                                   shared::utils::TaskLane::OnOwnPool("hub-callback", 2, logs_.Logger()),
                                   testing::UnlimitedRecords(logs_.Logger()));
    hub_->Start();
    NodeHubHandler::Ports ports;
    ports.Traffic = testing::IdleNodeTrafficIntake(logs_.Logger());
    ports.Nodes = std::make_shared<testing::UnknownNodes>();
    ports.SideEffects = shared::utils::TaskLane::OnOwnPool("node-effect", 4, logs_.Logger());
    // Every unreadable message is written: these tests count them.
    ports.Records = testing::UnlimitedRecords(logs_.Logger());
    handler_ = std::make_shared<NodeHubHandler>(hub_, ports, logs_.Logger(), limits, 2);
    handler_->Start();

    engine_ = std::make_shared<Engine>();
    auto h = handler_;
    // Stands in for the node token check: the node id from the query.
    HandlerFunc as_node = [](Context& c) {
      if (auto node = c.Query("node")) c.Set("node_id", static_cast<std::uint64_t>(std::stoull(*node)));
      c.Next();
    };
    engine_->GET("/ws/node-agent", as_node, [h](Context& c) { h->NodeAgentWS(c); });
    engine_->GET("/ws/plain", [h](Context& c) { h->NodeAgentWS(c); });
    engine_->POST("/nodes/broadcast-url-change", [h](Context& c) { h->BroadcastAPIURLChanged(c); });
    server_ = std::make_unique<testing::TestServer>(engine_);
  }

  // The server command's order: the connections are closed and every
  // thread that may still write to one or call back into this fixture (the
  // handler's workers, the hub's checker and callbacks) is joined before the
  // server and the fixture go.
  void TearDown() override {
    if (hub_) hub_->CloseConnections(Clock::now() + 5s);
    if (handler_) handler_->Shutdown();
    if (hub_) hub_->Shutdown();
    server_.reset();
  }

  std::unique_ptr<WsClient> Connect(std::uint64_t node) {
    auto client = std::make_unique<WsClient>(server_->Port(), "/ws/node-agent?node=" + std::to_string(node));
    EXPECT_TRUE(Eventually([&] { return hub_->IsNodeOnline(node); }));
    return client;
  }

  void Note(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  testing::LogCapture logs_;
  std::shared_ptr<RecordingStatusHandler> status_ = std::make_shared<RecordingStatusHandler>();
  std::shared_ptr<AgentHub> hub_;
  std::shared_ptr<NodeHubHandler> handler_;
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<testing::TestServer> server_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(NodeHubWsTest, ASecondConnectionOfTheNodeReplacesTheFirst) {
  Start();
  auto first = Connect(1);
  auto second = std::make_unique<WsClient>(server_->Port(), "/ws/node-agent?node=1");
  EXPECT_TRUE(first->WaitClosed(5s));

  // Pushes reach the second connection, which stays.
  ASSERT_TRUE(Eventually([&] {
    try {
      hub_->SendMessageToNode(1, R"({"type":"config_sync"})");
      return true;
    } catch (...) {
      return false;
    }
  }));
  auto got = second->Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, R"({"type":"config_sync"})");
  EXPECT_TRUE(hub_->IsNodeOnline(1));

  second->Close(1000);
  ASSERT_TRUE(Eventually([&] { return !hub_->IsNodeOnline(1); }));
  hub_->WaitCallbacks();
  EXPECT_EQ(Events(), (std::vector<std::string>{"online 1", "online 1", "offline 1"}));
}

TEST_F(NodeHubWsTest, HeartbeatsAloneDoNotKeepANodeConnectedButStatusReportsDo) {
  Start(AgentHubConfig{1000});
  // The time-out runs from registration, so the clock starts before the
  // connection does; starting it after would read a drop as early.
  const auto start = Clock::now();
  auto beating = Connect(2);
  auto reporting = Connect(3);
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    while (!stop) {
      reporting->Send(R"({"type":"status","data":{"cpu_percent":1.5}})");
      std::this_thread::sleep_for(200ms);
    }
  });
  while (!beating->Closed() && Clock::now() - start < 15s) {
    beating->Send(R"({"type":"heartbeat"})");
    beating->Read(100ms);
  }
  const auto dropped_after = Clock::now() - start;
  EXPECT_TRUE(beating->Closed());
  EXPECT_GE(dropped_after, 1000ms);  // never before the time-out
  EXPECT_FALSE(hub_->IsNodeOnline(2));

  std::this_thread::sleep_for(1500ms);  // more than a whole time-out and tick later
  EXPECT_TRUE(hub_->IsNodeOnline(3));
  stop = true;
  reporter.join();
  EXPECT_GT(status_->Count(), 0u);
}

// The reader's deadline moves only with pongs: an agent that never answers
// a ping is dropped even while it keeps sending messages.
TEST_F(NodeHubWsTest, AnAgentThatNeverAnswersPingsIsDroppedAtThePongDeadline) {
  ws::Limits limits;
  limits.pong_wait = 1000ms;
  limits.ping_period = 200ms;
  Start(AgentHubConfig{60000}, limits);
  // The pong deadline runs from the connection's start.
  const auto start = Clock::now();
  auto silent = Connect(4);     // never reads, so never pongs
  auto answering = Connect(5);  // reads, so Beast answers every ping
  while (hub_->IsNodeOnline(4) && Clock::now() - start < 15s) {
    silent->Send(R"({"type":"status","data":{}})");
    answering->Read(50ms);
  }
  EXPECT_FALSE(hub_->IsNodeOnline(4));
  EXPECT_GE(Clock::now() - start, 1000ms);
  const auto until = Clock::now() + 2s;
  while (Clock::now() < until) answering->Read(50ms);
  EXPECT_TRUE(hub_->IsNodeOnline(5));
  EXPECT_FALSE(answering->Closed());
}

// Senders never wait on a stalled agent: the queue takes what it can hold
// and refuses the rest at once; what it took arrives, in order, once the
// agent reads again.
TEST_F(NodeHubWsTest, AStalledAgentFillsItsQueueWithoutBlockingSenders) {
  Start();
  auto client = Connect(6);
  const std::string filler(64 * 1024, 'x');
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    try {
      hub_->SendMessageToNode(6, std::to_string(i) + ":" + filler);
      ++accepted;
    } catch (const application::agenthub::HubError& e) {
      EXPECT_EQ(e, application::agenthub::ErrSendChannelFull());
      ++refused;
    }
  }
  EXPECT_GE(accepted, 256);
  EXPECT_GT(refused, 0);
  for (int i = 0; i < accepted; ++i) {
    auto got = client->Read(10s);
    ASSERT_TRUE(got) << "frame " << i;
    ASSERT_EQ(got->text.substr(0, got->text.find(':')), std::to_string(i));
  }
}

TEST_F(NodeHubWsTest, BroadcastSendsOneCommandIDToEveryNode) {
  Start();
  auto a = Connect(7);
  auto b = Connect(8);

  struct Case {
    const char* body;
    int status;
    const char* message_prefix;
  };
  for (const Case& c : {Case{R"({"reason":"x"})", 400, "invalid request: "},
                        Case{R"({"new_url":"http://api.example"})", 400, "invalid request: "},
                        Case{R"({"new_url":"not a url"})", 400, "invalid request: "}}) {
    auto r = testing::SendRequest(server_->Port(), "POST", "/nodes/broadcast-url-change", c.body,
                                  {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.body;
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["error"]["message"].get<std::string>().rfind(c.message_prefix, 0), 0u) << r.body;
  }

  auto r = testing::SendRequest(server_->Port(), "POST", "/nodes/broadcast-url-change",
                                R"({"new_url":"https://api.example/v2","reason":"moved"})",
                                {{"Content-Type", "application/json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"success":true,"data":{"nodes_notified":2,"nodes_online":2},"message":"API URL change broadcast to nodes completed"})");
  std::set<std::string> ids;
  for (auto* client : {a.get(), b.get()}) {
    auto got = client->Read();
    ASSERT_TRUE(got);
    auto msg = nlohmann::json::parse(got->text);
    EXPECT_EQ(msg["data"]["payload"]["new_url"], "https://api.example/v2");
    ids.insert(msg["data"]["command_id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 1u);
}

TEST_F(NodeHubWsTest, TextAndBinaryMessagesAreHandledAlikeAndBadOnesAreSkipped) {
  Start();
  auto client = Connect(9);
  client->Send("not json");
  client->Send(R"({"type":42})");
  client->Send(R"({"type":"mystery"})");
  client->Send(R"({"type":"status","data":{"cpu_percent":1}})", /*binary=*/true);
  client->Send(R"({"type":"status","data":{"cpu_percent":2}})");
  ASSERT_TRUE(Eventually([&] { return status_->Count() == 2; }));
  EXPECT_EQ(status_->seen[0].second["cpu_percent"], 1);
  EXPECT_EQ(status_->seen[1].second["cpu_percent"], 2);
  EXPECT_EQ(logs_.WithMessage("failed to parse node agent hub message").size(), 2u);
  EXPECT_EQ(logs_.WithMessage("unhandled node agent hub message type").size(), 1u);
  EXPECT_FALSE(client->Closed());
}

// A message is one JSON value and nothing after it but blanks, read from
// its text as the parser of outside JSON reads it; a NUL byte is no end. A
// message with more is unreadable: logged, skipped, and the connection
// stays open.
TEST_F(NodeHubWsTest, AMessageEndsWhereItsValueEnds) {
  Start();
  auto client = Connect(9);
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::string suffix;
    bool taken;
  };
  const Case cases[] = {
      {"nothing", "", true},
      {"blanks", " \r\n\t", true},
      {"a NUL", nul, false},
      {"a NUL, then text", nul + "garbage", false},
      {"a NUL, then nesting", nul + std::string(65, '{'), false},
      {"text", " garbage", false},
      {"a second value", "{}", false},
  };
  std::vector<int> taken;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const int cpu = 70 + static_cast<int>(i);
    // The status reader's own way (the common prefix) and the ordinary one.
    for (const std::string& head :
         {std::string(R"({"type":"status","data":)"), std::string(R"({"data":{"x":1},"type":"status","data":)")}) {
      const std::string text = head + R"({"cpu_percent":)" + std::to_string(cpu) + "}}" + c.suffix;
      EXPECT_EQ(shared::utils::ParseUntrustedJSON(text).is_discarded(), !c.taken) << c.name;
      client->Send(text);
      if (c.taken) {
        taken.push_back(cpu);
      } else {
        ++refused;
      }
    }
  }
  client->Send(R"({"type":"status","data":{"cpu_percent":1}})");
  taken.push_back(1);
  ASSERT_TRUE(Eventually([&] { return status_->Count() == taken.size(); }));
  std::vector<int> stored;
  {
    std::lock_guard lock(status_->mu);
    for (const auto& [node, data] : status_->seen) stored.push_back(data["cpu_percent"].get<int>());
  }
  EXPECT_EQ(stored, taken);
  const auto unreadable = logs_.WithMessage("failed to parse node agent hub message");
  EXPECT_EQ(unreadable.size(), refused);
  for (const auto& record : unreadable) {
    EXPECT_EQ(record["error"], "invalid JSON");
    EXPECT_EQ(record["node_id"], 9);
  }
  EXPECT_FALSE(client->Closed());
  EXPECT_TRUE(hub_->IsNodeOnline(9));
}

TEST_F(NodeHubWsTest, OnlyUnexpectedCloseCodesAreLoggedAsReadErrors) {
  Start();
  struct Case {
    std::uint64_t node;
    int code;  // 0: the TCP connection just drops
    bool warned;
    bool noted;  // the debug line of a normal close
  };
  for (const Case& c : {Case{10, 1000, false, true}, Case{11, 1001, false, false}, Case{12, 0, false, false},
                        Case{13, 4000, true, false}, Case{14, 1002, true, false}}) {
    auto client = Connect(c.node);
    if (c.code == 0) {
      client->Abort();
    } else {
      client->Close(c.code);
    }
    ASSERT_TRUE(Eventually([&] { return !hub_->IsNodeOnline(c.node); })) << c.code;
    const auto levels = [&](const char* message) {
      std::vector<std::string> out;
      for (const auto& rec : logs_.WithMessage(message)) {
        if (rec.value("node_id", 0ULL) == c.node) out.push_back(rec.value("level", ""));
      }
      return out;
    };
    EXPECT_EQ(levels("node agent hub websocket read error"),
              c.warned ? std::vector<std::string>{"WARN"} : std::vector<std::string>{})
        << c.code;
    EXPECT_EQ(levels("node agent closed its hub websocket"),
              c.noted ? std::vector<std::string>{"DEBUG"} : std::vector<std::string>{})
        << c.code;
  }
}

// The shutdown's close: what is queued goes first, then close 1001; what
// the agent sends before it reads the close is still handled, and its
// answer ends the connection. The close returns as soon as every
// connection has ended, so its deadline is long: however slow the machine,
// the agent answers before it. The agent does not go "offline".
TEST_F(NodeHubWsTest, TheShutdownsCloseHandlesWhatAnAgentSentBeforeItsAnswer) {
  Start();
  auto answering = Connect(21);
  hub_->SendMessageToNode(21, R"({"type":"config_sync"})");
  auto closing = std::async(std::launch::async, [&] { return hub_->CloseConnections(Clock::now() + 30s); });

  // The push and the close are on their way; the agent has not read them
  // and still reports.
  ASSERT_TRUE(answering->WaitIncoming(30s));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(answering->Send(R"({"type":"status","data":{"n":)" + std::to_string(i) + "}}"));
  }
  auto pushed = answering->Read(30s);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->text, R"({"type":"config_sync"})");
  EXPECT_FALSE(answering->Read(30s));  // the close, which the client answers
  EXPECT_TRUE(answering->Closed());
  EXPECT_EQ(answering->CloseCode(), 1001);
  EXPECT_TRUE(closing.get()) << "the connection ended on the agent's answer, before the deadline";
  EXPECT_FALSE(hub_->IsNodeOnline(21));

  handler_->Shutdown();  // every message read has been handled
  EXPECT_EQ(status_->Count(), 3u);
  hub_->WaitCallbacks();
  EXPECT_EQ(Events(), (std::vector<std::string>{"online 21"}));
}

// An agent that never answers the shutdown's close is cut at the deadline,
// and does not go "offline" either.
TEST_F(NodeHubWsTest, TheShutdownsCloseCutsAnAgentThatNeverAnswersAtTheDeadline) {
  Start();
  auto silent = Connect(22);
  const auto start = Clock::now();
  EXPECT_FALSE(hub_->CloseConnections(start + 2s)) << "the agent never answered";
  EXPECT_GE(Clock::now() - start, 2s);
  EXPECT_TRUE(silent->WaitClosed(30s));
  EXPECT_TRUE(Eventually([&] { return !hub_->IsNodeOnline(22); }, 30s));
  hub_->WaitCallbacks();
  EXPECT_EQ(Events(), (std::vector<std::string>{"online 22"}));
}

// A websocket frame as a client writes it (masked), and one read back from
// the server (unmasked), for tests that choose how the bytes are cut.
std::string ClientFrame(unsigned char opcode, std::string_view payload, bool fin = true) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
  if (payload.size() < 126) {
    out += static_cast<char>(0x80 | payload.size());
  } else {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>((payload.size() >> 8) & 0xFF);
    out += static_cast<char>(payload.size() & 0xFF);
  }
  const std::string mask = "\x12\x34\x56\x78";
  out += mask;
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
  return out;
}

std::pair<unsigned char, std::string> ReadServerFrame(testing::RawHttpConnection& conn) {
  const std::string head = conn.ReadExact(2);
  std::size_t size = static_cast<unsigned char>(head[1]) & 0x7F;
  if (size == 126) {
    const std::string ext = conn.ReadExact(2);
    size = (static_cast<std::size_t>(static_cast<unsigned char>(ext[0])) << 8) | static_cast<unsigned char>(ext[1]);
  }
  return {static_cast<unsigned char>(head[0]) & 0x0F, size == 0 ? std::string() : conn.ReadExact(size)};
}

std::string StatusReport(int cpu, std::size_t padding = 0) {
  return R"({"type":"status","data":{"cpu_percent":)" + std::to_string(cpu) + R"(,"hostname":"edge.example.com")" +
         (padding > 0 ? R"(,"padding":")" + std::string(padding, 'x') + "\"" : std::string()) + "}}";
}

// However an agent's bytes are cut into writes (many frames in one, a frame
// in many, a frame longer than any single read, fragments with a ping
// between them), every report is read once, whole and in order, and the
// ping is answered.
TEST_F(NodeHubWsTest, ReportsAreReadWholeAndInOrderHoweverTheBytesArriveCut) {
  constexpr unsigned char kText = 0x1, kContinuation = 0x0, kPing = 0x9, kPong = 0xA;
  const std::string first = ClientFrame(kText, StatusReport(1));
  const std::string big = ClientFrame(kText, StatusReport(2, 9000));
  const std::string report = StatusReport(3);
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<int> reported;
    bool ping = false;
  };
  std::vector<Case> cases;
  cases.push_back({"three reports in one write",
                   {first + ClientFrame(kText, StatusReport(2)) + ClientFrame(kText, StatusReport(3))},
                   {1, 2, 3}});
  {
    Case c{"a report in pieces of 7 bytes", {}, {1}};
    for (std::size_t at = 0; at < first.size(); at += 7) c.writes.push_back(first.substr(at, 7));
    cases.push_back(c);
  }
  cases.push_back({"a report longer than any read, then a short one", {big + first}, {2, 1}});
  cases.push_back({"a report whose end comes with the next report",
                   {first.substr(0, first.size() - 10), first.substr(first.size() - 10) + big},
                   {1, 2}});
  cases.push_back({"a fragmented report with a ping between its fragments",
                   {ClientFrame(kText, report.substr(0, 20), false) + ClientFrame(kPing, "are you there") +
                    ClientFrame(kContinuation, report.substr(20))},
                   {3},
                   true});
  Start();
  std::uint64_t node = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++node;
    const std::size_t before = status_->Count();
    testing::RawHttpConnection conn(server_->Port());
    conn.Send("GET /ws/node-agent?node=" + std::to_string(node) +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_EQ(conn.ReadHead().status, 101);
    for (const auto& w : c.writes) {
      ASSERT_TRUE(conn.Send(w));
      std::this_thread::sleep_for(2ms);  // separate segments, not one
    }
    ASSERT_TRUE(Eventually([&] { return status_->Count() == before + c.reported.size(); }));
    std::vector<int> reported;
    {
      std::lock_guard lock(status_->mu);
      for (const auto& [id, data] : status_->seen) {
        if (id == node) reported.push_back(data["cpu_percent"].get<int>());
      }
    }
    EXPECT_EQ(reported, c.reported);
    if (c.ping) {
      auto frame = ReadServerFrame(conn);
      while (frame.first != kPong) frame = ReadServerFrame(conn);
      EXPECT_EQ(frame.second, "are you there");
    }
    EXPECT_TRUE(hub_->IsNodeOnline(node));
  }
}

// The endpoint's stop joins the agents' I/O threads, so it ends the
// connections still open rather than wait on them.
TEST_F(NodeHubWsTest, StoppingTheEndpointEndsTheConnectionsLeftOpen) {
  Start();
  auto client = Connect(31);
  ASSERT_TRUE(client->Send(R"({"type":"status","data":{"cpu_percent":1}})"));
  ASSERT_TRUE(Eventually([&] { return status_->Count() == 1; }));
  const auto start = Clock::now();
  handler_->Shutdown();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(client->WaitClosed(5s));
}

TEST_F(NodeHubWsTest, WithoutANodeIDTheRequestIsRefused) {
  Start();
  try {
    WsClient client(server_->Port(), "/ws/plain");
    FAIL() << "connected";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("status 401"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tavok::interfaces::http
