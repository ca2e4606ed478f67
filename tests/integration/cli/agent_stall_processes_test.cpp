// Agents ride a database stall out unnoticed. Two `tavok server` processes
// share one Redis (append-only) and one database, which they reach through a
// relay that can stop moving bytes while every connection stays open (a
// frozen server). Node agents report traffic over the websocket (to either
// process, with a status every second) and over REST (to both), pull their
// configuration and subscribers, and a forward agent pulls its rules; in
// the middle of the stall two websocket agents move to the other process.
// During the stall and after it: no websocket agent is dropped, every REST
// report of a known agent is answered 200, no agent route answers 404, the
// moved agents are admitted, and a regenerated token is refused by both
// processes. At the end the hour buckets hold exactly the bytes the agents
// sent over the websocket and the REST reports acknowledged, the traffic
// held while nobody could tell whom it belongs to included. Meanwhile
// both processes' readings of Redis's clock go a minute stale, as a step
// forward of the clock of Redis's host leaves them: no REST report is
// refused for it.
//
// TAVOK_STALL_RUN scales it ("nodes=50 subscriptions=20 stalls=2
// stall_seconds=35 between_seconds=15"): scripts/agent_stall_run.sh runs
// the longer form, which the test command does not.
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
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
#include "tests/support/tcp_proxy.hpp"
#include "tests/support/user_store_fixture.hpp"
#include "tests/support/ws_client.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono;
using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr char kStallAdminEmail[] = "stall-admin@example.com";
constexpr char kStallAdminPassword[] = "Stall-admin-123";
// Longer than any answer the servers may take while the database stalls
// (its sessions give up after 10 s).
constexpr auto kAgentPatience = seconds(40);

struct StallScale {
  int nodes = 6;
  int subscriptions = 5;
  int stalls = 1;
  int stall_seconds = 35;
  int between_seconds = 10;
};

StallScale ReadStallScale() {
  StallScale s;
  const char* text = std::getenv("TAVOK_STALL_RUN");
  if (text == nullptr) return s;
  std::istringstream in(text);
  std::string item;
  const std::map<std::string, int*> knobs = {{"nodes", &s.nodes},
                                             {"subscriptions", &s.subscriptions},
                                             {"stalls", &s.stalls},
                                             {"stall_seconds", &s.stall_seconds},
                                             {"between_seconds", &s.between_seconds}};
  while (in >> item) {
    const auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    if (auto it = knobs.find(item.substr(0, eq)); it != knobs.end()) *it->second = std::stoi(item.substr(eq + 1));
  }
  return s;
}

struct SeededNode {
  std::string sid, token;
  std::vector<std::string> subscriptions;
  // A subscription of the node's plan created once both processes have read
  // the node's list: reports of it during the stall cannot be told apart.
  std::string late;
  std::uint64_t plan = 0;
  bool websocket = false;
};

// What the agents saw, from every thread.
struct Ledger {
  std::atomic<long long> ws_up{0}, ws_down{0}, rest_up{0}, rest_down{0};
  std::atomic<long long> rest_accepted{0}, ws_events{0}, pulls{0}, pulls_unavailable{0};
  std::atomic<int> moves{0};
  std::mutex mu;
  std::vector<std::string> faults;  // each a fault of the servers, with what and where
  void Fault(std::string what) {
    std::lock_guard lock(mu);
    faults.push_back(std::move(what));
  }
  std::vector<std::string> Faults() {
    std::lock_guard lock(mu);
    return faults;
  }
};

class AgentStallProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    scale_ = ReadStallScale();
    dir_ = MakeTempDir("agentstall");
    store_ = std::make_unique<MigratedDatabase>("agentstall");
    raw_ = std::make_unique<soci::session>(soci::mysql, SociConnectString(store_->Config()));
    for (int n = 0; n < scale_.nodes; ++n) {
      SeededNode node;
      char sid[32];
      std::snprintf(sid, sizeof(sid), "node_STALL%05dx", n);
      node.sid = sid;
      node.token = "stall-node-token-" + std::to_string(n);
      node.plan = 700 + static_cast<std::uint64_t>(n);
      node.websocket = n % 2 == 0;
      SeedNode(*raw_, node.sid, node.token, {SeedResourceGroup(*raw_, node.plan)});
      for (int i = 0; i < scale_.subscriptions; ++i) {
        node.subscriptions.push_back("sub_st" + std::to_string(n) + "x" + std::to_string(i));
        SeedSubscription(*raw_, node.subscriptions.back(), node.plan);
      }
      node.late = "sub_late" + std::to_string(n);
      nodes_.push_back(node);
    }
    regen_.sid = "node_STALLREGENx";
    regen_.token = "stall-regen-token";
    SeedNode(*raw_, regen_.sid, regen_.token, {SeedResourceGroup(*raw_, 699)});

    infrastructure::repository::ForwardAgentRepositoryImpl agents(store_->DB(), QuietLogger());
    auto agent = domain::forward::NewForwardAgent(
        "stall-fwd", "f.example", "", "", shared::id::NewForwardAgentID,
        domain::forward::IssueWith(infrastructure::token::NewAgentTokenService(kServerForwardKey)));
    agents.Create(shared::Context::Background(), agent);
    forward_token_ = agent.GetAPIToken();

    db_ = std::make_unique<TcpProxy>(store_->Config().Host, static_cast<std::uint16_t>(store_->Config().Port));
    redis_ = std::make_unique<AppendOnlyRedis>(dir_ + "/redis");
  }
  void TearDown() override {
    if (db_) db_->Forward();
  }

  void StartServers() {
    auto relayed = store_->Config();
    relayed.Host = "127.0.0.1";
    relayed.Port = db_->Port();
    const std::string admin =
        std::string("admin:\n  email: \"") + kStallAdminEmail + "\"\n  password: \"" + kStallAdminPassword + "\"\n";
    for (int i = 0; i < 2; ++i) {
      ports_[i] = FreePort();
      configs_[i] = WriteServerConfig(dir_, i, ports_[i], relayed, redis_->Port(), admin);
    }
    // Few sessions each: while the database stalls, every session a server
    // opens waits on the shared MariaDB, which other tests use too.
    for (int i = 0; i < 2; ++i) {
      servers_[i] = StartServerProcess(dir_, configs_[i], ports_[i],
                                       {{"TAVOK_DATABASE_MAX_OPEN_CONNS", "16"},
                                        {"TAVOK_TESTING_CLOCK_STEP_AFTER_MS", "5000"},
                                        {"TAVOK_TESTING_REDIS_CLOCK_STEP_MS", "60000"}});
    }
  }

  HttpResponse Ask(int server, std::string_view method, const std::string& target, const Headers& headers,
                   const std::string& body = {}) {
    Headers all = headers;
    if (!body.empty()) all.emplace_back("Content-Type", "application/json");
    return SendRequest(static_cast<std::uint16_t>(ports_[server]), method, target, body, all,
                       duration_cast<milliseconds>(kAgentPatience));
  }
  HttpResponse Pull(int server, const std::string& sid, const std::string& token, const char* what) {
    return Ask(server, "GET", "/agents/" + sid + "/" + what, {{"X-Node-Token", token}});
  }

  std::string SignIn() {
    const json body{{"email", kStallAdminEmail}, {"password", kStallAdminPassword}};
    const auto r = Ask(0, "POST", "/auth/login", {}, body.dump());
    for (const auto& [name, value] : r.headers) {
      if ((name == "Set-Cookie" || name == "set-cookie") && value.rfind("access_token=", 0) == 0) {
        return value.substr(13, value.find(';') - 13);
      }
    }
    ADD_FAILURE() << "sign-in failed: " << r.status << " " << r.body;
    return "";
  }

  // The messages of one server's log, counted.
  std::map<std::string, int> LogMessages(int server) {
    std::map<std::string, int> out;
    std::ifstream in(dir_ + "/server" + std::to_string(server) + ".log");
    std::string line;
    while (std::getline(in, line)) {
      const json record = json::parse(line, nullptr, false);
      if (record.is_object()) ++out[record.value("msg", "")];
    }
    return out;
  }

  StallScale scale_;
  std::string dir_;
  std::unique_ptr<MigratedDatabase> store_;
  std::unique_ptr<soci::session> raw_;
  std::vector<SeededNode> nodes_;
  SeededNode regen_;
  std::string forward_token_;
  std::unique_ptr<TcpProxy> db_;
  std::unique_ptr<AppendOnlyRedis> redis_;
  int ports_[2] = {0, 0};
  std::string configs_[2];
  std::unique_ptr<Process> servers_[2];
};

// One node agent on the websocket: a status every second, a traffic event
// every 200 ms; asked to move, it closes its connection and opens one to
// the other process.
class WsNodeAgent {
 public:
  WsNodeAgent(const SeededNode& node, int server, const int* ports, Ledger& ledger, const std::atomic<bool>& late,
              std::uint64_t seed)
      : node_(node), server_(server), ports_(ports), ledger_(ledger), late_(late), rng_(seed) {
    Connect();
  }

  void Run(const std::atomic<bool>& stop) {
    auto next_status = steady_clock::now();
    while (!stop && ws_) {
      if (move_.exchange(false)) Move();
      if (!ws_) break;
      if (steady_clock::now() >= next_status) {
        if (!ws_->Send(R"({"type":"status","data":{"cpu_percent":1}})")) {
          Dropped("status");
          break;
        }
        next_status = steady_clock::now() + seconds(1);
      }
      SendTraffic();
      ws_->Read(milliseconds(200));
      if (ws_->Closed()) Dropped("read");
    }
    if (ws_) ws_->Close(1000);
  }
  void RequestMove() { move_ = true; }

 private:
  void Connect() {
    try {
      ws_ = std::make_unique<WsClient>(static_cast<std::uint16_t>(ports_[server_]),
                                       "/ws/node-agent?token=" + node_.token);
    } catch (const std::exception& e) {
      ws_.reset();
      ledger_.Fault(node_.sid + " refused on process " + std::to_string(server_) + ": " + e.what());
    }
  }
  void Move() {
    ws_->Close(1000);
    server_ = 1 - server_;
    Connect();
    if (ws_) ++ledger_.moves;
  }
  void Dropped(const char* where) {
    ledger_.Fault(node_.sid + " dropped by process " + std::to_string(server_) + " (" + where + ")");
    ws_.reset();
  }
  void SendTraffic() {
    json reports = json::array();
    long long up = 0, down = 0;
    const auto add = [&](const std::string& sid) {
      const long long u = static_cast<long long>(rng_() % 100000) + 1, d = static_cast<long long>(rng_() % 100000);
      reports.push_back({{"subscription_id", sid}, {"upload", u}, {"download", d}});
      up += u;
      down += d;
    };
    for (int i = 0; i < 3; ++i) add(node_.subscriptions[rng_() % node_.subscriptions.size()]);
    if (late_) add(node_.late);
    const json event = {{"type", "event"}, {"data", {{"event_type", "traffic"}, {"extra", reports}}}};
    if (!ws_->Send(event.dump())) {
      Dropped("traffic");
      return;
    }
    ledger_.ws_up += up;
    ledger_.ws_down += down;
    ++ledger_.ws_events;
  }

  const SeededNode& node_;
  int server_;
  const int* ports_;
  Ledger& ledger_;
  const std::atomic<bool>& late_;
  std::mt19937_64 rng_;
  std::unique_ptr<WsClient> ws_;
  std::atomic<bool> move_{false};
};

TEST_F(AgentStallProcessesTest, AStalledDatabaseGoesUnnoticedByTheAgents) {
  StartServers();
  ASSERT_FALSE(HasFailure());
  const std::string access = SignIn();
  ASSERT_FALSE(access.empty());

  Ledger ledger;
  std::atomic<bool> stop{false}, late{false}, stalled{false};
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<WsNodeAgent>> ws_agents;
  std::vector<const SeededNode*> rest_nodes;
  std::uint64_t seed = 1;
  for (const auto& node : nodes_) {
    if (node.websocket) {
      ws_agents.push_back(
          std::make_unique<WsNodeAgent>(node, static_cast<int>(ws_agents.size() % 2), ports_, ledger, late, seed++));
    } else {
      rest_nodes.push_back(&node);
    }
  }
  for (auto& a : ws_agents) threads.emplace_back([&, agent = a.get()] { agent->Run(stop); });

  // REST reporters, to both processes in turn; each counts what was
  // acknowledged, and each process acknowledges each node before the stall.
  std::vector<std::array<std::atomic<int>, 2>> acked(rest_nodes.size());
  for (std::size_t r = 0; r < rest_nodes.size(); ++r) {
    threads.emplace_back([&, r] {
      const SeededNode& node = *rest_nodes[r];
      std::mt19937_64 rng(1000 + r);
      for (int n = 0; !stop; ++n) {
        const int server = n % 2;
        json items = json::array();
        long long up = 0, down = 0;
        for (int i = 0; i < 5; ++i) {
          const long long u = static_cast<long long>(rng() % 1000000), d = static_cast<long long>(rng() % 1000000);
          items.push_back({{"subscription_id", node.subscriptions[rng() % node.subscriptions.size()]},
                           {"upload", u},
                           {"download", d}});
          up += u;
          down += d;
        }
        try {
          const auto answer =
              Ask(server, "POST", "/agents/" + node.sid + "/traffic", {{"X-Node-Token", node.token}}, items.dump());
          if (answer.status == 200) {
            ledger.rest_up += up;
            ledger.rest_down += down;
            ++ledger.rest_accepted;
            ++acked[r][server];
          } else {
            ledger.Fault("REST report of " + node.sid + " on process " + std::to_string(server) + ": " +
                         std::to_string(answer.status) + " " + answer.body);
          }
        } catch (const std::exception& e) {
          ledger.Fault("REST report of " + node.sid + " on process " + std::to_string(server) + ": " + e.what());
        }
        std::this_thread::sleep_for(milliseconds(100));
      }
    });
  }

  // Pulls of both kinds of agent: never a 404; a 503 only while the
  // database stalls.
  threads.emplace_back([&] {
    const SeededNode& ws_node = nodes_.front();
    const SeededNode& rest_node = *rest_nodes.front();
    while (!stop) {
      for (int server = 0; server < 2 && !stop; ++server) {
        struct Ask_ {
          std::string what;
          std::string target;
          Headers headers;
        };
        const std::vector<Ask_> asks = {
            {"config", "/agents/" + ws_node.sid + "/config", {{"X-Node-Token", ws_node.token}}},
            {"subscribers", "/agents/" + rest_node.sid + "/subscriptions", {{"X-Node-Token", rest_node.token}}},
            {"rules", "/forward-agent-api/rules", {{"Authorization", "Bearer " + forward_token_}}},
        };
        for (const auto& a : asks) {
          bool during_stall = stalled;
          try {
            const auto answer = Ask(server, "GET", a.target, a.headers);
            during_stall = during_stall || stalled;
            ++ledger.pulls;
            if (answer.status == 503 && during_stall) {
              ++ledger.pulls_unavailable;
            } else if (answer.status != 200) {
              ledger.Fault(a.what + " pull on process " + std::to_string(server) + ": " +
                           std::to_string(answer.status) + " " + answer.body);
            }
          } catch (const std::exception& e) {
            ledger.Fault(a.what + " pull on process " + std::to_string(server) + ": " + e.what());
          }
        }
      }
      std::this_thread::sleep_for(milliseconds(300));
    }
  });

  // Warm-up: every agent known to both processes.
  std::this_thread::sleep_for(seconds(6));
  for (std::size_t r = 0; r < rest_nodes.size(); ++r) {
    ASSERT_GT(acked[r][0].load(), 0) << rest_nodes[r]->sid;
    ASSERT_GT(acked[r][1].load(), 0) << rest_nodes[r]->sid;
  }
  // A token both processes admitted, then regenerated: refused by both.
  for (int server = 0; server < 2; ++server) {
    ASSERT_EQ(Pull(server, regen_.sid, regen_.token, "config").status, 200);
  }
  const auto regenerated =
      Ask(0, "POST", "/nodes/" + regen_.sid + "/tokens", {{"Authorization", "Bearer " + access}}, "{}");
  ASSERT_LT(regenerated.status, 300) << regenerated.body;
  const std::string new_token = json::parse(regenerated.body)["data"]["token"];
  for (int server = 0; server < 2; ++server) {
    EXPECT_EQ(Pull(server, regen_.sid, regen_.token, "config").status, 401) << "process " << server;
    EXPECT_EQ(Pull(server, regen_.sid, new_token, "config").status, 200) << "process " << server;
  }
  // Subscriptions the processes' lists lack from now on.
  for (const auto& node : nodes_) {
    if (node.websocket) SeedSubscription(*raw_, node.late, node.plan);
  }

  for (int round = 0; round < scale_.stalls; ++round) {
    SCOPED_TRACE("stall " + std::to_string(round + 1));
    db_->Stall();
    stalled = true;
    late = true;
    const auto began = steady_clock::now();
    std::this_thread::sleep_for(seconds(scale_.stall_seconds / 3));
    const int moved = ledger.moves;
    for (std::size_t i = 0; i < ws_agents.size() && i < 2; ++i) ws_agents[i]->RequestMove();
    for (int server = 0; server < 2; ++server) {
      const auto old = Pull(server, regen_.sid, regen_.token, "config");
      EXPECT_NE(old.status, 200) << "process " << server << " admitted a regenerated token";
      EXPECT_NE(old.status, 404) << "process " << server;
    }
    std::this_thread::sleep_for(began + seconds(scale_.stall_seconds) - steady_clock::now());
    EXPECT_EQ(ledger.moves, moved + static_cast<int>(std::min<std::size_t>(ws_agents.size(), 2)))
        << "moved agents admitted";
    db_->Forward();
    stalled = false;

    // After the stall: the same, and the moved agents move back.
    std::this_thread::sleep_for(seconds(scale_.between_seconds / 2));
    for (std::size_t i = 0; i < ws_agents.size() && i < 2; ++i) ws_agents[i]->RequestMove();
    for (int server = 0; server < 2; ++server) {
      EXPECT_EQ(Pull(server, regen_.sid, regen_.token, "config").status, 401) << "process " << server;
    }
    std::this_thread::sleep_for(seconds(scale_.between_seconds - scale_.between_seconds / 2));
  }

  stop = true;
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; ++i) servers_[i]->Signal(SIGTERM);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(servers_[i]->Wait(seconds(90)), 0) << servers_[i]->Err();

  const auto faults = ledger.Faults();
  std::string listed;
  for (std::size_t i = 0; i < faults.size() && i < 20; ++i) listed += "\n  " + faults[i];
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults:" << listed;
  std::cout << "websocket events " << ledger.ws_events << ", REST reports acknowledged " << ledger.rest_accepted
            << ", pulls " << ledger.pulls << " (503 during the stall: " << ledger.pulls_unavailable << ")\n";
  EXPECT_GT(ledger.rest_accepted.load(), 0);
  const auto [up, down] = HourBucketTotals(redis_->Config());
  EXPECT_EQ(up, ledger.ws_up + ledger.rest_up);
  EXPECT_EQ(down, ledger.ws_down + ledger.rest_down);

  // The traffic held during the stall was there to count.
  int staged = 0;
  for (int server = 0; server < 2; ++server) {
    const auto messages = LogMessages(server);
    staged += messages.count("held traffic staged") ? messages.at("held traffic staged") : 0;
    EXPECT_EQ(messages.count("held traffic dropped"), 0u) << "process " << server;
  }
  EXPECT_GT(staged, 0);
}

}  // namespace
}  // namespace tavok::testing
