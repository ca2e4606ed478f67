// The real-time routes as the real route table serves them: signing in,
// the administrator check, the node store and the release lookup (GitHub
// stood in for on loopback).
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/domain/node/repository.hpp"
#include "internal/infrastructure/repository/node_repository.hpp"
#include "internal/shared/id/id.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_github.hpp"
#include "tests/support/node_fixtures.hpp"
#include "tests/support/user_api_fixture.hpp"
#include "tests/support/ws_client.hpp"

namespace tavok::testing {
namespace {

class RealtimeHTTPTest : public UserAPITest {
 protected:
  void Configure() override {
    github_.Release("v2.1.0", {"videdu-linux-amd64", "checksums.txt"});
    cfg_.AgentRelease.GitHubAPIURL = github_.BaseURL();
  }
  void SetUp() override {
    UserAPITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = NewAccount("admin@example.com", "Ad Min");
    member_ = NewAccount("member@example.com", "Mem Ber");
    nodes_ = infrastructure::repository::NewNodeRepository(store_->DB(), QuietLogger());
    node_ = domain::node::NewNode(NodeParams("edge-1"), [] { return shared::id::NewNodeID(); });
    token_ = node_->GenerateAPIToken();
    nodes_->Create(shared::Context::Background(), *node_);
  }

  FakeGitHub github_;
  SignedIn admin_;
  SignedIn member_;
  std::shared_ptr<domain::node::NodeRepository> nodes_;
  domain::node::NodePtr node_;
  std::string token_;
};

TEST_F(RealtimeHTTPTest, NodeRoutesAreForAdministratorsOnly) {
  for (const char* target : {"/nodes/events", "/nodes/batch-update"}) {
    const std::string method = std::string(target) == "/nodes/events" ? "GET" : "POST";
    EXPECT_EQ(Call(method, target).status, 401) << target;
    EXPECT_EQ(As(member_, method, target).status, 403) << target;
  }
}

TEST_F(RealtimeHTTPTest, AnAdministratorSeesANodesVersionAgainstTheRelease) {
  auto r = As(admin_, "GET", "/nodes/" + node_->SID() + "/version");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto data = Body(r)["data"];
  EXPECT_EQ(data["latest_version"], "2.1.0");
  EXPECT_EQ(data["has_update"], true);
  EXPECT_EQ(As(admin_, "GET", "/nodes/node_missing/version").status, 404);

  r = As(admin_, "POST", "/nodes/" + node_->SID() + "/url-change", R"({"new_url":"https://api2.example"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"success":true,"data":{"node_id":")" + node_->SID() +
                        R"(","notified":false},"message":"node not connected or send failed"})");
}

TEST_F(RealtimeHTTPTest, AnAdministratorOpensTheNodeEventStream) {
  RawHttpConnection conn(server_->Port());
  conn.Send(BuildRequest("GET", "/nodes/events", {}, {{"Authorization", "Bearer " + admin_.access}}));
  const auto head = conn.ReadHead();
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(conn.ReadChunk(), ": connected\n\n");
}

TEST_F(RealtimeHTTPTest, ANodeAgentConnectsWithItsTokenAndReportsItsOwnAddress) {
  EXPECT_THROW(WsClient(server_->Port(), "/ws/node-agent?token=wrong"), std::runtime_error);
  EXPECT_THROW(WsClient(server_->Port(), "/ws/node-agent"), std::runtime_error);

  WsClient agent(server_->Port(), "/ws/node-agent?token=" + token_);
  // A connecting node gets its configuration and its subscriber list.
  std::set<std::string> types;
  for (int i = 0; i < 2; ++i) {
    auto m = agent.Read(std::chrono::seconds(5));
    ASSERT_TRUE(m) << "message " << i;
    const auto j = nlohmann::json::parse(m->text);
    types.insert(j["type"].get<std::string>());
    EXPECT_EQ(j["node_id"], node_->SID());
    if (j["type"] == "config_sync") {
      EXPECT_EQ(j["data"]["full_sync"], true);
      EXPECT_EQ(j["data"]["config"]["server_host"], "1.2.3.4");
    }
  }
  EXPECT_EQ(types, (std::set<std::string>{"config_sync", "subscription_sync"}));

  // The address the agent reports is stored, not the one it connects from.
  ASSERT_TRUE(agent.Send(
      R"({"type":"status","timestamp":0,"data":{"cpu_percent":3,"public_ipv4":"203.0.113.7","agent_version":"2.0.0"}})"));
  EXPECT_TRUE(Eventually(
      [&] { return nodes_->GetPublicIPs(shared::Context::Background(), node_->ID()).IPv4 == "203.0.113.7"; }));
}

}  // namespace
}  // namespace tavok::testing
