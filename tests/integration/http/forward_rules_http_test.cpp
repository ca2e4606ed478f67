// The /forward-rules routes through a real socket, over the real route
// table and a migrated scratch database. Agents are stored directly: their
// own routes are not what is under test here.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/forward/agent_token_generator.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/infrastructure/token/agent_token_service.hpp"
#include "internal/interfaces/http/wire/forward.hpp"
#include "internal/shared/id/id.hpp"
#include "tests/support/subscription_api_fixture.hpp"
#include "tests/support/ws_client.hpp"

namespace tavok::testing {
namespace {

using nlohmann::json;
namespace forward_vo = domain::forward::vo;

// Drives the forward rule routes with HTTP requests made as an administrator and checks three
// things: the response, the rows left in forward_rules, and the change pushed to the agent's
// websocket. A test stores an agent, builds a request body from its public id and creates rules
// with it. Connecting looks up the plain token kept when that agent was stored, so the agent must
// be stored first. The socket delivers messages in order, so a test has to read each expected push
// before it looks for the next.
class ForwardRulesAPITest : public SubscriptionAPITest {
 protected:
  // A stored agent; its public id. `ranges` in the agents' text form.
  std::string Agent(const std::string& name, const std::string& ranges = "") {
    auto agent = domain::forward::NewForwardAgent(name, "relay.example", "", "", shared::id::NewForwardAgentID,
                                                  domain::forward::IssueWith(tokens_));
    // Without ranges the agent's port range is left unset, so the tests that pass none can use
    // listen ports such as 20001 or 24002.
    if (!ranges.empty()) agent.SetAllowedPortRange(forward_vo::ParsePortRange(ranges));
    router_->forward->AgentRepo->Create(shared::Context::Background(), agent);
    plain_tokens_[agent.SID()] = agent.GetAPIToken();
    return agent.SID();
  }

  // The agent's websocket, past the full sync it receives on connecting.
  std::unique_ptr<WsClient> Connect(const std::string& agent) {
    auto ws = std::make_unique<WsClient>(server_->Port(), "/ws/forward-agent?token=" + plain_tokens_[agent]);
    // The full sync has to be consumed here, otherwise the first NextPush would read it in place
    // of a rule change. The check on first comes before the parse, so a missing message fails the
    // expectation and is never dereferenced.
    const auto first = ws->Read();
    EXPECT_TRUE(first && json::parse(first->text)["data"]["full_sync"] == true);
    return ws;
  }
  // Plain API tokens keyed by the agent's public id, filled by Agent and read by Connect. Looking
  // up an id that was never stored inserts an empty token.
  std::map<std::string, std::string> plain_tokens_;

  HttpResponse Post(const std::string& path, const json& body) { return As(admin_, "POST", path, body.dump()); }

  // The smallest valid body for a direct rule. Port 0 means that listen_port is left out
  // altogether, which makes the server choose one.
  json Direct(const std::string& agent, const std::string& name, int port = 0) {
    json body = {{"agent_id", agent},  {"rule_type", "direct"}, {"name", name}, {"target_address", "10.0.0.9"},
                 {"target_port", 443}, {"protocol", "tcp"}};
    if (port != 0) body["listen_port"] = port;
    return body;
  }

  // Takes base by value, so the caller's body stays unchanged. merge_patch replaces or adds the
  // keys given in patch, and a null in patch would remove the key.
  static json With(json base, const json& patch) {
    base.merge_patch(patch);
    return base;
  }

  // A created rule's public id.
  std::string NewRule(const json& body) {
    const auto r = Post("/forward-rules", body);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void
    // and this one returns the id.
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r)["data"]["id"];
  }

  // The next rule change pushed to a connected agent: {rule id, change}.
  static std::pair<std::string, std::string> NextPush(WsClient& ws) {
    // An empty pair stands for no message, or for one without a known change. Comparing it with an
    // expected pair then fails the test without a crash.
    const auto m = ws.Read();
    if (!m) return {};
    const json data = json::parse(m->text)["data"];
    // Added and updated hold rule objects, while removed holds bare ids, hence the separate branch
    // below. Only the first entry of the first key found is reported, so tests change one rule at
    // a time.
    for (const char* change : {"added", "updated"}) {
      if (data.contains(change)) return {data[change][0]["id"], change};
    }
    if (data.contains("removed")) return {data["removed"][0], "removed"};
    return {};
  }

  std::shared_ptr<infrastructure::token::AgentTokenService> tokens_ =
      infrastructure::token::NewAgentTokenService("forward-rules-http-test-key-0123456789");
};

TEST_F(ForwardRulesAPITest, CreateAssignsAFreePortAndStoresTheRuleDisabled) {
  // Two ports are few enough to use up: the first two rules take both, and the refusals below
  // depend on that.
  const std::string agent = Agent("edge", "30000-30001");
  const auto first = Post("/forward-rules", Direct(agent, "one"));
  ASSERT_EQ(first.status, 201) << first.body;
  const json c = Body(first);
  EXPECT_EQ(c["message"], "Forward rule created successfully");
  EXPECT_EQ(c["data"]["status"], "disabled");
  EXPECT_FALSE(c["data"].contains("exit_agent_id"));
  EXPECT_FALSE(c["data"].contains("target_node_id"));
  const int port = c["data"]["listen_port"];
  // Either port is accepted, since the choice between free ports is not part of what is checked.
  EXPECT_TRUE(port == 30000 || port == 30001) << port;

  // The other port is the only one left.
  const auto second = Post("/forward-rules", Direct(agent, "two"));
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(Body(second)["data"]["listen_port"], port == 30000 ? 30001 : 30000);

  struct Refusal {
    std::string what;
    json body;
    int status;
    std::string message;
  };
  json stray = Direct(agent, "stray", 30000);
  // This agent is really stored, so the refusal is about it not belonging to the chain, not about
  // an unknown id. Port 30000 is already taken by now, yet 400 is expected rather than 409.
  const std::string other = Agent("other");
  stray["chain_port_config"] = {{other, 40000}};
  const std::vector<Refusal> refusals = {
      {"no port left", Direct(agent, "three"), 400, "failed to find available port after maximum attempts"},
      {"outside the ranges", Direct(agent, "four", 29999), 400,
       "listen port 29999 is not allowed for this agent, allowed ranges: 30000-30001"},
      {"taken", Direct(agent, "five", port), 409, "listen port is already in use on this agent"},
      {"unknown agent", Direct("fa_nothing", "six"), 404, "forward agent"},
      {"bad prefix", Direct("node_x", "seven"), 400, "invalid agent_id format, expected fa_xxxxx"},
      {"bad node prefix", With(Direct(agent, "eight"), json{{"target_node_id", "fa_x"}}), 400,
       "invalid target_node_id format, expected node_xxxxx"},
      {"unknown rule type", With(Direct(agent, "nine"), json{{"rule_type", "relay"}}), 400, ""},
      {"port map agent outside the chain", stray, 400, "not in chain_agent_ids"},
  };
  for (const auto& r : refusals) {
    const auto got = Post("/forward-rules", r.body);
    EXPECT_EQ(got.status, r.status) << r.what << ": " << got.body;
    // The expected text only has to occur somewhere in the message, so "forward agent" matches
    // without fixing the whole wording.
    EXPECT_NE(Body(got)["error"]["message"].get<std::string>().find(r.message), std::string::npos)
        << r.what << ": " << got.body;
  }
  // Still the two rules from the start: no refused request may leave a row behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM forward_rules"), 2);
}

TEST_F(ForwardRulesAPITest, ViewListAndPaging) {
  const std::string agent = Agent("edge");
  // Ports 20001 to 20003, each different because one agent cannot listen twice on the same port.
  // With the rule on 21000 below, the list holds four.
  for (int i = 1; i <= 3; ++i) NewRule(Direct(agent, "rule-" + std::to_string(i), 20000 + i));

  const std::string id = NewRule(Direct(agent, "viewed", 21000));
  const auto read = As(admin_, "GET", "/forward-rules/" + id);
  ASSERT_EQ(read.status, 200) << read.body;
  const json rule = Body(read)["data"];
  EXPECT_EQ(rule["agent_id"], agent) << "agents appear by public id";
  EXPECT_EQ(rule["effective_traffic_multiplier"], 1);
  EXPECT_EQ(rule["node_count"], 1);

  // Paging values out of range are replaced, not refused: page 0 becomes 1, and a size of 500
  // falls back to 20.
  auto list = As(admin_, "GET", "/forward-rules?page=0&page_size=500");
  ASSERT_EQ(list.status, 200) << list.body;
  json data = Body(list)["data"];
  EXPECT_EQ(data["page"], 1);
  EXPECT_EQ(data["page_size"], 20);
  EXPECT_EQ(data["total"], 4);
  // Four rules at three per page make two pages, with one rule left for the second.
  list = As(admin_, "GET", "/forward-rules?page=2&page_size=3");
  data = Body(list)["data"];
  EXPECT_EQ(data["items"].size(), 1u);
  EXPECT_EQ(data["total_pages"], 2);

  // "abc" lacks the prefix and fails the format check. "fr_" passes it and fails only when the
  // rule is looked up.
  const std::vector<std::pair<std::string, int>> ids = {{"/forward-rules/abc", 400}, {"/forward-rules/fr_", 404}};
  for (const auto& [path, status] : ids) EXPECT_EQ(As(admin_, "GET", path).status, status) << path;
  EXPECT_EQ(Body(As(admin_, "GET", "/forward-rules/abc"))["error"]["message"],
            "invalid forward rule ID format, expected fr_xxxxx");
  EXPECT_EQ(As(user_, "GET", "/forward-rules").status, 403) << "administrators only";
}

TEST_F(ForwardRulesAPITest, StateChangesReachTheRuleAgents) {
  const std::string agent = Agent("edge");
  const std::string id = NewRule(Direct(agent, "pushed", 22000));
  const std::string path = "/forward-rules/" + id;
  // Connected after the rule is created and before it is enabled, so the next message expected is
  // the one caused by enabling.
  const auto ws = Connect(agent);

  auto r = As(admin_, "PATCH", path + "/status", R"({"status":"paused"})");
  EXPECT_EQ(r.status, 400) << r.body;
  r = As(admin_, "PATCH", path + "/status", R"({"status":"enabled"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["message"], "Forward rule enabled successfully");
  // Enabling reaches the agent as an addition. The refused "paused" request must not have pushed
  // anything, or that message would be read here first.
  EXPECT_EQ(NextPush(*ws), std::make_pair(id, std::string("added")));

  r = As(admin_, "PUT", path, json{{"name", "renamed"}, {"exit_agent_id", ""}}.dump());
  EXPECT_EQ(r.status, 400) << "an empty agent id in an update is refused: " << r.body;
  r = As(admin_, "PUT", path, json{{"name", "renamed"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["message"], "Forward rule updated successfully");
  // Likewise, only the accepted rename may have pushed a change, not the refused update before it.
  EXPECT_EQ(NextPush(*ws), std::make_pair(id, std::string("updated")));

  // Written straight to the table so that the reset has something to clear. With counters still at
  // zero, the check below would pass even if the reset did nothing.
  Exec("UPDATE forward_rules SET upload_bytes = 5, download_bytes = 7");
  r = As(admin_, "POST", path + "/reset-traffic");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(As(admin_, "GET", path))["data"]["total_bytes"], 0);

  r = As(admin_, "DELETE", path);
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  // The removal must be the next message read, so resetting the traffic may not push a rule change
  // of its own.
  EXPECT_EQ(NextPush(*ws), std::make_pair(id, std::string("removed")));

  r = As(admin_, "PUT", path, json{{"name", "again"}}.dump());
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(As(admin_, "POST", path + "/probe").status, 404) << "a deleted rule cannot be probed";
}

TEST_F(ForwardRulesAPITest, Batches) {
  const std::string agent = Agent("edge");
  // Items 0 and 2 carry a malformed id and item 1 is valid, which shows that a failure on either
  // side does not stop the good one.
  json items = json::array({Direct("bad", "first"), Direct(agent, "second", 23001),
                            With(Direct(agent, "third"), json{{"target_node_id", "x"}})});
  auto r = Post("/forward-rules/batch", json{{"rules", items}});
  ASSERT_EQ(r.status, 200) << r.body;
  json data = Body(r)["data"];
  ASSERT_EQ(data["succeeded"].size(), 1u) << r.body;
  // The index is the item's zero-based place in the request, not its place among the successes.
  EXPECT_EQ(data["succeeded"][0]["index"], 1);
  ASSERT_EQ(data["failed"].size(), 2u);
  // A rule that was never created has no public id, so the failure is reported under the name it
  // was sent with.
  EXPECT_EQ(data["failed"][0]["id"], "first");
  EXPECT_EQ(data["failed"][1]["reason"], "invalid target_node_id format, expected node_xxxxx");
  const std::string kept = data["succeeded"][0]["id"];
  const std::string other = NewRule(Direct(agent, "other", 23002));

  // One bad rule id refuses the whole update.
  r = As(admin_, "PATCH", "/forward-rules/batch",
         json{{"updates", json::array({json{{"rule_id", kept}, {"name", "x1"}}, json{{"rule_id", "x"}}})}}.dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Body(r)["error"]["message"], "invalid rule_id format, expected fr_xxxxx");
  // The valid entry came first and asked for "x1". The old name shows that it was not applied
  // before the bad id was found.
  EXPECT_EQ(Body(As(admin_, "GET", "/forward-rules/" + kept))["data"]["name"], "second");

  // A rule that is missing undoes the others.
  r = As(admin_, "PATCH", "/forward-rules/batch/status",
         json{{"rule_ids", {kept, "fr_missing000"}}, {"status", "enabled"}}.dump());
  // The request itself still answers 200. That nothing was changed shows in the empty succeeded
  // list and in the status read back.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Body(r)["data"]["succeeded"].empty()) << r.body;
  EXPECT_EQ(Body(As(admin_, "GET", "/forward-rules/" + kept))["data"]["status"], "disabled");

  r = As(admin_, "DELETE", "/forward-rules/batch", json{{"rule_ids", {kept, other}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"]["succeeded"].size(), 2u) << r.body;
  // Only rows without a deletion time are counted, so a deleted rule that stays in the table as a
  // marked row does not matter.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM forward_rules WHERE deleted_at IS NULL"), 0);
}

TEST_F(ForwardRulesAPITest, ReorderIsAllOrNothing) {
  const std::string agent = Agent("edge");
  const std::string a = NewRule(Direct(agent, "a", 24001));
  const std::string b = NewRule(Direct(agent, "b", 24002));
  // The existing rule comes first on purpose: if orders were saved one by one, its 5 would already
  // be stored when the missing rule is reached.
  auto r = As(
      admin_, "PATCH", "/forward-rules/reorder",
      json{{"rule_orders", {{{"rule_id", a}, {"sort_order", 5}}, {{"rule_id", "fr_gone"}, {"sort_order", 1}}}}}.dump());
  EXPECT_EQ(r.status, 404) << r.body;
  // Rules start with sort order 0, so any other value would be a leftover of the refused request.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM forward_rules WHERE sort_order <> 0"), 0);
  r = As(admin_, "PATCH", "/forward-rules/reorder",
         json{{"rule_orders", {{{"rule_id", a}, {"sort_order", 5}}, {{"rule_id", b}, {"sort_order", 1}}}}}.dump());
  EXPECT_EQ(r.status, 204) << r.body;
  // Both new orders, 5 and 1, differ from 0, so a count of two means that both were stored.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM forward_rules WHERE sort_order <> 0"), 2);
}

}  // namespace
}  // namespace tavok::testing
