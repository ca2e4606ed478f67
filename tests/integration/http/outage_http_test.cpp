// The users API while MariaDB or Redis fails: the server reaches both
// through loopback relays that can stop answering or refuse connections.
// An outage is the server's fault: it answers 500 with the bare envelope,
// never a refusal that tells the client its credentials are wrong (it would
// throw good tokens away) and never the driver's text; and it serves again
// once the service is back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/forward/agent_token_generator.hpp"
#include "internal/domain/node/node.hpp"
#include "internal/infrastructure/repository/forward_agent_repository.hpp"
#include "internal/infrastructure/repository/forward_rule_repository.hpp"
#include "internal/infrastructure/repository/node_repository.hpp"
#include "internal/infrastructure/token/agent_token_service.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "tests/support/envelope.hpp"
#include "tests/support/forward_fixtures.hpp"
#include "tests/support/node_fixtures.hpp"
#include "tests/support/tcp_proxy.hpp"
#include "tests/support/user_api_fixture.hpp"
#include "tests/support/ws_client.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOutageForwardKey = "outage-test-forward-signing-key-0123456789";
constexpr const char* kBare =
    R"({"success":false,"error":{"type":"internal_error","message":"Internal server error occurred"}})";

struct Route {
  const char* name;
  const char* method;
  std::string target;
  std::string body;
  Headers headers;
};

std::vector<Route> SignedInRoutes(const SignedIn& ada) {
  const Headers bearer{{"Authorization", "Bearer " + ada.access}};
  return {
      {"current user", "GET", "/auth/me", "", bearer},
      {"profile", "PATCH", "/users/me", R"({"name":"Ada Byron"})", bearer},
      {"refresh", "POST", "/auth/refresh", "", {{"Cookie", "refresh_token=" + ada.refresh}}},
      {"login", "POST", "/auth/login", R"({"email":"ada@example.com","password":"Secret123"})", {}},
      {"register",
       "POST",
       "/auth/register",
       R"({"email":"bob@example.com","name":"Bob Stone","password":"Secret123"})",
       {}},
      {"reset link",
       "POST",
       "/auth/reset-password",
       R"({"token":"0000000000000000000000000000000000000000000000000000000000000000","password":"Another123"})",
       {}},
      {"verification link",
       "POST",
       "/auth/verify-email",
       R"({"token":"0000000000000000000000000000000000000000000000000000000000000000"})",
       {}},
  };
}

class OutageHTTPTest : public UserAPITest {
 protected:
  void Configure() override {
    const auto direct = store_->Config();
    db_ = std::make_unique<TcpProxy>(direct.Host, static_cast<std::uint16_t>(direct.Port));
    auto relayed = direct;
    relayed.Host = "127.0.0.1";
    relayed.Port = db_->Port();
    relayed.ConnectTimeoutSeconds = 1;
    relayed.ReadTimeoutSeconds = session_timeouts_;
    relayed.WriteTimeoutSeconds = session_timeouts_;
    router_db_ = shared::db::Database::Open(relayed, shared::db::Database::OptionsFrom(relayed), QuietLogger());

    redis_ = std::make_unique<TcpProxy>(cfg_.Redis.Host, static_cast<std::uint16_t>(cfg_.Redis.Port));
    cfg_.Redis.Host = "127.0.0.1";
    cfg_.Redis.Port = redis_->Port();
    cfg_.Forward.TokenSigningSecret = kOutageForwardKey;
    cfg_.OAuth.GitHub.ClientID = "tavok-client";
    cfg_.OAuth.GitHub.ClientSecret = "tavok-secret";
    log_ = logs_.Logger();
  }

  // A request that cannot hang the test: the connection gives up after
  // this long (far beyond the server's own bound).
  HttpResponse Guarded(std::string_view method, std::string_view target, std::string_view body, Headers headers) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    RawHttpConnection conn(server_->Port(), 30s);
    conn.Send(BuildRequest(method, target, body, headers));
    return conn.ReadResponse();
  }

  // Each route answers the bare 500 and leaves the client's cookies alone.
  void ExpectEveryRouteFailsAsTheServersFault(const SignedIn& ada) {
    for (const Route& r : SignedInRoutes(ada)) {
      const HttpResponse answer = Guarded(r.method, r.target, r.body, r.headers);
      EXPECT_EQ(answer.status, 500) << r.name << ": " << answer.body;
      EXPECT_EQ(answer.body, kBare) << r.name;
      EXPECT_TRUE(SetCookies(answer).empty()) << r.name << ": cookies stay as they are";
    }
  }

  std::unique_ptr<TcpProxy> db_;
  std::unique_ptr<TcpProxy> redis_;
  LogCapture logs_;
  // The database sessions' read and write time-outs (0: none).
  int session_timeouts_ = 1;
};

TEST_F(OutageHTTPTest, WhileTheDatabaseIsDownNoAnswerBlamesTheClient) {
  const SignedIn ada = NewAccount("ada@example.com");
  ASSERT_FALSE(ada.access.empty());
  db_->Refuse();
  ExpectEveryRouteFailsAsTheServersFault(ada);

  db_->Forward();
  const HttpResponse me = Guarded("GET", "/auth/me", "", {{"Authorization", "Bearer " + ada.access}});
  EXPECT_EQ(me.status, 200) << me.body;
}

// A database that stops answering (the connection stays open, nothing comes
// back) ends each request with a 500 after the session's read time-out
// instead of holding it, and the worker with it, for as long as the stall
// lasts; the broken sessions are dropped, and the server serves again once
// the database answers again.
TEST_F(OutageHTTPTest, AStalledDatabaseEndsRequestsWithA500AndTheServerRecovers) {
  const SignedIn ada = NewAccount("ada@example.com");
  ASSERT_FALSE(ada.access.empty());
  db_->Stall();
  ExpectEveryRouteFailsAsTheServersFault(ada);

  db_->Forward();
  const HttpResponse me = Guarded("GET", "/auth/me", "", {{"Authorization", "Bearer " + ada.access}});
  EXPECT_EQ(me.status, 200) << me.body;
  const HttpResponse login =
      Guarded("POST", "/auth/login", R"({"email":"ada@example.com","password":"Secret123"})", {});
  EXPECT_EQ(login.status, 200) << login.body;
}

// A statement the database refuses is written to the log once, by the
// request's own record, with every step it went through; neither the store
// nor the use case on the way up writes it again.
TEST_F(OutageHTTPTest, AFailureIsLoggedOnceWhereItIsAnswered) {
  const SignedIn ada = NewAccount("ada@example.com");
  ASSERT_FALSE(ada.access.empty());
  const Headers bearer{{"Authorization", "Bearer " + ada.access}};
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string body;
    Headers headers;
    const char* refused;  // the statement the trigger refuses
    const char* step;     // the words of the step that met the failure
  };
  const std::vector<Case> cases = {
      {"a wrong password",
       "POST",
       "/auth/login",
       R"({"email":"ada@example.com","password":"Wrong1234"})",
       {},
       "BEFORE UPDATE ON users",
       "failed to record login attempt"},
      {"a new ticket", "POST", "/tickets",
       R"({"title":"VPN down","description":"nothing connects","category":"technical","priority":"high",)"
       R"("tags":["vpn"],"metadata":{"os":"linux"}})",
       bearer, "BEFORE INSERT ON tickets", "failed to create ticket"},
  };
  for (const Case& c : cases) {
    {
      shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
      *conn << std::string("CREATE TRIGGER refuse_for_test ") + c.refused +
                   " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused for the test'";
    }
    const std::size_t before = logs_.Records().size();
    const HttpResponse answer = Guarded(c.method, c.target, c.body, c.headers);
    {
      shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
      *conn << "DROP TRIGGER refuse_for_test";
    }
    EXPECT_EQ(answer.status, 500) << c.name << ": " << answer.body;
    EXPECT_EQ(answer.body, kBare) << c.name;

    const auto records = logs_.Records();
    std::vector<nlohmann::json> naming;
    for (std::size_t i = before; i < records.size(); ++i) {
      if (records[i].dump().find(c.step) != std::string::npos) naming.push_back(records[i]);
    }
    ASSERT_EQ(naming.size(), 1u) << c.name << ": " << nlohmann::json(naming).dump();
    EXPECT_EQ(naming[0]["msg"], "HTTP request completed") << c.name;
    EXPECT_EQ(naming[0]["level"], "ERROR") << c.name;
    const std::string error = naming[0].value("error", "");
    EXPECT_NE(error.find(std::string(c.step) + ": "), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find("refused for the test"), std::string::npos) << c.name << ": the cause stays: " << error;
  }
}

TEST_F(OutageHTTPTest, WhileRedisIsDownSignInThroughAProviderFailsAsTheServersFault) {
  redis_->Refuse();

  const HttpResponse start = Guarded("GET", "/auth/oauth/github", "", {});
  EXPECT_EQ(start.status, 500) << start.body;
  EXPECT_EQ(start.body, kBare);

  // A callback whose state cannot be looked up is no stale link.
  const std::string state = "c3RhdGUtdGhhdC1jYW5ub3QtYmUtbG9va2VkLXVwLW5vdw==";
  const HttpResponse back = Guarded("GET", "/auth/oauth/github/callback?code=c&state=" + state, "",
                                    {{"Cookie", "oauth_state=" + shared::utils::SHA256Hex(state)}});
  EXPECT_EQ(back.status, 200);
  EXPECT_NE(back.body.find("<p>" + std::string(kOAuthFallback) + "</p>"), std::string::npos) << back.body;

  redis_->Forward();
  EXPECT_EQ(Guarded("GET", "/auth/oauth/github", "", {}).status, 307);
}

// The agents' pulls while the database stalls (its sessions give up after
// a second): a store that cannot answer is never "not found" (an agent
// would take its node for deleted) nor a bare 500. A pull this process
// answered before is answered as it was then; one it never answered gets
// 503 "service unavailable" in the envelope, and the agent comes back.
// Once the database answers, so do the pulls.
TEST_F(OutageHTTPTest, AgentPullsAnswerFromMemoryOr503WhileTheDatabaseStalls) {
  auto nodes = infrastructure::repository::NewNodeRepository(store_->DB(), QuietLogger());
  auto node = domain::node::NewNode(NodeParams("edge-1"), [] { return shared::id::NewNodeID(); });
  const std::string token = node->GenerateAPIToken();
  nodes->Create(shared::Context::Background(), *node);
  infrastructure::repository::ForwardAgentRepositoryImpl agents(store_->DB(), QuietLogger());
  auto agent = domain::forward::NewForwardAgent(
      "relay", "f.example", "", "", shared::id::NewForwardAgentID,
      domain::forward::IssueWith(infrastructure::token::NewAgentTokenService(kOutageForwardKey)));
  agents.Create(shared::Context::Background(), agent);

  const std::vector<Route> pulls = {
      {"configuration", "GET", "/agents/" + node->SID() + "/config", "", {{"X-Node-Token", token}}},
      {"subscribers", "GET", "/agents/" + node->SID() + "/subscriptions", "", {{"X-Node-Token", token}}},
      {"forward rules", "GET", "/forward-agent-api/rules", "", {{"Authorization", "Bearer " + agent.GetAPIToken()}}},
  };
  std::vector<std::string> before;
  for (const Route& r : pulls) {
    const HttpResponse answer = Guarded(r.method, r.target, r.body, r.headers);
    ASSERT_EQ(answer.status, 200) << r.name;
    before.push_back(answer.body);
  }

  db_->Stall();
  for (std::size_t i = 0; i < pulls.size(); ++i) {
    const Route& r = pulls[i];
    const HttpResponse answer = Guarded(r.method, r.target, r.body, r.headers);
    EXPECT_EQ(answer.status, 200) << r.name << ": " << answer.body;
    EXPECT_EQ(answer.body, before[i]) << r.name;
  }
  const HttpResponse unasked =
      Guarded("GET", "/agents/" + node->SID() + "/config?node_type=vless", "", {{"X-Node-Token", token}});
  EXPECT_EQ(unasked.status, 503) << unasked.body;
  EXPECT_EQ(unasked.body, Refusal("service unavailable"));

  db_->Forward();
  for (const Route& r : pulls) EXPECT_EQ(Guarded(r.method, r.target, r.body, r.headers).status, 200) << r.name;
}

// A stored row today's rules would not write is no outage. A node whose
// address an older build took (an underscore) is served and listed as any
// other. A node or forward agent whose status lies outside its set cannot
// be read: its agent is refused as for a bad token (401, never 503, on
// which it would retry for ever), with one error record naming the row and
// the column. A database that does not answer is still an outage: a token
// the store validated before is admitted from memory, any other gets 503.
TEST_F(OutageHTTPTest, AStoredRowTheRulesRefuseIsNoOutage) {
  const SignedIn admin = NewAdministrator("root@example.com");
  auto nodes = infrastructure::repository::NewNodeRepository(store_->DB(), QuietLogger());
  const auto stored_node = [&](const std::string& name) {
    auto node = domain::node::NewNode(NodeParams(name), [] { return shared::id::NewNodeID(); });
    const std::string token = node->GenerateAPIToken();
    nodes->Create(shared::Context::Background(), *node);
    return std::make_pair(node, token);
  };
  const auto [older, older_token] = stored_node("edge-older");
  const auto [retired, retired_token] = stored_node("edge-retired");
  infrastructure::repository::ForwardAgentRepositoryImpl agents(store_->DB(), QuietLogger());
  auto paused = domain::forward::NewForwardAgent(
      "relay-paused", "f.example", "", "", shared::id::NewForwardAgentID,
      domain::forward::IssueWith(infrastructure::token::NewAgentTokenService(kOutageForwardKey)));
  agents.Create(shared::Context::Background(), paused);
  const auto raw = [&](const std::string& sql) {
    shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
    *conn << sql;
  };
  raw("UPDATE nodes SET server_address = ' edge_1.example.com ' WHERE id = " + std::to_string(older->ID()));

  const HttpResponse config =
      Guarded("GET", "/agents/" + older->SID() + "/config", "", {{"X-Node-Token", older_token}});
  EXPECT_EQ(config.status, 200) << config.body;
  const HttpResponse listed = As(admin, "GET", "/nodes?page_size=100");
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::string address;
  const nlohmann::json list = Body(listed);
  for (const auto& item : list["data"]["items"]) {
    if (item["id"] == older->SID()) address = item["server_address"].get<std::string>();
  }
  EXPECT_EQ(address, "edge_1.example.com") << "listed as stored, trimmed";

  // So is a forward agent's: it pulls its rules, reports its status and is
  // shown with its addresses as stored.
  auto relay = domain::forward::NewForwardAgent(
      "relay-older", "f.example", "", "", shared::id::NewForwardAgentID,
      domain::forward::IssueWith(infrastructure::token::NewAgentTokenService(kOutageForwardKey)));
  agents.Create(shared::Context::Background(), relay);
  {
    infrastructure::repository::ForwardRuleRepositoryImpl rules(store_->DB(), QuietLogger());
    auto p = forward_fixtures::DirectParams();
    p.AgentID = relay.ID();
    auto rule = domain::forward::NewForwardRule(p, shared::id::NewForwardRuleID);
    rule.Enable();
    rules.Create(shared::Context::Background(), rule);
  }
  raw("UPDATE forward_agents SET public_address = ' relay_1.example.com ', tunnel_address = 'tunnel_1.example.com' "
      "WHERE id = " +
      std::to_string(relay.ID()));
  const Headers bearer = {{"Authorization", "Bearer " + relay.GetAPIToken()}};
  const HttpResponse relay_rules = Guarded("GET", "/forward-agent-api/rules", "", bearer);
  EXPECT_EQ(relay_rules.status, 200) << relay_rules.body;
  EXPECT_EQ(Body(relay_rules)["data"]["rules"].size(), 1u) << relay_rules.body;
  const HttpResponse relay_status = Guarded("POST", "/forward-agent-api/status", R"({"active_rules":1})", bearer);
  EXPECT_EQ(relay_status.status, 200) << relay_status.body;
  const HttpResponse relay_shown = As(admin, "GET", "/forward-agents/" + relay.SID());
  ASSERT_EQ(relay_shown.status, 200) << relay_shown.body;
  EXPECT_EQ(Body(relay_shown)["data"]["public_address"], "relay_1.example.com") << relay_shown.body;

  raw("UPDATE nodes SET status = 'retired' WHERE id = " + std::to_string(retired->ID()));
  raw("UPDATE forward_agents SET status = 'paused' WHERE id = " + std::to_string(paused.ID()));

  struct Unreadable {
    const char* name;
    Route pull;
    int status;
    std::string body;
    const char* record;
    std::string row_key;
    nlohmann::json row;
    const char* field;
  };
  const std::vector<Unreadable> unreadable = {
      {"node status",
       {"", "GET", "/agents/" + retired->SID() + "/config", "", {{"X-Node-Token", retired_token}}},
       401,
       R"({"ret":0,"msg":"unauthorized"})",
       "node cannot be read, its agent's token refused",
       "node_id",
       retired->ID(),
       "status"},
      {"forward agent status",
       {"", "GET", "/forward-agent-api/rules", "", {{"Authorization", "Bearer " + paused.GetAPIToken()}}},
       401,
       R"({"success":false,"error":{"type":"error","message":"invalid or expired token"}})",
       "forward agent cannot be read, its token refused",
       "agent_id",
       paused.SID(),
       "status"},
  };
  for (const Unreadable& u : unreadable) {
    SCOPED_TRACE(u.name);
    const std::size_t before = logs_.Records().size();
    const HttpResponse answer = Guarded(u.pull.method, u.pull.target, u.pull.body, u.pull.headers);
    EXPECT_EQ(answer.status, u.status) << answer.body;
    EXPECT_EQ(answer.body, u.body);
    std::vector<nlohmann::json> errors;
    const auto records = logs_.Records();
    for (std::size_t i = before; i < records.size(); ++i) {
      // The request's own record aside.
      if (records[i].value("level", "") == "ERROR" && records[i].value("msg", "") != "agent API error") {
        errors.push_back(records[i]);
      }
    }
    ASSERT_EQ(errors.size(), 1u) << nlohmann::json(errors).dump();
    EXPECT_EQ(errors[0]["msg"], u.record);
    EXPECT_EQ(errors[0][u.row_key], u.row);
    EXPECT_EQ(errors[0]["field"], u.field);
  }

  db_->Stall();
  const HttpResponse remembered =
      Guarded("GET", "/agents/" + older->SID() + "/config", "", {{"X-Node-Token", older_token}});
  EXPECT_EQ(remembered.status, 200) << "admitted from memory, answered as before: " << remembered.body;
  EXPECT_EQ(remembered.body, config.body);
  const HttpResponse unknown =
      Guarded("GET", "/agents/" + retired->SID() + "/config", "", {{"X-Node-Token", retired_token}});
  EXPECT_EQ(unknown.status, 503) << "the store cannot tell now: " << unknown.body;
  EXPECT_EQ(unknown.body, R"({"ret":0,"msg":"service unavailable"})");
  db_->Forward();
}

// Node agents while the database stalls with no session time-out to end
// the waits (a frozen server): a token check answers within its bound, a
// token validated before the stall keeps working from memory, any other
// gets 503 (never 401), and a connected agent whose status reports keep
// coming is never dropped, however long the status writes wait.
class AgentOutageHTTPTest : public OutageHTTPTest {
 protected:
  void Configure() override {
    session_timeouts_ = 0;
    OutageHTTPTest::Configure();
  }
};

TEST_F(AgentOutageHTTPTest, AStalledDatabaseNeitherRefusesGoodAgentsNorDropsThem) {
  auto nodes = infrastructure::repository::NewNodeRepository(store_->DB(), QuietLogger());
  auto node = domain::node::NewNode(NodeParams("edge-1"), [] { return shared::id::NewNodeID(); });
  const std::string token = node->GenerateAPIToken();
  nodes->Create(shared::Context::Background(), *node);
  const std::string status = R"({"type":"status","node_id":")" + node->SID() + R"(","data":{"cpu_percent":1}})";
  const std::string config = "/agents/" + node->SID() + "/config";
  ASSERT_EQ(Guarded("GET", config, "", {{"X-Node-Token", token}}).status, 200);

  WsClient agent(server_->Port(), "/ws/node-agent?token=" + token);
  ASSERT_TRUE(agent.Send(status));
  ASSERT_FALSE(agent.Closed());

  db_->Stall();
  const auto started = std::chrono::steady_clock::now();
  const HttpResponse stranger = Guarded("GET", config, "", {{"X-Node-Token", "a-token-never-seen"}});
  EXPECT_EQ(stranger.status, 503);
  EXPECT_EQ(stranger.body, R"({"ret":0,"msg":"service unavailable"})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // Three times the status time-out, reporting as agents do.
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(agent.Send(status));
    agent.Read(1s);
    ASSERT_FALSE(agent.Closed()) << "dropped after " << i << " s of a stalled database";
  }
  EXPECT_TRUE(logs_.WithMessage("node token validation failed").size() <= 1u);

  db_->Forward();
  EXPECT_EQ(Guarded("GET", config, "", {{"X-Node-Token", token}}).status, 200);
  EXPECT_EQ(Guarded("GET", config, "", {{"X-Node-Token", "a-token-never-seen"}}).status, 401);
}

}  // namespace
}  // namespace tavok::testing
