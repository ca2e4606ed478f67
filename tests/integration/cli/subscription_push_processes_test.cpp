// What the agents of two `tavok server` processes hear of a subscription's
// changes: each stored change reaches each node agent of its plans with one
// frame and each agent of its forward rules with one push, on the process
// that took the change and on the other, also while the start announcement
// runs every second beside them; and an agent's whole list (a node's
// subscribers, a forward agent's rules), read before a change and sent
// after that change's push, never has the last word.
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/agent_frames.hpp"
#include "tests/support/agent_seed.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/server_processes.hpp"
#include "tests/support/subscription_rule.hpp"
#include "tests/support/threaded_agent.hpp"
#include "tests/support/user_api_fixture.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::testing {
namespace {
// Its own names: the test sources are compiled together.
namespace subscription_push {

using namespace std::chrono;
using nlohmann::json;

constexpr char kPushAdminEmail[] = "copies-admin@example.com";
constexpr char kPushAdminPassword[] = "CopiesAdmin12345";
constexpr char kSub[] = "sub_pushcopies";
// Both plans' traffic limit.
constexpr long long kLimit = 1000000;

json NodeStatus() {
  return {{"type", "status"},
          {"timestamp", 0},
          {"data", {{"cpu_percent", 1}, {"agent_version", "1.0.0"}, {"platform", "linux"}, {"arch", "amd64"}}}};
}
json ForwardStatus() {
  return {{"type", "status"}, {"data", {{"agent_version", "1.0.0"}, {"platform", "linux"}, {"arch", "amd64"}}}};
}

// What a node agent was told of the subscription; what a forward agent
// was told of a rule, its full syncs read "list".
std::vector<std::string> SubscriptionFrames(ThreadedAgent& agent, std::size_t from) {
  return SubscriberChanges(agent, from, kSub);
}
std::vector<std::string> RuleFrames(ThreadedAgent& agent, std::size_t from, const std::string& rule) {
  return RuleChanges(agent, from, rule, "list");
}

// Two processes on one database and Redis; on each a node of each of two
// plans; a forward agent per process made through process 0; one
// subscription of plan 1 that started when it was created, with one rule
// on each forward agent.
class SubscriptionPushProcessesTest : public ::testing::Test {
 protected:
  void Start(const std::string& extra) {
    TAVOK_REQUIRE_SERVICES();
    dir_ = MakeTempDir("subpush");
    store_ = std::make_unique<MigratedDatabase>("subpush");
    raw_ = std::make_unique<soci::session>(soci::mysql, SociConnectString(store_->Config()));
    for (int p = 1; p <= 2; ++p) {
      const std::string sid = "plan_subpush" + std::to_string(p);
      const long long limit = kLimit;
      *raw_ << "INSERT INTO plans (sid, name, slug, plan_type, status, limits, created_at, updated_at) VALUES "
               "(:sid, :sid2, :sid3, 'node', 'active', JSON_OBJECT('traffic_limit', :limit), NOW(6), NOW(6))",
          soci::use(sid, "sid"), soci::use(sid, "sid2"), soci::use(sid, "sid3"), soci::use(limit, "limit");
      plans_[p] = LastID(*raw_);
      const unsigned long long plan = plans_[p];
      const std::string price = "price_subpush" + std::to_string(p);
      *raw_ << "INSERT INTO plan_pricings (sid, plan_id, billing_cycle, price, currency, is_active, created_at, "
               "updated_at) VALUES (:sid, :plan, 'monthly', 100, 'USD', TRUE, NOW(6), NOW(6))",
          soci::use(price, "sid"), soci::use(plan, "plan");
      const std::uint64_t group = SeedResourceGroup(*raw_, plans_[p]);
      for (int process = 0; process < 2; ++process) {
        const std::string name = "p" + std::to_string(p) + "@" + std::to_string(process);
        std::string sid = "node_SUBPUSH" + std::to_string(p) + std::to_string(process);
        sid += std::string(18 - sid.size(), 'x');
        const std::string token = "subpush-agent-" + name;
        nodes_.push_back({name, p, process, sid, token, SeedNode(*raw_, sid, token, {group}), nullptr});
      }
    }
    subscription_ = SeedSubscription(*raw_, kSub, plans_[1]);
    redis_ = std::make_unique<AppendOnlyRedis>(dir_ + "/redis");
    const std::string admin =
        std::string("admin:\n  email: \"") + kPushAdminEmail + "\"\n  password: \"" + kPushAdminPassword + "\"\n";
    // One after the other: the first seeds the administrator.
    for (int i = 0; i < 2; ++i) {
      ports_[i] = FreePort();
      servers_[i] = StartServerProcess(
          dir_, WriteServerConfig(dir_, i, ports_[i], store_->Config(), redis_->Port(), admin + extra), ports_[i]);
      ASSERT_FALSE(HasFailure());
    }
    jwt_ = AccessTokenOf(Port(0), kPushAdminEmail, kPushAdminPassword);
    ASSERT_FALSE(jwt_.empty());
    for (int process = 0; process < 2; ++process) {
      const std::string name = "fwd" + std::to_string(process);
      const auto r =
          Call(0, "POST", "/forward-agents",
               {{"name", name}, {"public_address", name + ".pub.example"}, {"tunnel_address", name + ".tun.example"}});
      ASSERT_EQ(r.status, 201) << r.body;
      forward_[process].sid = Data(r)["id"];
      forward_[process].token = Data(r)["token"];
      unsigned long long id = 0;
      *raw_ << "SELECT id FROM forward_agents WHERE sid = :sid", soci::use(forward_[process].sid, "sid"),
          soci::into(id);
      forward_[process].id = id;
      rules_[process] = Rule(process, 28000 + process);
    }
  }

  std::uint16_t Port(int process) const { return static_cast<std::uint16_t>(ports_[process]); }
  HttpResponse Call(int process, const std::string& method, const std::string& path, const json& body = json()) {
    return SendRequest(Port(process), method, path, body.is_null() ? "" : body.dump(),
                       {{"Authorization", "Bearer " + jwt_}, {"Content-Type", "application/json"}}, seconds(20));
  }
  json Data(const HttpResponse& r) { return json::parse(r.body, nullptr, false)["data"]; }
  void Ok(int process, const std::string& method, const std::string& path, const json& body = json()) {
    const auto r = Call(process, method, path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
  }
  void Admin(int process, const std::string& method, const std::string& path, const json& body = json()) {
    Ok(process, method, std::string("/admin/subscriptions/") + kSub + path, body);
  }

  // An enabled rule of the subscription on the forward agent of `process`.
  std::string Rule(int process, int port) {
    return SubscriptionRule([this](const std::string& method, const std::string& path,
                                   const json& body) { return Call(0, method, path, body); },
                            *raw_, forward_[process].sid, "push-rule-" + std::to_string(port), port, subscription_);
  }

  void ConnectNode(std::size_t i) {
    auto& n = nodes_[i];
    n.ws =
        std::make_unique<ThreadedAgent>(ports_[n.process], "/ws/node-agent?token=" + n.token, NodeStatus(), seconds(2));
  }
  void ConnectForward(int process) {
    forward_[process].ws = std::make_unique<ThreadedAgent>(
        ports_[process], "/ws/forward-agent?token=" + forward_[process].token, ForwardStatus(), milliseconds(0));
  }

  // How many records of `msg` with `key` equal to `id` process i logged.
  int Logged(int process, const std::string& msg, const char* key, std::uint64_t id) {
    std::ifstream in(dir_ + "/server" + std::to_string(process) + ".log");
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(msg) == std::string::npos) continue;
      const json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("msg", "") == msg && j.value(key, std::uint64_t{0}) == id) ++n;
    }
    return n;
  }

  std::string Status() {
    std::string status;
    const unsigned long long key = subscription_;
    *raw_ << "SELECT status FROM subscriptions WHERE id = :id", soci::use(key, "id"), soci::into(status);
    return status;
  }

  struct NodeAgent {
    std::string name;
    int plan = 0;
    int process = 0;
    std::string sid, token;
    std::uint64_t id = 0;
    std::unique_ptr<ThreadedAgent> ws;
  };
  struct ForwardAgent {
    std::string sid, token;
    std::uint64_t id = 0;
    std::unique_ptr<ThreadedAgent> ws;
  };

  std::string dir_;
  std::unique_ptr<MigratedDatabase> store_;
  std::unique_ptr<soci::session> raw_;
  std::unique_ptr<AppendOnlyRedis> redis_;
  std::map<int, std::uint64_t> plans_;
  std::vector<NodeAgent> nodes_;
  std::uint64_t subscription_ = 0;
  int ports_[2] = {0, 0};
  std::unique_ptr<Process> servers_[2];
  std::string jwt_;
  ForwardAgent forward_[2];
  std::string rules_[2];
};

// Every kind of change, made through process 0 to a subscription that
// started a moment before: the agents it holds hear of it on one process,
// those of process 1 on two. Each node of the plans concerned gets one
// frame for the subscription, each forward agent one push for its rule,
// and nothing follows within three seconds; one line a kind gives the
// counts.
TEST_F(SubscriptionPushProcessesTest, EachChangeReachesEachAgentOnce) {
  // The start announcement runs every second on both processes: a
  // subscription created with its start now must not be told again.
  Start("scheduler:\n  test_slot_seconds: 1\n");
  ASSERT_FALSE(HasFailure());
  for (std::size_t i = 0; i < nodes_.size(); ++i) ConnectNode(i);
  for (int p = 0; p < 2; ++p) ConnectForward(p);
  for (auto& n : nodes_) {
    ASSERT_TRUE(Eventually([&] { return !SubscriptionFrames(*n.ws, 0).empty() || n.plan != 1; })) << n.name;
  }
  for (int p = 0; p < 2; ++p) {
    ASSERT_TRUE(Eventually([&] { return !RuleFrames(*forward_[p].ws, 0, rules_[p]).empty(); })) << "fwd" << p;
  }
  // Settled: the creation's start has had its half minute's announcement
  // slots (one a second) and more.
  std::this_thread::sleep_for(seconds(3));

  struct Kind {
    std::string what;
    std::function<void()> make;
    // What each node hears, by plan (none: nothing), and each rule's agent.
    std::map<int, std::string> nodes;
    std::string rules;
    // Made first, and not counted.
    std::function<void()> before = nullptr;
  };
  auto report = [&](long long bytes) {
    // A node of the subscription's plan reports it over its limit, through
    // process 0.
    int plan = 0;
    std::string plan_id;
    *raw_ << "SELECT CAST(plan_id AS CHAR) FROM subscriptions WHERE id = :id",
        soci::use(static_cast<unsigned long long>(subscription_), "id"), soci::into(plan_id);
    for (const auto& [p, id] : plans_) {
      if (std::to_string(id) == plan_id) plan = p;
    }
    const NodeAgent* reporter = nullptr;
    for (const auto& n : nodes_) {
      if (n.plan == plan && n.process == 0) reporter = &n;
    }
    ASSERT_NE(reporter, nullptr);
    const auto r = SendRequest(Port(0), "POST", "/agents/" + reporter->sid + "/traffic",
                               json::array({{{"subscription_id", kSub}, {"upload", bytes}, {"download", 0}}}).dump(),
                               {{"X-Node-Token", reporter->token}, {"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(Eventually([&] { return Status() == "suspended"; }, seconds(15))) << "not suspended at its limit";
  };
  auto both_rules = [&](const std::string& verb) {
    for (int p = 0; p < 2; ++p) Ok(0, "POST", "/forward-rules/" + rules_[p] + "/" + verb);
  };
  const std::vector<Kind> kinds = {
      {"deactivation",
       [&] {
         Admin(0, "POST", "/suspend", {{"reason", "copies"}});
       },
       {{1, "removed"}},
       "removed"},
      {"activation", [&] { Admin(0, "POST", "/unsuspend"); }, {{1, "added"}}, "added"},
      {"renewal",
       [&] {
         Admin(0, "PATCH", "/status", {{"status", "renewed"}, {"billing_cycle", "monthly"}});
       },
       {{1, "updated"}},
       ""},
      {"change of plan at once",
       [&] {
         Admin(0, "PATCH", "/plan",
               {{"new_plan_id", plans_[2]}, {"change_type", "upgrade"}, {"effective_date", "immediate"}});
       },
       {{1, "removed"}, {2, "added"}},
       "added"},
      {"usage reset of a suspended subscription",
       [&] { Admin(0, "POST", "/reset-usage"); },
       {{2, "added"}},
       "added",
       [&] {
         Admin(0, "POST", "/suspend", {{"reason", "copies"}});
       }},
      {"suspension at the traffic limit", [&] { report(kLimit + 1); }, {{2, "removed"}}, "removed"},
      {"rule disable", [&] { both_rules("disable"); }, {}, "removed", [&] { Admin(0, "POST", "/reset-usage"); }},
      {"rule enable", [&] { both_rules("enable"); }, {}, "added"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.what);
    if (k.before) {
      k.before();
      std::this_thread::sleep_for(milliseconds(1500));
    }
    // Started now, its row stored at its start (as a creation with its
    // start now leaves it): the start's announcement, a second away, would
    // come within the look for copies.
    const unsigned long long key = subscription_;
    *raw_ << "UPDATE subscriptions SET start_date = UTC_TIMESTAMP(6), updated_at = start_date WHERE id = :id",
        soci::use(key, "id");
    std::vector<std::size_t> node_marks;
    for (auto& n : nodes_) node_marks.push_back(n.ws->Mark());
    const std::size_t forward_marks[2] = {forward_[0].ws->Mark(), forward_[1].ws->Mark()};
    k.make();
    // The look for copies.
    std::this_thread::sleep_for(seconds(3));
    std::string line = "[ copies ] " + k.what + " |";
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const auto& n = nodes_[i];
      const auto heard = SubscriptionFrames(*n.ws, node_marks[i]);
      const auto want =
          k.nodes.contains(n.plan) ? std::vector<std::string>{k.nodes.at(n.plan)} : std::vector<std::string>{};
      EXPECT_EQ(heard, want) << "node " << n.name << " (process " << (n.process == 0 ? "that took it" : "other") << ")";
      line += " " + n.name + "=" + std::to_string(heard.size());
    }
    line += " |";
    for (int p = 0; p < 2; ++p) {
      const auto heard = RuleFrames(*forward_[p].ws, forward_marks[p], rules_[p]);
      const auto want = k.rules.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.rules};
      EXPECT_EQ(heard, want) << "rule on the forward agent of process " << p;
      line += " rule@" + std::to_string(p) + "=" + std::to_string(heard.size());
    }
    std::cout << line << std::endl;
  }
}

// A whole list read before a change's commit and sent after that change's
// push: each process holds the lists it sends (testing.hold_list_ms) until
// a push to that agent went out, and holds a node's push, once sent, until
// the node's list has gone. The node agent and the forward agent connect
// to process 0; the suspension goes through it or through process 1. What
// the agents hear last follows the row: "removed".
TEST_F(SubscriptionPushProcessesTest, AWholeListNeverHasTheLastWord) {
  Start("testing:\n  hold_list_ms: 3000\n");
  ASSERT_FALSE(HasFailure());
  const std::size_t node = 0;  // p1@0
  ASSERT_EQ(nodes_[node].process, 0);
  ASSERT_EQ(nodes_[node].plan, 1);
  for (const int through : {0, 1}) {
    SCOPED_TRACE(through == 0 ? "changed through the process that holds the agents"
                              : "changed through the other process");
    const int node_holds = Logged(0, "holding back a whole list (testing.hold_list_ms)", "node_id", nodes_[node].id);
    const int forward_holds = Logged(0, "holding back a full sync (testing.hold_list_ms)", "agent_id", forward_[0].id);
    ConnectNode(node);
    ConnectForward(0);
    ASSERT_TRUE(Eventually(
        [&] {
          return Logged(0, "holding back a whole list (testing.hold_list_ms)", "node_id", nodes_[node].id) >
                     node_holds &&
                 Logged(0, "holding back a full sync (testing.hold_list_ms)", "agent_id", forward_[0].id) >
                     forward_holds;
        },
        seconds(10)))
        << "the lists were not held";
    Admin(through, "POST", "/suspend", {{"reason", "lists"}});
    // The forward agent's list waits out its hold (its push runs after
    // it, on the same lane); then quiet.
    std::this_thread::sleep_for(seconds(5));

    auto& n = *nodes_[node].ws;
    std::vector<std::string> node_frames;
    for (const auto& j : n.Since(0, [](const json& j) { return j.value("type", "") == "subscription_sync"; })) {
      const auto records = j["data"].value("subscriptions", json::array());
      bool names = false;
      for (const auto& s : records) names = names || s.value("subscription_id", "") == kSub;
      if (records.size() > 1) {
        node_frames.push_back(names ? "list" : "list without it");
      } else if (names) {
        node_frames.push_back(j["data"].value("change_type", ""));
      }
    }
    // The push went out between the list's read and its send.
    ASSERT_GE(node_frames.size(), 2u) << json(node_frames);
    EXPECT_EQ(node_frames.front(), "removed") << json(node_frames);
    EXPECT_NE(std::find(node_frames.begin(), node_frames.end(), "list"), node_frames.end()) << json(node_frames);
    EXPECT_EQ(node_frames.back(), "removed") << json(node_frames);

    const auto said = RuleFrames(*forward_[0].ws, 0, rules_[0]);
    ASSERT_FALSE(said.empty());
    EXPECT_NE(std::find(said.begin(), said.end(), "list"), said.end()) << json(said);
    EXPECT_EQ(said.back(), "removed") << json(said);
    std::cout << "[ lists ] through process " << through << " | node: " << json(node_frames).dump()
              << " | forward agent: " << json(said).dump() << std::endl;

    // Back as it was, the agents gone, for the next row.
    nodes_[node].ws.reset();
    forward_[0].ws.reset();
    Admin(0, "POST", "/unsuspend");
    std::this_thread::sleep_for(milliseconds(1500));
  }
}

}  // namespace subscription_push
}  // namespace
}  // namespace tavok::testing
