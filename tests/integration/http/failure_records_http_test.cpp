// The named records of the routes' failures: when a step behind a route
// fails, its own record is written once, at its level, with the keys it
// names, beside the request's record, which carries the whole chain; no
// layer on the way up writes it a second time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/scheduler/subscription_start_scheduler.hpp"
#include "internal/interfaces/http/wire/agent.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/private_redis.hpp"
#include "tests/support/user_api_fixture.hpp"

namespace tavok::testing {
namespace {

class FailureRecordsHTTPTest : public UserAPITest {
 protected:
  void Configure() override { log_ = logs_.Logger(); }

  void Exec(const std::string& sql) {
    shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
    *conn << sql;
  }

  LogCapture logs_;
};

TEST_F(FailureRecordsHTTPTest, EachNamedRecordIsWrittenOnceWithItsKeys) {
  const SignedIn ada = NewAdministrator("ada@example.com");
  struct Record {
    std::string msg;
    std::vector<std::string> keys;  // besides "error"
  };
  struct Case {
    const char* name;
    std::string target;
    const char* hidden_table;  // renamed for the request: its reads fail
    int status;
    std::vector<Record> records;  // each written once, at error level
  };
  const std::vector<Case> cases = {
      {"administrator's node list", "/nodes", "nodes", 500, {{"failed to list nodes from repository", {}}}},
      {"user's node list", "/user/nodes", "nodes", 500, {{"failed to list user nodes", {"user_id"}}}},
      {"a node's agent version",
       "/nodes/node_abcdefghijkl/version",
       "nodes",
       500,
       {{"failed to get node", {"node_sid"}}}},
      {"settings of a category",
       "/admin/settings/general",
       "system_settings",
       500,
       {{"failed to get settings by category", {"category"}}}},
      {"dashboard",
       "/users/me/dashboard",
       "subscriptions",
       500,
       {{"failed to fetch subscriptions", {"user_id"}}, {"failed to get dashboard", {"user_id"}}}},
      {"a ranking whose range runs backwards",
       "/admin/traffic-stats/ranking/users?from=2024-06-10&to=2024-06-01",
       nullptr,
       400,
       {{"invalid traffic ranking query", {}}, {"failed to get user traffic ranking", {}}}},
  };
  for (const Case& c : cases) {
    const std::size_t before = logs_.Records().size();
    if (c.hidden_table != nullptr) Exec(std::string("RENAME TABLE ") + c.hidden_table + " TO hidden_for_test");
    const HttpResponse answer = As(ada, "GET", c.target);
    if (c.hidden_table != nullptr) Exec(std::string("RENAME TABLE hidden_for_test TO ") + c.hidden_table);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;

    const auto all = logs_.Records();
    for (const Record& want : c.records) {
      std::vector<nlohmann::json> named;
      for (std::size_t i = before; i < all.size(); ++i) {
        if (all[i].value("msg", "") == want.msg) named.push_back(all[i]);
      }
      ASSERT_EQ(named.size(), 1u) << c.name << ": " << want.msg << " " << nlohmann::json(named).dump();
      EXPECT_EQ(named[0].value("level", ""), "ERROR") << c.name << ": " << want.msg;
      EXPECT_TRUE(named[0].contains("error")) << c.name << ": " << named[0].dump();
      for (const auto& key : want.keys) {
        EXPECT_TRUE(named[0].contains(key)) << c.name << ": no " << key << " in " << named[0].dump();
      }
    }
    // The request's own record carries the failure too.
    bool request_logged = false;
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i].value("msg", "") == "HTTP request completed" && all[i].value("status", 0) == c.status) {
        request_logged = true;
      }
    }
    EXPECT_TRUE(request_logged) << c.name;
  }
}

// The forward agents' pulls: a failure is recorded once under the route's
// name, at error level when the server is at fault and at warning when the
// agent asked for a rule it does not have (any agent could otherwise fill
// the error log).
TEST_F(FailureRecordsHTTPTest, AnAgentsFailedPullIsRecordedOnceAtTheLevelItsCauseCalls) {
  const SignedIn ada = NewAdministrator("ada@example.com");
  const HttpResponse made =
      As(ada, "POST", "/forward-agents", nlohmann::json{{"name", "relay"}, {"public_address", "relay.example"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string token = Body(made)["data"]["token"];
  struct Case {
    const char* name;
    std::string target;
    const char* hidden_table;
    int status;
    const char* msg;
    const char* level;
    std::vector<std::string> keys;  // besides "error"
  };
  const std::vector<Case> cases = {
      {"rules unreadable",
       "/forward-agent-api/rules",
       "forward_rules",
       500,
       "failed to get enabled rules",
       "ERROR",
       {"agent_id", "ip"}},
      {"a rule the agent does not have",
       "/forward-agent-api/rules/fr_abcdefghijkl",
       nullptr,
       404,
       "failed to refresh rule",
       "WARN",
       {"rule_id", "agent_id"}},
      {"a rule that cannot be read",
       "/forward-agent-api/rules/fr_abcdefghijkl",
       "forward_rules",
       500,
       "failed to refresh rule",
       "ERROR",
       {"rule_id", "agent_id"}},
  };
  for (const Case& c : cases) {
    const std::size_t before = logs_.WithMessage(c.msg).size();
    if (c.hidden_table != nullptr) Exec(std::string("RENAME TABLE ") + c.hidden_table + " TO hidden_for_test");
    const HttpResponse answer =
        SendRequest(server_->Port(), "GET", c.target, {}, {{"Authorization", "Bearer " + token}});
    if (c.hidden_table != nullptr) Exec(std::string("RENAME TABLE hidden_for_test TO ") + c.hidden_table);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    const auto named = logs_.WithMessage(c.msg);
    ASSERT_EQ(named.size(), before + 1) << c.name;
    const auto& r = named.back();
    EXPECT_EQ(r.value("level", ""), c.level) << c.name;
    EXPECT_TRUE(r.contains("error")) << c.name << ": " << r.dump();
    for (const auto& key : c.keys) EXPECT_TRUE(r.contains(key)) << c.name << ": no " << key << " in " << r.dump();
  }
}

// Failures a client, an agent or an outage sets off over and over, on a
// Redis of the test's own: each failure writes one record of its cause, at
// the level the cause calls for (a client's mistake or a conflict it may
// retry is a warning, never an error), through the process's record limit,
// so that a cause writes at most its first record and, when its minute
// ends, one with the count of those that followed. The records the failure
// no longer writes beside it are gone, and each request keeps its own.
class RepeatedFailureRecordsHTTPTest : public UserAPITest {
 protected:
  void Configure() override {
    log_ = logs_.Logger();
    redis_ = std::make_unique<PrivateRedis>("repeated-failures-redis");
    cfg_.Redis = redis_->Config();
    cfg_.Scheduler.TestSlotSeconds = 1;
  }

  // Sends `n` requests at once; the statuses answered.
  std::vector<int> AtOnce(int n, const std::function<HttpResponse(int)>& send) {
    std::vector<int> statuses(static_cast<std::size_t>(n), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] { statuses[static_cast<std::size_t>(i)] = send(i).status; });
    }
    for (auto& t : threads) t.join();
    return statuses;
  }

  LogCapture logs_;
  std::unique_ptr<PrivateRedis> redis_;
};

TEST_F(RepeatedFailureRecordsHTTPTest, EachRepeatedCauseWritesItsRecordAtMostOnceAMinuteAtItsLevel) {
  using namespace std::chrono_literals;
  const SignedIn ada = NewAdministrator("ada@example.com");
  const HttpResponse node = As(ada, "POST", "/nodes",
                               nlohmann::json{{"name", "edge"},
                                              {"server_address", "198.51.100.7"},
                                              {"agent_port", 8388},
                                              {"protocol", "shadowsocks"},
                                              {"encryption_method", "aes-256-gcm"}}
                                   .dump());
  ASSERT_EQ(node.status, 201) << node.body;
  const std::string node_sid =
      router_->nodes->NodeRepo->GetByID(shared::Context::Background(), Body(node)["data"]["NodeID"])->SID();
  const HttpResponse relay =
      As(ada, "POST", "/forward-agents", nlohmann::json{{"name", "relay"}, {"public_address", "relay.example"}}.dump());
  ASSERT_EQ(relay.status, 201) << relay.body;
  const std::string relay_token = Body(relay)["data"]["token"];
  auto redis = infrastructure::cache::RedisClient::New(redis_->Config());
  const auto ctx = shared::Context::Background();

  constexpr int kTimes = 20;
  const auto count = [](const std::vector<int>& statuses, int status) {
    return static_cast<int>(std::count(statuses.begin(), statuses.end(), status));
  };
  struct Cause {
    const char* name;
    const char* msg;    // the cause's one record
    const char* level;  // its level
    // Records the failure wrote beside it, written no longer.
    std::vector<const char*> folded;
    // A client's or agent's mistake, or a conflict: no error record at all.
    bool refusal;
    // Sets the cause off; how many times it did, and how many requests it
    // sent (each keeps its own record).
    std::function<std::pair<int, int>()> trigger;
  };
  const std::vector<Cause> causes = {
      {"unknown link token",
       "subscription not found",
       "WARN",
       {"invalid subscription token"},
       true,
       [&] {
         for (int i = 0; i < kTimes; ++i) {
           std::string token = "Scan" + std::to_string(i);
           token.resize(44, '0');
           EXPECT_EQ(Call("GET", "/s/" + token).status, 404);
         }
         return std::pair{kTimes, kTimes};
       }},
      {"bad node token",
       "node token validation failed",
       "WARN",
       {"node token not found", "token verification failed", "failed to get node by token hash"},
       true,
       [&] {
         for (int i = 0; i < kTimes; ++i) {
           const HttpResponse r = Call("GET", "/agents/" + node_sid + "/config", {},
                                       {{"X-Node-Token", "not-a-token-" + std::to_string(i)}});
           EXPECT_EQ(r.status, 401) << r.body;
         }
         return std::pair{kTimes, kTimes};
       }},
      {"concurrent node PUT answered 409",
       "failed to update node",
       "WARN",
       {},
       true,
       [&] {
         int conflicts = 0, sent = 0;
         for (int round = 0; round < 30 && conflicts < 3; ++round) {
           const auto statuses = AtOnce(16, [&](int i) {
             return As(ada, "PUT", "/nodes/" + node_sid, nlohmann::json{{"sort_order", round * 16 + i}}.dump());
           });
           EXPECT_EQ(count(statuses, 200) + count(statuses, 409), 16) << "round " << round;
           conflicts += count(statuses, 409);
           sent += 16;
         }
         return std::pair{conflicts, sent};
       }},
      {"forward status during a Redis stall",
       "failed to report agent status",
       "ERROR",
       {},
       false,
       [&] {
         // Writes wait, as on a Redis that stopped answering; the status
         // write outlasts its time-out.
         redis->Do(ctx, {"CLIENT", "PAUSE", "7000", "WRITE"});
         const auto statuses = AtOnce(kTimes, [&](int) {
           return SendRequest(server_->Port(), "POST", "/forward-agent-api/status", R"({"cpu_percent":3})",
                              {{"Authorization", "Bearer " + relay_token}, {"Content-Type", "application/json"}}, 20s);
         });
         redis->Do(ctx, {"CLIENT", "UNPAUSE"});
         return std::pair{count(statuses, 500), kTimes};
       }},
      {"slot claim on a full Redis",
       "failed to claim scheduled slot",
       "WARN",
       {},
       false,
       [&] {
         FillToMaxmemory(*redis, /*hold=*/true);
         // A slot a second, asked again every half second.
         router_->services.SubscriptionStartScheduler->Start();
         std::this_thread::sleep_for(3s);
         router_->services.SubscriptionStartScheduler->Stop();
         return std::pair{0, 0};  // counted by the record that ends the window
       }},
  };
  for (const Cause& c : causes) {
    SCOPED_TRACE(c.name);
    const std::size_t before = logs_.Records().size();
    const auto [times, requests] = c.trigger();
    if (HasFatalFailure()) return;
    const auto all = logs_.Records();
    std::vector<nlohmann::json> named;
    int request_records = 0;
    for (std::size_t i = before; i < all.size(); ++i) {
      const std::string msg = all[i].value("msg", "");
      const std::string level = all[i].value("level", "");
      if (msg == c.msg) named.push_back(all[i]);
      if (msg == "HTTP request completed") ++request_records;
      for (const char* gone : c.folded) {
        EXPECT_NE(msg, gone) << all[i].dump();
      }
      if (c.refusal) {
        EXPECT_NE(level, "ERROR") << all[i].dump();
      }
    }
    // The first at once, with its details; the rest wait for the minute.
    ASSERT_EQ(named.size(), 1u) << nlohmann::json(named).dump();
    EXPECT_EQ(named[0].value("level", ""), c.level);
    EXPECT_TRUE(named[0].contains("error") || named[0].contains("link_token_prefix")) << named[0].dump();
    EXPECT_FALSE(named[0].contains("repeated"));
    EXPECT_EQ(request_records, requests) << "each request keeps its own record";

    // The minute ends: one record with the count of those that followed.
    router_->agent_requests->Records->FlushAll();
    std::vector<nlohmann::json> counted;
    for (const auto& r : logs_.WithMessage(c.msg)) {
      if (r.contains("repeated")) counted.push_back(r);
    }
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_EQ(counted[0].value("level", ""), c.level);
    if (times > 0) {
      EXPECT_GE(times, 2);
      EXPECT_EQ(counted[0].value("repeated", 0), times - 1);
    } else {
      EXPECT_GE(counted[0].value("repeated", 0), 1);
    }
  }
}

}  // namespace
}  // namespace tavok::testing
