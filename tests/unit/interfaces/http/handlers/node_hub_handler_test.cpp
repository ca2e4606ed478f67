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
#include "internal/application/node/services/node_traffic_intake.hpp"
#include "internal/application/node/usecases/agent_ports.hpp"
#include "internal/application/subscription/services/traffic_limit_check.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/one_process_presence.hpp"

namespace tavok::interfaces::http::handlers {
namespace {

using Added = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>;
using namespace std::chrono;

struct RecordingBuffer : application::node::SubscriptionTrafficBufferWriter {
  void AddTraffic(std::uint64_t node, std::uint64_t sub, std::int64_t up, std::int64_t down) override {
    std::lock_guard lock(mu);
    added.emplace_back(node, sub, up, down);
  }
  bool WaitStaged(std::chrono::milliseconds) override { return true; }
  std::mutex mu;
  std::vector<Added> added;
};

// The subscriptions node 77 may charge; a stalled store holds every look-up
// until released.
struct ServedFake : application::node::ServedSubscriptions {
  application::node::ServedResolution Resolve(const shared::Context&, std::uint64_t,
                                              const std::vector<std::string>& sids) override {
    std::unique_lock lock(mu);
    ++calls;
    released.wait(lock, [&] { return !stalled; });
    application::node::ServedResolution out;
    for (const auto& s : sids) {
      if (auto it = ids.find(s); it != ids.end()) out.IDs[s] = it->second;
    }
    return out;
  }
  void Release() {
    std::lock_guard lock(mu);
    stalled = false;
    released.notify_all();
  }
  std::mutex mu;
  std::condition_variable released;
  std::map<std::string, std::uint64_t> ids;
  int calls = 0;
  bool stalled = false;
};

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

class NodeHubHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served_->ids = {{"sub_A", 1}};
    auto receivers = std::make_shared<application::agenthub::AgentHubReceivers>();
    receivers->NodeStatus = statuses_;
    auto relay = application::agenthub::AgentHubReceiversRelay::New("agent hub receivers");
    relay->Bind(receivers);
    hub_ = std::make_shared<application::agenthub::AgentHub>(testing::QuietLogger(),
                                                             application::agenthub::AgentHubConfig{60000, 1}, relay,
                                                             std::make_shared<testing::OneProcessPresence>());
    intake_ = std::make_shared<application::node::NodeTrafficIntake>(served_, buffer_, quota_, logs_.Logger());
    NodeHubHandler::Ports ports;
    ports.Traffic = intake_;
    handler_ = std::make_shared<NodeHubHandler>(hub_, ports, logs_.Logger(), ws::Limits{}, 1);
  }
  void TearDown() override {
    served_->Release();
    handler_->CloseTrafficIntake();
  }

  void Traffic(const std::vector<nlohmann::json>& reports) { TrafficExtra(nlohmann::json(reports)); }
  void TrafficExtra(const nlohmann::json& extra) {
    handler_->HandleMessage(77, TrafficMessage(extra));
    handler_->WaitSideEffects();
  }
  static std::string TrafficMessage(const nlohmann::json& extra) {
    return nlohmann::json{{"type", "event"}, {"data", {{"event_type", "traffic"}, {"extra", extra}}}}.dump();
  }

  static nlohmann::json Report(const char* sid, nlohmann::json up, nlohmann::json down) {
    return {{"subscription_id", sid}, {"upload", std::move(up)}, {"download", std::move(down)}};
  }

  testing::LogCapture logs_;
  std::shared_ptr<RecordingBuffer> buffer_ = std::make_shared<RecordingBuffer>();
  std::shared_ptr<ServedFake> served_ = std::make_shared<ServedFake>();
  std::shared_ptr<RecordingQuotaCheck> quota_ = std::make_shared<RecordingQuotaCheck>();
  std::shared_ptr<RecordingStatuses> statuses_ = std::make_shared<RecordingStatuses>();
  std::shared_ptr<application::agenthub::AgentHub> hub_;
  std::shared_ptr<application::node::NodeTrafficIntake> intake_;
  std::shared_ptr<NodeHubHandler> handler_;
};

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
    served_->stalled = true;
  }
  const auto started = steady_clock::now();
  for (int i = 0; i < 5; ++i)
    handler_->HandleMessage(77, TrafficMessage(nlohmann::json::array({Report("sub_A", 1, 1)})));
  handler_->HandleMessage(77, R"({"type":"status","data":{"cpu_percent":1}})");
  EXPECT_LT(steady_clock::now() - started, milliseconds(100));
  {
    std::lock_guard lock(statuses_->mu);
    EXPECT_EQ(statuses_->seen, (std::vector<std::uint64_t>{77}));
  }
  EXPECT_TRUE(buffer_->added.empty()) << "the look-up still waits";

  served_->Release();
  handler_->WaitSideEffects();
  EXPECT_EQ(buffer_->added.size(), 5u) << "nothing the reader handed over is lost";
}

TEST_F(NodeHubHandlerTest, NoTrafficIsBufferedOnceAgentIntakeClosed) {
  handler_->CloseTrafficIntake();
  Traffic({Report("sub_A", 100, 200)});
  EXPECT_TRUE(buffer_->added.empty());
  EXPECT_TRUE(quota_->checked.empty());
  EXPECT_EQ(logs_.WithMessage("traffic event refused: agent intake closed").size(), 1u);
}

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
  EXPECT_EQ(served_->calls, 0);
}

TEST_F(NodeHubHandlerTest, EventsWithoutTrafficDoNothing) {
  handler_->HandleMessage(77, R"({"type":"event","data":{"event_type":"traffic"}})");
  handler_->HandleMessage(77, R"({"type":"event","data":{"event_type":"traffic","extra":null}})");
  handler_->HandleMessage(77, R"({"type":"event","data":{"event_type":"restart","message":"bye"}})");
  handler_->HandleMessage(77, R"({"type":"event","data":{"event_type":"traffic","extra":[]}})");
  EXPECT_TRUE(buffer_->added.empty());
  EXPECT_EQ(served_->calls, 0);
  auto other = logs_.WithMessage("node agent event received");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0]["event_type"], "restart");
}

TEST_F(NodeHubHandlerTest, AMessageNestedTooDeeplyIsDroppedUnread) {
  const auto with_extra = [](const std::string& extra) {
    return R"({"type":"event","node_id":"node_x","data":{"event_type":"traffic","extra":)" + extra + "}}";
  };
  // Two levels for the message itself: the limit leaves 62 for "extra".
  handler_->HandleMessage(77, with_extra(std::string(62, '[') + std::string(62, ']')));
  EXPECT_TRUE(logs_.WithMessage("failed to parse node agent hub message").empty());
  handler_->HandleMessage(77, with_extra(std::string(100000, '[') + std::string(100000, ']')));
  handler_->WaitSideEffects();
  EXPECT_TRUE(buffer_->added.empty());
  EXPECT_EQ(served_->calls, 0);
  const auto refused = logs_.WithMessage("failed to parse node agent hub message");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["error"], "invalid JSON");
}

}  // namespace
}  // namespace tavok::interfaces::http::handlers
