// The named records of the routes' failures: when a step behind a route
// fails, its own record is written once, at its level, with the keys it
// names, beside the request's record, which carries the whole chain; no
// layer on the way up writes it a second time.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/logs.hpp"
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

}  // namespace
}  // namespace tavok::testing
