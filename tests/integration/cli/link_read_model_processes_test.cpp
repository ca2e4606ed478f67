// The subscription links' read model in a `tavok server` process follows
// changes another process stores (this test process, through the stores
// and the invalidation channel on the server's Redis): a suspension and a
// node switched off are served within a second, also when Redis went away
// and came back between the change and the fetch. While Redis hangs or is
// down, the links are still served, within the agents' bound, without
// figures they could not read; while the database stalls, each link waits
// on it at most one time-out.
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/pubsub/redis_invalidation_bus.hpp"
#include "internal/infrastructure/repository/node_repository.hpp"
#include "internal/infrastructure/repository/subscription_repository.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/agent_seed.hpp"
#include "tests/support/channel_identity.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/server_processes.hpp"
#include "tests/support/tcp_proxy.hpp"
#include "tests/support/user_api_fixture.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono;
using shared::Context;

constexpr char kReadModelLink[] = "/s/link-sub_readmodel01";
// A link is answered within this while Redis hangs or is down, as the
// agents' routes are.
constexpr auto kLinkAnswerBound = milliseconds(3500);
// Long enough to hear an answer however late it comes.
constexpr auto kLinkPatience = seconds(30);

class LinkReadModelProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    dir_ = MakeTempDir("linkmodel");
    store_ = std::make_unique<MigratedDatabase>("linkmodel");
    raw_ = std::make_unique<soci::session>(soci::mysql, SociConnectString(store_->Config()));
    *raw_ << "INSERT INTO plans (sid, name, slug, plan_type, status, created_at, updated_at) VALUES "
             "('plan_readmodel', 'Read model', 'read-model', 'node', 'active', NOW(6), NOW(6))";
    plan_ = LastID(*raw_);
    const std::uint64_t group = SeedResourceGroup(*raw_, plan_);
    kept_node_ = SeedNode(*raw_, "node_KEPTxxxxxxxx", "kept-agent-token", {group});
    moved_node_ = SeedNode(*raw_, "node_MOVEDxxxxxxx", "moved-agent-token", {group});
    subscription_ = SeedSubscription(*raw_, "sub_readmodel01", plan_);
    redis_ = std::make_unique<AppendOnlyRedis>(dir_ + "/redis");

    // This process's side: the stores, announcing on the server's Redis.
    infrastructure::pubsub::EventBusOptions channels;
    channels.identity = ServerChannelIdentity(*store_->DB(), kServerJWTSecret);
    bus_ = std::make_shared<infrastructure::pubsub::RedisInvalidationBus>(
        infrastructure::cache::RedisClient::New(redis_->Config()), QuietLogger(), channels);
    subscriptions_ =
        std::make_shared<infrastructure::repository::SubscriptionRepositoryImpl>(store_->DB(), QuietLogger(), bus_);
    nodes_ = infrastructure::repository::NewNodeRepository(store_->DB(), QuietLogger(), bus_);

    port_ = FreePort();
    server_ = StartServerProcess(dir_, WriteServerConfig(dir_, 0, port_, store_->Config(), redis_->Port()), port_);
  }

  HttpResponse Fetch() { return SendRequest(static_cast<std::uint16_t>(port_), "GET", kReadModelLink); }
  HttpResponse FetchWithin(const std::string& link, milliseconds patience) {
    return SendRequest(static_cast<std::uint16_t>(port_), "GET", link, {}, {}, patience);
  }

  // Fetches (twice, so the second answer may come from the read model)
  // until the answer satisfies `want`; how long that took after `since`.
  milliseconds SeenAfter(steady_clock::time_point since, const std::function<bool(const HttpResponse&)>& want) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (want(Fetch()) && want(Fetch())) return duration_cast<milliseconds>(steady_clock::now() - since);
      std::this_thread::sleep_for(milliseconds(100));
    }
    return milliseconds::max();
  }

  // Fills the server's read model, as clients refreshing the link do.
  void Served() { ASSERT_LT(SeenAfter(steady_clock::now(), ServedAnswer), seconds(5)); }

  static bool Refused(const HttpResponse& r) { return r.status == 400; }
  static bool ServedAnswer(const HttpResponse& r) { return r.status == 200; }

  void SetSuspended(bool suspended) {
    auto s = subscriptions_->GetByID(Context::Background(), subscription_);
    if (suspended) {
      s->Suspend("read model processes test");
    } else {
      s->Unsuspend();
    }
    subscriptions_->Update(Context::Background(), *s);
  }

  std::string dir_;
  std::unique_ptr<MigratedDatabase> store_;
  std::unique_ptr<soci::session> raw_;
  std::unique_ptr<AppendOnlyRedis> redis_;
  std::shared_ptr<infrastructure::pubsub::RedisInvalidationBus> bus_;
  std::shared_ptr<infrastructure::repository::SubscriptionRepositoryImpl> subscriptions_;
  std::shared_ptr<domain::node::NodeRepository> nodes_;
  std::uint64_t plan_ = 0, kept_node_ = 0, moved_node_ = 0, subscription_ = 0;
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

TEST_F(LinkReadModelProcessesTest, ChangesStoredByAnotherProcessAreServedWithinASecond) {
  ASSERT_FALSE(HasFailure());
  Served();
  auto changed = steady_clock::now();
  SetSuspended(true);
  EXPECT_LT(SeenAfter(changed, Refused), seconds(1));

  changed = steady_clock::now();
  SetSuspended(false);
  EXPECT_LT(SeenAfter(changed, ServedAnswer), seconds(1));

  // A node switched off leaves the other process's list.
  const auto both = Fetch();
  ASSERT_EQ(both.status, 200);
  auto node = nodes_->GetByID(Context::Background(), moved_node_);
  node->Deactivate();
  changed = steady_clock::now();
  nodes_->Update(Context::Background(), *node);
  EXPECT_LT(SeenAfter(changed, [&](const HttpResponse& r) { return r.status == 200 && r.body != both.body; }),
            seconds(1));
}

TEST_F(LinkReadModelProcessesTest, AChangeMadeWhileRedisWasAwayIsServedOnceItIsBack) {
  ASSERT_FALSE(HasFailure());
  Served();
  redis_->Stop();
  ASSERT_FALSE(HasFailure());
  // The announcement is lost with Redis; the server must not keep serving
  // what it held.
  SetSuspended(true);
  redis_->Start();
  ASSERT_FALSE(HasFailure());
  const auto back = steady_clock::now();
  EXPECT_LT(SeenAfter(back, Refused), seconds(1));

  // Once the channel is up again, changes arrive as before.
  SetSuspended(false);
  Served();
  const auto changed = steady_clock::now();
  SetSuspended(true);
  EXPECT_LT(SeenAfter(changed, Refused), seconds(1));
}

// The usage figures are the one part of a link that Redis holds: while it
// hangs (SIGSTOP: connections open, nothing answered) or is down, a link is
// still answered 200 with its nodes, within the agents' bound. Fetched
// while the read model holds the answer and its figures, once those
// figures are past their 5 s, and for a subscriber fetched for the first
// time. The plain link then leaves its usage header out rather than show a
// part of the use (zeros where Redis holds the traffic), and keeps nothing
// of that read: once Redis is back, the very next answer shows the real
// figures.
TEST_F(LinkReadModelProcessesTest, ALinkIsAnsweredWithinTheAgentsBoundWhileRedisHangsOrIsDown) {
  ASSERT_FALSE(HasFailure());
  // The subscription's traffic, staged in Redis: the figures its link shows.
  const HttpResponse reported =
      SendRequest(static_cast<std::uint16_t>(port_), "POST", "/agents/node_KEPTxxxxxxxx/traffic",
                  R"([{"subscription_id":"sub_readmodel01","upload":5000,"download":10000}])",
                  {{"X-Node-Token", "kept-agent-token"}, {"Content-Type", "application/json"}});
  ASSERT_EQ(reported.status, 200) << reported.body;
  struct Away {
    const char* name;
    std::function<void(AppendOnlyRedis&)> leave, come_back;
  };
  const Away kAway[] = {
      {"hung", [](AppendOnlyRedis& r) { r.Signal(SIGSTOP); }, [](AppendOnlyRedis& r) { r.Signal(SIGCONT); }},
      {"down", [](AppendOnlyRedis& r) { r.Stop(); }, [](AppendOnlyRedis& r) { r.Start(); }},
  };
  const std::string held_clash = std::string(kReadModelLink) + "/clash";
  const auto figures = [](const HttpResponse& r) {
    const std::string info = r.Header("Subscription-Userinfo");
    return info.substr(0, info.find("; total"));
  };
  for (const Away& away : kAway) {
    SCOPED_TRACE(away.name);
    const std::string first_sid = std::string("sub_first") + away.name;
    SeedSubscription(*raw_, first_sid, plan_);
    const std::string first_link = "/s/link-" + first_sid;

    // Fetched twice, so that the read model holds the answers and figures.
    std::map<std::string, std::string> before;
    for (const std::string& link : {std::string(kReadModelLink), held_clash}) {
      for (int i = 0; i < 2; ++i) before[link] = FetchWithin(link, kLinkPatience).body;
    }
    ASSERT_EQ(figures(FetchWithin(kReadModelLink, kLinkPatience)), "upload=5000; download=10000");

    struct Answer {
      std::string link, when;
      HttpResponse response;
      milliseconds took;
      bool figures_kept;  // the figures read before Redis left may still be shown
    };
    std::vector<Answer> answers;
    const auto fetch = [&](const std::string& link, const char* when, bool figures_kept = false) {
      const auto start = steady_clock::now();
      HttpResponse r = FetchWithin(link, kLinkPatience);
      answers.push_back(
          {link, when, std::move(r), duration_cast<milliseconds>(steady_clock::now() - start), figures_kept});
    };
    away.leave(*redis_);
    ASSERT_FALSE(HasFatalFailure());
    fetch(kReadModelLink, "held", true);
    fetch(held_clash, "held");
    fetch(first_link, "first");
    std::this_thread::sleep_for(seconds(6));
    fetch(kReadModelLink, "figures past 5 s");
    fetch(held_clash, "figures past 5 s");
    fetch(first_link, "again");
    away.come_back(*redis_);
    ASSERT_FALSE(HasFatalFailure());
    // Nothing read while Redis was away is kept: the next answers read the
    // figures anew.
    const HttpResponse back = FetchWithin(kReadModelLink, kLinkPatience);
    EXPECT_EQ(back.status, 200);
    EXPECT_EQ(figures(back), "upload=5000; download=10000") << back.Header("Subscription-Userinfo");
    const HttpResponse first_back = FetchWithin(first_link, kLinkPatience);
    EXPECT_EQ(figures(first_back), "upload=0; download=0") << first_back.Header("Subscription-Userinfo");
    const std::string first_body = first_back.body;

    for (const Answer& a : answers) {
      const std::string row = std::string(away.name) + " " + a.link + " (" + a.when + ")";
      std::cout << "link answered, Redis " << row << ": " << a.took.count() << " ms\n";
      EXPECT_EQ(a.response.status, 200) << row << ": " << a.response.body;
      EXPECT_LT(a.took, kLinkAnswerBound) << row;
      const auto held = before.find(a.link);
      EXPECT_EQ(a.response.body, held != before.end() ? held->second : first_body) << row;
      // The format links carry no figures; the plain link carries none it
      // could not read whole: at most those read whole before Redis left.
      if (a.response.HasHeader("Subscription-Userinfo")) {
        EXPECT_TRUE(a.figures_kept) << row << ": " << a.response.Header("Subscription-Userinfo");
        EXPECT_EQ(figures(a.response), "upload=5000; download=10000") << row;
      }
    }
  }
}

// A link waits on the database at most one database time-out, however many
// sessions the process held idle when the database stopped answering: a
// change (here a suspension through the process, whose pushes read the
// store) fills the pool, and the database stalls 50 ms after it is
// answered. The suspended subscription's link and another subscription's,
// each needing the database, are asked three times in a row.
class LinkDatabaseStallProcessesTest : public ::testing::Test {
 protected:
  static constexpr int kDatabaseTimeoutSeconds = 2;
  // One database time-out and a margin for the rest of the answer.
  static constexpr auto kBound = milliseconds(kDatabaseTimeoutSeconds * 1000 + 1500);
  static constexpr char kAdminEmail[] = "link-stall-admin@example.com";
  static constexpr char kAdminPassword[] = "Link-stall-123";

  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    dir_ = MakeTempDir("linkstall");
    store_ = std::make_unique<MigratedDatabase>("linkstall");
    raw_ = std::make_unique<soci::session>(soci::mysql, SociConnectString(store_->Config()));
    *raw_ << "INSERT INTO plans (sid, name, slug, plan_type, status, created_at, updated_at) VALUES "
             "('plan_linkstall', 'Link stall', 'link-stall', 'node', 'active', NOW(6), NOW(6))";
    const std::uint64_t plan = LastID(*raw_);
    SeedNode(*raw_, "node_LINKSTALLxxx", "link-stall-agent", {SeedResourceGroup(*raw_, plan)});
    SeedSubscription(*raw_, "sub_linkstallsusp", plan);
    SeedSubscription(*raw_, "sub_linkstallother", plan);
    relay_ = std::make_unique<TcpProxy>(store_->Config().Host, static_cast<std::uint16_t>(store_->Config().Port));
    redis_ = std::make_unique<AppendOnlyRedis>(dir_ + "/redis");
    auto relayed = store_->Config();
    relayed.Host = "127.0.0.1";
    relayed.Port = relay_->Port();
    const std::string admin =
        std::string("admin:\n  email: \"") + kAdminEmail + "\"\n  password: \"" + kAdminPassword + "\"\n";
    const std::string timeout = std::to_string(kDatabaseTimeoutSeconds);
    port_ = FreePort();
    server_ = StartServerProcess(dir_, WriteServerConfig(dir_, 0, port_, relayed, redis_->Port(), admin), port_,
                                 {{"TAVOK_DATABASE_CONNECT_TIMEOUT_SECONDS", timeout},
                                  {"TAVOK_DATABASE_READ_TIMEOUT_SECONDS", timeout},
                                  {"TAVOK_DATABASE_WRITE_TIMEOUT_SECONDS", timeout}});
  }
  void TearDown() override {
    if (relay_) relay_->Forward();
  }

  HttpResponse Ask(std::string_view method, const std::string& target, const std::string& body = {},
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return SendRequest(static_cast<std::uint16_t>(port_), method, target, body, headers, kLinkPatience);
  }
  std::string SignIn() {
    const auto login = Ask("POST", "/auth/login",
                           std::string(R"({"email":")") + kAdminEmail + R"(","password":")" + kAdminPassword + "\"}");
    const auto cookies = SetCookies(login);
    EXPECT_EQ(cookies.size(), 2u) << login.status << " " << login.body;
    return cookies.empty() ? std::string() : CookieValue(cookies[0]);
  }

  std::string dir_;
  std::unique_ptr<MigratedDatabase> store_;
  std::unique_ptr<soci::session> raw_;
  std::unique_ptr<TcpProxy> relay_;
  std::unique_ptr<AppendOnlyRedis> redis_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

TEST_F(LinkDatabaseStallProcessesTest, EachLinkWaitsAtMostOneDatabaseTimeOutAfterAChangeFilledThePool) {
  ASSERT_FALSE(HasFailure());
  const std::string access = SignIn();
  ASSERT_FALSE(access.empty());
  const std::string suspended = "/s/link-sub_linkstallsusp";
  const std::string other = "/s/link-sub_linkstallother";
  ASSERT_EQ(Ask("GET", suspended).status, 200);

  const HttpResponse suspension = Ask("POST", "/admin/subscriptions/sub_linkstallsusp/suspend",
                                      R"({"reason":"stall test"})", {{"Authorization", "Bearer " + access}});
  ASSERT_EQ(suspension.status, 200) << suspension.body;
  std::this_thread::sleep_for(milliseconds(50));
  relay_->Stall();

  struct Answer {
    std::string row;
    int status;
    milliseconds took;
  };
  std::vector<Answer> answers;
  for (int round = 1; round <= 3; ++round) {
    for (const std::string& link : {suspended, other}) {
      const auto start = steady_clock::now();
      const HttpResponse r = Ask("GET", link);
      answers.push_back({link + " (" + std::to_string(round) + ")", r.status,
                         duration_cast<milliseconds>(steady_clock::now() - start)});
    }
  }
  relay_->Forward();

  for (const Answer& a : answers) {
    std::cout << "link answered while the database stalls, " << a.row << ": " << a.status << " in " << a.took.count()
              << " ms\n";
    EXPECT_LT(a.took, kBound) << a.row;
    // Neither can be served without the database: the suspension took the
    // first out of the read model, and the other was never fetched.
    EXPECT_EQ(a.status, 500) << a.row;
  }
  // The database answers again: so does the process.
  EXPECT_EQ(Ask("GET", other).status, 200);
  EXPECT_EQ(Ask("GET", suspended).status, 400);
}

}  // namespace
}  // namespace tavok::testing
