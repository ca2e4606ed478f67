/*
 * Tests how messages from node agents are read and routed. Traffic events go through an intake to
 * a usage buffer and a quota check, while status reports go through the hub to a status handler.
 * Two fixtures wire a hub and a handler to fakes that record what arrives. Traffic is worked off
 * in the background, so a test has to call WaitSideEffects before it reads those records; a status
 * report has reached its handler by the time the call returns. The second fixture covers the short
 * path that takes status reports straight from the message text.
 */
#include "internal/interfaces/http/handlers/node_hub_handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/application/agenthub/handlers.hpp"
#include "internal/application/intake/node_traffic_intake.hpp"
#include "internal/application/node/usecases/agent_ports.hpp"
#include "internal/application/subscription/services/traffic_limit_check.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/node_agent_fakes.hpp"
#include "tests/support/node_hub_fakes.hpp"
#include "tests/support/one_process_presence.hpp"

namespace tavok::interfaces::http::handlers {
namespace {

using Added = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>;
using namespace std::chrono;

// The staging; the websocket buffers.
struct RecordingBuffer : application::intake::SubscriptionUsageRecorder {
  // The direct and batch calls leave no trace, so a row in "added" proves that the usage came
  // through BufferSubscriptionUsage.
  void RecordSubscriptionUsage(const shared::Context&, std::uint64_t, std::uint64_t, std::int64_t,
                               std::int64_t) override {}
  std::size_t BatchRecordSubscriptionUsage(const shared::Context&, std::uint64_t,
                                           const std::vector<application::intake::SubscriptionUsageItem>&) override {
    return 0;
  }
  // Writes one row per item, in the order node, subscription, upload, download. The lock is needed
  // because the intake calls this from its own threads.
  void BufferSubscriptionUsage(std::uint64_t node,
                               const std::vector<application::intake::SubscriptionUsageItem>& items) override {
    std::lock_guard lock(mu);
    for (const auto& i : items) added.emplace_back(node, i.SubscriptionID, i.Upload, i.Download);
  }
  // Reports success at once, so nothing that waits for staging is held up by this fake.
  bool WaitBufferStaged(std::chrono::milliseconds) override { return true; }
  std::mutex mu;
  std::vector<Added> added;
};

// The subscriptions node 77 may charge; a stalled store holds every look-up
// until released.
struct ServedFake : application::node::ServedSubscriptions {
  // The call is counted before it can block, so a stalled look-up already shows in "calls". Ids
  // that are not known are left out of the answer instead of being mapped to 0.
  application::node::ServedResolution Resolve(const shared::Context&, std::uint64_t,
                                              const std::vector<std::string>& sids) override {
    std::unique_lock lock(mu);
    ++calls;
    // The wait gives up the mutex while it sleeps, which is what lets Release() take it and clear
    // the flag.
    released.wait(lock, [&] { return !stalled; });
    application::node::ServedResolution out;
    for (const auto& s : sids) {
      if (auto it = ids.find(s); it != ids.end()) out.IDs[s] = it->second;
    }
    return out;
  }
  // The flag stays cleared, so look-ups that start later pass straight through as well.
  void Release() {
    std::lock_guard lock(mu);
    stalled = false;
    released.notify_all();
  }
  std::mutex mu;
  std::condition_variable released;
  std::map<std::string, std::uint64_t> ids;
  // A count of 0 shows that a message was turned away before the store was asked.
  int calls = 0;
  bool stalled = false;
};

// The interface's methods are const, so the mutex and the list have to be mutable to record
// anything. Forward checks are not recorded.
struct RecordingQuotaCheck : application::subscription::TrafficLimitCheck {
  void CheckAndEnforceTrafficLimit(const shared::Context&, std::uint64_t id) const override {
    std::lock_guard lock(mu);
    checked.push_back(id);
  }
  void CheckAndEnforceForwardTrafficLimit(const shared::Context&, std::uint64_t) const override {}
  mutable std::mutex mu;
  mutable std::vector<std::uint64_t> checked;
};

// The status reports the hub hands on.
struct RecordingStatuses : application::agenthub::StatusHandler {
  void HandleStatus(std::uint64_t id, const nlohmann::json&) override {
    std::lock_guard lock(mu);
    seen.push_back(id);
  }
  std::mutex mu;
  std::vector<std::uint64_t> seen;
};

// Node 77 sends all the traffic here, and the one subscription it may charge is sub_A with id 1.
// Members are destroyed in reverse order, so the fixture lets go of the handler first and of the
// log capture last.
class NodeHubHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served_->ids = {{"sub_A", 1}};
    auto receivers = std::make_shared<application::agenthub::AgentHubReceivers>();
    receivers->NodeStatus = statuses_;
    auto relay = application::agenthub::AgentHubReceiversRelay::New("agent hub receivers");
    // The receivers are bound before the hub starts, so no status report can come in while there
    // is nobody to take it.
    relay->Bind(receivers);
    // The hub writes to a quiet logger, which keeps its lines out of logs_, where the tests count
    // what the intake and the handler write.
    hub_ = std::make_shared<application::agenthub::AgentHub>(
        testing::QuietLogger(), application::agenthub::AgentHubConfig{60000}, relay,
        std::make_shared<testing::OneProcessPresence>(),
        shared::utils::TaskLane::OnOwnPool("hub-callback", 1, testing::QuietLogger()),
        testing::UnlimitedRecords(testing::QuietLogger()));
    hub_->Start();
    application::intake::NodeTrafficIntake::Options intake;
    intake.Records = testing::UnlimitedAgentRecords(logs_.Logger());
    intake_ = std::make_shared<application::intake::NodeTrafficIntake>(
        served_, buffer_, quota_, logs_.Logger(), shared::utils::TaskLane::OnOwnPool("node-intake", 2, logs_.Logger()),
        intake);
    NodeHubHandler::Ports ports;
    ports.Traffic = intake_;
    ports.Nodes = std::make_shared<testing::UnknownNodes>();
    ports.SideEffects = shared::utils::TaskLane::OnOwnPool("node-effect", 4, testing::QuietLogger());
    // Every unreadable message is written: these tests count them.
    ports.Records = testing::UnlimitedRecords(logs_.Logger());
    handler_ = std::make_shared<NodeHubHandler>(hub_, ports, logs_.Logger(), ws::Limits{}, 1);
    handler_->Start();
  }
  void TearDown() override {
    // Frees look-ups still blocked in the fake before the intake is closed; a thread left waiting
    // there would never end.
    served_->Release();
    handler_->CloseTrafficIntake();
  }

  void Traffic(const std::vector<nlohmann::json>& reports) { TrafficExtra(nlohmann::json(reports)); }
  // HandleMessage merely hands the traffic over. The wait lets a test read the fakes' lists right
  // afterwards without taking their locks.
  void TrafficExtra(const nlohmann::json& extra) {
    handler_->HandleMessage(77, TrafficMessage(extra));
    handler_->WaitSideEffects();
  }
  // "extra" is passed through as given, so a test can send something that is not a list of
  // reports.
  static std::string TrafficMessage(const nlohmann::json& extra) {
    return nlohmann::json{{"type", "event"}, {"data", {{"event_type", "traffic"}, {"extra", extra}}}}.dump();
  }

  // The counters are JSON values and not integers, so that a fraction, a string or a number beyond
  // the signed range can be sent.
  static nlohmann::json Report(const char* sid, nlohmann::json up, nlohmann::json down) {
    return {{"subscription_id", sid}, {"upload", std::move(up)}, {"download", std::move(down)}};
  }

  testing::LogCapture logs_;
  std::shared_ptr<RecordingBuffer> buffer_ = std::make_shared<RecordingBuffer>();
  std::shared_ptr<ServedFake> served_ = std::make_shared<ServedFake>();
  std::shared_ptr<RecordingQuotaCheck> quota_ = std::make_shared<RecordingQuotaCheck>();
  std::shared_ptr<RecordingStatuses> statuses_ = std::make_shared<RecordingStatuses>();
  std::shared_ptr<application::agenthub::AgentHub> hub_;
  std::shared_ptr<application::intake::NodeTrafficIntake> intake_;
  std::shared_ptr<NodeHubHandler> handler_;
};

// sub_B is not among the served ids, so it is dropped without harm to its neighbour: one row {77,
// 1, 100, 200} remains, and the quota check runs for id 1 alone.
TEST_F(NodeHubHandlerTest, ATrafficEventReachesTheBufferAndTheQuotaCheck) {
  Traffic({Report("sub_A", 100, 200), Report("sub_B", 1, 1)});
  EXPECT_EQ(buffer_->added, (std::vector<Added>{{77, 1, 100, 200}}));
  EXPECT_EQ(quota_->checked, (std::vector<std::uint64_t>{1}));
}

// The reader never waits on a store: a traffic event whose subscriptions
// cannot be looked up is handed over at once, and the status report behind
// it is handled within 100 ms (the hub's status time-out would otherwise
// drop the node, and every event after it with the connection).
TEST_F(NodeHubHandlerTest, AStatusBehindTrafficWaitingOnTheStoreIsHandledAtOnce) {
  {
    std::lock_guard lock(served_->mu);
    // From here on look-ups block in the fake, as they would on a store that does not answer.
    served_->stalled = true;
  }
  const auto started = steady_clock::now();
  for (int i = 0; i < 5; ++i)
    handler_->HandleMessage(77, TrafficMessage(nlohmann::json::array({Report("sub_A", 1, 1)})));
  handler_->HandleMessage(77, R"({"type":"status","data":{"cpu_percent":1}})");
  // The time covers all six calls, so handing over the five traffic events has to be quick too.
  EXPECT_LT(steady_clock::now() - started, milliseconds(100));
  {
    std::lock_guard lock(statuses_->mu);
    EXPECT_EQ(statuses_->seen, (std::vector<std::uint64_t>{77}));
  }
  EXPECT_TRUE(buffer_->added.empty()) << "the look-up still waits";

  // This must come before the wait, which would otherwise wait for look-ups that cannot finish.
  served_->Release();
  handler_->WaitSideEffects();
  std::int64_t uploaded = 0;
  // Five events with an upload of 1 must add up to 5. The sum is compared and not the number of
  // rows, so reports merged while they waited would still pass.
  for (const auto& a : buffer_->added) uploaded += std::get<2>(a);
  EXPECT_EQ(uploaded, 5) << "nothing the reader handed over is lost";
}

TEST_F(NodeHubHandlerTest, NoTrafficIsBufferedOnceAgentIntakeClosed) {
  // TearDown closes the intake again, so closing it a second time has to be harmless.
  handler_->CloseTrafficIntake();
  Traffic({Report("sub_A", 100, 200)});
  EXPECT_TRUE(buffer_->added.empty());
  EXPECT_TRUE(quota_->checked.empty());
  EXPECT_EQ(logs_.WithMessage("traffic event refused: agent intake closed").size(), 1u);
}

// In four of the five cases a good report stands before the bad entry, so an empty buffer shows
// that nothing is charged until the whole list has been read. The bad entries are a fraction, a
// string, 2^63 (one more than a signed 64-bit counter holds), a lone object in place of the list,
// and an array in place of a report.
TEST_F(NodeHubHandlerTest, OneBadCounterRejectsTheWholeList) {
  for (const nlohmann::json& bad :
       {nlohmann::json::array({Report("sub_A", 100, 0), Report("sub_A", 1.5, 0)}),
        nlohmann::json::array({Report("sub_A", 100, 0), Report("sub_A", "5", 0)}),
        nlohmann::json::array({Report("sub_A", 100, 0), Report("sub_A", 9223372036854775808ULL, 0)}),
        nlohmann::json::object({{"subscription_id", "sub_A"}}),
        nlohmann::json::array({Report("sub_A", 100, 0), nlohmann::json::array()})}) {
    TrafficExtra(bad);
    EXPECT_TRUE(buffer_->added.empty()) << bad.dump();
  }
  EXPECT_EQ(logs_.WithMessage("failed to parse traffic reports").size(), 5u);
  // The refusal comes before the look-up, so a malformed list costs the store nothing.
  EXPECT_EQ(served_->calls, 0);
}

TEST_F(NodeHubHandlerTest, EventsWithoutTrafficDoNothing) {
  // A missing, a null and an empty "extra" all mean that there is no traffic, and none of them
  // leads to a look-up.
  handler_->HandleMessage(77, R"({"type":"event","data":{"event_type":"traffic"}})");
  handler_->HandleMessage(77, R"({"type":"event","data":{"event_type":"traffic","extra":null}})");
  handler_->HandleMessage(77, R"({"type":"event","data":{"event_type":"restart","message":"bye"}})");
  handler_->HandleMessage(77, R"({"type":"event","data":{"event_type":"traffic","extra":[]}})");
  EXPECT_TRUE(buffer_->added.empty());
  EXPECT_EQ(served_->calls, 0);
  auto other = logs_.WithMessage("node agent event received");
  // The restart event is the one that gets this line; the three traffic events do not, even though
  // they carry nothing.
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0]["event_type"], "restart");
}

TEST_F(NodeHubHandlerTest, AMessageNestedTooDeeplyIsDroppedUnread) {
  const auto with_extra = [](const std::string& extra) {
    return R"({"type":"event","node_id":"node_x","data":{"event_type":"traffic","extra":)" + extra + "}}";
  };
  // Two levels for the message itself: the limit leaves 62 for "extra".
  handler_->HandleMessage(77, with_extra(std::string(62, '[') + std::string(62, ']')));
  // 62 levels plus the message's own two make 64, which is still read. The nested arrays are no
  // valid reports, but that is a matter for the traffic parser and not for this log line.
  EXPECT_TRUE(logs_.WithMessage("failed to parse node agent hub message").empty());
  // The brackets are balanced, so the depth alone gets this message refused. It is logged with the
  // same "invalid JSON" as broken text.
  handler_->HandleMessage(77, with_extra(std::string(100000, '[') + std::string(100000, ']')));
  handler_->WaitSideEffects();
  EXPECT_TRUE(buffer_->added.empty());
  EXPECT_EQ(served_->calls, 0);
  const auto refused = logs_.WithMessage("failed to parse node agent hub message");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["error"], "invalid JSON");
}

// Records the status reports the hub hands on: read into metrics on the
// way, or as the message's data.
struct RecordingStatus : application::agenthub::StatusHandler {
  void HandleStatus(std::uint64_t, const nlohmann::json& data) override {
    std::lock_guard lock(mu);
    as_data.push_back(data);
  }
  void HandleMetrics(std::uint64_t, application::common::dto::SystemMetrics metrics) override {
    std::lock_guard lock(mu);
    as_metrics.push_back(std::move(metrics));
  }
  // Adds up both forms under one lock, for tests that ask whether a report arrived and not in
  // which form.
  std::size_t Count() {
    std::lock_guard lock(mu);
    return as_data.size() + as_metrics.size();
  }
  std::mutex mu;
  std::vector<nlohmann::json> as_data;
  std::vector<application::common::dto::SystemMetrics> as_metrics;
};

// Wires the hub as the fixture above does, but its status handler keeps the full content of the
// reports, and the traffic side is a stand-by intake, since these tests look at status alone.
class NodeHubStatusInlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto receivers = std::make_shared<application::agenthub::AgentHubReceivers>();
    receivers->NodeStatus = status_;
    auto relay = application::agenthub::AgentHubReceiversRelay::New("agent hub receivers");
    relay->Bind(receivers);
    hub_ = std::make_shared<application::agenthub::AgentHub>(
        testing::QuietLogger(), application::agenthub::AgentHubConfig{60000}, relay,
        std::make_shared<testing::OneProcessPresence>(),
        shared::utils::TaskLane::OnOwnPool("hub-callback", 1, testing::QuietLogger()),
        testing::UnlimitedRecords(testing::QuietLogger()));
    hub_->Start();
    NodeHubHandler::Ports ports;
    ports.Traffic = testing::IdleNodeTrafficIntake(logs_.Logger());
    ports.Nodes = std::make_shared<testing::UnknownNodes>();
    ports.SideEffects = shared::utils::TaskLane::OnOwnPool("node-effect", 4, testing::QuietLogger());
    // Every unreadable message is written: these tests count them.
    ports.Records = testing::UnlimitedRecords(logs_.Logger());
    handler_ = std::make_shared<NodeHubHandler>(hub_, ports, logs_.Logger(), ws::Limits{}, 1);
    handler_->Start();
  }

  std::shared_ptr<RecordingStatus> status_ = std::make_shared<RecordingStatus>();
  std::shared_ptr<application::agenthub::AgentHub> hub_;
  testing::LogCapture logs_;
  std::shared_ptr<NodeHubHandler> handler_;
};

TEST_F(NodeHubStatusInlineTest, OnlyStatusReportsAreTakenOnTheIOThread) {
  struct Case {
    const char* message;
    // The expected return value. True means the message is finished with, even if it was refused;
    // false means the caller still has to pass it to a worker.
    bool taken;
    bool reported;  // reached the status handler
  };
  // False is no verdict on the message: the row with a leading space is a valid status report, yet
  // it is left to the workers because the text does not start in the expected way. A report
  // without "data" is still handed on.
  const Case cases[] = {
      {R"({"type":"status","timestamp":1,"data":{"cpu_percent":5}})", true, true},
      {R"({"type":"status"})", true, true},
      // Broken or refused: logged where it was read, as a worker would.
      {R"({"type":"status","data":)", true, false},
      {R"({"type":"status","timestamp":"now"})", true, false},
      {R"({"type":"status","node_id":7})", true, false},
      // A later "type" wins; and what does not begin as a status report
      // goes to the workers untouched.
      {R"({"type":"status","type":"event","data":{"event_type":"traffic"}})", false, false},
      {R"({"type":"heartbeat"})", false, false},
      {R"({"type":"event","data":{"event_type":"traffic","extra":[]}})", false, false},
      {R"( {"type":"status","data":{}})", false, false},
      {R"({"data":{},"type":"status"})", false, false},
  };
  std::size_t reported = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(handler_->HandleStatusInline(9, c.message), c.taken) << c.message;
    if (c.reported) ++reported;
    // The total is compared right after the call, with no wait, so a report must be handed on
    // before HandleStatusInline returns. A row that reports when it should not fails at once under
    // its own message.
    EXPECT_EQ(status_->Count(), reported) << c.message;
  }
  // The three are the cut-off text, the timestamp that is a string and the node_id that is a
  // number. Messages left to the workers are not logged here.
  EXPECT_EQ(logs_.WithMessage("failed to parse node agent hub message").size(), 3u);
}

// The report read from the text is the one a parsed value gives, member
// for member; one that the parsed value refuses reaches the handler as its
// data, to be refused there in the same words.
TEST_F(NodeHubStatusInlineTest, MetricsReadFromTheTextAreThoseOfTheParsedReport) {
  // Repeated members test that the last one wins, as in a parsed value: "x" followed by 7 is
  // accepted, while 7 followed by -7 is refused. The tcp_connections rows sit on both sides of the
  // signed 64-bit limit: 9223372036854775807 passes and one more does not.
  const char* bodies[] = {
      R"({"cpu_percent":12.5,"memory_used":4123456789,"uptime_seconds":-3,"hostname":"edgeé","platform":"linux"})",
      R"({"cpu_percent":7,"disk_total":0,"tcp_connections":9223372036854775807})",
      R"({"cpu_percent":"x","cpu_percent":7,"hostname":null,"unknown":{"nested":[1,{"cpu_percent":"no"}]}})",
      R"({"load_avg_1":1e3,"public_ipv4":"203.0.113.7","public_ipv4":"203.0.113.8","extra":[[["deep"]]]})",
      R"({"kernel_version":"6.1","kernel_version":null})",
      R"({})",
      // Refused by the parsed value: each wrong kind of value.
      R"({"memory_used":-1})",
      R"({"memory_used":1.5})",
      R"({"tcp_connections":9223372036854775808})",
      R"({"cpu_percent":"12"})",
      R"({"hostname":5})",
      R"({"cpu_cores":true})",
      R"({"disk_iops":[1]})",
      R"({"memory_used":7,"memory_used":-7})",
  };
  for (const char* body : bodies) {
    // Both lists are emptied so that the sizes checked below speak for this body alone.
    status_->as_data.clear();
    status_->as_metrics.clear();
    const std::string message = std::string(R"({"type":"status","data":)") + body + "}";
    // Taken in both outcomes: a body with a wrong kind of value is still handed on from here, not
    // left to a worker.
    ASSERT_TRUE(handler_->HandleStatusInline(9, message)) << body;
    const auto parsed = nlohmann::json::parse(body);
    application::common::dto::SystemMetrics expected;
    bool refused = false;
    try {
      // The expected result comes from the ordinary JSON reader and not from values written by
      // hand. A rule changed in one of the two readers but not in the other therefore fails here.
      expected = application::common::dto::MetricsFromJSON(parsed);
    } catch (const std::exception&) {
      refused = true;
    }
    if (refused) {
      ASSERT_EQ(status_->as_data.size(), 1u) << body;
      // The data must equal the parsed body, so for the row with memory_used twice it holds -7 and
      // no trace of the 7.
      EXPECT_EQ(status_->as_data[0], parsed) << body;
    } else {
      ASSERT_EQ(status_->as_metrics.size(), 1u) << body;
      EXPECT_EQ(status_->as_metrics[0], expected) << body;
    }
  }
}

}  // namespace
}  // namespace tavok::interfaces::http::handlers
