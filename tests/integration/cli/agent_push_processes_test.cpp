// Two `tavok server` processes on one database and one Redis behave as
// one server for the agents: every push a stored change causes reaches its
// agent exactly once, whichever process holds the agent's websocket and
// whichever took the change, in the order the changes were made; commands,
// API-address changes and probes reach agents connected to either process,
// and "online" means connected to either.
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/agent_seed.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_github.hpp"
#include "tests/support/server_processes.hpp"
#include "tests/support/threaded_agent.hpp"
#include "tests/support/user_api_fixture.hpp"
#include "tests/support/user_store_fixture.hpp"
#include "tests/support/ws_client.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono;
using nlohmann::json;

// The account is written into the configuration of both servers, and SetUp signs in with it.
constexpr char kPushAdminEmail[] = "pushes-admin@example.com";
constexpr char kPushAdminPassword[] = "PushesAdmin12345";
// The one subscription of the fixture; PushedSubscriber and the suspend, unsuspend and renewal
// requests all refer to it.
constexpr char kPushSubSID[] = "sub_agentpush01";

// The version reported here is the one the first test waits to see in the version routes before it
// asks for updates.
json PushNodeStatus() {
  return {{"type", "status"},
          {"timestamp", 0},
          {"data", {{"cpu_percent", 1}, {"agent_version", "1.0.0"}, {"platform", "linux"}, {"arch", "amd64"}}}};
}

json PushForwardStatus(int ws_port = 0) {
  json data{{"agent_version", "1.0.0"}, {"platform", "linux"}, {"arch", "amd64"}};
  // Left out when zero, so that just an agent given a port reports one. The exit agent starts with
  // 7100 and later reports 7101.
  if (ws_port != 0) data["ws_listen_port"] = ws_port;
  return {{"type", "status"}, {"data", data}};
}

// Matchers of what agents are sent.
std::function<bool(const json&)> PushedConfigPort(int port) {
  // The port is captured by value because the returned function outlives this call. A missing
  // full_sync counts as true, so a whole configuration sent on connecting is not taken for the
  // push of a change. The type is tested first, since `data` may be read by key only in a message
  // that has it.
  return [port](const json& j) {
    return j.value("type", "") == "config_sync" && j["data"].value("full_sync", true) == false &&
           j["data"]["config"].value("server_port", 0) == port;
  };
}
std::function<bool(const json&)> PushedSubscriber(const std::string& change) {
  return [change](const json& j) {
    // The kind of change and the subscription must both fit: a list that names other
    // subscriptions, or none, does not match.
    if (j.value("type", "") != "subscription_sync" || j["data"].value("change_type", "") != change) return false;
    for (const auto& s : j["data"].value("subscriptions", json::array())) {
      if (s["subscription_id"] == kPushSubSID) return true;
    }
    return false;
  };
}
// A rule push of the change; `also` checks the rule's record.
std::function<bool(const json&)> PushedRule(const std::string& rule, const std::string& change,
                                            std::function<bool(const json&)> also = nullptr) {
  // `change` is both the kind of push and the key in `data` that lists its rules. The key is
  // checked before it is read, because [] on a const json needs the key to exist.
  return [=](const json& j) {
    if (j.value("type", "") != "config_sync" || !j["data"].contains(change)) return false;
    for (const auto& r : j["data"][change]) {
      // Removed rules are listed as bare IDs, added and updated ones as records. The conditional
      // must choose before value() is called, which throws on a string. It binds more loosely than
      // &&, so `also` belongs to the record branch alone and is skipped when null.
      if (change == "removed" ? r == rule : r.value("id", "") == rule && (!also || also(r))) return true;
    }
    return false;
  };
}
std::function<bool(const json&)> PushedCommand(const std::string& action) {
  // Matches on the action alone. Two steps that send the same command are told apart by the marks
  // ExpectOnce takes, not by this matcher.
  return [action](const json& j) { return j.value("type", "") == "command" && j["data"]["action"] == action; };
}

// Both server processes use the same database, Redis and release source, and each holds the
// websockets of the agents connected to its own port. Tests connect agents to a chosen process,
// make changes through a chosen process, and compare what arrived.
class AgentPushProcessesTest : public ::testing::Test {
 protected:
  // The rows are stored before a server starts, and the sign-in comes last because it needs a
  // running server and the administrator.
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    dir_ = MakeTempDir("agentpush");
    store_ = std::make_unique<MigratedDatabase>("agentpush");
    raw_ = std::make_unique<soci::session>(soci::mysql, SociConnectString(store_->Config()));
    *raw_ << "INSERT INTO plans (sid, name, slug, plan_type, status, created_at, updated_at) VALUES "
             "('plan_agentpush', 'Pushes', 'pushes', 'node', 'active', NOW(6), NOW(6))";
    // Read straight after the insert and on the same session, before another insert replaces the
    // last ID.
    const std::uint64_t plan = LastID(*raw_);
    const unsigned long long plan_id = plan;
    *raw_ << "INSERT INTO plan_pricings (sid, plan_id, billing_cycle, price, currency, is_active, created_at, "
             "updated_at) VALUES ('price_agentpush', :plan, 'monthly', 100, 'USD', TRUE, NOW(6), NOW(6))",
        soci::use(plan_id, "plan");
    // The group links the plan to both nodes, and the subscription below is on that plan. This is
    // why one change of the subscription has to reach an agent on each process.
    const std::uint64_t group = SeedResourceGroup(*raw_, plan);
    SeedNode(*raw_, "node_PUSHAxxxxxxxx", "push-agent-a", {group});
    SeedNode(*raw_, "node_PUSHBxxxxxxxx", "push-agent-b", {group});
    SeedSubscription(*raw_, kPushSubSID, plan);
    // A Redis of its own, which the last test can restart in the middle of its run.
    redis_ = std::make_unique<AppendOnlyRedis>(dir_ + "/redis");

    // The release that the update commands are based on, with a checksum line for each binary: 64
    // characters, two spaces and the file name, as sha256sum writes them.
    github_.Release("v1.4.2", {"videdu-linux-amd64", "tavok-client-linux-amd64", "checksums.txt"});
    github_.Checksums(std::string(64, 'a') + "  videdu-linux-amd64\n" + std::string(64, 'b') +
                      "  tavok-client-linux-amd64\n");
    // Both processes get the same extra settings, so they agree on the administrator and ask the
    // fake release source instead of the public one.
    const std::string extra = std::string("admin:\n  email: \"") + kPushAdminEmail + "\"\n  password: \"" +
                              kPushAdminPassword + "\"\nagent_release:\n  github_api_url: \"" + github_.BaseURL() +
                              "\"\n";
    // One after the other: the first seeds the administrator.
    for (int i = 0; i < 2; ++i) {
      ports_[i] = FreePort();
      servers_[i] = StartServerProcess(
          dir_, WriteServerConfig(dir_, i, ports_[i], store_->Config(), redis_->Port(), extra), ports_[i]);
      // A fatal failure inside a helper returns from the helper only, so SetUp has to look for it
      // and stop before it uses a server that did not start.
      ASSERT_FALSE(HasFailure());
    }
    const auto login = SendRequest(Port(0), "POST", "/auth/login",
                                   json{{"email", kPushAdminEmail}, {"password", kPushAdminPassword}}.dump(),
                                   {{"Content-Type", "application/json"}});
    const auto cookies = SetCookies(login);
    // The status and body are printed on failure, since a refused sign-in shows up here as missing
    // cookies. Being fatal, it also guards the index below.
    ASSERT_EQ(cookies.size(), 2u) << login.status << " " << login.body;
    // Issued by process 0 and sent to both processes in Call.
    jwt_ = CookieValue(cookies[0]);
  }

  std::uint16_t Port(int process) const { return static_cast<std::uint16_t>(ports_[process]); }

  // An administrator's request to a process.
  HttpResponse Call(int process, const std::string& method, const std::string& path, const json& body = json()) {
    // A null body is sent as an empty string; dumping it would send the text "null". A request
    // that needs an empty object passes json::object().
    return SendRequest(Port(process), method, path, body.is_null() ? "" : body.dump(),
                       {{"Authorization", "Bearer " + jwt_}, {"Content-Type", "application/json"}});
  }
  // A JSON object without "data" gives null here, because [] on a mutable object adds the missing
  // key.
  json Data(const HttpResponse& r) { return json::parse(r.body, nullptr, false)["data"]; }

  // A forward agent made through process 0 and connected to `process`.
  std::string ForwardAgent(const std::string& name, int process, int ws_port = 0) {
    // The answer carries both the ID, which the routes use, and the token, which the websocket
    // needs. The addresses are derived from the name, so "xb" gets xb.tun.example, which a later
    // step changes.
    const auto r =
        Call(0, "POST", "/forward-agents",
             {{"name", name}, {"public_address", name + ".pub.example"}, {"tunnel_address", name + ".tun.example"}});
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string sid = Data(r)["id"];
    // Stored under its short name, by which Agent() finds the connection; the returned ID names
    // the same agent in requests.
    agents_[name] = std::make_unique<ThreadedAgent>(ports_[process],
                                                    "/ws/forward-agent?token=" + Data(r)["token"].get<std::string>(),
                                                    PushForwardStatus(ws_port), milliseconds(0));
    return sid;
  }
  // Creates the rule through process 0 and returns its ID. Enabling is a separate request, so a
  // test can leave it out and make it the change it measures.
  std::string Rule(const json& body, bool enable) {
    const auto r = Call(0, "POST", "/forward-rules", body);
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string sid = Data(r)["id"];
    if (enable) {
      EXPECT_EQ(Call(0, "POST", "/forward-rules/" + sid + "/enable").status, 200);
    }
    return sid;
  }

  // One message to wait for. The agent is borrowed from agents_, which owns it through a
  // unique_ptr, so the pointer stays valid when the map grows; `what` labels the failure.
  struct Expect {
    ThreadedAgent* agent;
    std::string what;
    std::function<bool(const json&)> match;
  };
  // After the change, each expected message arrives within a second, once:
  // no second copy follows within the next 300 ms.
  void ExpectOnce(const std::string& change, const std::function<void()>& make, const std::vector<Expect>& expects) {
    SCOPED_TRACE(change);
    std::vector<std::size_t> marks;
    // The marks are taken before the change is made. Messages of earlier steps are then left out,
    // and one that arrives while the requests are still running is not missed.
    for (const auto& e : expects) marks.push_back(e.agent->Mark());
    const auto start = steady_clock::now();
    make();
    for (std::size_t i = 0; i < expects.size(); ++i) {
      const auto& e = expects[i];
      // One deadline for all, counted from before the requests. If they take 200 ms and the first
      // message another 300 ms, the second message has 500 ms left.
      const bool arrived = Eventually([&] { return !e.agent->Since(marks[i], e.match).empty(); },
                                      duration_cast<milliseconds>(start + seconds(1) - steady_clock::now()));
      EXPECT_TRUE(arrived) << e.what << ": nothing within a second";
    }
    // The copies are counted only after this pause, so that a second one, such as both processes
    // pushing the same change, has time to show up.
    std::this_thread::sleep_for(milliseconds(300));
    for (std::size_t i = 0; i < expects.size(); ++i) {
      EXPECT_EQ(expects[i].agent->Since(marks[i], expects[i].match).size(), 1u) << expects[i].what;
    }
  }

  // at() throws for a name that was never connected, where [] would add an empty entry to be
  // dereferenced.
  ThreadedAgent& Agent(const std::string& name) { return *agents_.at(name); }

  // Members are destroyed in reverse order, so the order here matters: the agents go first, then
  // the server processes, then the fake release source, Redis and the database they depend on.
  std::string dir_;
  std::unique_ptr<MigratedDatabase> store_;
  std::unique_ptr<soci::session> raw_;
  std::unique_ptr<AppendOnlyRedis> redis_;
  FakeGitHub github_{std::vector<std::string>{"tavok-inc/videdu", "tavok-inc/tavok-client"}};
  int ports_[2] = {0, 0};
  std::unique_ptr<Process> servers_[2];
  std::string jwt_;
  // Keyed by short name. A test that connects the same name again would replace the first agent.
  std::map<std::string, std::unique_ptr<ThreadedAgent>> agents_;
};

// Most steps change something for a pair of agents, one on each process, so each is checked both
// locally and across. The steps build on one another: unsuspending needs the suspension, the batch
// enable needs rules that were just disabled, and the closing steps use up their agents. Moving
// one means checking the state it starts from.
TEST_F(AgentPushProcessesTest, EveryPushCommandAndProbeReachesItsAgentOnEitherProcessOnce) {
  // Process 0 takes every change below unless said otherwise; the "a"
  // agents are connected to it, the "b" agents to process 1.
  agents_["na"] =
      std::make_unique<ThreadedAgent>(ports_[0], "/ws/node-agent?token=push-agent-a", PushNodeStatus(), seconds(2));
  agents_["nb"] =
      std::make_unique<ThreadedAgent>(ports_[1], "/ws/node-agent?token=push-agent-b", PushNodeStatus(), seconds(2));
  // Agent xb is the exit of the entry rules below and reports a tunnel port from the start, so
  // that reporting 7101 later is a change.
  const std::string fa = ForwardAgent("fa", 0), fb = ForwardAgent("fb", 1), xb = ForwardAgent("xb", 1, 7100);
  // These four are connected just to be disabled or deleted at the end. Until then they count as
  // online, which the broadcast's total includes.
  const std::string da = ForwardAgent("da", 0), db = ForwardAgent("db", 1);
  const std::string ea = ForwardAgent("ea", 0), eb = ForwardAgent("eb", 1);
  const json direct{{"rule_type", "direct"}, {"target_address", "10.0.0.1"}, {"target_port", 80}, {"protocol", "tcp"}};
  auto with = [](json body, const json& more) {
    body.update(more);
    return body;
  };
  // Left as created, because enabling them is one of the measured changes.
  const std::string ra = Rule(with(direct, {{"agent_id", fa}, {"name", "ra"}, {"listen_port", 26001}}), false);
  const std::string rb = Rule(with(direct, {{"agent_id", fb}, {"name", "rb"}, {"listen_port", 26002}}), false);
  // Both rna and rnb name node A as their target instead of an address, so a new address of that
  // node has to reach forward agents on both processes.
  const std::string rna = Rule({{"agent_id", fa},
                                {"rule_type", "direct"},
                                {"name", "rna"},
                                {"listen_port", 26003},
                                {"target_node_id", "node_PUSHAxxxxxxxx"},
                                {"protocol", "tcp"}},
                               true);
  const std::string rnb = Rule({{"agent_id", fb},
                                {"rule_type", "direct"},
                                {"name", "rnb"},
                                {"listen_port", 26004},
                                {"target_node_id", "node_PUSHAxxxxxxxx"},
                                {"protocol", "tcp"}},
                               true);
  // The traffic of these rules leaves through xb, so its port and address are part of what fa and
  // fb are told as the next hop.
  const json entry{{"rule_type", "entry"},
                   {"exit_agent_id", xb},
                   {"target_address", "10.0.0.2"},
                   {"target_port", 80},
                   {"protocol", "tcp"}};
  const std::string rea = Rule(with(entry, {{"agent_id", fa}, {"name", "rea"}, {"listen_port", 26005}}), true);
  const std::string reb = Rule(with(entry, {{"agent_id", fb}, {"name", "reb"}, {"listen_port", 26006}}), true);
  const json to_public{
      {"rule_type", "direct"}, {"target_address", "1.1.1.1"}, {"target_port", 443}, {"protocol", "tcp"}};
  // Enabled first and handed to the subscription afterwards by plain SQL. The suspension later
  // takes them away from their agents, and the unsuspension gives them back.
  const std::string rsa = Rule(with(to_public, {{"agent_id", fa}, {"name", "rsa"}, {"listen_port", 26007}}), true);
  const std::string rsb = Rule(with(to_public, {{"agent_id", fb}, {"name", "rsb"}, {"listen_port", 26008}}), true);
  // The last two are the subscription's own rules.
  *raw_ << "UPDATE forward_rules SET subscription_id = (SELECT id FROM subscriptions WHERE sid = :sub) "
           "WHERE sid IN (:a, :b)",
      soci::use(std::string(kPushSubSID), "sub"), soci::use(rsa, "a"), soci::use(rsb, "b");
  // Every agent has reported its version (the update routes need it).
  ASSERT_TRUE(Eventually([&] {
    // Asked of process 0 throughout, although node B and fb report to process 1, so this also
    // waits until reports taken by one process can be read from the other.
    for (const auto& path : {"/nodes/node_PUSHAxxxxxxxx/version", "/nodes/node_PUSHBxxxxxxxx/version"}) {
      if (Data(Call(0, "GET", path)).value("current_version", "") != "1.0.0") return false;
    }
    for (const auto& id : {fa, fb}) {
      if (Data(Call(0, "GET", "/forward-agents/" + id + "/version")).value("current_version", "") != "1.0.0") {
        return false;
      }
    }
    return true;
  }));
  // References into agents_ for the rest of the test; they hold because none of these entries is
  // replaced.
  ThreadedAgent &na = Agent("na"), &nb = Agent("nb"), &fa_ws = Agent("fa"), &fb_ws = Agent("fb");
  // Records a failed request without stopping, so the messages are still waited for and both
  // failures are printed. The answer is returned for steps that look into it.
  auto ok = [this](int process, const std::string& method, const std::string& path, const json& body = json()) {
    const auto r = Call(process, method, path, body);
    EXPECT_LT(r.status, 300) << method << " " << path << ": " << r.body;
    return r;
  };

  // ---- node configuration and subscribers
  ExpectOnce("node config_sync",
             [&] {
               // Different ports for the two nodes, so each matcher accepts the push of its own
               // node alone.
               ok(0, "PUT", "/nodes/node_PUSHAxxxxxxxx", {{"agent_port", 8501}});
               ok(0, "PUT", "/nodes/node_PUSHBxxxxxxxx", {{"agent_port", 8502}});
             },
             {{&na, "same process", PushedConfigPort(8501)}, {&nb, "other process", PushedConfigPort(8502)}});
  // One request with four effects: both nodes lose the subscriber, and both forward agents lose
  // the rule that belongs to it.
  ExpectOnce("subscription deactivation",
             [&] {
               ok(0, "POST", std::string("/admin/subscriptions/") + kPushSubSID + "/suspend", {{"reason", "t"}});
             },
             {{&na, "node, same process", PushedSubscriber("removed")},
              {&nb, "node, other process", PushedSubscriber("removed")},
              {&fa_ws, "its rule, same process", PushedRule(rsa, "removed")},
              {&fb_ws, "its rule, other process", PushedRule(rsb, "removed")}});
  ExpectOnce("subscription activation",
             [&] { ok(0, "POST", std::string("/admin/subscriptions/") + kPushSubSID + "/unsuspend"); },
             {{&na, "node, same process", PushedSubscriber("added")},
              {&nb, "node, other process", PushedSubscriber("added")},
              {&fa_ws, "its rule, same process", PushedRule(rsa, "added")},
              {&fb_ws, "its rule, other process", PushedRule(rsb, "added")}});
  ExpectOnce("subscription renewal",
             [&] {
               // The subscription is active again by now. The monthly cycle is the one SetUp
               // stored a price for. The nodes get the subscriber as updated, not as removed and
               // added.
               ok(0, "PATCH", std::string("/admin/subscriptions/") + kPushSubSID + "/status",
                  {{"status", "renewed"}, {"billing_cycle", "monthly"}});
             },
             {{&na, "same process", PushedSubscriber("updated")}, {&nb, "other process", PushedSubscriber("updated")}});

  // ---- forward rules
  for (const auto& [change, verb, push] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"enable", "enable", "added"}, {"disable", "disable", "removed"}}) {
    // `verb` is copied into the capture because it is a structured binding, which a lambda cannot
    // capture by default in C++17. `push` is used outside the lambda and needs no such copy.
    ExpectOnce("rule " + change,
               [&, verb = verb] {
                 ok(0, "POST", "/forward-rules/" + ra + "/" + verb);
                 ok(0, "POST", "/forward-rules/" + rb + "/" + verb);
               },
               {{&fa_ws, "same process", PushedRule(ra, push)}, {&fb_ws, "other process", PushedRule(rb, push)}});
  }
  // The loop above ended with both rules disabled, so enabling them together is a real change and
  // is pushed as added.
  ExpectOnce("rule batch enable",
             [&] {
               ok(0, "PATCH", "/forward-rules/batch/status", {{"rule_ids", {ra, rb}}, {"status", "enabled"}});
             },
             {{&fa_ws, "same process", PushedRule(ra, "added")}, {&fb_ws, "other process", PushedRule(rb, "added")}});
  ExpectOnce(
      "rule update",
      [&] {
        // The rules are enabled and their port was 80, so this arrives as an update of a rule the
        // agent already has.
        ok(0, "PUT", "/forward-rules/" + ra, {{"target_port", 81}});
        ok(0, "PUT", "/forward-rules/" + rb, {{"target_port", 81}});
      },
      {{&fa_ws, "same process", PushedRule(ra, "updated")}, {&fb_ws, "other process", PushedRule(rb, "updated")}});

  // ---- what the forward agents' rules depend on
  auto target_moved = [](const json& r) { return r.value("target_address", "") == "198.51.100.77"; };
  // Nothing is changed in the rules themselves. The `also` check makes sure that the pushed record
  // carries the new address and is not just any update of the rule.
  ExpectOnce("node address",
             [&] {
               ok(0, "PUT", "/nodes/node_PUSHAxxxxxxxx", {{"server_address", "198.51.100.77"}});
             },
             {{&fa_ws, "same process", PushedRule(rna, "updated", target_moved)},
              {&fb_ws, "other process", PushedRule(rnb, "updated", target_moved)}});
  // This change comes from an agent's report and not from a request. The report reaches process 1,
  // so fb is on the same process here and fa on the other.
  auto port_moved = [](const json& r) { return r.value("next_hop_ws_port", 0) == 7101; };
  // The exit agent (process 1) reports a new tunnel port there.
  ExpectOnce("exit agent's tunnel port", [&] { Agent("xb").Send(PushForwardStatus(7101)); },
             {{&fa_ws, "other process", PushedRule(rea, "updated", port_moved)},
              {&fb_ws, "same process", PushedRule(reb, "updated", port_moved)}});
  auto address_moved = [](const json& r) { return r.value("next_hop_address", "") == "xb2.tun.example"; };
  // Made through process 0 although xb is connected to process 1; those told are the entry agents
  // that use xb as their next hop, and the address replaces xb.tun.example.
  ExpectOnce("forward agent address",
             [&] {
               ok(0, "PUT", "/forward-agents/" + xb, {{"tunnel_address", "xb2.tun.example"}});
             },
             {{&fa_ws, "same process", PushedRule(rea, "updated", address_moved)},
              {&fb_ws, "other process", PushedRule(reb, "updated", address_moved)}});
  auto blocked = [](const json& j) {
    // Missing protocols default to null, which differs from the list holding "ssh", so a
    // configuration without the field does not match.
    return j.value("type", "") == "config_sync" && j["data"].value("blocked_protocols", json()) == json{"ssh"};
  };
  ExpectOnce("blocked protocols",
             [&] {
               ok(0, "PUT", "/forward-agents/" + fa, {{"blocked_protocols", {"ssh"}}});
               ok(0, "PUT", "/forward-agents/" + fb, {{"blocked_protocols", {"ssh"}}});
             },
             {{&fa_ws, "same process", blocked}, {&fb_ws, "other process", blocked}});

  // ---- commands, through either process
  ExpectOnce("node update",
             [&] {
               ok(0, "POST", "/nodes/node_PUSHAxxxxxxxx/update");
               ok(0, "POST", "/nodes/node_PUSHBxxxxxxxx/update");
             },
             {{&na, "same process", PushedCommand("update")}, {&nb, "other process", PushedCommand("update")}});
  ExpectOnce("node batch update through process 1",
             [&] {
               // Asked of process 1, which turns the roles round: node A is now the one held
               // elsewhere. Both nodes have to be reported as succeeded, whichever process holds
               // them.
               const auto r =
                   ok(1, "POST", "/nodes/batch-update", {{"node_ids", {"node_PUSHAxxxxxxxx", "node_PUSHBxxxxxxxx"}}});
               EXPECT_EQ(Data(r)["succeeded"].size(), 2u) << r.body;
             },
             {{&na, "other process", PushedCommand("update")}, {&nb, "same process", PushedCommand("update")}});
  ExpectOnce("forward agent update",
             [&] {
               ok(0, "POST", "/forward-agents/" + fa + "/update");
               ok(0, "POST", "/forward-agents/" + fb + "/update");
             },
             {{&fa_ws, "same process", PushedCommand("update")}, {&fb_ws, "other process", PushedCommand("update")}});
  ExpectOnce("forward agent batch update through process 1",
             [&] {
               // The same reversal for forward agents, with fa held by the other process.
               const auto r = ok(1, "POST", "/forward-agents/batch-update", {{"agent_ids", {fa, fb}}});
               EXPECT_EQ(Data(r)["succeeded"].size(), 2u) << r.body;
             },
             {{&fa_ws, "other process", PushedCommand("update")}, {&fb_ws, "same process", PushedCommand("update")}});
  ExpectOnce(
      "API address, one agent each",
      [&] {
        const json body{{"new_url", "https://api2.example.com"}};
        for (const auto& path :
             {std::string("/nodes/node_PUSHAxxxxxxxx/url-change"), std::string("/nodes/node_PUSHBxxxxxxxx/url-change"),
              "/forward-agents/" + fa + "/url-change", "/forward-agents/" + fb + "/url-change"}) {
          const auto r = ok(0, "POST", path, body);
          // The answer itself has to say that the agent was notified, also for nb and fb, whose
          // connections process 0 does not hold.
          EXPECT_EQ(Data(r)["notified"], true) << path;
        }
      },
      {{&na, "node, same process", PushedCommand("api_url_changed")},
       {&nb, "node, other process", PushedCommand("api_url_changed")},
       {&fa_ws, "forward agent, same process", PushedCommand("api_url_changed")},
       {&fb_ws, "forward agent, other process", PushedCommand("api_url_changed")}});
  ExpectOnce("API address broadcast through process 1",
             [&] {
               const json body{{"new_url", "https://api3.example.com"}};
               const auto nodes = ok(1, "POST", "/nodes/broadcast-url-change", body);
               // Both counts cover the two processes together, although process 1 alone is asked.
               EXPECT_EQ(Data(nodes), (json{{"nodes_notified", 2}, {"nodes_online", 2}}));
               const auto fwd = ok(1, "POST", "/forward-agents/broadcast-url-change", body);
               // The seven are fa, fb, xb, da, db, ea and eb: three on process 0 and four on
               // process 1. This has to run before the last four are disconnected below.
               EXPECT_EQ(Data(fwd), (json{{"agents_notified", 7}, {"agents_online", 7}}));
             },
             {{&na, "node, other process", PushedCommand("api_url_changed")},
              {&nb, "node, same process", PushedCommand("api_url_changed")},
              {&fa_ws, "forward agent, other process", PushedCommand("api_url_changed")},
              {&fb_ws, "forward agent, same process", PushedCommand("api_url_changed")}});

  // ---- probes: each hop's task goes to the process holding its agent,
  // the result comes back to the process asked; the entry rule's probe
  // spans both processes (its entry agent on one, its exit on the other).
  for (int process = 0; process < 2; ++process) {
    // Three rules asked through each of two processes. For ra the agent is on process 0, for rb on
    // process 1, and rea needs fa on the first and xb on the second. All three are enabled at this
    // point.
    for (const auto& rule : {ra, rb, rea}) {
      SCOPED_TRACE("probe of " + rule + " through process " + std::to_string(process));
      const auto r = ok(process, "POST", "/forward-rules/" + rule + "/probe", json::object());
      EXPECT_EQ(Data(r)["success"], true) << r.body;
      // The same latency is expected whichever process is asked and wherever the hops are.
      EXPECT_EQ(Data(r)["target_latency_ms"], 7) << r.body;
    }
  }

  // ---- connections closed: disabled, deleted
  ok(0, "POST", "/forward-agents/" + da + "/disable");
  // Process 0 takes all four requests, so db and eb show that a connection held by process 1 is
  // closed as well.
  ok(0, "POST", "/forward-agents/" + db + "/disable");
  ok(0, "DELETE", "/forward-agents/" + ea);
  ok(0, "DELETE", "/forward-agents/" + eb);
  for (const char* name : {"da", "db", "ea", "eb"}) {
    // Each agent gets a second of its own, counted from its turn in the loop and not from the
    // request.
    EXPECT_TRUE(Eventually([&] { return Agent(name).Closed(); }, seconds(1))) << name << " is still connected";
  }
}

// Changes made one after the other through the two processes reach the
// agent in that order: a later configuration is never followed by an
// earlier one, and a rule switched off and on again ends on.
TEST_F(AgentPushProcessesTest, ChangesThroughBothProcessesArriveInTheOrderMade) {
  agents_["na"] =
      std::make_unique<ThreadedAgent>(ports_[0], "/ws/node-agent?token=push-agent-a", PushNodeStatus(), seconds(2));
  agents_["nb"] =
      std::make_unique<ThreadedAgent>(ports_[1], "/ws/node-agent?token=push-agent-b", PushNodeStatus(), seconds(2));
  const std::string fb = ForwardAgent("fb", 1);
  const std::string rb = Rule({{"agent_id", fb},
                               {"rule_type", "direct"},
                               {"name", "rb"},
                               {"listen_port", 26100},
                               {"target_address", "10.0.0.1"},
                               {"target_port", 80},
                               {"protocol", "tcp"}},
                              true);
  // Lets the messages caused by connecting and by enabling the rule arrive before the marks are
  // taken; a late one would upset the exact counts below.
  std::this_thread::sleep_for(milliseconds(500));
  const std::size_t na_mark = Agent("na").Mark(), nb_mark = Agent("nb").Mark(), fb_mark = Agent("fb").Mark();
  // The nodes share an address, so each has ports of its own.
  const std::pair<const char*, int> nodes[] = {{"node_PUSHAxxxxxxxx", 8600}, {"node_PUSHBxxxxxxxx", 8700}};
  // Each round makes two changes to each node and two to the rule, the first through process 0 and
  // the second through process 1, so consecutive changes of one thing always come from different
  // processes.
  for (int round = 0; round < 5; ++round) {
    for (const auto& [node, base] : nodes) {
      // The ports rise by one with each change. For node A round 0 gives 8600 and 8601, and round
      // 4 gives 8608 and 8609, the last value checked below.
      const int first = base + 2 * round, second = first + 1;
      EXPECT_EQ(Call(0, "PUT", std::string("/nodes/") + node, {{"agent_port", first}}).status, 200);
      // Sent only after process 0 has answered the first request, which is what makes the order of
      // the two changes definite.
      EXPECT_EQ(Call(1, "PUT", std::string("/nodes/") + node, {{"agent_port", second}}).status, 200);
    }
    // The rule starts enabled, so each round switches it off first, and both requests change
    // something.
    EXPECT_EQ(Call(0, "POST", "/forward-rules/" + rb + "/disable").status, 200);
    EXPECT_EQ(Call(1, "POST", "/forward-rules/" + rb + "/enable").status, 200);
  }
  // Waits for a fixed time instead of for the tenth message, so that a surplus message would be
  // counted too.
  std::this_thread::sleep_for(seconds(1));
  auto configs = [](const json& j) { return j.value("type", "") == "config_sync" && !j["data"]["full_sync"]; };
  // One configuration per change; each is read when it is pushed, so it
  // may already show a later change, never an earlier one than the last.
  for (const auto& [name, mark, last] : {std::tuple{"na", na_mark, 8609}, std::tuple{"nb", nb_mark, 8709}}) {
    std::vector<int> ports;
    // Ports in the order the agent received them.
    for (const auto& j : Agent(name).Since(mark, configs)) ports.push_back(j["data"]["config"]["server_port"]);
    EXPECT_EQ(ports.size(), 10u) << name;
    // Equal neighbours are allowed. If the push for 8600 is read after 8601 was stored, the agent
    // gets 8601 twice, which is still in order; 8601 followed by 8600 is not.
    EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end())) << name << ": " << json(ports);
    // The final configuration must be the last one made. An empty list is compared as 0, because
    // back() needs an element.
    EXPECT_EQ(ports.empty() ? 0 : ports.back(), last) << name;
  }
  std::vector<std::string> switches;
  // Takes in each configuration push since the mark, not just those that name rb, so an unexpected
  // extra one breaks the sequence.
  for (const auto& j : Agent("fb").Since(fb_mark, [](const json& j) { return j.value("type", "") == "config_sync"; })) {
    switches.push_back(j["data"].contains("removed") ? "removed" : "added");
  }
  // Five rounds of off and on, exactly alternating. A lost, doubled or swapped push changes this
  // list.
  EXPECT_EQ(switches, (std::vector<std::string>{"removed", "added", "removed", "added", "removed", "added", "removed",
                                                "added", "removed", "added"}));
}

// Notices published while a process's receiver was away are lost, so a
// process whose channel comes back sends the agents it holds their whole
// configuration and subscriber list again; the next change arrives as
// before.
TEST_F(AgentPushProcessesTest, AfterRedisCameBackTheAgentsGetEverythingAgain) {
  // One agent on each process, so that both have to notice that their channel came back.
  agents_["na"] =
      std::make_unique<ThreadedAgent>(ports_[0], "/ws/node-agent?token=push-agent-a", PushNodeStatus(), seconds(2));
  ForwardAgent("fb", 1);
  // The first configuration sent on connecting must lie before the marks, or it would be taken for
  // the one sent again after the restart.
  std::this_thread::sleep_for(milliseconds(500));
  const std::size_t na_mark = Agent("na").Mark(), fb_mark = Agent("fb").Mark();
  redis_->Restart();
  // Stops if the restart itself failed, as waiting for the servers to recover would then prove
  // nothing.
  ASSERT_FALSE(HasFailure());
  auto full_config = [](const json& j) {
    return j.value("type", "") == "config_sync" && j["data"]["full_sync"] == true;
  };
  // Twenty seconds instead of one, since the server first has to find its connection to Redis
  // again.
  EXPECT_TRUE(Eventually([&] { return !Agent("na").Since(na_mark, full_config).empty(); }, seconds(20)));
  // The subscriber list sent again arrives as an "added" change naming the subscription, so the
  // ordinary matcher finds it.
  EXPECT_TRUE(Eventually([&] { return !Agent("na").Since(na_mark, PushedSubscriber("added")).empty(); }, seconds(20)));
  EXPECT_TRUE(Eventually([&] { return !Agent("fb").Since(fb_mark, full_config).empty(); }, seconds(20)));
  // The websockets stayed open throughout: what arrived was sent over the existing connections and
  // was not caused by an agent connecting anew.
  EXPECT_FALSE(Agent("na").Closed());
  EXPECT_FALSE(Agent("fb").Closed());

  // A new mark, so that the configuration sent again is not counted with the next change.
  const std::size_t mark = Agent("na").Mark();
  // Taken by process 1 for an agent held by process 0, so it has to travel over the channel that
  // was just restored. The one-second limit of normal pushes applies again.
  EXPECT_EQ(Call(1, "PUT", "/nodes/node_PUSHAxxxxxxxx", {{"agent_port", 8801}}).status, 200);
  EXPECT_TRUE(Eventually([&] { return Agent("na").Since(mark, PushedConfigPort(8801)).size() == 1; }, seconds(1)));
}

}  // namespace
}  // namespace tavok::testing
