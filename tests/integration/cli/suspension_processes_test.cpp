// Two `tavok server` processes on one database and one Redis find the same
// subscriptions over their limit at the same moment: each subscription (a
// limit of 1,000,000 bytes) gets 600,000 bytes reported to one process and
// 400,100 to the other at once, so only together they cross it and both
// processes' checks may find it over. Each is suspended once: one
// "subscription suspended successfully" across the two logs, one "removed"
// to the node agent held by each process, one version step. Then an
// administrator's usage reset through one process: what was reported
// before it is not counted again on either.
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/agent_seed.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/server_processes.hpp"
#include "tests/support/threaded_agent.hpp"
#include "tests/support/user_api_fixture.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono;
using nlohmann::json;

constexpr int kRaceRounds = 50;
// Rounds raced at once, each on a subscription of its own.
constexpr int kRaceRoundsAtOnce = 10;
constexpr const char* kRaceNodes[2] = {"node_SUSPRACEAxxx", "node_SUSPRACEBxxx"};
constexpr const char* kRaceTokens[2] = {"susp-race-agent-a", "susp-race-agent-b"};
constexpr char kRaceAdminEmail[] = "races-admin@example.com";
constexpr char kRaceAdminPassword[] = "RacesAdmin12345";

class SuspensionProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    dir_ = MakeTempDir("suspraces");
    store_ = std::make_unique<MigratedDatabase>("suspraceproc");
    raw_ = std::make_unique<soci::session>(soci::mysql, SociConnectString(store_->Config()));
    *raw_ << "INSERT INTO plans (sid, name, slug, plan_type, status, limits, created_at, updated_at) VALUES "
             "('plan_suspraces', 'Races', 'races', 'node', 'active', JSON_OBJECT('traffic_limit', 1000000), "
             "NOW(6), NOW(6))";
    const std::uint64_t plan = LastID(*raw_);
    const std::uint64_t group = SeedResourceGroup(*raw_, plan);
    for (int i = 0; i < 2; ++i) SeedNode(*raw_, kRaceNodes[i], kRaceTokens[i], {group});
    for (int r = 0; r < kRaceRounds; ++r) {
      const std::string sid = "sub_suspraces" + std::to_string(100 + r);
      subscriptions_[sid] = SeedSubscription(*raw_, sid, plan);
    }
    redis_ = std::make_unique<AppendOnlyRedis>(dir_ + "/redis");
    const std::string admin =
        std::string("admin:\n  email: \"") + kRaceAdminEmail + "\"\n  password: \"" + kRaceAdminPassword + "\"\n";
    // One after the other: the first seeds the administrator.
    for (int i = 0; i < 2; ++i) {
      ports_[i] = FreePort();
      servers_[i] = StartServerProcess(
          dir_, WriteServerConfig(dir_, i, ports_[i], store_->Config(), redis_->Port(), admin), ports_[i]);
      ASSERT_FALSE(HasFailure());
    }
    // Node A's agent is held by process 0, node B's by process 1.
    for (int i = 0; i < 2; ++i) {
      agents_[i] =
          std::make_unique<ThreadedAgent>(ports_[i], std::string("/ws/node-agent?token=") + kRaceTokens[i],
                                          json{{"type", "status"}, {"data", {{"cpu_percent", 1}}}}, seconds(2));
    }
    // Connected once each has its subscriber list.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(Eventually([&] {
        return !agents_[i]->Since(0, [](const json& j) { return j.value("type", "") == "subscription_sync"; }).empty();
      })) << "agent "
          << i << " got no subscriber list";
    }
  }
  void TearDown() override {
    for (auto& a : agents_) a.reset();
    for (auto& s : servers_) {
      if (s && s->Running()) s->Signal(SIGTERM);
    }
  }

  // A node's REST traffic report to a process.
  HttpResponse Report(int process, const json& items) {
    return SendRequest(static_cast<std::uint16_t>(ports_[process]), "POST",
                       std::string("/agents/") + kRaceNodes[process] + "/traffic", items.dump(),
                       {{"X-Node-Token", kRaceTokens[process]}, {"Content-Type", "application/json"}});
  }

  // An administrator's request to a process.
  HttpResponse AsAdmin(int process, const std::string& method, const std::string& path) {
    if (jwt_.empty()) {
      const auto login = SendRequest(static_cast<std::uint16_t>(ports_[0]), "POST", "/auth/login",
                                     json{{"email", kRaceAdminEmail}, {"password", kRaceAdminPassword}}.dump(),
                                     {{"Content-Type", "application/json"}});
      const auto cookies = SetCookies(login);
      EXPECT_EQ(cookies.size(), 2u) << login.status << " " << login.body;
      if (!cookies.empty()) jwt_ = CookieValue(cookies[0]);
    }
    return SendRequest(static_cast<std::uint16_t>(ports_[process]), method, path, "",
                       {{"Authorization", "Bearer " + jwt_}});
  }
  // The usage header of the subscription's link, through a process.
  std::string LinkUsage(int process, const std::string& sid) {
    return SendRequest(static_cast<std::uint16_t>(ports_[process]), "GET", "/s/link-" + sid)
        .Header("Subscription-Userinfo");
  }
  // Reports `to_a` bytes of each subscription to process 0 and `to_b` to
  // process 1, at once (none where 0).
  void ReportBoth(const std::vector<std::string>& sids, long long to_a, long long to_b) {
    json a = json::array(), b = json::array();
    for (const auto& sid : sids) {
      a.push_back({{"subscription_id", sid}, {"upload", to_a}, {"download", 0}});
      b.push_back({{"subscription_id", sid}, {"upload", to_b}, {"download", 0}});
    }
    int status_b = 200;
    std::thread other([&] {
      if (to_b > 0) status_b = Report(1, b).status;
    });
    if (to_a > 0) {
      EXPECT_EQ(Report(0, a).status, 200);
    }
    other.join();
    EXPECT_EQ(status_b, 200);
  }

  std::string Status(const std::string& sid) {
    std::string status;
    *raw_ << "SELECT status FROM subscriptions WHERE sid = :sid", soci::use(sid, "sid"), soci::into(status);
    return status;
  }
  long long Version(const std::string& sid) {
    long long version = 0;
    *raw_ << "SELECT version FROM subscriptions WHERE sid = :sid", soci::use(sid, "sid"), soci::into(version);
    return version;
  }

  // Per subscription id, how many records of `msg` each process wrote.
  std::map<std::uint64_t, std::vector<int>> Logged(const std::string& msg) const {
    std::map<std::uint64_t, std::vector<int>> out;
    for (int i = 0; i < 2; ++i) {
      std::ifstream in(dir_ + "/server" + std::to_string(i) + ".log");
      for (std::string line; std::getline(in, line);) {
        const json j = json::parse(line, nullptr, false);
        if (!j.is_object() || j.value("msg", "") != msg) continue;
        auto& counts = out[j.value("subscription_id", std::uint64_t{0})];
        counts.resize(2);
        ++counts[i];
      }
    }
    return out;
  }
  static int Sum(const std::map<std::uint64_t, std::vector<int>>& logged, std::uint64_t id) {
    const auto it = logged.find(id);
    return it == logged.end() ? 0 : it->second[0] + it->second[1];
  }

  // The "removed" pushes agent i was sent for the subscription.
  std::size_t Removed(int i, const std::string& sid) {
    return agents_[i]
        ->Since(0,
                [&](const json& j) {
                  if (j.value("type", "") != "subscription_sync" || j["data"].value("change_type", "") != "removed") {
                    return false;
                  }
                  for (const auto& s : j["data"].value("subscriptions", json::array())) {
                    if (s.value("subscription_id", "") == sid) return true;
                  }
                  return false;
                })
        .size();
  }

  std::string dir_;
  std::unique_ptr<MigratedDatabase> store_;
  std::unique_ptr<soci::session> raw_;
  std::map<std::string, std::uint64_t> subscriptions_;  // public id -> id
  std::unique_ptr<AppendOnlyRedis> redis_;
  int ports_[2] = {0, 0};
  std::unique_ptr<Process> servers_[2];
  std::unique_ptr<ThreadedAgent> agents_[2];
  std::string jwt_;
};

TEST_F(SuspensionProcessesTest, ASubscriptionBothProcessesFindOverItsLimitIsSuspendedOnce) {
  std::vector<std::string> sids;
  for (const auto& [sid, id] : subscriptions_) sids.push_back(sid);
  for (std::size_t first = 0; first < sids.size(); first += kRaceRoundsAtOnce) {
    const std::vector<std::string> round(sids.begin() + first,
                                         sids.begin() + std::min(sids.size(), first + kRaceRoundsAtOnce));
    ReportBoth(round, 600000, 400100);
    for (const auto& sid : round) {
      EXPECT_TRUE(Eventually([&] { return Status(sid) == "suspended"; }, seconds(15))) << sid << " not suspended";
    }
  }
  // Time for a second suspension's pushes, were there one.
  std::this_thread::sleep_for(seconds(2));

  const auto suspended = Logged("subscription suspended successfully");
  // Rounds in which both processes set out to suspend: the races this run
  // saw (not every round races; the timing decides).
  const auto attempts = Logged("subscription traffic limit exceeded, suspending subscription");
  int raced = 0;
  for (const auto& [sid, id] : subscriptions_) {
    SCOPED_TRACE(sid);
    EXPECT_EQ(Version(sid), 2) << "one write after the seed's";
    EXPECT_EQ(Sum(suspended, id), 1);
    EXPECT_EQ(Removed(0, sid), 1u) << "agent held by process 0";
    EXPECT_EQ(Removed(1, sid), 1u) << "agent held by process 1";
    if (attempts.contains(id) && attempts.at(id)[0] > 0 && attempts.at(id)[1] > 0) ++raced;
  }
  std::cout << "rounds in which both processes set out to suspend: " << raced << " of " << kRaceRounds << "\n";
}

// The traffic that crossed the limit was reported in the hour of the
// reset, so the hour's bucket holds it: after the reset a small report is
// the period's whole use on both processes (their quotas and the links'
// usage header), and the limit is crossed again only by a million bytes
// more.
TEST_F(SuspensionProcessesTest, AfterAResetBothProcessesCountOnlyWhatCameAfterIt) {
  const std::string sid = subscriptions_.begin()->first;
  ReportBoth({sid}, 600000, 400100);
  ASSERT_TRUE(Eventually([&] { return Status(sid) == "suspended"; }, seconds(15)));

  const auto reset = AsAdmin(0, "POST", "/admin/subscriptions/" + sid + "/reset-usage");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(Status(sid), "active");
  ReportBoth({sid}, 0, 400000);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(Eventually([&] { return LinkUsage(i, sid).rfind("upload=400000; download=0;", 0) == 0; }))
        << "process " << i << ": " << LinkUsage(i, sid);
  }
  std::this_thread::sleep_for(seconds(2));  // the checks of both reports ran
  EXPECT_EQ(Status(sid), "active");

  ReportBoth({sid}, 600100, 0);
  EXPECT_TRUE(Eventually([&] { return Status(sid) == "suspended"; }, seconds(15)));
}

}  // namespace
}  // namespace tavok::testing
