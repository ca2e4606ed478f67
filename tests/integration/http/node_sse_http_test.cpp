// GET /nodes/events through real sockets: the HTTP server, the real event
// hub and handler; signing in is replaced by a step that takes the user id
// from a header.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/adminhub/admin_hub.hpp"
#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/handlers/sse_handler.hpp"
#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/test_server.hpp"

namespace tavok::interfaces::http {
namespace {

using namespace std::chrono_literals;
using application::adminhub::AdminHub;
using application::adminhub::AdminHubConfig;
using application::adminhub::StatusMap;
using testing::Eventually;
using testing::RawHttpConnection;

class FakeStatus : public application::adminhub::StatusQuerier {
 public:
  void VisitBatchStatus(const std::vector<std::string>&, const application::adminhub::StatusVisitor& visit) override {
    std::lock_guard lock(mu);
    for (const auto& [sid, data] : entries) visit(sid, data);
  }
  void Set(StatusMap e) {
    std::lock_guard lock(mu);
    entries = std::move(e);
  }
  std::mutex mu;
  StatusMap entries;
};

// Reads an event stream block by block ("...\n\n": a frame or a comment).
class SSEClient {
 public:
  SSEClient(std::uint16_t port, std::uint64_t user, const std::string& target = "/nodes/events",
            const std::string& last_event_id = "")
      : conn_(port, 5s) {
    std::vector<std::pair<std::string, std::string>> headers{{"X-User", std::to_string(user)}};
    if (!last_event_id.empty()) headers.emplace_back("Last-Event-ID", last_event_id);
    conn_.Send(testing::BuildRequest("GET", target, {}, headers));
    head_ = conn_.ReadHead();
  }
  const testing::HttpResponse& Head() const { return head_; }

  std::string Next() {
    for (;;) {
      if (auto end = buffer_.find("\n\n"); end != std::string::npos) {
        std::string block = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 2);
        return block;
      }
      auto chunk = conn_.ReadChunk();
      if (!chunk) throw std::runtime_error("stream ended");
      buffer_ += *chunk;
    }
  }
  std::string Body() { return conn_.ReadExact(std::stoul(head_.Header("Content-Length"))); }
  RawHttpConnection& Raw() { return conn_; }

 private:
  RawHttpConnection conn_;
  testing::HttpResponse head_;
  std::string buffer_;
};

std::string FrameID(const std::string& frame) { return frame.substr(4, frame.find('\n') - 4); }
std::string FrameEvent(const std::string& frame) {
  const auto at = frame.find("\nevent: ") + 8;
  return frame.substr(at, frame.find('\n', at) - at);
}

class NodeSSETest : public ::testing::Test {
 protected:
  void Start(server::Options options = testing::TestServerOptions(), handlers::SSEOptions sse = {}) {
    hub_ = std::make_shared<AdminHub>(logs_.Logger(), testing::UnlimitedRecords(logs_.Logger()),
                                      AdminHubConfig{0, 1000, 1000, 60000, 0, 0ms}, status_);
    hub_->Start();
    base_ = std::make_shared<handlers::SSEHandlerBase>(hub_, logs_.Logger(), sse);
    base_->Start();
    auto node_sse = std::make_shared<handlers::NodeSSEHandler>(base_);
    engine_ = std::make_shared<Engine>();
    HandlerFunc as_user = [](Context& c) {
      const std::string user = c.GetHeader("X-User");
      if (!user.empty() && user != "0") {
        c.Set(std::string(middleware::kUserIDKey), static_cast<std::uint64_t>(std::stoull(user)));
      }
      c.Next();
    };
    engine_->GET("/nodes/events", as_user, [node_sse](Context& c) { node_sse->Events(c); });
    server_ = std::make_unique<testing::TestServer>(engine_, options);
  }
  // The server command's order: the hub ends the streams and the feeding
  // thread lets go of them before the server goes.
  void TearDown() override {
    if (hub_) hub_->Shutdown();
    if (base_) base_->Stop();
    server_.reset();
  }

  testing::LogCapture logs_;
  std::shared_ptr<FakeStatus> status_ = std::make_shared<FakeStatus>();
  std::shared_ptr<AdminHub> hub_;
  std::shared_ptr<handlers::SSEHandlerBase> base_;
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(NodeSSETest, AStreamStartsWithTheConnectedCommentAndASnapshot) {
  status_->Set({{"node_a", {"A", R"({"cpu_percent":3})"}}});
  Start();
  SSEClient client(server_->Port(), 1);
  ASSERT_EQ(client.Head().status, 200);
  EXPECT_EQ(client.Head().Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(client.Head().Header("Cache-Control"), "no-cache");
  EXPECT_EQ(client.Head().Header("X-Accel-Buffering"), "no");
  EXPECT_EQ(client.Next(), ": connected\n\n");
  const std::string snapshot = client.Next();
  EXPECT_EQ(FrameEvent(snapshot), "nodes:status");
  EXPECT_NE(snapshot.find(R"("agents":{"node_a":{"name":"A","status":{"cpu_percent":3}}})"), std::string::npos);
}

TEST_F(NodeSSETest, RefusalsAnswerWithABareErrorObject) {
  Start();
  std::vector<std::unique_ptr<SSEClient>> open;
  for (int i = 0; i < 5; ++i) {
    open.push_back(std::make_unique<SSEClient>(server_->Port(), 7));
    ASSERT_EQ(open.back()->Head().status, 200);
  }
  SSEClient sixth(server_->Port(), 7);
  EXPECT_EQ(sixth.Head().status, 429);
  EXPECT_EQ(sixth.Body(), R"({"error":"too many connections"})");
  SSEClient anonymous(server_->Port(), 0);
  EXPECT_EQ(anonymous.Head().status, 401);
  EXPECT_EQ(anonymous.Body(), R"({"error":"unauthorized"})");

  // The browser going away frees its slot at once.
  open.pop_back();
  ASSERT_TRUE(Eventually([&] { return hub_->GetConnCount() == 4; }));
  SSEClient again(server_->Port(), 7);
  EXPECT_EQ(again.Head().status, 200);
}

TEST_F(NodeSSETest, AReconnectionReplaysWhatItMissedAndNothingTwice) {
  Start();
  std::vector<std::string> seen;
  SSEClient second_tab(server_->Port(), 3);  // the same frames reach both tabs
  {
    SSEClient first(server_->Port(), 3);
    EXPECT_EQ(first.Next(), ": connected\n\n");
    for (const char* sid : {"node_a", "node_b", "node_c"}) hub_->BroadcastNodeOnline(sid, "N");
    for (int i = 0; i < 3; ++i) seen.push_back(first.Next());
  }
  ASSERT_TRUE(Eventually([&] { return hub_->GetConnCount() == 1; }));
  hub_->BroadcastNodeOffline("node_a", "N");  // while the first tab is away

  SSEClient back(server_->Port(), 3, "/nodes/events", FrameID(seen[0]));
  EXPECT_EQ(back.Next(), ": connected\n\n");
  EXPECT_EQ(back.Next(), seen[1]);
  EXPECT_EQ(back.Next(), seen[2]);
  const std::string missed = back.Next();
  EXPECT_EQ(FrameEvent(missed), "node:offline");
  // Then live frames; nothing was repeated in between.
  hub_->BroadcastNodeOnline("node_d", "N");
  EXPECT_NE(back.Next().find("node_d"), std::string::npos);

  // An id the cache does not hold replays nothing.
  SSEClient stranger(server_->Port(), 3, "/nodes/events", "12-0");
  EXPECT_EQ(stranger.Next(), ": connected\n\n");
  hub_->BroadcastNodeOnline("node_e", "N");
  EXPECT_NE(stranger.Next().find("node_e"), std::string::npos);
}

TEST_F(NodeSSETest, AQuietStreamGetsKeepalives) {
  handlers::SSEOptions sse;
  sse.keepalive = 200ms;
  Start(testing::TestServerOptions(), sse);
  SSEClient client(server_->Port(), 1);
  EXPECT_EQ(client.Next(), ": connected\n\n");
  EXPECT_EQ(client.Next(), ": keepalive\n\n");
  EXPECT_EQ(client.Next(), ": keepalive\n\n");
}

// The server's read, write and idle time-outs do not apply to a stream.
TEST_F(NodeSSETest, StreamsOutliveTheHTTPTimeOuts) {
  server::Options options = testing::TestServerOptions();
  options.read_timeout = 200ms;
  options.write_timeout = 200ms;
  options.idle_timeout = 200ms;
  Start(options);
  SSEClient client(server_->Port(), 1);
  EXPECT_EQ(client.Next(), ": connected\n\n");
  std::this_thread::sleep_for(800ms);
  hub_->BroadcastNodeOnline("node_a", "late");
  EXPECT_NE(client.Next().find("late"), std::string::npos);
}

// The feeding thread stopped (at shutdown, before the server goes): the
// open streams end with their last chunk, and a stream set up afterwards
// ends right after its start instead of hanging on a thread that is gone.
TEST_F(NodeSSETest, AStoppedFeederEndsItsStreamsAndFeedsNoNewOne) {
  Start();
  auto drained = [](SSEClient& c) {
    try {
      for (int i = 0; i < 100; ++i) c.Next();
    } catch (const std::runtime_error& e) {
      return std::string(e.what()) == "stream ended";  // the last chunk came
    }
    return false;
  };
  SSEClient open(server_->Port(), 1);
  EXPECT_EQ(open.Next(), ": connected\n\n");
  base_->Stop();
  EXPECT_TRUE(drained(open));

  SSEClient late(server_->Port(), 2);
  ASSERT_EQ(late.Head().status, 200);
  EXPECT_EQ(late.Next(), ": connected\n\n");
  EXPECT_TRUE(drained(late));
}

// A browser that stops reading is cut off once it falls too far behind; the
// hub forgets it and its slot is free again.
TEST_F(NodeSSETest, ASlowReaderIsClosedWhenItsQueueOverflows) {
  status_->Set({{"node_a", {"A", "\"" + std::string(512 * 1024, 'x') + "\""}}});
  Start();
  SSEClient slow(server_->Port(), 9);  // reads nothing from here on
  ASSERT_TRUE(Eventually([&] { return hub_->GetConnCount() == 1; }));
  // Either the connection's own queue fills (the stream ends at once) or,
  // when the ticks outrun the feeding thread, the hub's queue overflows
  // and its clean-up removes the stream.
  EXPECT_TRUE(Eventually(
      [&] {
        hub_->BroadcastNodeStatusTick();
        std::this_thread::sleep_for(5ms);
        return hub_->GetConnCount() == 0;
      },
      60s));
}

}  // namespace
}  // namespace tavok::interfaces::http
