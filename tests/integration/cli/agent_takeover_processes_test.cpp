// Three `tavok server` processes on one database and one Redis, as agents
// reconnecting through a load balancer try them: a newer connection of an
// agent at any process replaces the older one at another, as a newer
// connection replaces an older one in one process; and processes that
// start together seed the first administrator once.
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "tests/support/agent_seed.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/server_processes.hpp"
#include "tests/support/threaded_agent.hpp"
#include "tests/support/user_api_fixture.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono;
using nlohmann::json;

constexpr char kTakeoverAdminEmail[] = "takeover-admin@example.com";
constexpr char kTakeoverAdminPassword[] = "TakeoverAdmin12345";
// How long process 2 holds back each registration's takeover notice.
constexpr milliseconds kTakeoverHold{1500};

json TakeoverNodeStatus() {
  return {{"type", "status"},
          {"timestamp", 0},
          {"data", {{"cpu_percent", 1}, {"agent_version", "1.0.0"}, {"platform", "linux"}, {"arch", "amd64"}}}};
}
json TakeoverForwardStatus() {
  return {{"type", "status"}, {"data", {{"agent_version", "1.0.0"}, {"platform", "linux"}, {"arch", "amd64"}}}};
}

// One administrator's event streams at a process, read on a thread of
// their own: everything they said.
class TakeoverAdminStreams {
 public:
  TakeoverAdminStreams(std::uint16_t port, const std::string& jwt) {
    for (const char* target : {"/nodes/events", "/forward-agents/events"}) {
      auto conn = std::make_unique<RawHttpConnection>(port, milliseconds(300));
      conn->Send(BuildRequest("GET", target, {}, {{"Authorization", "Bearer " + jwt}}));
      opened_ = opened_ && conn->ReadHead().status == 200;
      conns_.push_back(std::move(conn));
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        for (auto& conn : conns_) {
          try {
            auto chunk = conn->ReadChunk();
            if (!chunk) continue;
            std::lock_guard lock(mu_);
            text_ += *chunk;
          } catch (const std::exception&) {
          }
        }
      }
    });
  }
  ~TakeoverAdminStreams() {
    stop_ = true;
    thread_.join();
  }
  bool Opened() const { return opened_; }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  bool opened_ = true;
  std::vector<std::unique_ptr<RawHttpConnection>> conns_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string text_;
  std::thread thread_;
};

class AgentTakeoverProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    dir_ = MakeTempDir("takeover");
    store_ = std::make_unique<MigratedDatabase>("takeover");
    raw_ = std::make_unique<soci::session>(soci::mysql, SociConnectString(store_->Config()));
    redis_ = std::make_unique<AppendOnlyRedis>(dir_ + "/redis");
  }

  // Processes 0 and 1 as production runs them; process 2 holds back each
  // registration's takeover notice, so that a test makes it race.
  void StartServers() {
    *raw_ << "INSERT INTO plans (sid, name, slug, plan_type, status, created_at, updated_at) VALUES "
             "('plan_takeover', 'Takeover', 'takeover', 'node', 'active', NOW(6), NOW(6))";
    group_ = SeedResourceGroup(*raw_, LastID(*raw_));
    const std::string admin = std::string("admin:\n  email: \"") + kTakeoverAdminEmail + "\"\n  password: \"" +
                              kTakeoverAdminPassword + "\"\n";
    for (int i = 0; i < 3; ++i) {
      ports_[i] = FreePort();
      const std::string extra =
          admin + (i == 2 ? "testing:\n  hold_takeover_ms: " + std::to_string(kTakeoverHold.count()) + "\n" : "");
      servers_[i] = StartServerProcess(
          dir_, WriteServerConfig(dir_, i, ports_[i], store_->Config(), redis_->Port(), extra), ports_[i]);
      ASSERT_FALSE(HasFailure());
    }
    const auto login = SendRequest(Port(0), "POST", "/auth/login",
                                   json{{"email", kTakeoverAdminEmail}, {"password", kTakeoverAdminPassword}}.dump(),
                                   {{"Content-Type", "application/json"}});
    const auto cookies = SetCookies(login);
    ASSERT_EQ(cookies.size(), 2u) << login.status << " " << login.body;
    jwt_ = CookieValue(cookies[0]);
  }

  std::uint16_t Port(int process) const { return static_cast<std::uint16_t>(ports_[process]); }
  HttpResponse Call(int process, const std::string& method, const std::string& path, const json& body = json()) {
    return SendRequest(Port(process), method, path, body.is_null() ? "" : body.dump(),
                       {{"Authorization", "Bearer " + jwt_}, {"Content-Type", "application/json"}});
  }
  std::vector<json> Records(int process, const std::string& msg) {
    std::ifstream in(dir_ + "/server" + std::to_string(process) + ".log");
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && (msg.empty() || j.value("msg", "") == msg)) out.push_back(std::move(j));
    }
    return out;
  }
  std::optional<std::string> Presence(const std::string& key) {
    return infrastructure::cache::RedisClient::New(redis_->Config())
        ->Do(shared::Context::Background(), {"GET", key})
        .AsOptionalString();
  }

  std::string dir_;
  std::unique_ptr<MigratedDatabase> store_;
  std::unique_ptr<soci::session> raw_;
  std::unique_ptr<AppendOnlyRedis> redis_;
  std::uint64_t group_ = 0;
  int ports_[3] = {0, 0, 0};
  std::unique_ptr<Process> servers_[3];
  std::string jwt_;
};

TEST_F(AgentTakeoverProcessesTest, ANewerConnectionOfAnAgentAnywhereReplacesTheOlderOne) {
  StartServers();
  ASSERT_FALSE(HasFailure());
  std::vector<std::unique_ptr<TakeoverAdminStreams>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<TakeoverAdminStreams>(Port(i), jwt_));
    ASSERT_TRUE(streams.back()->Opened()) << "process " << i;
  }
  struct Case {
    const char* name;
    bool node;
    int first;   // the process the agent connects to first
    int second;  // then this one
    // Process 2 holds its notice back: racing, the agent's first
    // connection is announced after its second, and is the newer one.
    bool race;
  };
  const Case cases[] = {
      {"node agent, 0 then 1", true, 0, 1, false},     {"node agent, 1 then 0", true, 1, 0, false},
      {"node agent, both at once", true, 2, 1, true},  {"forward agent, 0 then 1", false, 0, 1, false},
      {"forward agent, 1 then 0", false, 1, 0, false}, {"forward agent, both at once", false, 2, 1, true},
  };
  auto full = [](const json& j) { return j.value("type", "") == "config_sync" && j["data"].value("full_sync", false); };
  int n = 0;
  // Every agent stays connected to the end: only a connection replaced
  // goes, and that raises no offline event.
  std::vector<std::unique_ptr<ThreadedAgent>> kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // The agent, and how its changes, commands and mark are named.
    std::string target, path, presence_key;
    unsigned long long agent_id = 0;
    if (c.node) {
      const std::string sid = "node_TAKE" + std::to_string(n) + "xxxxxxxx";
      const std::string token = "takeover-node-" + std::to_string(n);
      agent_id = SeedNode(*raw_, sid, token, {group_});
      target = "/ws/node-agent?token=" + token;
      path = "/nodes/" + sid;
      presence_key = "agent_presence:node:" + std::to_string(agent_id);
    } else {
      const auto r = Call(0, "POST", "/forward-agents",
                          {{"name", "fa" + std::to_string(n)},
                           {"public_address", "fa.pub.example"},
                           {"tunnel_address", "fa.tun.example"}});
      ASSERT_EQ(r.status, 201) << r.body;
      const json data = json::parse(r.body)["data"];
      target = "/ws/forward-agent?token=" + data["token"].get<std::string>();
      path = "/forward-agents/" + data["id"].get<std::string>();
      const std::string sid = data["id"];
      *raw_ << "SELECT id FROM forward_agents WHERE sid = :sid", soci::use(sid, "sid"), soci::into(agent_id);
      presence_key = "agent_presence:agent:" + std::to_string(agent_id);
    }
    const json status = c.node ? TakeoverNodeStatus() : TakeoverForwardStatus();
    const milliseconds every = c.node ? milliseconds(1000) : milliseconds(0);

    auto first = std::make_unique<ThreadedAgent>(ports_[c.first], target, status, every);
    if (!c.race) {
      ASSERT_TRUE(Eventually([&] { return !first->Since(0, full).empty(); }, seconds(5)));
    }
    const auto start = steady_clock::now();
    auto second = std::make_unique<ThreadedAgent>(ports_[c.second], target, status, every);
    ThreadedAgent& older = c.race ? *second : *first;
    ThreadedAgent& newer = c.race ? *first : *second;
    const int older_process = c.race ? c.second : c.first;
    // Closed within a second of the newer connection's notice, as a
    // replacement in one process closes it: a close frame with no status.
    const auto within = (c.race ? kTakeoverHold : milliseconds(0)) + seconds(1);
    ASSERT_TRUE(Eventually([&] { return older.Closed(); }, within)) << "the older connection is still open";
    EXPECT_LE(steady_clock::now() - start, within + milliseconds(200));
    EXPECT_EQ(older.CloseCode(), 0) << "not a server going away";
    std::this_thread::sleep_for(milliseconds(500));
    ASSERT_FALSE(newer.Closed()) << "the newer connection was closed too";

    // One record, at the older one's process, naming the taker; the mark
    // names the taker too.
    std::vector<json> taken;
    for (auto& r : Records(older_process, "agent connection taken over by another server process")) {
      if (r.value(c.node ? "node_id" : "agent_id", 0ull) == agent_id) taken.push_back(r);
    }
    ASSERT_EQ(taken.size(), 1u);
    const auto mark = Presence(presence_key);
    ASSERT_TRUE(mark);
    EXPECT_EQ(taken[0]["process"], *mark) << "presence names the newer process";

    // A change pushes once, to the newer one; a command through the older
    // one's process reaches the newer one.
    std::size_t mark_at = newer.Mark();
    const json change = c.node ? json{{"agent_port", 9000 + n}} : json{{"blocked_protocols", {"ssh"}}};
    EXPECT_EQ(Call(older_process, "PUT", path, change).status, 200);
    auto pushed = [&](const json& j) {
      if (j.value("type", "") != "config_sync" || j["data"].value("full_sync", false)) return false;
      return c.node ? j["data"]["config"].value("server_port", 0) == 9000 + n
                    : j["data"].value("blocked_protocols", json()) == json{"ssh"};
    };
    EXPECT_TRUE(Eventually([&] { return !newer.Since(mark_at, pushed).empty(); }, seconds(1)));
    const auto r = Call(older_process, "POST", path + "/url-change", {{"new_url", "https://n.example.com"}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(Eventually(
        [&] {
          return !newer
                      .Since(mark_at,
                             [](const json& j) {
                               return j.value("type", "") == "command" && j["data"]["action"] == "api_url_changed";
                             })
                      .empty();
        },
        seconds(1)));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(newer.Since(mark_at, pushed).size(), 1u);
    kept.push_back(std::move(first));
    kept.push_back(std::move(second));
  }
  std::this_thread::sleep_for(seconds(1));
  for (int i = 0; i < 3; ++i) {
    const std::string text = streams[static_cast<std::size_t>(i)]->Text();
    EXPECT_EQ(text.find("node:offline"), std::string::npos) << "process " << i;
    EXPECT_EQ(text.find("agent:offline"), std::string::npos) << "process " << i;
    EXPECT_NE(text.find("online"), std::string::npos) << "process " << i << ": the streams were read";
  }
}

// Processes that start together take turns seeding the first administrator:
// one creates it, the other finds it and says so at info; no error record.
// The race is forced by holding the users table while both start: both
// reach the e-mail look-up before either can insert.
TEST_F(AgentTakeoverProcessesTest, ProcessesStartedTogetherSeedOneAdministrator) {
  soci::session hold(soci::mysql, SociConnectString(store_->Config()));
  hold << "LOCK TABLES users WRITE";
  const std::string admin =
      std::string("admin:\n  email: \"") + kTakeoverAdminEmail + "\"\n  password: \"" + kTakeoverAdminPassword + "\"\n";
  std::unique_ptr<Process> processes[2];
  for (int i = 0; i < 2; ++i) {
    ports_[i] = FreePort();
    processes[i] = std::make_unique<Process>(
        std::vector<std::string>{TAVOK_BINARY, "server", "-c",
                                 WriteServerConfig(dir_, i, ports_[i], store_->Config(), redis_->Port(), admin)},
        ServerLaunch(dir_));
  }
  // Both wait at the look-up (or for their turn to make it).
  ASSERT_TRUE(Eventually(
      [&] {
        int waiting = 0;
        *raw_ << "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND (INFO LIKE "
                 "'%FROM users%' OR INFO LIKE '%GET_LOCK%')",
            soci::into(waiting);
        return waiting >= 2;
      },
      seconds(60)));
  hold << "UNLOCK TABLES";
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Eventually(
        [&] {
          try {
            return SendRequest(Port(i), "GET", "/health").status == 200;
          } catch (...) {
            return false;
          }
        },
        seconds(60)))
        << "process " << i << " did not start: " << processes[i]->Err();
  }
  // Both have had their turn.
  EXPECT_TRUE(Eventually(
      [&] {
        return Records(0, "admin user created successfully").size() +
                   Records(1, "admin user created successfully").size() +
                   Records(0, "admin user already exists").size() + Records(1, "admin user already exists").size() ==
               2;
      },
      seconds(30)));
  int admins = 0;
  const std::string email = kTakeoverAdminEmail;
  *raw_ << "SELECT COUNT(*) FROM users WHERE email = :email", soci::use(email, "email"), soci::into(admins);
  EXPECT_EQ(admins, 1);
  std::size_t created = 0, found = 0;
  for (int i = 0; i < 2; ++i) {
    for (const auto& r : Records(i, "")) {
      EXPECT_NE(r.value("level", ""), "ERROR") << "process " << i << ": " << r.dump();
      if (r.value("msg", "") == "admin user created successfully") ++created;
      if (r.value("msg", "") == "admin user already exists") {
        ++found;
        EXPECT_EQ(r.value("level", ""), "INFO");
      }
    }
  }
  EXPECT_EQ(created, 1u);
  EXPECT_EQ(found, 1u);
}

}  // namespace
}  // namespace tavok::testing
