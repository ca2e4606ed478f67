// What the node agents and forward agents of two `tavok server` processes
// are told of a subscription, and whether its forward rules are on, follow
// its row as the last stored change left it. Process 0 holds the first
// change of each subscription (testing.hold_push_ms) until a later change
// of it has been stored and pushed there, so that two changes' pushes and
// rule switches run the other way round from their stores; node agents of
// every plan and a forward agent are connected to each process.
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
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

using namespace std::chrono;
using nlohmann::json;

constexpr char kRowAdminEmail[] = "rows-admin@example.com";
constexpr char kRowAdminPassword[] = "RowsAdmin12345";
// At most how long process 0 holds a first change: long enough for the
// second change's request and push, short for the rows without one.
constexpr int kHoldMs = 3000;
constexpr char kHeld[] = "holding back a subscription change (testing.hold_push_ms)";

json NodeStatus() {
  return {{"type", "status"},
          {"timestamp", 0},
          {"data", {{"cpu_percent", 1}, {"agent_version", "1.0.0"}, {"platform", "linux"}, {"arch", "amd64"}}}};
}

// A node agent: the plans its node serves, the process it is connected to.
struct NodeAgent {
  std::string name;
  std::set<int> plans;  // 1, 2, 3
  int process = 0;
  std::unique_ptr<ThreadedAgent> ws;
};

class SubscriptionRowProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    dir_ = MakeTempDir("subrow");
    store_ = std::make_unique<MigratedDatabase>("subrow");
    raw_ = std::make_unique<soci::session>(soci::mysql, SociConnectString(store_->Config()));
    for (int p = 1; p <= 3; ++p) {
      const std::string sid = "plan_rows" + std::to_string(p);
      *raw_ << "INSERT INTO plans (sid, name, slug, plan_type, status, created_at, updated_at) VALUES "
               "(:sid, :sid2, :sid3, 'node', 'active', NOW(6), NOW(6))",
          soci::use(sid, "sid"), soci::use(sid, "sid2"), soci::use(sid, "sid3");
      plans_[p] = LastID(*raw_);
      const unsigned long long plan = plans_[p];
      const std::string price = "price_rows" + std::to_string(p);
      *raw_ << "INSERT INTO plan_pricings (sid, plan_id, billing_cycle, price, currency, is_active, created_at, "
               "updated_at) VALUES (:sid, :plan, 'monthly', 100, 'USD', TRUE, NOW(6), NOW(6))",
          soci::use(price, "sid"), soci::use(plan, "plan");
      groups_[p] = SeedResourceGroup(*raw_, plans_[p]);
    }
    redis_ = std::make_unique<AppendOnlyRedis>(dir_ + "/redis");
    const std::string admin =
        std::string("admin:\n  email: \"") + kRowAdminEmail + "\"\n  password: \"" + kRowAdminPassword + "\"\n";
    // Only process 0 holds, and only it runs the start announcements of
    // every second; process 1 keeps the half minutes, whose slots the
    // start row keeps clear of.
    const std::string held =
        "testing:\n  hold_push_ms: " + std::to_string(kHoldMs) + "\nscheduler:\n  test_slot_seconds: 1\n";
    for (int i = 0; i < 2; ++i) {
      ports_[i] = FreePort();
      servers_[i] = StartServerProcess(
          dir_, WriteServerConfig(dir_, i, ports_[i], store_->Config(), redis_->Port(), admin + (i == 0 ? held : "")),
          ports_[i]);
      ASSERT_FALSE(HasFailure());
    }
    const auto login = SendRequest(Port(0), "POST", "/auth/login",
                                   json{{"email", kRowAdminEmail}, {"password", kRowAdminPassword}}.dump(),
                                   {{"Content-Type", "application/json"}});
    const auto cookies = SetCookies(login);
    ASSERT_EQ(cookies.size(), 2u) << login.status << " " << login.body;
    jwt_ = CookieValue(cookies[0]);

    // A node of each plan, and one of plans 1 and 2, on each process.
    const std::vector<std::pair<std::string, std::set<int>>> kinds = {
        {"p1", {1}}, {"p2", {2}}, {"p3", {3}}, {"both", {1, 2}}};
    for (int process = 0; process < 2; ++process) {
      for (const auto& [kind, plans] : kinds) {
        const std::string name = kind + "@" + std::to_string(process);
        std::string sid = "node_ROW" + kind + std::to_string(process);
        sid += std::string(18 - sid.size(), 'x');
        const std::string token = "row-agent-" + kind + "-" + std::to_string(process);
        std::vector<std::uint64_t> groups;
        for (int p : plans) groups.push_back(groups_[p]);
        SeedNode(*raw_, sid, token, groups);
        nodes_.push_back({name, plans, process,
                          std::make_unique<ThreadedAgent>(ports_[process], "/ws/node-agent?token=" + token,
                                                          NodeStatus(), seconds(2))});
      }
      const auto r = Call(0, "POST", "/forward-agents",
                          {{"name", "fwd" + std::to_string(process)},
                           {"public_address", "fwd" + std::to_string(process) + ".pub.example"},
                           {"tunnel_address", "fwd" + std::to_string(process) + ".tun.example"}});
      ASSERT_EQ(r.status, 201) << r.body;
      forward_ids_[process] = Data(r)["id"];
      forward_[process] = std::make_unique<ThreadedAgent>(
          ports_[process], "/ws/forward-agent?token=" + Data(r)["token"].get<std::string>(),
          json{{"type", "status"}, {"data", {{"agent_version", "1.0.0"}, {"platform", "linux"}, {"arch", "amd64"}}}},
          milliseconds(0));
    }
    // Every node agent has its first list.
    for (auto& n : nodes_) {
      ASSERT_TRUE(Eventually(
          [&] {
            return !n.ws->Since(0, [](const json& j) { return j.value("type", "") == "subscription_sync"; }).empty();
          },
          seconds(10)))
          << n.name << " got no list";
    }
  }

  std::uint16_t Port(int process) const { return static_cast<std::uint16_t>(ports_[process]); }

  HttpResponse Call(int process, const std::string& method, const std::string& path, const json& body = json(),
                    milliseconds timeout = seconds(5)) {
    return SendRequest(Port(process), method, path, body.is_null() ? "" : body.dump(),
                       {{"Authorization", "Bearer " + jwt_}, {"Content-Type", "application/json"}}, timeout);
  }
  json Data(const HttpResponse& r) { return json::parse(r.body, nullptr, false)["data"]; }

  // A rule on the forward agent of `process`, enabled, then made the
  // subscription's.
  std::string Rule(int process, std::uint64_t subscription, int port) {
    return SubscriptionRule([this](const std::string& method, const std::string& path,
                                   const json& body) { return Call(0, method, path, body); },
                            *raw_, forward_ids_[process], "row-rule-" + std::to_string(port), port, subscription);
  }

  // An active subscription of plan 1 that starts at `start` (Unix
  // seconds) and runs for 30 days.
  std::uint64_t Subscription(const std::string& sid, long long start) {
    const std::string uuid = "uuid-" + sid, link = "link-" + sid;
    const unsigned long long plan = plans_[1];
    *raw_ << "INSERT INTO subscriptions (sid, uuid, link_token, user_id, subject_type, subject_id, plan_id, status, "
             "start_date, end_date, current_period_start, current_period_end, created_at, updated_at) VALUES (:sid, "
             ":uuid, :link, 1, 'user', 1, :plan, 'active', "
             "DATE_ADD('1970-01-01', INTERVAL :start SECOND), UTC_TIMESTAMP(6) + INTERVAL 30 DAY, "
             "DATE_ADD('1970-01-01', INTERVAL :start2 SECOND), UTC_TIMESTAMP(6) + INTERVAL 30 DAY, "
             "UTC_TIMESTAMP(6), UTC_TIMESTAMP(6))",
        soci::use(sid, "sid"), soci::use(uuid, "uuid"), soci::use(link, "link"), soci::use(plan, "plan"),
        soci::use(start, "start"), soci::use(start, "start2");
    return LastID(*raw_);
  }

  // Whether the server's log holds the record of `msg` about the
  // subscription.
  bool Logged(int process, const std::string& msg, std::uint64_t subscription) {
    std::ifstream in(dir_ + "/server" + std::to_string(process) + ".log");
    for (std::string line; std::getline(in, line);) {
      if (line.find(msg) == std::string::npos) continue;
      const json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("msg", "") == msg && j.value("subscription_id", 0ull) == subscription) return true;
    }
    return false;
  }

  std::string dir_;
  std::unique_ptr<MigratedDatabase> store_;
  std::unique_ptr<soci::session> raw_;
  std::unique_ptr<AppendOnlyRedis> redis_;
  std::map<int, std::uint64_t> plans_, groups_;
  int ports_[2] = {0, 0};
  std::unique_ptr<Process> servers_[2];
  std::string jwt_;
  std::vector<NodeAgent> nodes_;
  std::string forward_ids_[2];
  std::unique_ptr<ThreadedAgent> forward_[2];
};

// A change a row makes through an administrator's route.
struct Change {
  std::string what;
  std::string method;
  std::string path;  // after /admin/subscriptions/<sid>
  json body;
  int to_plan = 0;  // a change of plan: 1, 2, 3
};

Change PlanChange(int plan) { return {"change of plan at once", "PATCH", "/plan", json(), plan}; }
const Change kSuspend{"suspend", "POST", "/suspend", {{"reason", "row test"}}, 0};
const Change kUnsuspend{"unsuspend", "POST", "/unsuspend", json(), 0};
const Change kRenew{"renew", "PATCH", "/status", {{"status", "renewed"}, {"billing_cycle", "monthly"}}, 0};
const Change kCancel{"cancel", "PATCH", "/status", {{"status", "cancelled"}, {"reason", "row test"}}, 0};
const Change kReset{"reset of the suspended usage", "POST", "/reset-usage", json(), 0};

// Seconds since the epoch, a few ahead, whose place in its half minute
// keeps clear of the half-minute slots: process 0 announces the start.
std::int64_t StartClearOfHalfMinutes() {
  std::int64_t t = duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + 3;
  while (t % 30 < 4 || t % 30 > 22) ++t;
  return t;
}

TEST_F(SubscriptionRowProcessesTest, WhatTheAgentsAreToldAndTheRulesFollowTheRowOfTheLastStoredChange) {
  struct Row {
    std::string pair;
    bool split;                   // the second change through process 1, else both through process 0
    std::optional<Change> first;  // none: the start announcement (process 0) comes first
    std::optional<Change> second;
    bool suspended_before = false;  // suspended through process 1 before the pair
  };
  std::vector<Row> rows;
  for (const bool split : {false, true}) {
    rows.push_back({"change of plan at once + suspend", split, PlanChange(2), kSuspend});
    rows.push_back({"renew + cancel", split, kRenew, kCancel});
    rows.push_back({"two changes of plan", split, PlanChange(2), PlanChange(3)});
    rows.push_back({"suspend + unsuspend", split, kSuspend, kUnsuspend});
    rows.push_back({"reset of a suspended subscription + suspend", split, kReset, kSuspend, true});
    rows.push_back({"start announcement + suspend", split, std::nullopt, kSuspend});
  }
  // One change of plan, the nodes of the plan left on both processes: a
  // node in both plans is never told "removed", the other process's node
  // of the old plan is.
  rows.push_back({"one change of plan through process 0", false, PlanChange(2), std::nullopt});
  rows.push_back({"one change of plan through process 1", true, std::nullopt, std::nullopt});
  rows.back().second = PlanChange(2);

  int n = 0;
  for (const auto& row : rows) {
    ++n;
    const std::string placement = row.split ? "split across two processes" : "both on one process";
    const std::string name = row.pair + ", " + placement;
    SCOPED_TRACE(name);
    const std::string sid = "sub_row" + std::to_string(n) + "x";
    const bool starts = !row.first && row.second && row.pair.starts_with("start");
    // Started a day ago (no announcement of its start is due), or, for the
    // start row, a few seconds ahead.
    const long long start_at = starts ? StartClearOfHalfMinutes()
                                      : duration_cast<seconds>(system_clock::now().time_since_epoch()).count() - 86400;
    const std::uint64_t id = Subscription(sid, start_at);
    const unsigned long long key = id;
    const std::string rules[2] = {Rule(0, id, 27000 + 2 * n), Rule(1, id, 27001 + 2 * n)};
    std::set<int> visited = {1};
    for (const auto& c : {row.first, row.second}) {
      if (c && c->to_plan != 0) visited.insert(c->to_plan);
    }
    auto send = [&](int process, const Change& c, milliseconds timeout) {
      json body = c.body;
      if (c.to_plan != 0) {
        body = {{"new_plan_id", plans_[c.to_plan]}, {"change_type", "upgrade"}, {"effective_date", "immediate"}};
      }
      return Call(process, c.method, "/admin/subscriptions/" + sid + c.path, body, timeout);
    };
    if (row.suspended_before) {
      ASSERT_EQ(send(1, kSuspend, seconds(5)).status, 200);
      // Its pushes and rule notices are out before the pair starts.
      std::this_thread::sleep_for(milliseconds(800));
    }

    std::vector<std::size_t> node_marks;
    for (auto& a : nodes_) node_marks.push_back(a.ws->Mark());
    const std::size_t forward_marks[2] = {forward_[0]->Mark(), forward_[1]->Mark()};
    auto relevant = [&] {
      std::size_t count = 0;
      for (std::size_t i = 0; i < nodes_.size(); ++i)
        count += SubscriberChanges(*nodes_[i].ws, node_marks[i], sid).size();
      for (int p = 0; p < 2; ++p) count += RuleChanges(*forward_[p], forward_marks[p], rules[p]).size();
      return count;
    };

    // The first change (or the start) is stored and held by process 0.
    HttpResponse first_answer;
    steady_clock::time_point first_done{}, second_done{};
    std::thread first;
    if (row.first) {
      first = std::thread([&] {
        first_answer = send(0, *row.first, seconds(20));
        first_done = steady_clock::now();
      });
    }
    if (row.first || starts) {
      ASSERT_TRUE(Eventually([&] { return Logged(0, kHeld, id); }, seconds(starts ? 40 : 10)))
          << "process 0 held no first change";
    }
    if (row.second) {
      const auto r = send(row.split ? 1 : 0, *row.second, seconds(20));
      second_done = steady_clock::now();
      EXPECT_EQ(r.status, 200) << row.second->what << ": " << r.body;
    }
    if (first.joinable()) {
      first.join();
      EXPECT_EQ(first_answer.status, 200) << row.first->what << ": " << first_answer.body;
      if (row.second) {
        EXPECT_GT(first_done, second_done) << "the first change was not held past the second";
      }
    }
    // Quiet: nothing more for the subscription for a second and a half.
    std::size_t seen = relevant();
    auto quiet_since = steady_clock::now();
    for (const auto until = steady_clock::now() + seconds(20);
         steady_clock::now() < until && steady_clock::now() - quiet_since < milliseconds(1500);) {
      std::this_thread::sleep_for(milliseconds(50));
      if (const std::size_t now = relevant(); now != seen) {
        seen = now;
        quiet_since = steady_clock::now();
      }
    }

    // The row as it stands, and what it says.
    std::string status;
    unsigned long long plan_id = 0;
    *raw_ << "SELECT status, plan_id FROM subscriptions WHERE id = :id", soci::use(key, "id"), soci::into(status),
        soci::into(plan_id);
    int plan = 0;
    for (const auto& [p, pid] : plans_) {
      if (pid == plan_id) plan = p;
    }
    const bool usable = status == "active";
    // Each check counts for the row's line in the report.
    bool ok = true;
    auto holds = [&ok](bool condition) {
      ok = ok && condition;
      return condition;
    };
    std::string report = "[ row ] " + name + " | " + status + " on plan " + std::to_string(plan) + " |";
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const auto& a = nodes_[i];
      const auto changes = SubscriberChanges(*a.ws, node_marks[i], sid);
      const std::string last = changes.empty() ? "none" : changes.back();
      std::set<std::string> want;
      if (a.plans.contains(plan)) {
        want = usable ? std::set<std::string>{"added", "updated"} : std::set<std::string>{"removed"};
      } else {
        bool reached = false;
        for (int p : a.plans) reached = reached || visited.contains(p);
        want = {reached ? "removed" : "none"};
      }
      EXPECT_TRUE(holds(want.contains(last)))
          << "node " << a.name << ": last frame " << last << ", frames " << json(changes);
      if (a.plans.contains(plan) && usable) {
        for (const auto& c : changes) EXPECT_TRUE(holds(c != "removed")) << "node " << a.name << " was told to drop it";
      }
      report += " " + a.name + "=" + last;
    }
    for (int p = 0; p < 2; ++p) {
      std::string rule_status;
      *raw_ << "SELECT status FROM forward_rules WHERE sid = :sid", soci::use(rules[p], "sid"), soci::into(rule_status);
      EXPECT_TRUE(holds(rule_status == (usable ? "enabled" : "disabled")))
          << "rule on process " << p << ": " << rule_status;
      // The agent's last word on the rule: what the setup or a switch said.
      const auto said = RuleChanges(*forward_[p], 0, rules[p]);
      const std::string last = said.empty() ? "none" : said.back();
      EXPECT_TRUE(holds(last == (usable ? "added" : "removed")))
          << "forward agent of process " << p << ": " << json(said);
      report += " | rule@" + std::to_string(p) + "=" + rule_status + "/" + last;
    }
    report += ok ? " | pass" : " | FAIL";
    std::cout << report << std::endl;
  }
}

}  // namespace
}  // namespace tavok::testing
