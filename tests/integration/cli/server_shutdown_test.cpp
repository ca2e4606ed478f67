// A SIGTERM while agents and administrators' event streams are connected,
// through the built program and its own shutdown order. Every agent
// websocket is told "going away" (1001) and read until the agent answers,
// so a report an agent sends after the server's close and before it saw
// the close is still counted; the last flush comes after that; every event
// stream ends; and the process exits 0. In a sanitizer build the same run
// must leave no report on the process's error output.
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/forward/agent_token_generator.hpp"
#include "internal/infrastructure/repository/forward_agent_repository.hpp"
#include "internal/infrastructure/token/agent_token_service.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/id/id.hpp"
#include "tests/support/agent_seed.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/server_processes.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/user_store_fixture.hpp"
#include "tests/support/ws_client.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono;
using nlohmann::json;
using Clock = steady_clock;

constexpr int kNodeAgents = 50;
constexpr int kForwardAgents = 50;
constexpr std::uint64_t kPlan = 500;
constexpr const char* kAdminEmail = "owner@example.com";
constexpr const char* kAdminPassword = "Shutdown-Test-1";
// Sanitizer builds run several times slower: every wait leaves room for it.
constexpr auto kPatience = seconds(120);

struct NodeAgent {
  std::string token;
  std::string subscription;
};

// One event stream of the administrator, read until it ends.
struct EventStream {
  std::unique_ptr<RawHttpConnection> conn;
  bool opened = false;
};

// What one agent saw of the shutdown.
struct AgentEnd {
  bool ready = false;
  bool closed = false;
  int close_code = 0;
  std::string failure;
};

class ServerShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    dir_ = MakeTempDir("shutdown");
    store_ = std::make_unique<MigratedDatabase>("shutdown");
    redis_ = std::make_unique<AppendOnlyRedis>(dir_ + "/redis");
    soci::session s(soci::mysql, SociConnectString(store_->Config()));
    const auto group = SeedResourceGroup(s, kPlan);
    for (int i = 0; i < kNodeAgents; ++i) {
      NodeAgent a;
      a.token = "shutdown-node-token-" + std::to_string(i);
      a.subscription = "sub_sd" + std::to_string(i);
      SeedNode(s, "node_SHUTDOWN" + std::to_string(i) + "x", a.token, {group});
      SeedSubscription(s, a.subscription, kPlan);
      nodes_.push_back(a);
    }
    infrastructure::repository::ForwardAgentRepositoryImpl agents(store_->DB(), QuietLogger());
    const auto tokens = infrastructure::token::NewAgentTokenService(kServerForwardKey);
    for (int i = 0; i < kForwardAgents; ++i) {
      auto agent = domain::forward::NewForwardAgent("fwd" + std::to_string(i), "f.example", "", "",
                                                    shared::id::NewForwardAgentID, domain::forward::IssueWith(tokens));
      agents.Create(shared::Context::Background(), agent);
      forward_tokens_.push_back(agent.GetAPIToken());
    }
  }

  // The administrator's access token, from the sign-in's cookie.
  std::string SignIn() {
    const json body{{"email", kAdminEmail}, {"password", kAdminPassword}};
    const auto r = SendRequest(static_cast<std::uint16_t>(port_), "POST", "/auth/login", body.dump(),
                               {{"Content-Type", "application/json"}});
    for (const auto& [name, value] : r.headers) {
      if ((name == "Set-Cookie" || name == "set-cookie") && value.rfind("access_token=", 0) == 0) {
        return value.substr(13, value.find(';') - 13);
      }
    }
    ADD_FAILURE() << "sign-in failed: " << r.status << " " << r.body;
    return "";
  }

  EventStream OpenStream(const std::string& target, const std::string& access) {
    EventStream s;
    s.conn = std::make_unique<RawHttpConnection>(static_cast<std::uint16_t>(port_), kPatience);
    s.conn->Send(BuildRequest("GET", target, {}, {{"Authorization", "Bearer " + access}}));
    s.opened = s.conn->ReadHead().status == 200 && s.conn->ReadChunk() == ": connected\n\n";
    return s;
  }

  std::string dir_;
  int port_ = FreePort();
  std::unique_ptr<MigratedDatabase> store_;
  std::unique_ptr<AppendOnlyRedis> redis_;
  std::vector<NodeAgent> nodes_;
  std::vector<std::string> forward_tokens_;
};

std::string TrafficEvent(const std::string& subscription, long long up, long long down) {
  const json report{{"subscription_id", subscription}, {"upload", up}, {"download", down}};
  return json{{"type", "event"}, {"data", {{"event_type", "traffic"}, {"extra", json::array({report})}}}}.dump();
}

// Reads until the server's pushes of a fresh connection have all arrived;
// `between` runs before each read.
bool ReadSyncs(
    WsClient& ws, std::set<std::string> wanted, const std::function<void()>& between = [] {}) {
  const auto until = Clock::now() + kPatience;
  while (!wanted.empty() && Clock::now() < until) {
    between();
    auto m = ws.Read(milliseconds(200));
    if (!m) {
      if (ws.Closed()) return false;
      continue;
    }
    const auto j = json::parse(m->text, nullptr, false);
    if (j.is_object() && j.contains("type") && j["type"].is_string()) wanted.erase(j["type"].get<std::string>());
  }
  return wanted.empty();
}

// After the server's close: reads on (answering the close) until the end.
void ReadToTheEnd(WsClient& ws, AgentEnd& end, Clock::time_point until) {
  while (!ws.Closed() && Clock::now() < until) ws.Read(seconds(1));
  end.closed = ws.Closed();
  end.close_code = ws.CloseCode();
}

TEST_F(ServerShutdownTest, ASigtermWithAgentsAndEventStreamsConnectedEndsCleanlyAndCountsEveryReport) {
  const std::string admin =
      std::string("admin:\n  email: \"") + kAdminEmail + "\"\n  password: \"" + kAdminPassword + "\"\n";
  auto server =
      StartServerProcess(dir_, WriteServerConfig(dir_, 0, port_, store_->Config(), redis_->Port(), admin), port_);
  Process& p = *server;
  ASSERT_TRUE(p.Running()) << p.Err();
  const std::string access = SignIn();
  ASSERT_FALSE(access.empty());

  std::vector<EventStream> streams;
  for (const char* target :
       {"/nodes/events", "/nodes/events", "/nodes/events", "/forward-agents/events", "/forward-agents/events"}) {
    streams.push_back(OpenStream(target, access));
    ASSERT_TRUE(streams.back().opened) << target;
  }

  std::atomic<bool> terminated{false};
  std::atomic<long long> sent_up{0}, sent_down{0};
  std::vector<AgentEnd> ends(kNodeAgents + kForwardAgents);
  std::atomic<int> ready{0};
  // Agents that saw `terminated` and stopped reading: the signal waits for
  // them, so that no agent reads the server's close before it is ready for it.
  std::atomic<int> quiet{0};
  std::vector<std::thread> agents;
  for (int i = 0; i < kNodeAgents; ++i) {
    agents.emplace_back([&, i] {
      AgentEnd& end = ends[static_cast<std::size_t>(i)];
      try {
        WsClient ws(static_cast<std::uint16_t>(port_), "/ws/node-agent?token=" + nodes_[i].token);
        // Status reports keep the node from timing out (5 s without one).
        auto next_status = Clock::now();
        auto report_status = [&] {
          if (Clock::now() < next_status) return;
          ws.Send(R"({"type":"status","data":{"cpu_percent":1}})");
          next_status = Clock::now() + milliseconds(500);
        };
        if (!ReadSyncs(ws, {"config_sync", "subscription_sync"}, report_status)) {
          throw std::runtime_error("no syncs on connect");
        }
        const std::string& sub = nodes_[i].subscription;
        if (!ws.Send(TrafficEvent(sub, 1000 + i, 2000 + i))) throw std::runtime_error("first report not sent");
        sent_up += 1000 + i;
        sent_down += 2000 + i;
        end.ready = true;
        ++ready;
        // Until the signal the agent reads (so that it answers pings); then
        // it only watches for the server's close, and the report it sends
        // before reading the close must still be counted.
        const auto until = Clock::now() + kPatience * 2;
        while (!terminated.load() && Clock::now() < until) {
          report_status();
          ws.Read(milliseconds(50));
          if (ws.Closed()) throw std::runtime_error("closed before the signal");
        }
        ++quiet;
        while (Clock::now() < until) {
          report_status();
          if (!ws.WaitIncoming(milliseconds(100))) continue;
          if (ws.Send(TrafficEvent(sub, 10 + i, 20 + i))) {
            sent_up += 10 + i;
            sent_down += 20 + i;
          }
          break;
        }
        ReadToTheEnd(ws, end, until);
      } catch (const std::exception& e) {
        end.failure = e.what();
      }
    });
  }
  for (int i = 0; i < kForwardAgents; ++i) {
    agents.emplace_back([&, i] {
      AgentEnd& end = ends[static_cast<std::size_t>(kNodeAgents + i)];
      try {
        WsClient ws(static_cast<std::uint16_t>(port_), "/ws/forward-agent?token=" + forward_tokens_[i]);
        if (!ReadSyncs(ws, {"config_sync"})) throw std::runtime_error("no sync on connect");
        end.ready = true;
        ++ready;
        const auto until = Clock::now() + kPatience * 2;
        while (!terminated.load() && Clock::now() < until) {
          ws.Read(milliseconds(50));
          if (ws.Closed()) throw std::runtime_error("closed before the signal");
        }
        ++quiet;
        ReadToTheEnd(ws, end, until);
      } catch (const std::exception& e) {
        end.failure = e.what();
      }
    });
  }

  const auto until = Clock::now() + kPatience;
  while (ready.load() < kNodeAgents + kForwardAgents && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(ready.load(), kNodeAgents + kForwardAgents);

  terminated = true;
  while (quiet.load() < ready.load() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
  p.Signal(SIGTERM);
  const int exit_code = p.Wait(kPatience);
  for (auto& t : agents) t.join();

  EXPECT_EQ(exit_code, 0) << p.Err();
  // Any sanitizer report goes to the error output.
  for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    EXPECT_EQ(p.Err().find(report), std::string::npos) << p.Err();
  }
  for (std::size_t i = 0; i < ends.size(); ++i) {
    EXPECT_TRUE(ends[i].ready && ends[i].closed) << "agent " << i << ": " << ends[i].failure;
    EXPECT_EQ(ends[i].close_code, 1001) << "agent " << i;
  }
  // Every event stream ended with its last chunk.
  for (auto& s : streams) {
    bool ended = false;
    try {
      while (s.conn->ReadChunk()) {
      }
      ended = true;
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(ended);
  }

  // The shutdown's order in the log: the agents are closed before the last
  // move into the hour buckets, which comes before the HTTP server's end;
  // no report of an agent was refused.
  std::vector<std::string> order;
  std::ifstream lines(dir_ + "/server0.log");
  for (std::string line; std::getline(lines, line);) {
    const auto j = json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    const std::string msg = j.value("msg", "");
    EXPECT_NE(msg, "traffic event refused: agent intake closed");
    if (msg == "closing agent connections") {
      EXPECT_EQ(j.value("connections", 0), kNodeAgents + kForwardAgents);
    }
    if (msg == "shutting down server...") order.clear();  // a periodic flush may come before it
    if (msg == "shutting down server..." || msg == "closing agent connections" || msg == "server exited gracefully" ||
        msg.rfind("subscription traffic flush completed", 0) == 0) {
      order.push_back(msg);
    }
  }
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(order.front(), "shutting down server...");
  EXPECT_EQ(order[1], "closing agent connections");
  EXPECT_EQ(order[order.size() - 2].rfind("subscription traffic flush completed", 0), 0u);
  EXPECT_EQ(order.back(), "server exited gracefully");

  const auto [up, down] = HourBucketTotals(redis_->Config());
  EXPECT_EQ(up, sent_up.load());
  EXPECT_EQ(down, sent_down.load());
}

}  // namespace
}  // namespace tavok::testing
