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
#include "internal/application/subscription/services/traffic_limit_check.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/scheduler/subscription_start_scheduler.hpp"
#include "internal/interfaces/http/wire/agent.hpp"
#include "internal/interfaces/http/wire/usage.hpp"
#include "tests/support/agent_seed.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_github.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/private_redis.hpp"
#include "tests/support/subscription_api_fixture.hpp"
#include "tests/support/tcp_proxy.hpp"
#include "tests/support/user_api_fixture.hpp"
#include "tests/support/ws_client.hpp"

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

// A client's mistake, or a conflict it may retry, is the client's to mend:
// the request's own record carries it at warning, and no step on the way
// writes an error for it, nor a second warning.
class ClientMistakeRecordsHTTPTest : public SubscriptionAPITest {
 protected:
  void Configure() override {
    log_ = logs_.Logger();
    // The agents' batch updates get as far as the release.
    github_.Release("v9.0.0", {"videdu-linux-amd64", "tavok-client-linux-amd64", "checksums.txt"});
    cfg_.AgentRelease.GitHubAPIURL = github_.BaseURL();
  }

  LogCapture logs_;
  FakeGitHub github_{std::vector<std::string>{"tavok-inc/videdu", "tavok-inc/tavok-client"}};
};

TEST_F(ClientMistakeRecordsHTTPTest, AMistakeWritesNoErrorAndAtMostOneWarningBesidesTheRequest) {
  using nlohmann::json;
  const auto made_agent =
      As(admin_, "POST", "/forward-agents",
         json{{"name", "relay"}, {"public_address", "relay.example"}, {"allowed_port_range", "30000-30001"}}.dump());
  ASSERT_EQ(made_agent.status, 201) << made_agent.body;
  const std::string agent = Body(made_agent)["data"]["id"];
  const auto direct = [&](const std::string& name, int port) {
    json body = {{"agent_id", agent},  {"rule_type", "direct"}, {"name", name}, {"target_address", "10.0.0.9"},
                 {"target_port", 443}, {"protocol", "tcp"}};
    if (port != 0) body["listen_port"] = port;
    return body;
  };
  const auto with = [](json base, const json& patch) {
    base.merge_patch(patch);
    return base;
  };
  const auto rule = As(admin_, "POST", "/forward-rules", direct("taken", 30000).dump());
  ASSERT_EQ(rule.status, 201) << rule.body;
  const std::string rule_sid = Body(rule)["data"]["id"];
  const auto other_rule = As(admin_, "POST", "/forward-rules", direct("other", 30001).dump());
  ASSERT_EQ(other_rule.status, 201) << other_rule.body;
  const std::string other_rule_sid = Body(other_rule)["data"]["id"];

  const auto node_body = [](const std::string& name, int port) {
    return json{{"name", name},
                {"server_address", "198.51.100.7"},
                {"agent_port", port},
                {"protocol", "shadowsocks"},
                {"encryption_method", "aes-256-gcm"}};
  };
  const auto node = As(admin_, "POST", "/nodes", node_body("edge", 8388).dump());
  ASSERT_EQ(node.status, 201) << node.body;
  const auto second_node = As(admin_, "POST", "/nodes", node_body("edge-2", 8389).dump());
  ASSERT_EQ(second_node.status, 201) << second_node.body;
  const std::string second_node_sid =
      router_->nodes->NodeRepo->GetByID(shared::Context::Background(), Body(second_node)["data"]["NodeID"])->SID();

  const std::string plan = NewPlan("basic", AllCycles());
  const auto made = As(admin_, "POST", "/admin/subscriptions",
                       json{{"user_id", SIDOf(user_)}, {"plan_id", plan}, {"billing_cycle", "monthly"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string subscription = Body(made)["data"]["subscription"]["id"];

  // Ids of agents, well formed, that name none.
  const auto unknown_ids = [](const char* prefix, int n) {
    json ids = json::array();
    for (int i = 0; i < n; ++i) {
      std::string id = std::string(prefix) + "_unknown" + std::to_string(1000 + i);
      id.resize(std::string(prefix).size() + 13, '0');
      ids.push_back(id);
    }
    return ids;
  };
  // An answer whose failed entries name each id sent, for the reason given.
  const auto names_each = [](const json& ids, const std::string& key, const std::string& reason) {
    return [=](const HttpResponse& answer) {
      const json data = json::parse(answer.body)["data"];
      ASSERT_EQ(data["failed"].size(), ids.size()) << answer.body.substr(0, 400);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(data["failed"][i][key], ids[i]) << i;
        EXPECT_EQ(data["failed"][i]["reason"], reason) << i;
      }
      EXPECT_EQ(data["total"], ids.size());
    };
  };

  struct Case {
    const char* name;
    const SignedIn* who;
    const char* method;
    std::string target;
    std::string body;
    int status;
    const char* warning = nullptr;  // the one warning besides the request's, where the refusal has its own
    std::function<void(const HttpResponse&)> answer = nullptr;  // what else the answer must say
  };
  const std::string backwards = "from=2024-06-10&to=2024-06-01";
  const std::vector<Case> cases = {
      {"a statistics range that runs backwards", &admin_, "GET", "/admin/traffic-stats/overview?" + backwards, "", 400,
       "invalid traffic overview query"},
      {"a ranking range that runs backwards", &admin_, "GET", "/admin/traffic-stats/ranking/users?" + backwards, "",
       400, "invalid traffic ranking query"},
      {"a subscription ranking range that runs backwards", &admin_, "GET",
       "/admin/traffic-stats/ranking/subscriptions?" + backwards, "", 400, "invalid traffic ranking query"},
      {"a statistics list range that runs backwards", &admin_, "GET", "/admin/traffic-stats/subscriptions?" + backwards,
       "", 400, "invalid subscription traffic stats query"},
      {"a trend range that runs backwards", &admin_, "GET", "/admin/traffic-stats/trend?granularity=day&" + backwards,
       "", 400, "invalid traffic trend query"},
      {"a statistics date that is no date", &admin_, "GET", "/admin/traffic-stats/users?from=soon&to=2024-06-01", "",
       400, "invalid request query for user traffic stats"},
      {"a subscription's statistics range that runs backwards", &user_, "GET",
       "/subscriptions/" + subscription +
           "/traffic-stats?from=2024-06-10T00:00:00Z&to=2024-06-01T00:00:00Z&granularity=day",
       "", 400, "invalid subscription usage stats query"},
      {"a subscription's statistics granularity it does not know", &user_, "GET",
       "/subscriptions/" + subscription +
           "/traffic-stats?from=2024-06-01T00:00:00Z&to=2024-06-10T00:00:00Z&granularity=fortnight",
       "", 400, "invalid subscription usage stats query"},
      {"a listen port taken", &admin_, "POST", "/forward-rules", direct("again", 30000).dump(), 409},
      {"a listen port outside the agent's ranges", &admin_, "POST", "/forward-rules", direct("outside", 29999).dump(),
       400},
      {"no listen port left", &admin_, "POST", "/forward-rules", direct("full", 0).dump(), 400},
      {"an entry agent that is not there", &admin_, "POST", "/forward-rules",
       with(direct("nowhere", 0), json{{"agent_id", "fa_nothinghere"}}).dump(), 404},
      {"a target node that is not there", &admin_, "POST", "/forward-rules",
       with(direct("no-target", 30001), json{{"target_node_id", "node_nothinghere"}, {"target_address", nullptr}})
           .dump(),
       404},
      {"a rule the forward rules refuse", &admin_, "POST", "/forward-rules",
       with(direct("bad-target", 30001), json{{"target_port", 0}}).dump(), 400, "invalid create forward rule command"},
      {"a rule type the forward rules do not know", &admin_, "POST", "/forward-rules",
       with(direct("relay", 30001), json{{"rule_type", "relay"}}).dump(), 400},
      {"a rule moved onto a taken port", &admin_, "PUT", "/forward-rules/" + other_rule_sid,
       json{{"listen_port", 30000}}.dump(), 409},
      {"a rule moved outside the agent's ranges", &admin_, "PUT", "/forward-rules/" + rule_sid,
       json{{"listen_port", 29999}}.dump(), 400},
      {"a rule that is not there changed", &admin_, "PUT", "/forward-rules/fr_nothinghere", json{{"name", "x"}}.dump(),
       404},
      {"a rule that is not there enabled", &admin_, "POST", "/forward-rules/fr_nothinghere/enable", "", 404},
      {"a node address and port taken", &admin_, "POST", "/nodes", node_body("again", 8388).dump(), 409},
      {"a node moved onto a taken address and port", &admin_, "PUT", "/nodes/" + second_node_sid,
       json{{"agent_port", 8388}}.dump(), 409},
      {"a node that is not there changed", &admin_, "PUT", "/nodes/node_nothinghere", json{{"name", "x"}}.dump(), 404},
      {"101 node ids to update", &admin_, "POST", "/nodes/batch-update",
       json{{"node_ids", unknown_ids("node", 101)}}.dump(), 400},
      {"101 forward agent ids to update", &admin_, "POST", "/forward-agents/batch-update",
       json{{"agent_ids", unknown_ids("fa", 101)}}.dump(), 400},
      {"100 node ids that name no node to update", &admin_, "POST", "/nodes/batch-update",
       json{{"node_ids", unknown_ids("node", 100)}}.dump(), 200, nullptr,
       names_each(unknown_ids("node", 100), "node_id", "failed to retrieve node")},
      {"100 forward agent ids that name no agent to update", &admin_, "POST", "/forward-agents/batch-update",
       json{{"agent_ids", unknown_ids("fa", 100)}}.dump(), 200, nullptr,
       names_each(unknown_ids("fa", 100), "agent_id", "agent not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = logs_.Records().size();
    const HttpResponse answer = As(*c.who, c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body.substr(0, 400);
    if (c.answer && answer.status == c.status) c.answer(answer);
    const auto all = logs_.Records();
    std::vector<nlohmann::json> errors, warnings;
    int request_records = 0;
    for (std::size_t i = before; i < all.size(); ++i) {
      const std::string level = all[i].value("level", "");
      if (all[i].value("msg", "") == "HTTP request completed") {
        ++request_records;
        EXPECT_EQ(level, c.status < 400 ? "INFO" : "WARN") << all[i].dump();
        continue;
      }
      if (level == "ERROR") errors.push_back(all[i]);
      if (level == "WARN") warnings.push_back(all[i]);
    }
    EXPECT_EQ(request_records, 1);
    EXPECT_TRUE(errors.empty()) << nlohmann::json(errors).dump();
    EXPECT_LE(warnings.size(), 1u) << nlohmann::json(warnings).dump();
    if (c.warning != nullptr) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].value("msg", ""), c.warning);
      EXPECT_TRUE(warnings[0].contains("error")) << warnings[0].dump();
    }
  }
}

// Failures a client, an agent or an outage sets off over and over, on a
// Redis of the test's own and a database behind a relay that can stall:
// each failure writes one record of its cause, at the level the cause calls
// for (a client's mistake or a conflict it may retry is a warning, never an
// error), through the process's record limit, so that a cause writes at
// most its first record and, when its minute ends, one with the count of
// those that followed. The records the failure no longer writes beside it
// are gone, every other warning and error of the run is counted, and each
// request keeps its own record.
class RepeatedFailureRecordsHTTPTest : public SubscriptionAPITest {
 protected:
  void Configure() override {
    log_ = logs_.Logger();
    redis_ = std::make_unique<PrivateRedis>("repeated-failures-redis");
    cfg_.Redis = redis_->Config();
    cfg_.Scheduler.TestSlotSeconds = 1;
    const auto direct = store_->Config();
    db_ = std::make_unique<TcpProxy>(direct.Host, static_cast<std::uint16_t>(direct.Port));
    auto relayed = direct;
    relayed.Host = "127.0.0.1";
    relayed.Port = db_->Port();
    relayed.ConnectTimeoutSeconds = 1;
    relayed.ReadTimeoutSeconds = 1;
    relayed.WriteTimeoutSeconds = 1;
    router_db_ = shared::db::Database::Open(relayed, shared::db::Database::OptionsFrom(relayed), QuietLogger());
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

  // A node of the administrator's; its public id and its agent's token.
  std::pair<std::string, std::string> NewNode(const SignedIn& admin, const std::string& name, int port) {
    const HttpResponse made = As(admin, "POST", "/nodes",
                                 nlohmann::json{{"name", name},
                                                {"server_address", "198.51.100.7"},
                                                {"agent_port", port},
                                                {"protocol", "shadowsocks"},
                                                {"encryption_method", "aes-256-gcm"}}
                                     .dump());
    EXPECT_EQ(made.status, 201) << made.body;
    const nlohmann::json data = Body(made)["data"];
    return {router_->nodes->NodeRepo->GetByID(shared::Context::Background(), data["NodeID"])->SID(),
            data.value("APIToken", "")};
  }

  LogCapture logs_;
  std::unique_ptr<PrivateRedis> redis_;
  std::unique_ptr<TcpProxy> db_;
};

TEST_F(RepeatedFailureRecordsHTTPTest, EachRepeatedCauseWritesItsRecordAtMostOnceAMinuteAtItsLevel) {
  using namespace std::chrono_literals;
  const SignedIn& ada = admin_;
  const auto [node_sid, node_token] = NewNode(ada, "edge", 8388);
  const auto [unreadable_sid, unreadable_token] = NewNode(ada, "unreadable", 8389);
  const HttpResponse relay =
      As(ada, "POST", "/forward-agents", nlohmann::json{{"name", "relay"}, {"public_address", "relay.example"}}.dump());
  ASSERT_EQ(relay.status, 201) << relay.body;
  const std::string relay_token = Body(relay)["data"]["token"];
  const std::string plan = NewPlan("basic", AllCycles());
  const HttpResponse subscribed =
      As(ada, "POST", "/admin/subscriptions",
         nlohmann::json{{"user_id", SIDOf(user_)}, {"plan_id", plan}, {"billing_cycle", "monthly"}}.dump());
  ASSERT_EQ(subscribed.status, 201) << subscribed.body;
  const std::string link_token = Body(subscribed)["data"]["subscription"]["link_token"];
  auto redis = infrastructure::cache::RedisClient::New(redis_->Config());
  const auto ctx = shared::Context::Background();
  const auto raw = [&](const std::string& sql) {
    shared::db::Conn conn = store_->DB()->Acquire(ctx);
    *conn << sql;
  };

  constexpr int kTimes = 20;
  constexpr int kRefusedAgentRequests = 400;
  constexpr int kUnservedReports = 120;
  constexpr int kUnreadableMessages = 1000;
  // One node agent and one forward agent on their websockets for the
  // whole run, each sending 1,000 messages of every unreadable kind.
  const std::size_t agents_came = logs_.Count();
  auto node_agent = std::make_unique<WsClient>(server_->Port(), "/ws/node-agent?token=" + node_token);
  auto forward_agent = std::make_unique<WsClient>(server_->Port(), "/ws/forward-agent?token=" + relay_token);
  // Both agents leave once their rows are done, before the next row (a
  // node that reports no status for a while would be taken for gone
  // during the rows after). Either may have been let go already, on a
  // machine slow enough for its time-out to pass during the floods.
  const auto agents_leave = [&] {
    node_agent->Close(1000);
    forward_agent->Close(1000);
    EXPECT_TRUE(Eventually([&] {
      int gone = 0;
      for (const auto& r : logs_.RecordsFrom(agents_came)) {
        const std::string msg = r.value("msg", "");
        gone += msg == "node agent disconnected" || msg == "node agent disconnected due to timeout" ||
                msg == "forward agent disconnected";
      }
      return gone == 2;
    })) << "the agents were not let go";
  };
  int sentinels = 0;
  // Sends the message `n` times, then an event the agent's handler logs
  // once it has read everything before it.
  const auto flood = [&](WsClient& agent, const std::string& message, const char* handled,
                         const std::string& keep_alive) {
    for (int i = 0; i < kUnreadableMessages; ++i) {
      // A node that reports no status for a while is taken for gone.
      if (i % 100 == 0 && !keep_alive.empty()) {
        EXPECT_TRUE(agent.Send(keep_alive));
      }
      EXPECT_TRUE(agent.Send(message));
    }
    const std::string sentinel = "sentinel-" + std::to_string(++sentinels);
    const std::size_t from = logs_.Count();
    EXPECT_TRUE(agent.Send(
        nlohmann::json{{"type", "event"}, {"data", {{"event_type", "note"}, {"message", sentinel}}}}.dump()));
    EXPECT_TRUE(Eventually([&] {
      for (const auto& r : logs_.RecordsFrom(from)) {
        if (r.value("msg", "") == handled && r.value("message", "") == sentinel) return true;
      }
      return false;
    })) << "the agent's messages were not all read";
    return std::pair{kUnreadableMessages, 0};
  };
  const auto node_flood = [&](nlohmann::json message) {
    return [&, text = message.is_string() ? message.get<std::string>() : message.dump()] {
      return flood(*node_agent, text, "node agent event received", R"({"type":"status","data":{"cpu_percent":1}})");
    };
  };
  const auto forward_flood = [&](nlohmann::json message) {
    return [&, text = message.is_string() ? message.get<std::string>() : message.dump()] {
      return flood(*forward_agent, text, "forward agent event received", "");
    };
  };
  const std::string long_type(20'000, 't');
  // What a record of an unreadable message may hold: its fields, the
  // reason or type cut to 256 characters, the source.
  constexpr std::size_t kUnreadableRecordBytes = 1024;
  using Json = nlohmann::json;
  const auto count = [](const std::vector<int>& statuses, int status) {
    return static_cast<int>(std::count(statuses.begin(), statuses.end(), status));
  };
  struct Cause {
    const char* name;
    const char* msg;    // the cause's one record
    const char* level;  // its level
    const char* shows;  // a key its first record shows the instance by
    // Records the failure wrote beside it, written no longer.
    std::vector<const char*> folded;
    // A client's or agent's mistake, or a conflict: no error record at all.
    bool refusal;
    // The most warnings and errors the whole run of the cause writes,
    // besides each request's own record.
    std::size_t at_most;
    // Sets the cause off; how many times it did, and how many requests it
    // sent (each keeps its own record).
    std::function<std::pair<int, int>()> trigger;
    // The most bytes its first record may hold (0: no bound checked).
    std::size_t most_bytes = 0;
  };
  const std::vector<Cause> causes = {
      {"unknown link token",
       "subscription not found",
       "WARN",
       "link_token_prefix",
       {"invalid subscription token"},
       true,
       1,
       [&] {
         for (int i = 0; i < kTimes; ++i) {
           std::string token = "Scan" + std::to_string(i);
           token.resize(44, '0');
           EXPECT_EQ(Call("GET", "/s/" + token).status, 404);
         }
         return std::pair{kTimes, kTimes};
       }},
      {"refused node agent tokens",
       "node token validation failed",
       "WARN",
       "error",
       {"node token not found", "token verification failed", "failed to get node by token hash"},
       true,
       2,  // and "agent API error"
       [&] {
         for (int i = 0; i < kRefusedAgentRequests; ++i) {
           const HttpResponse r = Call("GET", "/agents/" + node_sid + "/config", {},
                                       {{"X-Node-Token", "not-a-token-" + std::to_string(i)}});
           EXPECT_EQ(r.status, 401) << r.body;
         }
         return std::pair{kRefusedAgentRequests, kRefusedAgentRequests};
       }},
      {"refused forward agent tokens",
       "forward agent token validation failed",
       "WARN",
       "error",
       {"forward agent not found for token hash"},
       true,
       1,
       [&] {
         for (int i = 0; i < kRefusedAgentRequests; ++i) {
           const HttpResponse r = Call("GET", "/forward-agent-api/rules", {},
                                       {{"Authorization", "Bearer not-a-token-" + std::to_string(i)}});
           EXPECT_EQ(r.status, 401) << r.body;
         }
         return std::pair{kRefusedAgentRequests, kRefusedAgentRequests};
       }},
      {"reports of subscriptions the node does not serve",
       "skipping traffic of subscriptions the node does not serve",
       "WARN",
       "sids",
       {},
       true,
       2,  // and "no subscription IDs found for provided SIDs"
       [&] {
         for (int i = 0; i < kUnservedReports; ++i) {
           const std::string report =
               nlohmann::json::array({{{"subscription_id", "sub_notserved" + std::to_string(100 + i)}, {"upload", 1}}})
                   .dump();
           const HttpResponse r =
               Call("POST", "/agents/" + node_sid + "/traffic", report, {{"X-Node-Token", node_token}});
           EXPECT_EQ(r.status, 200) << r.body;
         }
         return std::pair{kUnservedReports, kUnservedReports};
       }},
      {"node agent message that is not JSON",
       "failed to parse node agent hub message",
       "WARN",
       "error",
       {},
       true,
       1,
       node_flood("{\"type\": \"status\"")},
      {"node agent message of no known type",
       "unhandled node agent hub message type",
       "WARN",
       "type",
       {},
       true,
       1,
       node_flood(Json{{"type", long_type}}),
       kUnreadableRecordBytes},
      {"node event that is not an event",
       "failed to parse node event data",
       "WARN",
       "error",
       {},
       true,
       1,
       node_flood(Json{{"type", "event"}, {"data", {{"event_type", 7}}}})},
      {"node traffic that is not a list of reports",
       "failed to parse traffic reports",
       "WARN",
       "error",
       {},
       true,
       1,
       node_flood(Json{{"type", "event"}, {"data", {{"event_type", "traffic"}, {"extra", {{"up", long_type}}}}}}),
       kUnreadableRecordBytes},
      {"node status of the wrong shape",
       "failed to parse node status data",
       "WARN",
       "error",
       {},
       true,
       1,
       node_flood(Json{{"type", "status"}, {"data", {{"cpu_percent", "high"}}}})},
      {"forward agent message that is not JSON",
       "failed to parse forward agent hub message",
       "WARN",
       "error",
       {},
       true,
       1,
       forward_flood("[1, 2")},
      {"forward agent message of no known type",
       "unhandled forward agent hub message type",
       "WARN",
       "type",
       {},
       true,
       1,
       forward_flood(Json{{"type", long_type}}),
       kUnreadableRecordBytes},
      {"forward status of the wrong shape",
       "failed to parse forward status data",
       "WARN",
       "error",
       {},
       true,
       1,
       forward_flood(Json{{"type", "status"}, {"data", {{"cpu_percent", "high"}}}})},
      {"forward event that is not an object",
       "failed to parse event data",
       "WARN",
       "error",
       {},
       true,
       1,
       forward_flood(Json{{"type", "event"}, {"data", {1, 2}}})},
      {"forward traffic of the wrong shape",
       "failed to parse traffic message",
       "WARN",
       "error",
       {},
       true,
       1,
       forward_flood(Json{{"type", "event"}, {"data", {{"event_type", "traffic"}, {"extra", {{"rules", "all"}}}}}})},
      {"probe result of the wrong shape",
       "failed to parse probe result",
       "WARN",
       "error",
       {},
       true,
       1,
       forward_flood(Json{{"type", "probe_result"}, {"data", {1}}})},
      {"config acknowledgement of the wrong shape",
       "failed to parse config ack",
       "WARN",
       "error",
       {},
       true,
       1,
       forward_flood(Json{{"type", "config_ack"}, {"data", {1}}})},
      {"rule sync status of the wrong shape",
       "failed to unmarshal rule sync status data",
       "WARN",
       "error",
       {},
       true,
       1,
       forward_flood(Json{{"type", "rule_sync_status"}, {"data", {{"rules", "all"}}}})},
      {"a node row the store cannot read",
       "node cannot be read, its agent's token refused",
       "ERROR",
       "field",
       {},
       false,
       3,  // and the refusal's warning and "agent API error"
       [&] {
         // The agents of the rows above are done (their counts written).
         agents_leave();
         raw("UPDATE nodes SET status = 'retired' WHERE sid = '" + unreadable_sid + "'");
         for (int i = 0; i < kTimes; ++i) {
           const HttpResponse r =
               Call("GET", "/agents/" + unreadable_sid + "/config", {}, {{"X-Node-Token", unreadable_token}});
           EXPECT_EQ(r.status, 401) << r.body;
         }
         raw("UPDATE nodes SET status = 'active' WHERE sid = '" + unreadable_sid + "'");
         return std::pair{kTimes, kTimes};
       }},
      {"a link while the database stalls",
       "failed to query subscription",
       "ERROR",
       "error",
       {},
       false,
       1,
       [&] {
         db_->Stall();
         const auto statuses =
             AtOnce(kTimes, [&](int) { return SendRequest(server_->Port(), "GET", "/s/" + link_token, {}, {}, 20s); });
         db_->Forward();
         EXPECT_EQ(count(statuses, 500), kTimes);
         return std::pair{count(statuses, 500), kTimes};
       }},
      {"the quota's reads while the database stalls, then while Redis hangs",
       "failed to get historical traffic from stats",
       "WARN",
       "subscription_id",
       {"failed to get total usage by subscription IDs"},
       false,
       3,  // and the recent part's own cause, once, and the agents' presence marks
       [&] {
         // A period begun three days ago, whose use the daily rows hold
         // besides the buckets; its plan reaches a node, so its link has
         // content.
         raw("UPDATE subscriptions SET start_date = UTC_TIMESTAMP(6) - INTERVAL 3 DAY, "
             "current_period_start = UTC_TIMESTAMP(6) - INTERVAL 3 DAY WHERE link_token = '" +
             link_token + "'");
         std::uint64_t subscription = 0;
         {
           shared::db::Conn conn = store_->DB()->Acquire(ctx);
           unsigned long long id = 0, plan_id = 0;
           *conn << "SELECT id, plan_id FROM subscriptions WHERE link_token = :token", soci::use(link_token, "token"),
               soci::into(id), soci::into(plan_id);
           subscription = id;
           SeedNode(*conn, "node_QUOTAREADSxxx", "quota-reads-agent", {SeedResourceGroup(*conn, plan_id)});
         }
         redis->Do(ctx, {"DEL", "subscription:quota:" + std::to_string(subscription)});
         // The check after each report: once while the database answers
         // (the quota cached, the period's base kept), then while it stalls.
         const auto& check = *router_->usage->TrafficLimitCheck;
         check.CheckAndEnforceTrafficLimit(ctx, subscription);
         constexpr int kChecks = 4;
         db_->Stall();
         for (int i = 0; i < kChecks; ++i) check.CheckAndEnforceTrafficLimit(ctx, subscription);
         db_->Forward();
         // The link's usage header reads the same use within its budget,
         // which a Redis that holds back its scripts spends: the daily rows
         // are then read too late. The header is left out.
         constexpr int kFetches = 3;
         redis->Do(ctx, {"CLIENT", "PAUSE", "9000", "WRITE"});
         for (int i = 0; i < kFetches; ++i) {
           const HttpResponse r = SendRequest(server_->Port(), "GET", "/s/" + link_token, {}, {}, 20s);
           EXPECT_EQ(r.status, 200) << r.body;
           EXPECT_FALSE(r.HasHeader("Subscription-Userinfo")) << r.Header("Subscription-Userinfo");
         }
         redis->Do(ctx, {"CLIENT", "UNPAUSE"});
         return std::pair{kChecks + kFetches, kFetches};
       }},
      {"concurrent node PUT answered 409",
       "failed to update node",
       "WARN",
       "error",
       {},
       true,
       1,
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
       "error",
       {},
       false,
       4,  // and, once each, the token memory's and the agents' presence marks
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
       "error",
       {},
       false,
       2,  // and the agents' presence marks, should their renewal come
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
    std::vector<nlohmann::json> named, others;
    int request_records = 0;
    for (std::size_t i = before; i < all.size(); ++i) {
      const std::string msg = all[i].value("msg", "");
      const std::string level = all[i].value("level", "");
      if (msg == c.msg) named.push_back(all[i]);
      if (msg == "HTTP request completed") {
        ++request_records;
      } else if (level == "WARN" || level == "ERROR") {
        others.push_back(all[i]);
      }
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
    EXPECT_TRUE(named[0].contains(c.shows)) << named[0].dump();
    EXPECT_FALSE(named[0].contains("repeated"));
    if (c.most_bytes > 0) {
      EXPECT_LE(named[0].dump().size(), c.most_bytes) << named[0].dump().substr(0, 400);
    }
    EXPECT_LE(others.size(), c.at_most) << nlohmann::json(others).dump();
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
