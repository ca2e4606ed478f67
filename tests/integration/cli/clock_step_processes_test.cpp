// Steps of the clocks, beside a real Redis. A process reads Redis's clock at
// start and every minute; a step of the clock of Redis's host between two
// readings is made here by stepping the process's kept reading by a minute
// (testing.redis_clock_step_ms, RedisClock::StepForTesting: the state such a
// step leaves; a packaged Redis will not run on a stepped clock). Reports
// flow through every door (node and forward agents, REST and websocket)
// across a step either way and none is refused; a write sent once a step
// back is seen keeps its deadline when a stalled Redis runs it late; and
// the messages between two processes keep flowing across a step of one
// process's wall clock (testing.wall_clock_step_ms).
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/infrastructure/cache/acknowledged_write.hpp"
#include "internal/infrastructure/cache/redis_clock.hpp"
#include "internal/infrastructure/cache/redis_forward_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_subscription_traffic_cache.hpp"
#include "internal/infrastructure/cache/traffic_ledger.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/agent_seed.hpp"
#include "tests/support/envelope.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/forward_agent_seed.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/redis_reads.hpp"
#include "tests/support/server_processes.hpp"
#include "tests/support/threaded_agent.hpp"
#include "tests/support/traffic_ledger.hpp"
#include "tests/support/user_api_fixture.hpp"
#include "tests/support/user_store_fixture.hpp"
#include "tests/support/ws_client.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono;
using nlohmann::json;

constexpr std::int64_t kStepMs = 60000;
constexpr auto kPatience = seconds(20);

struct Bytes {
  std::atomic<long long> up{0}, down{0};
  void Add(long long u, long long d) {
    up += u;
    down += d;
  }
};

class ClockStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    dir_ = MakeTempDir("clockstep");
    store_ = std::make_unique<MigratedDatabase>("clockstep");
    redis_ = std::make_unique<AppendOnlyRedis>(dir_ + "/redis");
  }
  void TearDown() override {
    if (redis_) redis_->Signal(SIGCONT);
  }

  std::string dir_;
  std::unique_ptr<MigratedDatabase> store_;
  std::unique_ptr<AppendOnlyRedis> redis_;
};

// One process whose reading of Redis's clock steps a minute, either way, 3 s
// after its start, while node and forward agents report over REST and over
// their websockets. A step forward puts every deadline in Redis's past: the
// first write that finds it so has Redis's clock read again and is sent
// again, so no report is refused (at most those in flight at the step). A
// step back refuses nothing. Every byte acknowledged or sent over a
// websocket is counted once.
TEST_F(ClockStepTest, NoReportIsRefusedAcrossAStepOfRedissClock) {
  soci::session s(soci::mysql, SociConnectString(store_->Config()));
  s << "INSERT INTO plans (id, sid, name, slug, plan_type, status, created_at, updated_at) VALUES "
       "(901, 'plan_clockstep', 'Step', 'step', 'node', 'active', NOW(6), NOW(6))";
  const auto group = SeedResourceGroup(s, 901);
  SeedNode(s, "node_CLKSTEPRESTx", "clock-step-rest", {group});
  SeedNode(s, "node_CLKSTEPWSxxx", "clock-step-ws", {group});
  std::vector<std::string> subscriptions;
  for (int i = 0; i < 4; ++i) {
    subscriptions.push_back("sub_clkstep" + std::to_string(i) + "xxxx");
    SeedSubscription(s, subscriptions.back(), 901);
  }
  std::uint16_t listen = 24000;
  const auto rest_agent = SeedForwardAgent(store_->DB(), "clock-rest", listen, 2);
  const auto ws_agent = SeedForwardAgent(store_->DB(), "clock-ws", listen, 2);

  struct Row {
    const char* name;
    std::int64_t step_ms;
  };
  // Reports in flight at the step: one per REST reporter.
  constexpr int kRestReporters = 3;
  for (const Row& row : {Row{"a step forward", kStepMs}, Row{"a step back", -kStepMs}}) {
    SCOPED_TRACE(row.name);
    s << "UPDATE forward_rules SET upload_bytes = 0, download_bytes = 0";
    std::filesystem::remove(dir_ + "/server0.log");
    auto cleared = infrastructure::cache::RedisClient::New(redis_->Config());
    cleared->Do(shared::Context::Background(), {"FLUSHALL"});
    const int port = FreePort();
    const bool failed_before = HasFailure();
    auto server = StartServerProcess(dir_, WriteServerConfig(dir_, 0, port, store_->Config(), redis_->Port()), port,
                                     {{"TAVOK_TESTING_CLOCK_STEP_AFTER_MS", "3000"},
                                      {"TAVOK_TESTING_REDIS_CLOCK_STEP_MS", std::to_string(row.step_ms)}});
    ASSERT_EQ(HasFailure(), failed_before) << "the server started";
    const auto started = steady_clock::now();

    Bytes node_rest, rule_rest, node_ws, rule_ws;
    std::atomic<int> answered{0}, refused{0}, refused_after_step{0};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<std::string> faults, refusals;
    const auto fault = [&](std::string what) {
      std::lock_guard lock(mu);
      faults.push_back(std::move(what));
    };
    const auto refusal = [&](std::string what) {
      ++refused;
      if (steady_clock::now() > started + seconds(4)) ++refused_after_step;
      std::lock_guard lock(mu);
      refusals.push_back(std::move(what));
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937_64 rng(10 + t);
        while (!stop) {
          json items = json::array();
          long long up = 0, down = 0;
          for (int i = 0; i < 2; ++i) {
            const long long u = static_cast<long long>(rng() % 1000000) + 1, d = static_cast<long long>(rng() % 1000);
            items.push_back(
                {{"subscription_id", subscriptions[rng() % subscriptions.size()]}, {"upload", u}, {"download", d}});
            up += u;
            down += d;
          }
          try {
            const auto r =
                SendRequest(static_cast<std::uint16_t>(port), "POST", "/agents/node_CLKSTEPRESTx/traffic", items.dump(),
                            {{"X-Node-Token", "clock-step-rest"}, {"Content-Type", "application/json"}},
                            duration_cast<milliseconds>(kPatience));
            ++answered;
            if (r.status == 200) {
              node_rest.Add(up, down);
            } else {
              refusal("node report: " + std::to_string(r.status) + " " + r.body);
            }
          } catch (const std::exception& e) {
            fault(std::string("node report: ") + e.what());
          }
          std::this_thread::sleep_for(milliseconds(20));
        }
      });
    }
    threads.emplace_back([&] {
      std::mt19937_64 rng(20);
      while (!stop) {
        json rules = json::array();
        long long up = 0, down = 0;
        for (const auto& rule : rest_agent.rules) {
          const long long u = static_cast<long long>(rng() % 1000000) + 1, d = static_cast<long long>(rng() % 1000);
          rules.push_back({{"rule_id", rule}, {"upload_bytes", u}, {"download_bytes", d}});
          up += u;
          down += d;
        }
        try {
          const auto r = SendRequest(
              static_cast<std::uint16_t>(port), "POST", "/forward-agent-api/traffic", json{{"rules", rules}}.dump(),
              {{"Authorization", "Bearer " + rest_agent.token}, {"Content-Type", "application/json"}},
              duration_cast<milliseconds>(kPatience));
          ++answered;
          const json data = json::parse(r.body, nullptr, false).value("data", json::object());
          if (r.status == 200 && data.value("rules_updated", -1) == static_cast<int>(rules.size())) {
            rule_rest.Add(up, down);
          } else {
            refusal("rule report: " + std::to_string(r.status) + " " + r.body);
          }
        } catch (const std::exception& e) {
          fault(std::string("rule report: ") + e.what());
        }
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
    auto node_socket =
        std::make_unique<WsClient>(static_cast<std::uint16_t>(port), "/ws/node-agent?token=clock-step-ws");
    auto rule_socket =
        std::make_unique<WsClient>(static_cast<std::uint16_t>(port), "/ws/forward-agent?token=" + ws_agent.token);
    (void)rule_socket->Read();  // the full sync
    threads.emplace_back([&] {
      std::mt19937_64 rng(30);
      auto next_status = steady_clock::now();
      while (!stop) {
        if (steady_clock::now() >= next_status) {
          if (!node_socket->Send(R"({"type":"status","data":{"cpu_percent":1}})")) fault("node websocket closed");
          if (!rule_socket->Send(R"({"type":"status","data":{"active_rules":2}})")) fault("rule websocket closed");
          next_status += seconds(1);
        }
        const long long u = static_cast<long long>(rng() % 100000) + 1, d = static_cast<long long>(rng() % 1000);
        const json items = json::array(
            {{{"subscription_id", subscriptions[rng() % subscriptions.size()]}, {"upload", u}, {"download", d}}});
        if (node_socket->Send(
                json{{"type", "event"}, {"data", {{"event_type", "traffic"}, {"extra", items}}}}.dump())) {
          node_ws.Add(u, d);
        }
        const json rules = json::array(
            {{{"rule_id", ws_agent.rules[rng() % ws_agent.rules.size()]}, {"upload_bytes", u}, {"download_bytes", d}}});
        if (rule_socket->Send(
                json{{"type", "event"}, {"data", {{"event_type", "traffic"}, {"extra", {{"rules", rules}}}}}}.dump())) {
          rule_ws.Add(u, d);
        }
        (void)node_socket->Read(milliseconds(50));
        (void)rule_socket->Read(milliseconds(50));
      }
    });

    std::this_thread::sleep_for(started + seconds(10) - steady_clock::now());
    stop = true;
    for (auto& t : threads) t.join();
    node_socket->Close(1000);
    rule_socket->Close(1000);
    // The shutdown moves what is staged into the hour buckets and the rules'
    // counters.
    server->Signal(SIGTERM);
    ASSERT_EQ(server->Wait(seconds(90)), 0) << server->Err();

    std::cout << row.name << ": REST reports answered " << answered << ", refused " << refused << " ("
              << refused_after_step << " more than a second after the step)\n";
    EXPECT_FALSE(ServerLogRecords(dir_, 0, "Redis clock reading stepped (testing)").empty()) << "the step was made";
    if (row.step_ms > 0) {
      EXPECT_FALSE(ServerLogRecords(dir_, 0, "Redis's clock stepped against this host's; read again").empty())
          << "the step was seen";
    }
    EXPECT_GT(answered.load(), 100);
    EXPECT_LE(refused.load(), kRestReporters) << "at most the reports in flight at the step";
    EXPECT_EQ(refused_after_step.load(), 0);
    {
      std::lock_guard lock(mu);
      const auto list = [](const std::vector<std::string>& items) {
        std::string listed;
        for (std::size_t i = 0; i < items.size() && i < 10; ++i) listed += "\n  " + items[i];
        return listed;
      };
      EXPECT_TRUE(faults.empty()) << faults.size() << " faults:" << list(faults);
      if (!refusals.empty()) std::cout << "refused:" << list(refusals) << "\n";
    }
    const auto [bucket_up, bucket_down] = HourBucketTotals(redis_->Config());
    EXPECT_EQ(bucket_up, node_rest.up + node_ws.up);
    EXPECT_EQ(bucket_down, node_rest.down + node_ws.down);
    long long rule_up = 0, rule_down = 0;
    s << "SELECT COALESCE(SUM(upload_bytes), 0), COALESCE(SUM(download_bytes), 0) FROM forward_rules",
        soci::into(rule_up), soci::into(rule_down);
    EXPECT_EQ(rule_up, rule_rest.up + rule_ws.up);
    EXPECT_EQ(rule_down, rule_rest.down + rule_ws.down);
  }
}

// A step back of the clock of Redis's host leaves every deadline a process
// carries that much too late until it reads the clock again: a copy of a
// write that a stalled Redis runs after its caller answered it failed is
// applied, up to the step after that answer, when it was sent before the
// step was seen; sent once the step is seen (the clock read again), it
// finds itself expired and writes nothing. Here the copy is the write
// itself, run a second after its caller's deadline, through both staging
// scripts that take a deadline (the node reports' group, the forward
// reports' rules).
TEST_F(ClockStepTest, AWriteSentOnceAStepBackIsSeenKeepsItsDeadline) {
  using namespace infrastructure;
  using application::traffic::StagingOutcome;
  using application::traffic::StagingWriteID;
  const auto ctx = shared::Context::Background();
  auto client = cache::RedisClient::New(redis_->Config());
  LogCapture logs;
  auto records = UnlimitedAgentRecords(logs.Logger());
  auto ledger = NewTrafficLedger(client, logs.Logger(), records);
  auto clock = std::make_shared<cache::RedisClock>(client, logs.Logger());
  cache::RedisSubscriptionTrafficCache node(client, logs.Logger(), ledger, records);
  cache::RedisForwardTrafficCache rules(client, nullptr, nullptr, clock, logs.Logger(),
                                        std::make_shared<application::common::AgentRecordLimit>(logs.Logger()), ledger);
  struct Writer {
    const char* name;
    std::function<StagingOutcome(const StagingWriteID&)> write;  // 100 bytes up
    std::function<std::string()> staged;                         // upload staged
  };
  const std::vector<Writer> writers = {
      {"node group",
       [&](const StagingWriteID& id) {
         return node.IncrementSubscriptionTrafficGroup(ctx, {{7, 42, 100, 0, {}}}, id);
       },
       [&] { return RedisHash(*client, "sub_traffic:7:42")["upload"]; }},
      {"forward rules",
       [&](const StagingWriteID& id) {
         return rules.IncrementRuleTrafficGroup(ctx, {{42, 100, 0, 0, 0, 0, {}, 0}}, id);
       },
       [&] { return RedisHash(*client, "forward:traffic:42")["upload"]; }},
  };
  struct Row {
    const char* name;
    bool seen;
    StagingOutcome outcome;
    const char* staged;
  };
  const std::vector<Row> rows = {{"sent before the step is seen", false, StagingOutcome::Applied, "100"},
                                 {"sent once the step is seen", true, StagingOutcome::Expired, ""}};
  for (const auto& writer : writers) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(writer.name) + ", " + row.name);
      client->Do(ctx, {"FLUSHALL"});
      clock->Measure(ctx);
      clock->StepForTesting(milliseconds(-kStepMs));
      if (row.seen) clock->Measure(ctx);
      const auto answer_by = steady_clock::now() + milliseconds(1500);
      const StagingWriteID id{"w", 1, cache::WriteDeadline(*clock, answer_by)};
      std::this_thread::sleep_until(answer_by + seconds(1));
      const StagingOutcome got = writer.write(id);
      EXPECT_EQ(static_cast<int>(got), static_cast<int>(row.outcome)) << "0 applied, 2 expired";
      EXPECT_EQ(writer.staged(), row.staged);
    }
  }
}

// A reading of Redis's clock whose round trip is slow (Redis paused for
// 400 ms) is thrown away while it agrees with the kept one within both
// readings' errors, and kept however slow it was once it shows the kept one
// wrong (a step of a minute).
TEST_F(ClockStepTest, ASlowReadingIsKeptOnlyWhenItShowsTheKeptOneWrong) {
  const auto ctx = shared::Context::Background();
  auto client = infrastructure::cache::RedisClient::New(redis_->Config());
  auto pauser = infrastructure::cache::RedisClient::New(redis_->Config());
  LogCapture logs;
  infrastructure::cache::RedisClock clock(client, logs.Logger());
  clock.Measure(ctx);
  struct Row {
    const char* name;
    std::int64_t step_ms;  // made before the slow reading
    bool kept;
  };
  for (const Row& row : {Row{"agreeing", 0, false}, Row{"after a step forward", kStepMs, true},
                         Row{"after a step back", -kStepMs, true}}) {
    SCOPED_TRACE(row.name);
    clock.Measure(ctx);  // a quick one, kept
    const auto at = steady_clock::now() + seconds(10);
    const std::int64_t right = clock.MillisAt(at);
    if (row.step_ms != 0) clock.StepForTesting(milliseconds(row.step_ms));
    const std::int64_t stale = clock.MillisAt(at);
    const std::size_t slow_before = logs.WithMessage(
                                            "Redis clock read too slowly for write deadlines; keeping the last "
                                            "reading")
                                        .size();
    pauser->Do(ctx, {"CLIENT", "PAUSE", "400", "ALL"});
    const auto began = steady_clock::now();
    clock.Measure(ctx);
    ASSERT_GE(steady_clock::now() - began, milliseconds(300)) << "the reading was slow";
    if (row.kept) {
      EXPECT_NEAR(static_cast<double>(clock.MillisAt(at)), static_cast<double>(right), 300.0) << "read again";
    } else {
      EXPECT_EQ(clock.MillisAt(at), stale) << "the kept reading stays";
      EXPECT_EQ(logs.WithMessage("Redis clock read too slowly for write deadlines; keeping the last reading").size(),
                slow_before + 1);
    }
  }
}

// Two processes, an agent on each; the wall clock of the second steps a
// minute, either way, 2 s after its start. The changes either process makes
// reach the agent of the other over the channel between them, from the
// step on, and no message is refused as old or from the future: the
// messages are stamped and judged on Redis's clock read off each process's
// steady clock.
TEST_F(ClockStepTest, ChannelMessagesFlowAcrossAStepOfOneProcesssWallClock) {
  constexpr char kAdminEmail[] = "clock-admin@example.com";
  constexpr char kAdminPassword[] = "ClockAdmin12345";
  soci::session s(soci::mysql, SociConnectString(store_->Config()));
  s << "INSERT INTO plans (sid, name, slug, plan_type, status, created_at, updated_at) VALUES "
       "('plan_clockchan', 'Chan', 'chan', 'node', 'active', NOW(6), NOW(6))";
  const std::uint64_t plan = LastID(s);
  const auto group = SeedResourceGroup(s, plan);
  const std::string nodes[2] = {"node_CLKCHANAxxxx", "node_CLKCHANBxxxx"};
  const std::string tokens[2] = {"clock-chan-a", "clock-chan-b"};
  for (int i = 0; i < 2; ++i) SeedNode(s, nodes[i], tokens[i], {group});
  const json status = {{"type", "status"},
                       {"timestamp", 0},
                       {"data", {{"cpu_percent", 1}, {"agent_version", "1.0.0"}, {"platform", "linux"}}}};

  for (const std::int64_t step : {kStepMs, -kStepMs}) {
    SCOPED_TRACE("a step of " + std::to_string(step) + " ms");
    const std::string admin =
        std::string("admin:\n  email: \"") + kAdminEmail + "\"\n  password: \"" + kAdminPassword + "\"\n";
    int ports[2];
    std::unique_ptr<Process> servers[2];
    const bool failed_before = HasFailure();
    for (int i = 0; i < 2; ++i) {
      ports[i] = FreePort();
      std::map<std::string, std::string> env;
      if (i == 1) {
        env = {{"TAVOK_TESTING_CLOCK_STEP_AFTER_MS", "2000"},
               {"TAVOK_TESTING_WALL_CLOCK_STEP_MS", std::to_string(step)}};
      }
      servers[i] = StartServerProcess(
          dir_, WriteServerConfig(dir_, i, ports[i], store_->Config(), redis_->Port(), admin), ports[i], env);
      ASSERT_EQ(HasFailure(), failed_before) << "server " << i << " started";
    }
    const auto started = steady_clock::now();
    ASSERT_TRUE(Eventually(
        [&] {
          for (int i = 0; i < 2; ++i) {
            if (ServerLogRecords(dir_, i, "subscribed to subscription change events").empty()) return false;
          }
          return true;
        },
        seconds(10)));
    // Agent a on process 0, agent b on process 1.
    ThreadedAgent a(ports[0], "/ws/node-agent?token=" + tokens[0], status, seconds(2));
    ThreadedAgent b(ports[1], "/ws/node-agent?token=" + tokens[1], status, seconds(2));
    std::this_thread::sleep_until(started + seconds(3));
    // Signed in at each process on its own clock (a token is not taken
    // before it was issued).
    std::string jwt[2];
    for (int i = 0; i < 2; ++i) {
      const auto login = SendRequest(static_cast<std::uint16_t>(ports[i]), "POST", "/auth/login",
                                     json{{"email", kAdminEmail}, {"password", kAdminPassword}}.dump(),
                                     {{"Content-Type", "application/json"}});
      const auto cookies = SetCookies(login);
      ASSERT_EQ(cookies.size(), 2u) << login.status << " " << login.body;
      jwt[i] = CookieValue(cookies[0]);
    }

    // Each process changes the node whose agent the other holds.
    for (int round = 0; round < 3; ++round) {
      for (int process = 0; process < 2; ++process) {
        ThreadedAgent& other = process == 0 ? b : a;
        const std::string& node = nodes[1 - process];
        const int agent_port = 9000 + round * 10 + process;
        const std::size_t mark = other.Mark();
        const auto r = SendRequest(static_cast<std::uint16_t>(ports[process]), "PUT", "/nodes/" + node,
                                   json{{"agent_port", agent_port}}.dump(),
                                   {{"Authorization", "Bearer " + jwt[process]}, {"Content-Type", "application/json"}});
        ASSERT_EQ(r.status, 200) << "process " << process << ": " << r.body;
        const auto pushed = [&](const json& j) {
          return j.value("type", "") == "config_sync" && j["data"]["config"].value("server_port", 0) == agent_port;
        };
        EXPECT_TRUE(Eventually([&] { return !other.Since(mark, pushed).empty(); }, seconds(5)))
            << "the change made by process " << process << " in round " << round << " reaches the other's agent";
      }
      std::this_thread::sleep_for(milliseconds(500));
    }
    // The wall clock of process 1 did step: what it sends its agent is
    // stamped on it.
    const auto from_b = b.Since(0, [](const json& j) { return j.value("type", "") == "config_sync"; });
    ASSERT_FALSE(from_b.empty());
    const std::int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(from_b.back().value("timestamp", std::int64_t{0}) - now, step / 1000, 5);
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(ServerLogRecords(dir_, i, "message refused on a server channel").empty()) << "process " << i;
      servers[i]->Signal(SIGTERM);
    }
    for (int i = 0; i < 2; ++i) EXPECT_EQ(servers[i]->Wait(seconds(60)), 0) << servers[i]->Err();
    std::filesystem::remove(dir_ + "/server0.log");
    std::filesystem::remove(dir_ + "/server1.log");
  }
}

}  // namespace
}  // namespace tavok::testing
