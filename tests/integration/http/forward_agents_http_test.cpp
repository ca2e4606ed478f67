// The /forward-agents routes through a real socket, over the real route
// table and a migrated scratch database; and the agent changes that must
// reach live connections or the release lookup, with loopback stand-ins
// for both.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/common/services/agent_token_checks.hpp"
#include "internal/application/forward/ports.hpp"
#include "internal/application/forward/usecases/forward_agent_use_cases.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/interfaces/http/handlers/forward_agent_version_handler.hpp"
#include "internal/interfaces/http/wire/forward.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "tests/support/http_fixtures.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/subscription_api_fixture.hpp"

namespace tavok::testing {
namespace {

using nlohmann::json;
namespace forward_app = application::forward;

// Live agent connections as the hub would hold them: who is online, who
// was closed, which commands went out.
class FakeConnections : public forward_app::AgentConnections {
 public:
  // Driven entirely by the online set, which a test fills by hand. DisconnectAgent does not remove
  // the id from it.
  bool IsAgentOnline(std::uint64_t id) override { return online.count(id) > 0; }
  // Appends every call, so a repeated disconnect would show up as a second entry and the order of
  // calls can be compared.
  void DisconnectAgent(std::uint64_t id) override { closed.push_back(id); }
  std::optional<forward_app::AgentSendFailure> SendUpdateCommand(std::uint64_t,
                                                                 const forward_app::AgentUpdateCommand& c) override {
    sent.push_back(c);
    return std::nullopt;
  }
  std::set<std::uint64_t> online;
  std::vector<std::uint64_t> closed;
  std::vector<forward_app::AgentUpdateCommand> sent;
};

// The agents whose remembered tokens were revoked, in order.
class RecordingRevocation : public application::common::AgentTokenRevocation {
 public:
  void Revoke(const shared::Context&, std::uint64_t id) override { revoked.push_back(id); }
  std::vector<std::uint64_t> revoked;
};

// A release whose checksum file may be missing.
class FakeReleases : public forward_app::AgentReleaseLookup {
 public:
  std::string GetVersion(const shared::Context&) override { return "v1.2.0"; }
  forward_app::AgentRelease GetLatestReleaseWithVersionCheck(const shared::Context&, const std::string&) override {
    // The second value is the publication time that the version handler later returns as
    // published_at.
    return {"v1.2.0", "2024-05-01T08:00:00Z"};
  }
  std::string GetDownloadURL(const shared::Context&, const std::string& p, const std::string& a) override {
    // Platform and architecture go into the name unchanged: linux and amd64 give a URL ending in
    // tavok-client-linux-amd64.
    return "https://downloads.example/tavok-client-" + p + "-" + a;
  }
  std::string GetChecksum(const shared::Context&, const std::string&, const std::string&) override {
    // A missing checksum is signalled by throwing, not by returning an empty string, so callers
    // have to catch the error to turn it into their own answer.
    if (checksum.empty()) throw shared::errors::Error("checksums.txt not found in release");
    return checksum;
  }
  // Starts out empty, so GetChecksum throws until a test assigns a value; changing it midway
  // switches the same handler from refusal to success.
  std::string checksum;
};

// Adds agent helpers to the subscription fixture. Agents are created through the real route, while
// the repository accessors read the store behind that same router, so both views agree.
class ForwardAgentsAPITest : public SubscriptionAPITest {
 protected:
  // Returns the data object of the create response, which is where the id and the plain token come
  // from. The check is EXPECT because ASSERT can't be used in a function that returns a value.
  json NewAgent(const std::string& name, const std::string& address = "relay.example") {
    const auto r = As(admin_, "POST", "/forward-agents", json{{"name", name}, {"public_address", address}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r)["data"];
  }

  domain::forward::AgentRepository& Agents() { return *router_->forward->AgentRepo; }
  // Turns the external id used in paths into the numeric one that connections and revocations use.
  // The agent must still exist, since the lookup result is dereferenced without a check; take the
  // number before deleting.
  std::uint64_t AgentID(const std::string& sid) { return Agents().GetBySID(shared::Context::Background(), sid)->ID(); }

  // Calls a handler method directly with a path id and a body.
  template <typename Method>
  HttpResponse Handle(const Method& method, const std::string& id, const std::string& body = "") {
    auto c = NewContext("POST", "/", {}, body);
    // Installs a chain holding just this one handler, with the id as a path parameter, so no
    // routing or login step runs. The lambda refers to method by reference, which holds because
    // Next runs it before this function returns.
    c->Reset({[&](interfaces::http::Context& ctx) { method(ctx); }}, "", {{"id", id}});
    c->Next();
    HttpResponse out;
    out.status = c->StatusCode();
    out.body = c->ResponseBody();
    return out;
  }
};

TEST_F(ForwardAgentsAPITest, CreateShowsTheTokenOnceAndReadsBackWithoutIt) {
  const json created = NewAgent("edge");
  const std::string sid = created["id"];
  const std::string token = created["token"];
  // Searching backwards from position 0 can only match at the start, so this is a prefix test: the
  // token must begin with fwd_, the agent's id and an underscore.
  EXPECT_EQ(token.rfind("fwd_" + sid + "_", 0), 0u) << token;
  EXPECT_EQ(created["status"], "enabled");

  // The ordinary read leaves the token out, while the dedicated token route still returns the same
  // value. Both reads come before the regeneration below, which replaces it.
  const json read = Body(As(admin_, "GET", "/forward-agents/" + sid))["data"];
  EXPECT_FALSE(read.contains("token"));
  EXPECT_EQ(Body(As(admin_, "GET", "/forward-agents/" + sid + "/token"))["data"]["token"], token);

  const auto regen = As(admin_, "POST", "/forward-agents/" + sid + "/regenerate-token");
  ASSERT_EQ(regen.status, 200) << regen.body;
  EXPECT_NE(Body(regen)["data"]["token"], token);

  // An empty message means only the status is compared; otherwise the error text must match
  // exactly.
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"POST", "/forward-agents", json{{"name", "bad"}, {"public_address", "not an address!"}}.dump(), 400, ""},
      {"POST", "/forward-agents", json{{"public_address", "relay.example"}}.dump(), 400, ""},
      // Texts their columns cannot hold: 400 before the store is reached.
      {"POST", "/forward-agents", json{{"name", std::string(101, 'n')}}.dump(), 400,
       "Key: 'CreateForwardAgentRequest.Name' Error:Field validation for 'Name' failed on the 'max' tag"},
      {"PUT", "/forward-agents/" + sid, json{{"remark", std::string(501, 'r')}}.dump(), 400,
       "Key: 'UpdateForwardAgentRequest.Remark' Error:Field validation for 'Remark' failed on the 'max' tag"},
      {"GET", "/forward-agents/abc", "", 400, "invalid forward agent ID format, expected fa_xxxxx"},
      {"GET", "/forward-agents/fa_", "", 404, "forward agent"},
      {"GET", "/forward-agents/fa_unknown00/status", "", 404, "forward agent"},
      {"PATCH", "/forward-agents/" + sid + "/status", R"({"status":"paused"})", 400, ""},
      {"GET", "/forward-agents/" + sid + "/install-script?server_url=" + "https%3A%2F%2Fx.example%3B%20reboot", "", 400,
       "server URL must be an http or https URL"},
      {"POST", "/forward-agents/batch-update", "{}", 400, "Either agent_ids or update_all must be specified"},
      {"POST", "/forward-agents/" + sid + "/update", "", 409, "Agent is offline, cannot send update command"},
  };
  for (const auto& k : cases) {
    const auto r = As(admin_, k.method, k.path, k.body);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path << ": " << r.body;
    if (!k.message.empty()) {
      EXPECT_EQ(Body(r)["error"]["message"], k.message) << k.path;
    }
  }
  // The same list route is closed to an ordinary user, who has a separate one under /user.
  EXPECT_EQ(As(user_, "GET", "/forward-agents").status, 403);
}

// The command is meant to be pasted into a shell, so each value must stay a single literal
// argument whatever characters it holds.
TEST_F(ForwardAgentsAPITest, InstallCommandQuotesEveryValue) {
  const std::string sid = NewAgent("edge")["id"];
  const auto r = As(admin_, "GET",
                    "/forward-agents/" + sid +
                        "/install-script?server_url=https%3A%2F%2Fpanel.example%3A8443&token=it%27s%24%28id%29");
  ASSERT_EQ(r.status, 200) << r.body;
  const json data = Body(r)["data"];
  const std::string cmd = data["install_command"];
  EXPECT_NE(cmd.find("--server 'https://panel.example:8443'"), std::string::npos) << cmd;
  // The token decodes to it's$(id). Its quote is written by closing the quoted text, adding an
  // escaped quote and opening again, giving 'it'\''s$(id)'. The $(id) part stays inside single
  // quotes, so a shell would not run it.
  EXPECT_NE(cmd.find("--token 'it'\\''s$(id)'"), std::string::npos) << cmd;
  EXPECT_EQ(data["server_url"], "https://panel.example:8443");
}

TEST_F(ForwardAgentsAPITest, ListPagesAndDeleteWaitsForEveryRule) {
  const std::string entry = NewAgent("entry")["id"];
  const std::string hop = NewAgent("hop")["id"];
  // Out-of-range paging is replaced rather than rejected: page 0 becomes 1, and page_size 500
  // falls back to 20. The total of 2 relies on the scratch database holding no other agents.
  auto list = Body(As(admin_, "GET", "/forward-agents?page=0&page_size=500"))["data"];
  EXPECT_EQ(list["page"], 1);
  EXPECT_EQ(list["page_size"], 20);
  EXPECT_EQ(list["total"], 2);
  // A user without a forward plan may use none of them.
  const auto mine = As(user_, "GET", "/user/forward-agents");
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(Body(mine)["data"]["total"], 0);
  EXPECT_EQ(Body(mine)["data"]["page_size"], 20);

  // A disabled chain rule still names the hop.
  const auto rule = As(admin_, "POST", "/forward-rules",
                       json{{"agent_id", entry},
                            {"rule_type", "chain"},
                            {"chain_agent_ids", {hop}},
                            {"name", "via hop"},
                            {"listen_port", 25000},
                            {"target_address", "10.0.0.1"},
                            {"target_port", 80},
                            {"protocol", "tcp"}}
                           .dump());
  ASSERT_EQ(rule.status, 201) << rule.body;
  // The hop appears only in chain_agent_ids, not as the rule's agent_id, so the refusal shows that
  // deletion also looks through chains. Once the rule is gone, the same request succeeds with 204
  // and no body.
  auto r = As(admin_, "DELETE", "/forward-agents/" + hop);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(As(admin_, "DELETE", "/forward-rules/" + Body(rule)["data"]["id"].get<std::string>()).status, 204);
  r = As(admin_, "DELETE", "/forward-agents/" + hop);
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_TRUE(r.body.empty());
}

TEST_F(ForwardAgentsAPITest, DisablingOrDeletingClosesTheLiveConnectionAndRevokesTheToken) {
  // One pair of recorders is shared by all three use cases, so their lists show the combined order
  // of effects.
  auto connections = std::make_shared<FakeConnections>();
  auto revocation = std::make_shared<RecordingRevocation>();
  const std::string a = NewAgent("a")["id"];
  const std::string b = NewAgent("b")["id"];
  // Taken now because AgentID can't look b up after it has been deleted. Agent a is only disabled,
  // so its number can still be read at the end.
  const std::uint64_t b_id = AgentID(b);
  // The first argument picks the direction: false disables, true enables.
  forward_app::SetForwardAgentStatusUseCase disable(false, router_->forward->AgentRepo, connections, revocation,
                                                    testing::QuietLogger());
  forward_app::SetForwardAgentStatusUseCase enable(true, router_->forward->AgentRepo, connections, revocation,
                                                   testing::QuietLogger());
  forward_app::DeleteForwardAgentUseCase remove(router_->forward->AgentRepo, router_->forward->RuleRepo, connections,
                                                revocation, testing::QuietLogger());
  const auto ctx = shared::Context::Background();
  // Runs before the other two so that both lists must still be empty when checked.
  enable.Execute(ctx, a);
  EXPECT_TRUE(connections->closed.empty()) << "enabling leaves the connection alone";
  EXPECT_TRUE(revocation->revoked.empty()) << "enabling revokes nothing";
  disable.Execute(ctx, a);
  remove.Execute(ctx, b);
  ASSERT_EQ(connections->closed.size(), 2u);
  EXPECT_EQ(connections->closed, (std::vector<std::uint64_t>{AgentID(a), b_id}));
  EXPECT_EQ(revocation->revoked, (std::vector<std::uint64_t>{AgentID(a), b_id}));
  EXPECT_EQ(Agents().GetBySID(ctx, b), std::nullopt);
}

// Covers the single and the batch route with the checksum missing, then the single route again
// once it is present.
TEST_F(ForwardAgentsAPITest, NoUpdateCommandWithoutAChecksum) {
  auto connections = std::make_shared<FakeConnections>();
  auto releases = std::make_shared<FakeReleases>();
  interfaces::http::handlers::ForwardAgentVersionHandler versions(router_->forward->AgentRepo, releases, connections,
                                                                  testing::QuietLogger());
  const std::string sid = NewAgent("old")["id"];
  const std::uint64_t id = AgentID(sid);
  // The handler needs a stored platform and architecture to choose a download, and v1.0.0 differs
  // from the v1.2.0 release.
  Agents().UpdateAgentInfo(shared::Context::Background(), id, "v1.0.0", "linux", "amd64");
  // Without this the request would stop at the offline check with 409 and never reach the
  // checksum.
  connections->online.insert(id);

  auto r = Handle([&](auto& c) { versions.TriggerUpdate(c); }, sid);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(Body(r)["error"]["message"], "No checksum available for agent's platform and architecture");
  // The same id is sent twice but counted once, hence a total of 1. The batch itself answers 200
  // and lists the agent under failed with a reason, where the single route answers 503.
  r = Handle([&](auto& c) { versions.BatchTriggerUpdate(c); }, "", json{{"agent_ids", {sid, sid}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"]["total"], 1);
  EXPECT_EQ(Body(r)["data"]["failed"][0]["reason"], "no checksum available for platform/arch");
  EXPECT_TRUE(connections->sent.empty());

  releases->checksum = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  r = Handle([&](auto& c) { versions.TriggerUpdate(c); }, sid);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"]["target_version"], "v1.2.0");
  // Stops the test here if nothing was sent, since the next lines index the first element. Exactly
  // one command also confirms that the refused attempts sent none.
  ASSERT_EQ(connections->sent.size(), 1u);
  EXPECT_EQ(connections->sent[0].Checksum, releases->checksum);
  EXPECT_EQ(connections->sent[0].DownloadURL, "https://downloads.example/tavok-client-linux-amd64");

  // Sending the command does not change the stored version, which is still v1.0.0, so an update is
  // still reported as available.
  r = Handle([&](auto& c) { versions.GetAgentVersion(c); }, sid);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Body(r)["data"]["has_update"].get<bool>());
  EXPECT_EQ(Body(r)["data"]["published_at"], "2024-05-01T08:00:00Z");
}

}  // namespace
}  // namespace tavok::testing
