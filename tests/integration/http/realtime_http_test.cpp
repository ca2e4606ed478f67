// The real-time routes as the real route table serves them: signing in,
// the administrator check, the node store and the release lookup (GitHub
// stood in for on loopback).
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/agents/agent_reach.hpp"
#include "internal/application/agents/change_announcer.hpp"
#include "internal/domain/node/repository.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"
#include "internal/infrastructure/pubsub/redis_subscription_event_bus.hpp"
#include "internal/infrastructure/repository/node_repository.hpp"
#include "internal/interfaces/http/wire/realtime.hpp"
#include "internal/shared/id/id.hpp"
#include "tests/support/channel_identity.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_github.hpp"
#include "tests/support/node_fixtures.hpp"
#include "tests/support/subscription_link_fixture.hpp"
#include "tests/support/traffic_stores.hpp"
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

TEST_F(RealtimeHTTPTest, ShutdownEndsTheOpenEventStreams) {
  RawHttpConnection conn(server_->Port());
  conn.Send(BuildRequest("GET", "/nodes/events", {}, {{"Authorization", "Bearer " + admin_.access}}));
  ASSERT_EQ(conn.ReadHead().status, 200);
  ASSERT_EQ(conn.ReadChunk(), ": connected\n\n");

  router_->Shutdown();
  // The stream's last chunk follows whatever the hub had queued.
  bool ended = false;
  for (int i = 0; i < 20 && !ended; ++i) ended = !conn.ReadChunk();
  EXPECT_TRUE(ended);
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

// The node websocket's traffic is checked against the quota as each report
// arrives: a subscription at its plan's limit is suspended and its nodes
// hear of it. The period's earlier use is already in the hour buckets.
class NodeTrafficQuotaTest : public SubscriptionLinkTest {
 protected:
  // The quota entries and hour buckets are keyed by ids every test shares.
  void Configure() override { cfg_.Redis = ScratchRedisConfig(); }
};

TEST_F(NodeTrafficQuotaTest, TrafficAtTheLimitSuspendsTheSubscriptionAndTellsItsNodes) {
  const auto plan = NewPlan("node", "'{\"traffic_limit\": 1000}'");
  const std::string node_token = "quota-node-agent-token";
  const auto node = NewNode({.name = "metered",
                             .groups = {NewGroup(plan)},
                             .token_hash = shared::utils::SHA256Hex(node_token),
                             .config_columns = "encryption_method",
                             .config_values = "'aes-128-gcm'"});
  const auto subscription = NewSubscription(plan, "QuotaLinkToken00000000000000000000000000000");
  const std::string sid = Column("SELECT sid FROM subscriptions WHERE id = " + std::to_string(subscription));
  ProcessTraffic(infrastructure::cache::RedisClient::New(cfg_.Redis), QuietLogger())
      .buckets->Raise(shared::Context::Background(), subscription, "node", node, 600, 400);

  WsClient agent(server_->Port(), "/ws/node-agent?token=" + node_token);
  const auto next = [&](const std::string& type) {
    for (int i = 0; i < 10; ++i) {
      const auto m = agent.Read(std::chrono::seconds(5));
      if (!m) break;
      auto j = nlohmann::json::parse(m->text);
      if (j["type"] == type) return j;
    }
    return nlohmann::json();
  };
  ASSERT_EQ(next("subscription_sync")["data"]["change_type"], "added") << "the full list on connect";

  // The period's use already stands at the limit: the next report, however
  // small, is the one that enforces it (the reported bytes themselves reach
  // the counters only when the buffer flushes).
  const nlohmann::json report = {{"subscription_id", sid}, {"upload", 1}, {"download", 0}};
  const nlohmann::json event = {{"type", "event"},
                                {"data", {{"event_type", "traffic"}, {"extra", nlohmann::json::array({report})}}}};
  ASSERT_TRUE(agent.Send(event.dump()));
  ASSERT_TRUE(Eventually([&] {
    return Column("SELECT status FROM subscriptions WHERE id = " + std::to_string(subscription)) == "suspended";
  }));
  EXPECT_EQ(Column("SELECT cancel_reason FROM subscriptions WHERE id = " + std::to_string(subscription)),
            "traffic_limit_exceeded");
  const auto removed = next("subscription_sync");
  EXPECT_EQ(removed["data"]["change_type"], "removed") << removed;
  EXPECT_EQ(removed["data"]["subscriptions"][0]["subscription_id"], sid);
}

// The quota counts the traffic staged and not yet moved into the hour
// buckets, so the report that crosses the limit suspends the subscription
// within seconds, whether it came over the websocket or over REST (which
// answers once the bytes are staged and checks the quota after). The
// suspension reaches the connected agent once: the process that made it
// skips the echo of its own change on the change channel.
TEST_F(NodeTrafficQuotaTest, StagedTrafficOverTheLimitSuspendsWithinSecondsOverEitherPathAndIsPushedOnce) {
  for (const bool rest : {false, true}) {
    SCOPED_TRACE(rest ? "REST" : "websocket");
    const auto plan = NewPlan("node", "'{\"traffic_limit\": 1000}'");
    const std::string node_token = std::string("staged-quota-token-") + (rest ? "rest" : "ws");
    const auto node = NewNode({.name = rest ? "rest-metered" : "ws-metered",
                               .groups = {NewGroup(plan)},
                               .token_hash = shared::utils::SHA256Hex(node_token),
                               .config_columns = "encryption_method",
                               .config_values = "'aes-128-gcm'"});
    const auto subscription = NewSubscription(
        plan, rest ? "StagedRestToken0000000000000000000000000000" : "StagedWsToken000000000000000000000000000000");
    const std::string where = " WHERE id = " + std::to_string(subscription);
    const std::string sid = Column("SELECT sid FROM subscriptions" + where);
    const std::string node_sid = Column("SELECT sid FROM nodes WHERE id = " + std::to_string(node));

    WsClient agent(server_->Port(), "/ws/node-agent?token=" + node_token);
    std::vector<nlohmann::json> removed;
    const auto read_for = [&](std::chrono::milliseconds within) {
      const auto until = std::chrono::steady_clock::now() + within;
      while (std::chrono::steady_clock::now() < until) {
        const auto m = agent.Read(std::chrono::milliseconds(100));
        if (!m) continue;
        auto j = nlohmann::json::parse(m->text);
        if (j["type"] == "subscription_sync" && j["data"]["change_type"] == "removed") removed.push_back(j);
      }
    };
    const auto report = [&](std::int64_t up, std::int64_t down) {
      const nlohmann::json items =
          nlohmann::json::array({{{"subscription_id", sid}, {"upload", up}, {"download", down}}});
      if (rest) {
        const auto r = SendRequest(server_->Port(), "POST", "/agents/" + node_sid + "/traffic", items.dump(),
                                   {{"X-Node-Token", node_token}, {"Content-Type", "application/json"}});
        ASSERT_EQ(r.status, 200) << r.body;
      } else {
        const nlohmann::json event = {{"type", "event"}, {"data", {{"event_type", "traffic"}, {"extra", items}}}};
        ASSERT_TRUE(agent.Send(event.dump()));
      }
    };

    report(400, 200);  // within the limit
    read_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Column("SELECT status FROM subscriptions" + where), "active");
    const auto crossed = std::chrono::steady_clock::now();
    report(300, 150);  // 1050 of 1000, none of it in the buckets yet
    ASSERT_TRUE(Eventually([&] { return Column("SELECT status FROM subscriptions" + where) == "suspended"; }));
    EXPECT_LT(std::chrono::steady_clock::now() - crossed, std::chrono::seconds(10));
    EXPECT_EQ(Column("SELECT cancel_reason FROM subscriptions" + where), "traffic_limit_exceeded");

    read_for(std::chrono::milliseconds(2000));
    std::size_t for_this = 0;
    for (const auto& j : removed) for_this += j["data"]["subscriptions"][0]["subscription_id"] == sid ? 1 : 0;
    EXPECT_EQ(for_this, 1u) << "the suspension is pushed once";
  }
}

// A writer's guard in the staging that holds another kind of value (set by
// hand, or by another program sharing the Redis) stops no traffic: the
// staging writes it anew as ours, over either path, and every byte reported
// after it is counted once.
TEST_F(NodeTrafficQuotaTest, AWritersGuardOfAnotherKindIsReplacedAndEveryByteCountedOnceOverEitherPath) {
  auto redis = infrastructure::cache::RedisClient::New(cfg_.Redis);
  const auto ctx = shared::Context::Background();
  for (const bool rest : {false, true}) {
    SCOPED_TRACE(rest ? "REST" : "websocket");
    const auto plan = NewPlan("node");
    const std::string node_token = std::string("guard-kind-token-") + (rest ? "rest" : "ws");
    const auto node = NewNode({.name = rest ? "rest-guarded" : "ws-guarded",
                               .groups = {NewGroup(plan)},
                               .token_hash = shared::utils::SHA256Hex(node_token),
                               .config_columns = "encryption_method",
                               .config_values = "'aes-128-gcm'"});
    const auto subscription = NewSubscription(
        plan, rest ? "GuardRestToken00000000000000000000000000000" : "GuardWsToken0000000000000000000000000000000");
    const std::string sid = Column("SELECT sid FROM subscriptions WHERE id = " + std::to_string(subscription));
    const std::string node_sid = Column("SELECT sid FROM nodes WHERE id = " + std::to_string(node));
    const std::string pair = "sub_traffic:" + std::to_string(node) + ":" + std::to_string(subscription);

    WsClient agent(server_->Port(), "/ws/node-agent?token=" + node_token);
    const auto report = [&](std::int64_t up, std::int64_t down) {
      const nlohmann::json items =
          nlohmann::json::array({{{"subscription_id", sid}, {"upload", up}, {"download", down}}});
      if (rest) {
        const auto r = SendRequest(server_->Port(), "POST", "/agents/" + node_sid + "/traffic", items.dump(),
                                   {{"X-Node-Token", node_token}, {"Content-Type", "application/json"}});
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(nlohmann::json::parse(r.body)["data"]["subscriptions_updated"], 1);
      } else {
        const nlohmann::json event = {{"type", "event"}, {"data", {{"event_type", "traffic"}, {"extra", items}}}};
        ASSERT_TRUE(agent.Send(event.dump()));
      }
    };
    const auto staged = [&](const char* field) {
      return redis->Do(ctx, {"HGET", pair, field}).AsOptionalString().value_or("none");
    };

    report(100, 10);
    ASSERT_TRUE(Eventually([&] { return staged("upload") == "100"; }));
    // Every writer's guard there is (this path's among them) planted as a
    // string.
    const auto writers = redis->Do(ctx, {"KEYS", "sub_traffic_writer:*"}).AsArray();
    ASSERT_FALSE(writers.empty());
    for (const auto& key : writers) redis->Do(ctx, {"SET", key.AsString(), "another program's"});

    report(200, 20);
    ASSERT_TRUE(Eventually([&] { return staged("upload") == "300"; })) << staged("upload");
    report(5, 5);
    ASSERT_TRUE(Eventually([&] { return staged("upload") == "305"; })) << staged("upload");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(staged("upload"), "305") << "counted once";
    EXPECT_EQ(staged("download"), "35");
    std::size_t guards = 0;
    for (const auto& key : writers) guards += redis->Do(ctx, {"TYPE", key.AsString()}).AsString() == "hash" ? 1 : 0;
    EXPECT_GE(guards, 1u) << "the guard this path writes is ours again";
  }
}

// Another deployment on the same Redis server (its own database and Redis
// database number, as staging beside production, or the tests side by
// side) hears the same channels. Its subscription and node ids repeat ours,
// so its changes must move nothing here: no push to our agent, no command
// of its broadcasts.
TEST_F(NodeTrafficQuotaTest, AnotherDeploymentOnTheSameRedisServerMovesNothingHere) {
  const auto plan = NewPlan("node");
  const std::string node_token = "scoped-node-agent-token";
  const auto node = NewNode({.name = "scoped",
                             .groups = {NewGroup(plan)},
                             .token_hash = shared::utils::SHA256Hex(node_token),
                             .config_columns = "encryption_method",
                             .config_values = "'aes-128-gcm'"});
  const auto subscription = NewSubscription(plan, "ScopedLinkToken000000000000000000000000000");
  const std::string sid = Column("SELECT sid FROM subscriptions WHERE id = " + std::to_string(subscription));

  // The other deployment, a whole server process of its own, up before the
  // agent connects.
  MigratedDatabase other_db("otherdeploy");
  auto other_cfg = cfg_;
  other_cfg.Database = other_db.Config();
  other_cfg.Redis = ScratchRedisConfig();
  ASSERT_EQ(other_cfg.Redis.Host, cfg_.Redis.Host);
  ASSERT_EQ(other_cfg.Redis.Port, cfg_.Redis.Port);
  auto other = interfaces::http::router::NewRouter(other_db.DB(), other_cfg, QuietLogger(), overrides_);
  other->starts.Run();

  WsClient agent(server_->Port(), "/ws/node-agent?token=" + node_token);
  // The frames that arrive within the time, or until one of type `until_type`.
  // The agent reports its status every second meanwhile, as a real one does,
  // so that the hub's status time-out never drops it however slowly the
  // other deployment comes up.
  auto last_status = std::chrono::steady_clock::time_point{};
  const auto frames_for = [&](std::chrono::milliseconds within, const std::string& until_type = "") {
    std::vector<std::string> types;
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until &&
           (until_type.empty() || types.empty() || types.back() != until_type)) {
      if (std::chrono::steady_clock::now() - last_status > std::chrono::seconds(1)) {
        EXPECT_TRUE(agent.Send(R"({"type":"status","data":{"cpu_percent":1}})"));
        last_status = std::chrono::steady_clock::now();
      }
      const auto m = agent.Read(std::chrono::milliseconds(100));
      if (!m) continue;
      const auto j = nlohmann::json::parse(m->text);
      std::string type = j.value("type", "");
      if (j.contains("data") && j["data"].is_object() && j["data"].contains("action")) {
        type += ":" + j["data"]["action"].get<std::string>();
      }
      types.push_back(type);
    }
    return types;
  };
  ASSERT_EQ(frames_for(std::chrono::milliseconds(1500)).size(), 2u) << "the configuration and the list on connect";

  const auto ctx = shared::Context::Background();
  other->hub->EventBus->PublishDeactivation(ctx, subscription, sid);
  other->hub->EventBus->PublishUpdate(ctx, subscription, sid);
  other->hub->Changes->NotifyConfigChange(ctx, node);
  other->hub->Reach->BroadcastNodeAPIURLChanged("https://other.example", "another deployment");
  EXPECT_EQ(frames_for(std::chrono::milliseconds(1500)), std::vector<std::string>{})
      << "nothing of the other deployment reaches this one's agent";

  // The same event from another process of this deployment moves it.
  infrastructure::pubsub::EventBusOptions ours;
  ours.identity = ServerChannelIdentity(*store_->DB(), cfg_.Auth.JWT.Secret, cfg_.Redis.DB);
  infrastructure::pubsub::RedisSubscriptionEventBus same(
      infrastructure::cache::RedisClient::New(cfg_.Redis), QuietLogger(),
      shared::utils::TaskLane::OnOwnPool("sub-event", 1, QuietLogger()), ours);
  same.Start();
  same.PublishUpdate(ctx, subscription, sid);
  EXPECT_EQ(frames_for(std::chrono::seconds(10), "subscription_sync"), std::vector<std::string>{"subscription_sync"});
  other->Shutdown();
}

}  // namespace
}  // namespace tavok::testing
