// Every agent route answers within about 2 s while the database stalls
// under the process that answers, and never "not found" or a fault. Two
// `tavok server` processes share one database (through one relay, so that
// they name it alike and hear each other's channels) and one Redis; the
// relay stops moving the first process's bytes (its sessions hang), the
// second's go on. The agents were answered by the first
// process before the stall; during it, the pulls give what that process
// last gave them, until a listed subscription's end date passes or a change
// committed through the second process reaches them (then 503); reports
// that can wait are answered 200, those that cannot 503; the tunnel routes
// answer what the process found last.
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/forward/agent_token_generator.hpp"
#include "internal/infrastructure/repository/forward_agent_repository.hpp"
#include "internal/infrastructure/repository/forward_rule_repository.hpp"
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

namespace tavok::testing {
namespace {

using namespace std::chrono;
using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;
namespace forward_vo = domain::forward::vo;
namespace repo = infrastructure::repository;

// SetUp writes this pair into both servers' configuration and SignIn sends it back, so sign-in
// works on either process.
constexpr char kAdminEmail[] = "routes-stall-admin@example.com";
constexpr char kAdminPassword[] = "Routes-stall-123";
// What an agent may wait for an answer while the database stalls.
constexpr auto kBound = milliseconds(2500);

// One seeded node agent. The plan number ties it together: the node's resource group and its
// subscriptions are seeded under the same plan, which is how those subscriptions become the node's
// subscribers.
struct Node {
  std::string sid, token;
  std::uint64_t plan = 0;
  std::vector<std::string> subscriptions;
};

// Seeds the database directly first, then starts the relay, Redis and the two servers, so both
// processes find the agents, rules and subscriptions already stored when they come up.
class AgentRoutesStallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    dir_ = MakeTempDir("routestall");
    store_ = std::make_unique<MigratedDatabase>("routestall");
    // Connects with the store's own address, not the relay's. A statement run here passes through
    // neither server, so a row can be added later without process 0 being told of it.
    raw_ = std::make_unique<soci::session>(soci::mysql, SociConnectString(store_->Config()));
    const auto node = [&](const std::string& sid, const std::string& token, std::uint64_t plan,
                          std::vector<std::string> subs) {
      Node n{sid, token, plan, std::move(subs)};
      SeedNode(*raw_, n.sid, n.token, {SeedResourceGroup(*raw_, n.plan)});
      for (const auto& s : n.subscriptions) SeedSubscription(*raw_, s, n.plan);
      return n;
    };
    // A needs two subscriptions: the first carries the traffic and online reports, the second is
    // the one suspended through process 1 near the end.
    a_ = node("node_RSTALLAAAAAx", "routes-stall-a", 801, {"sub_rsa1xxxxxxx", "sub_rsa2xxxxxxx"});
    b_ = node("node_RSTALLBBBBBx", "routes-stall-b", 802, {"sub_rsb1xxxxxxx"});
    // C sends a status report before the stall but pulls nothing, so process 0 knows its token and
    // has no config or subscriber list to repeat.
    c_ = node("node_RSTALLCCCCCx", "routes-stall-c", 803, {"sub_rsc1xxxxxxx"});
    // Runs after the three nodes are seeded because its UPDATE has no WHERE clause and changes
    // just the rows present at that moment.
    StartedLongAgo();

    repo::ForwardAgentRepositoryImpl agents(store_->DB(), QuietLogger());
    repo::ForwardRuleRepositoryImpl rules(store_->DB(), QuietLogger());
    // The tokens are issued under the servers' forward key, so the running processes accept them
    // as bearer tokens although no server issued them.
    const auto issue = domain::forward::IssueWith(infrastructure::token::NewAgentTokenService(kServerForwardKey));
    const auto ctx = shared::Context::Background();
    auto entry =
        domain::forward::NewForwardAgent("stall-entry", "entry.example", "", "", shared::id::NewForwardAgentID, issue);
    auto exit =
        domain::forward::NewForwardAgent("stall-exit", "exit.example", "", "", shared::id::NewForwardAgentID, issue);
    // Both agents are stored before any rule is built, since the rule lambda below reads
    // entry.ID() and exit.ID().
    agents.Create(ctx, entry);
    agents.Create(ctx, exit);
    entry_token_ = entry.GetAPIToken();
    exit_token_ = exit.GetAPIToken();
    exit_sid_ = exit.SID();
    // Stores one rule of the entry agent and returns its SID. An "entry" rule also names the exit
    // agent, a "direct" rule goes without one. The name joins type and port: "entry" with 21001
    // gives "entry21001".
    const auto rule = [&](const std::string& type, std::uint16_t port) {
      domain::forward::NewForwardRuleParams p;
      p.AgentID = entry.ID();
      p.RuleType = forward_vo::ForwardRuleType(type);
      if (type == "entry") p.ExitAgentID = exit.ID();
      p.Name = type + std::to_string(port);
      p.ListenPort = port;
      p.TargetAddress = "93.184.216.34";
      p.TargetPort = 80;
      p.Protocol = forward_vo::ForwardProtocol::TCP();
      auto r = domain::forward::NewForwardRule(p, shared::id::NewForwardRuleID);
      // Enabled before Create, so the row is written in the enabled state and needs no second
      // update.
      r.Enable();
      rules.Create(ctx, r);
      return r.SID();
    };
    tunnel_rule_ = rule("entry", 21001);
    // These two direct rules differ in port and in history: traffic is reported for the first
    // before the stall, while the other is first reported during it. That difference alone
    // separates the expected 200 from the 503.
    counted_rule_ = rule("direct", 21002);
    unseen_rule_ = rule("direct", 21003);

    relay_ = std::make_unique<TcpProxy>(store_->Config().Host, static_cast<std::uint16_t>(store_->Config().Port));
    redis_ = std::make_unique<AppendOnlyRedis>(dir_ + "/redis");
    const std::string admin =
        std::string("admin:\n  email: \"") + kAdminEmail + "\"\n  password: \"" + kAdminPassword + "\"\n";
    // A copy of the store's settings with just host and port replaced, so both servers open the
    // same database with the same credentials but through the relay.
    auto relayed = store_->Config();
    relayed.Host = "127.0.0.1";
    relayed.Port = relay_->Port();
    for (int i = 0; i < 2; ++i) {
      ports_[i] = FreePort();
      const std::string config = WriteServerConfig(dir_, i, ports_[i], relayed, redis_->Port(), admin);
      servers_[i] = StartServerProcess(dir_, config, ports_[i], {{"TAVOK_DATABASE_MAX_OPEN_CONNS", "16"}});
    }
  }
  void TearDown() override {
    // Lets held bytes move again if a failed assertion left the test during the stall. The null
    // check covers a SetUp that ended before the relay was made, because gtest calls TearDown then
    // too.
    if (relay_) relay_->Forward();
  }

  HttpResponse Ask(int server, std::string_view method, const std::string& target, const Headers& headers,
                   const std::string& body = {}) {
    Headers all = headers;
    if (!body.empty()) all.emplace_back("Content-Type", "application/json");
    // The 40 s timeout is far above kBound, so a slow answer still comes back and the failure
    // shows its real duration and status instead of a bare client timeout.
    return SendRequest(static_cast<std::uint16_t>(ports_[server]), method, target, body, all, milliseconds(40000));
  }
  // Subscriptions that started long ago: the announcement of started
  // subscriptions (a change on the channel) leaves them alone.
  void StartedLongAgo() {
    *raw_ << "UPDATE subscriptions SET start_date = UTC_TIMESTAMP() - INTERVAL 1 DAY, "
             "current_period_start = UTC_TIMESTAMP() - INTERVAL 1 DAY";
  }
  static Headers NodeToken(const Node& n) { return {{"X-Node-Token", n.token}}; }
  static Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  // Signs in as the administrator and returns the access token from the cookie, to be sent later
  // as a bearer token. Returns an empty string, with a test failure recorded, if no such cookie
  // arrives.
  std::string SignIn(int server) {
    const json body{{"email", kAdminEmail}, {"password", kAdminPassword}};
    const auto r = Ask(server, "POST", "/auth/login", {}, body.dump());
    for (const auto& [name, value] : r.headers) {
      if ((name == "Set-Cookie" || name == "set-cookie") && value.rfind("access_token=", 0) == 0) {
        // 13 is the length of "access_token=". For "access_token=abc; Path=/" the semicolon is at
        // 16, so 16 - 13 = 3 characters, "abc", are taken. Without a semicolon the count becomes
        // huge and substr stops at the end of the value.
        return value.substr(13, value.find(';') - 13);
      }
    }
    // A fatal ASSERT cannot be used in a function that returns a value, so the caller has to check
    // for the empty string and stop.
    ADD_FAILURE() << "sign-in failed: " << r.status << " " << r.body;
    return "";
  }

  std::string dir_;
  std::unique_ptr<MigratedDatabase> store_;
  std::unique_ptr<soci::session> raw_;
  Node a_, b_, c_;
  std::string entry_token_, exit_token_, exit_sid_, tunnel_rule_, counted_rule_, unseen_rule_;
  std::unique_ptr<TcpProxy> relay_;
  std::unique_ptr<AppendOnlyRedis> redis_;
  int ports_[2] = {0, 0};
  // Declared last and so destroyed first: the processes go before the relay, Redis and database
  // they are connected to.
  std::unique_ptr<Process> servers_[2];
};

// One agent request: what it asked, and what it must get while process 0's
// database stalls.
struct Route {
  // Also the key under which a warm answer is remembered. A later route with the same name must
  // repeat that body; a new name, such as "A traffic, known", is checked for status and time only.
  std::string name;
  std::string method, target;
  Headers headers;
  std::string body;
  int status;
};

TEST_F(AgentRoutesStallTest, EveryAgentRouteAnswersWithinTheBoundFromMemoryOrWith503) {
  // Gtest skips the body after a fatal failure in SetUp; this also stops it after a non-fatal one,
  // when the seeded state can't be relied on.
  ASSERT_FALSE(HasFailure());
  // Done through process 1, whose sessions keep working, because the token is needed there for the
  // suspension during the stall.
  const std::string access = SignIn(1);
  ASSERT_FALSE(access.empty());
  // B's only subscriber ends a little after the stall begins.
  *raw_ << "UPDATE subscriptions SET end_date = UTC_TIMESTAMP() + INTERVAL 20 SECOND WHERE sid = 'sub_rsb1xxxxxxx'";
  // Taken after the UPDATE, and UTC_TIMESTAMP() drops fractions of a second, so the stored end is
  // not later than this point. The UPDATE also precedes B's warm pull, so the list process 0
  // remembers already carries the end date.
  const auto b_ends = steady_clock::now() + seconds(20);

  const auto traffic = [](const std::string& sub) {
    return json::array({{{"subscription_id", sub}, {"upload", 100}, {"download", 10}}}).dump();
  };
  // The doubled inner braces make a JSON array holding one object:
  // {"rules":[{"rule_id":...,"upload_bytes":100,"download_bytes":10}]}.
  const auto rule_traffic = [](const std::string& rule) {
    return json{{"rules", {{{"rule_id", rule}, {"upload_bytes", 100}, {"download_bytes", 10}}}}}.dump();
  };
  // Sent by the exit agent under its own bearer token, with the entry agent's token inside the
  // body as the thing to verify.
  const std::string handshake =
      json{{"agent_token", entry_token_}, {"rule_id", tunnel_rule_}, {"is_probe", false}}.dump();
  const std::string online =
      json{{"subscriptions", {{{"subscription_id", a_.subscriptions[0]}, {"ip", "192.0.2.1"}}}}}.dump();

  // Before the stall, process 0 answers each agent once (and the exit
  // agent reports its tunnel port), and checks C's token without a pull.
  const std::vector<Route> warm = {
      {"A config", "GET", "/agents/" + a_.sid + "/config", NodeToken(a_), "", 200},
      {"A config as vless", "GET", "/agents/" + a_.sid + "/config?node_type=vless", NodeToken(a_), "", 200},
      {"A subscribers", "GET", "/agents/" + a_.sid + "/subscriptions", NodeToken(a_), "", 200},
      {"B subscribers", "GET", "/agents/" + b_.sid + "/subscriptions", NodeToken(b_), "", 200},
      {"A traffic", "POST", "/agents/" + a_.sid + "/traffic", NodeToken(a_), traffic(a_.subscriptions[0]), 200},
      {"C status", "PUT", "/agents/" + c_.sid + "/status", NodeToken(c_), R"({"cpu_percent":1})", 200},
      {"exit status", "POST", "/forward-agent-api/status", Bearer(exit_token_), R"({"ws_listen_port":8443})", 200},
      {"rules", "GET", "/forward-agent-api/rules", Bearer(entry_token_), "", 200},
      {"rule traffic", "POST", "/forward-agent-api/traffic", Bearer(entry_token_), rule_traffic(counted_rule_), 200},
      {"exit endpoint", "GET", "/forward-agent-api/exit-endpoint/" + exit_sid_, Bearer(entry_token_), "", 200},
      {"handshake", "POST", "/forward-agent-api/verify-tunnel-handshake", Bearer(exit_token_), handshake, 200},
  };
  // Bodies of the warm answers by route name. The warm list is asked in order, so the exit agent
  // has reported its port before the exit endpoint is requested.
  std::map<std::string, std::string> before;
  for (const Route& r : warm) {
    const auto answer = Ask(0, r.method, r.target, r.headers, r.body);
    // Fatal, because the later phases expect process 0 to repeat these answers; without one of
    // them their results would mean nothing.
    ASSERT_EQ(answer.status, r.status) << r.name << ": " << answer.body;
    before[r.name] = answer.body;
  }
  // Status 200 doesn't show that the tunnel was accepted; the verdict is in the body, and a
  // remembered refusal would pass the later comparison.
  ASSERT_TRUE(json::parse(before["handshake"])["data"]["success"].get<bool>()) << before["handshake"];
  // A subscription of A's plan that process 0's list of A lacks.
  SeedSubscription(*raw_, "sub_rsalatexxxx", a_.plan);
  // Repeated for the row just added, which would otherwise count as newly started and could
  // trigger the announcement. It leaves end dates alone, so B's deadline stands.
  StartedLongAgo();

  // Asks process 0 one route after another, so each request is timed by itself. The checks are
  // non-fatal: one bad route doesn't hide the results of the rest.
  const auto ask_all = [&](const std::vector<Route>& routes, const char* phase) {
    for (const Route& r : routes) {
      SCOPED_TRACE(std::string(phase) + ": " + r.name);
      const auto started = steady_clock::now();
      const auto answer = Ask(0, r.method, r.target, r.headers, r.body);
      const auto took = steady_clock::now() - started;
      EXPECT_LT(took, kBound) << duration_cast<milliseconds>(took).count() << " ms";
      EXPECT_EQ(answer.status, r.status) << answer.body;
      EXPECT_NE(answer.status, 404) << answer.body;
      EXPECT_NE(answer.status, 500) << answer.body;
      // A 503 has no remembered body to match. Testing count first also keeps before[r.name] from
      // adding an empty entry for a route that was not warmed.
      if (answer.status == 200 && before.count(r.name)) {
        EXPECT_EQ(answer.body, before[r.name]) << "from memory";
      }
    }
  };

  // From here process 0 has just what the warm requests left it. Config answers are remembered per
  // node_type: plain and vless were asked and give 200, vmess was not and gives 503. Status and
  // known traffic can wait for the database; online lists and rule sync can't.
  relay_->StallClientsOf(servers_[0]->Pid());
  ask_all(
      {
          {"A config", "GET", "/agents/" + a_.sid + "/config", NodeToken(a_), "", 200},
          {"A config as vless", "GET", "/agents/" + a_.sid + "/config?node_type=vless", NodeToken(a_), "", 200},
          {"A config as vmess (never asked)", "GET", "/agents/" + a_.sid + "/config?node_type=vmess", NodeToken(a_), "",
           503},
          {"A subscribers", "GET", "/agents/" + a_.sid + "/subscriptions", NodeToken(a_), "", 200},
          {"C config (never pulled)", "GET", "/agents/" + c_.sid + "/config", NodeToken(c_), "", 503},
          {"C subscribers (never pulled)", "GET", "/agents/" + c_.sid + "/subscriptions", NodeToken(c_), "", 503},
          {"A status", "PUT", "/agents/" + a_.sid + "/status", NodeToken(a_), R"({"cpu_percent":2})", 200},
          {"A online", "PUT", "/agents/" + a_.sid + "/online-subscriptions", NodeToken(a_), online, 503},
          {"A traffic, known", "POST", "/agents/" + a_.sid + "/traffic", NodeToken(a_), traffic(a_.subscriptions[0]),
           200},
          {"A traffic, unknown", "POST", "/agents/" + a_.sid + "/traffic", NodeToken(a_), traffic("sub_rsalatexxxx"),
           503},
          {"rules", "GET", "/forward-agent-api/rules", Bearer(entry_token_), "", 200},
          {"rule traffic, known", "POST", "/forward-agent-api/traffic", Bearer(entry_token_),
           rule_traffic(counted_rule_), 200},
          {"rule traffic, unknown", "POST", "/forward-agent-api/traffic", Bearer(entry_token_),
           rule_traffic(unseen_rule_), 503},
          {"forward status", "POST", "/forward-agent-api/status", Bearer(entry_token_), R"({"cpu_percent":3})", 200},
          {"rule sync", "POST", "/forward-agent-api/rule-sync-status", Bearer(entry_token_),
           json{{"rules", {{{"rule_id", counted_rule_}, {"sync_status", "synced"}}}}}.dump(), 503},
          {"exit endpoint", "GET", "/forward-agent-api/exit-endpoint/" + exit_sid_, Bearer(entry_token_), "", 200},
          {"handshake", "POST", "/forward-agent-api/verify-tunnel-handshake", Bearer(exit_token_), handshake, 200},
      },
      "stalled");

  // B's subscriber ended: its list is not given past that date.
  std::this_thread::sleep_until(b_ends + seconds(1));
  // The 17 stalled requests may take up to 17 x 2.5 s = 42.5 s, beyond B's 20 s; the sleep then
  // returns at once. A is asked at the same moment to show that lists without a passed end are
  // still given.
  ask_all({{"B subscribers", "GET", "/agents/" + b_.sid + "/subscriptions", NodeToken(b_), "", 503},
           {"A subscribers", "GET", "/agents/" + a_.sid + "/subscriptions", NodeToken(a_), "", 200}},
          "a listed end passed");

  // A change committed through the other process: a subscription's
  // change drops the subscriber lists and rule pulls, not the rest.
  const auto suspended = Ask(1, "POST", "/admin/subscriptions/" + a_.subscriptions[1] + "/suspend", Bearer(access),
                             R"({"reason":"stall test"})");
  // Also proves that process 1 can still commit through the same relay; without that commit the
  // next phase would have no change to observe.
  ASSERT_EQ(suspended.status, 200) << suspended.body;
  // Process 0 learns of the change by message, after the answer to the suspension. The routes are
  // then asked once, without retry, so the message must arrive within this second.
  std::this_thread::sleep_for(seconds(1));
  // The first two gave 200 from memory until now, so their 503 comes from the change. The other
  // three must still repeat their warm bodies exactly.
  ask_all({{"A subscribers", "GET", "/agents/" + a_.sid + "/subscriptions", NodeToken(a_), "", 503},
           {"rules", "GET", "/forward-agent-api/rules", Bearer(entry_token_), "", 503},
           {"A config", "GET", "/agents/" + a_.sid + "/config", NodeToken(a_), "", 200},
           {"exit endpoint", "GET", "/forward-agent-api/exit-endpoint/" + exit_sid_, Bearer(entry_token_), "", 200},
           {"handshake", "POST", "/forward-agent-api/verify-tunnel-handshake", Bearer(exit_token_), handshake, 200}},
          "after a change");

  // Released before the signals, so process 0's hung sessions can finish and it can shut down in
  // order.
  relay_->Forward();
  // Both are signalled before either is waited for, so they shut down side by side. Exit code 0 is
  // required even of the process that was stalled.
  for (int i = 0; i < 2; ++i) servers_[i]->Signal(SIGTERM);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(servers_[i]->Wait(seconds(90)), 0) << servers_[i]->Err();
}

}  // namespace
}  // namespace tavok::testing
