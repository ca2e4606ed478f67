// A subscription created a moment ago is charged at once on both of two
// `tavok server` processes: each has just read the node's list of served
// subscriptions (a report naming a stranger made it), then process 0
// creates a subscription of the node's plan, and 0.1 s later the node
// reports traffic of it to one process or the other. The list read before
// the creation lacks it; the activation, noted by the process that made
// it and heard of on the change channel by the other, buys one read, and
// the report is staged whole. So for one moved onto the node's plan.
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/agent_seed.hpp"
#include "tests/support/server_processes.hpp"
#include "tests/support/user_api_fixture.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono;
using nlohmann::json;

constexpr char kFreshAdminEmail[] = "fresh-admin@example.com";
constexpr char kFreshAdminPassword[] = "FreshAdmin12345";
constexpr char kFreshNode[] = "node_FRESHSUBSxxxx";
constexpr char kFreshNodeToken[] = "fresh-subscription-agent";

class NewSubscriptionTrafficProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    dir_ = MakeTempDir("freshsub");
    store_ = std::make_unique<MigratedDatabase>("freshsub");
    raw_ = std::make_unique<soci::session>(soci::mysql, SociConnectString(store_->Config()));
    *raw_ << "INSERT INTO plans (sid, name, slug, plan_type, status, created_at, updated_at) VALUES "
             "('plan_freshsub', 'Fresh', 'fresh', 'node', 'active', NOW(6), NOW(6))";
    const unsigned long long plan = LastID(*raw_);
    *raw_ << "INSERT INTO plan_pricings (sid, plan_id, billing_cycle, price, currency, is_active, created_at, "
             "updated_at) VALUES ('price_freshsub', :plan, 'monthly', 100, 'USD', TRUE, NOW(6), NOW(6))",
        soci::use(plan, "plan");
    SeedNode(*raw_, kFreshNode, kFreshNodeToken, {SeedResourceGroup(*raw_, plan)});
    plan_ = plan;
    // A plan no node serves, whose subscriptions are moved onto the node's.
    *raw_ << "INSERT INTO plans (sid, name, slug, plan_type, status, created_at, updated_at) VALUES "
             "('plan_freshaway', 'Away', 'away', 'node', 'active', NOW(6), NOW(6))";
    const unsigned long long away = LastID(*raw_);
    *raw_ << "INSERT INTO plan_pricings (sid, plan_id, billing_cycle, price, currency, is_active, created_at, "
             "updated_at) VALUES ('price_freshaway', :plan, 'monthly', 100, 'USD', TRUE, NOW(6), NOW(6))",
        soci::use(away, "plan");
    redis_ = std::make_unique<AppendOnlyRedis>(dir_ + "/redis");
    const std::string admin =
        std::string("admin:\n  email: \"") + kFreshAdminEmail + "\"\n  password: \"" + kFreshAdminPassword + "\"\n";
    // One after the other: the first seeds the administrator.
    for (int i = 0; i < 2; ++i) {
      ports_[i] = FreePort();
      servers_[i] = StartServerProcess(
          dir_, WriteServerConfig(dir_, i, ports_[i], store_->Config(), redis_->Port(), admin), ports_[i]);
      ASSERT_FALSE(HasFailure());
    }
    const auto login = SendRequest(Port(0), "POST", "/auth/login",
                                   json{{"email", kFreshAdminEmail}, {"password", kFreshAdminPassword}}.dump(),
                                   {{"Content-Type", "application/json"}});
    const auto cookies = SetCookies(login);
    ASSERT_EQ(cookies.size(), 2u) << login.status << " " << login.body;
    jwt_ = CookieValue(cookies[0]);
    const std::string email = kFreshAdminEmail;
    *raw_ << "SELECT sid FROM users WHERE email = :e", soci::use(email, "e"), soci::into(user_);
    ASSERT_FALSE(user_.empty());
  }
  void TearDown() override {
    for (auto& s : servers_) {
      if (s && s->Running()) s->Signal(SIGTERM);
    }
  }

  std::uint16_t Port(int process) const { return static_cast<std::uint16_t>(ports_[process]); }

  // A subscription of the plan, created and activated through process 0.
  std::string Create(const std::string& plan = "plan_freshsub") {
    const auto r = AsAdmin("POST", "/admin/subscriptions",
                           json{{"user_id", user_}, {"plan_id", plan}, {"billing_cycle", "monthly"}});
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false)["data"]["subscription"].value("id", "");
  }
  // Moves a subscription onto the node's plan, through process 0.
  void MoveOntoTheNodesPlan(const std::string& sid) {
    const auto r = AsAdmin("PATCH", "/admin/subscriptions/" + sid + "/plan",
                           json{{"new_plan_id", plan_}, {"change_type", "upgrade"}, {"effective_date", "immediate"}});
    EXPECT_EQ(r.status, 200) << r.body;
  }
  HttpResponse AsAdmin(const std::string& method, const std::string& path, const json& body) {
    return SendRequest(Port(0), method, path, body.dump(),
                       {{"Authorization", "Bearer " + jwt_}, {"Content-Type", "application/json"}});
  }

  // The node's REST report of `upload` bytes of `sid` to a process: the
  // pairs staged.
  long long Report(int process, const std::string& sid, long long upload) {
    const auto r = SendRequest(Port(process), "POST", std::string("/agents/") + kFreshNode + "/traffic",
                               json::array({{{"subscription_id", sid}, {"upload", upload}, {"download", 0}}}).dump(),
                               {{"X-Node-Token", kFreshNodeToken}, {"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false)["data"].value("subscriptions_updated", -1LL);
  }

  std::string dir_;
  std::unique_ptr<MigratedDatabase> store_;
  std::unique_ptr<soci::session> raw_;
  std::unique_ptr<AppendOnlyRedis> redis_;
  int ports_[2] = {0, 0};
  std::unique_ptr<Process> servers_[2];
  std::string jwt_;
  std::string user_;
  unsigned long long plan_ = 0;
};

TEST_F(NewSubscriptionTrafficProcessesTest, AReportOfASubscriptionCreatedAMomentAgoIsCountedAtOnceOnEitherProcess) {
  for (int round = 0; round < 3; ++round) {
    for (int process = 0; process < 2; ++process) {
      SCOPED_TRACE("round " + std::to_string(round) + ", report to process " + std::to_string(process));
      // The node's list is read now on the process (or was, a moment ago):
      // a stranger is not served.
      ASSERT_EQ(Report(process, "sub_nobodyxxxxxx", 5), 0);
      const std::string sid = Create();
      ASSERT_FALSE(sid.empty());
      std::this_thread::sleep_for(milliseconds(100));
      EXPECT_EQ(Report(process, sid, 1000), 1) << sid << " was judged not served";
    }
  }
}

// The same for a subscription moved onto the node's plan a moment ago.
TEST_F(NewSubscriptionTrafficProcessesTest, AReportOfASubscriptionMovedOntoThePlanAMomentAgoIsCountedAtOnce) {
  for (int process = 0; process < 2; ++process) {
    SCOPED_TRACE("report to process " + std::to_string(process));
    const std::string sid = Create("plan_freshaway");
    ASSERT_FALSE(sid.empty());
    ASSERT_EQ(Report(process, sid, 5), 0) << "not yet served by the node";
    MoveOntoTheNodesPlan(sid);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(Report(process, sid, 1000), 1) << sid << " was judged not served";
  }
}

}  // namespace
}  // namespace tavok::testing
