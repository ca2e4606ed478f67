// The node agents' REST routes over a real socket, with the node and
// subscription stores in memory and the traffic staging and status hashes
// in the real Redis: every answer an agent can get, and what lands where.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/common/services/agent_answer_memory.hpp"
#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/application/common/services/agent_requests.hpp"
#include "internal/application/common/services/agent_token_checks.hpp"
#include "internal/application/node/services/recent_activations.hpp"
#include "internal/application/node/usecases/report_node_status_use_case.hpp"
#include "internal/application/subscription/services/traffic_limit_check.hpp"
#include "internal/domain/node/node.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_clock.hpp"
#include "internal/infrastructure/cache/redis_validated_tokens.hpp"
#include "internal/infrastructure/cache/traffic_ledger.hpp"
#include "internal/infrastructure/cache/traffic_scripts.hpp"
#include "internal/infrastructure/scheduler/periodic_task.hpp"
#include "internal/infrastructure/services/subscription_traffic_buffer.hpp"
#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/middleware/agent_intake.hpp"
#include "internal/interfaces/http/middleware/node_token.hpp"
#include "internal/interfaces/http/routes/agent_routes.hpp"
#include "internal/interfaces/http/wire/agent.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/json_text.hpp"
#include "internal/shared/utils/start_pass.hpp"
#include "internal/shared/utils/task_lane.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/node_agent_fakes.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/redis_reads.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/traffic_ledger.hpp"

namespace tavok::interfaces::http {
namespace {

using namespace std::chrono;
using nlohmann::json;
using testing::HttpResponse;
namespace dn = domain::node;
namespace node_vo = domain::node::valueobjects;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kA = "node_AAAAAAAAAAAA";  // Trojan, active
const std::string kB = "node_BBBBBBBBBBBB";  // Shadowsocks 2022, inactive
const std::string kC = "node_CCCCCCCCCCCC";  // VLESS, serves nobody
const std::string kS1 = "sub_111111111111";
const std::string kS2 = "sub_222222222222";
const std::string kS3 = "sub_333333333333";  // exists, served by no node

dn::NodePtr MakeNode(std::uint64_t id, const std::string& sid, node_vo::Protocol protocol, const std::string& token,
                     node_vo::NodeStatus status) {
  dn::NodeRecord r;
  r.ID = id;
  r.SID = sid;
  r.Name = "node " + std::to_string(id);
  r.ServerAddress = node_vo::NewServerAddress("198.51.100." + std::to_string(id));
  r.AgentPort = 443;
  r.Protocol = protocol;
  r.Status = std::move(status);
  r.TokenHash = shared::utils::SHA256Hex(token);
  if (protocol.IsTrojan())
    r.TrojanConfig = node_vo::NewTrojanConfig("password123", "tcp", "", "", false, "a.example.com");
  if (protocol.IsShadowsocks()) r.EncryptionConfig = node_vo::NewEncryptionConfig("2022-blake3-aes-128-gcm");
  if (protocol.IsVLESS())
    r.VLESSConfig = node_vo::NewVLESSConfig("tcp", "", "none", "", "", false, "", "", "", "", "", "");
  return dn::ReconstructNode(std::move(r));
}

// The subscriptions handed to the quota check after each staged report.
class RecordingQuotaCheck final : public application::subscription::TrafficLimitCheck {
 public:
  void CheckAndEnforceTrafficLimit(const shared::Context&, std::uint64_t subscription_id) const override {
    std::lock_guard lock(mu);
    checked.insert(subscription_id);
  }
  void CheckAndEnforceForwardTrafficLimit(const shared::Context&, std::uint64_t) const override {}
  std::set<std::uint64_t> Checked() const {
    std::lock_guard lock(mu);
    return checked;
  }
  mutable std::mutex mu;
  mutable std::set<std::uint64_t> checked;
};

class AgentsHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    redis_ = infrastructure::cache::RedisClient::New(testing::ScratchRedisConfig());
    clock_ = std::make_shared<infrastructure::cache::RedisClock>(redis_, logs_.Logger());
    clock_->Measure(ctx_);
    cfg_.Auth.JWT.Secret = "subscriber-secret";
    nodes_->Add(MakeNode(1, kA, node_vo::Protocol::Trojan(), "token-a", node_vo::NodeStatus::Active()));
    nodes_->Add(MakeNode(2, kB, node_vo::Protocol::Shadowsocks(), "token-b", node_vo::NodeStatus::Inactive()));
    nodes_->Add(MakeNode(3, kC, node_vo::Protocol::VLESS(), "token-c", node_vo::NodeStatus::Active()));
    const auto far = system_clock::now() + hours(24 * 30);
    subscribers_->Add({11, kS1, "uuid-11", 7, "active", far}, {1});
    subscribers_->Add({12, kS2, "uuid-12", 8, "trialing", far}, {1, 2});
    subscribers_->Add({13, kS3, "uuid-13", 9, "active", far}, {});

    wire::AgentOverrides overrides;
    overrides.Buffer.flush_interval = hours(1);  // the test flushes
    traffic_ = wire::NewNodeTraffic(logs_.Logger(), redis_, clock_, overrides, requests_.Records, Ledger(redis_));
    memory_ = std::make_shared<infrastructure::cache::RedisValidatedTokenStore>(redis_);
    agent_ = wire::NewAgent(cfg_, logs_.Logger(), redis_, Ports(), traffic_, wire::NewNodeCredentials(cfg_));
    Start(traffic_, agent_);

    auto engine = std::make_shared<Engine>();
    routes::SetupAgentRoutes(*engine, agent_.AgentHandler, traffic_.Intake->Guard(),
                             agent_.NodeToken->RequireNodeTokenHeader());
    server_ = std::make_unique<testing::TestServer>(engine);
  }

  void TearDown() override {
    subscribers_->Release();
    if (agent_.HeldTrafficRetry) agent_.HeldTrafficRetry->Stop();
  }
  // As the router's start pass starts them.
  void Start(const wire::NodeTrafficDeps& traffic, const wire::AgentDeps& agent) {
    shared::utils::StartPass starts;
    wire::AddStarts(starts, pools_);
    wire::AddStarts(starts, traffic);
    wire::AddStarts(starts, agent);
    starts.Run();
  }
  // A process's traffic ledger over `redis`: each process has its own.
  std::shared_ptr<infrastructure::cache::TrafficLedger> Ledger(
      const std::shared_ptr<infrastructure::cache::RedisClient>& redis) {
    return testing::NewTrafficLedger(redis, logs_.Logger(), requests_.Records);
  }
  wire::AgentPorts Ports() {
    return {nodes_,        nodes_,  nodes_, nodes_,    subscribers_, subscribers_, notifier_,
            quota_checks_, memory_, tasks_, requests_, pools_,       activations_};
  }

  // Another server process's routes over the same stores and Redis.
  struct OtherProcess {
    wire::NodeTrafficDeps traffic;
    wire::AgentDeps agent;
    std::unique_ptr<testing::TestServer> server;
  };
  std::unique_ptr<OtherProcess> StartOtherProcess() {
    auto other = std::make_unique<OtherProcess>();
    other->traffic = wire::NewNodeTraffic(logs_.Logger(), redis_, clock_, {}, requests_.Records, Ledger(redis_));
    other->agent =
        wire::NewAgent(cfg_, logs_.Logger(), redis_, Ports(), other->traffic, wire::NewNodeCredentials(cfg_));
    Start(other->traffic, other->agent);
    auto engine = std::make_shared<Engine>();
    routes::SetupAgentRoutes(*engine, other->agent.AgentHandler, other->traffic.Intake->Guard(),
                             other->agent.NodeToken->RequireNodeTokenHeader());
    other->server = std::make_unique<testing::TestServer>(engine);
    return other;
  }

  HttpResponse Call(const std::string& method, const std::string& target, const std::string& token,
                    const std::string& body = {}, std::uint16_t port = 0) {
    Headers headers;
    if (!token.empty()) headers.emplace_back("X-Node-Token", token);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return testing::SendRequest(port != 0 ? port : server_->Port(), method, target, body, headers);
  }
  HttpResponse Traffic(const std::string& body) { return Call("POST", "/agents/" + kA + "/traffic", "token-a", body); }
  using Hash = std::map<std::string, std::string>;
  Hash HashAt(const std::string& key) { return testing::RedisHash(*redis_, key); }
  std::vector<std::string> StagedKeys() {
    std::vector<std::string> out;
    for (const auto& k : redis_->Do(ctx_, {"KEYS", "sub_traffic:*"}).AsArray()) out.push_back(k.AsString());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::LogCapture logs_;
  shared::config::Config cfg_;
  std::shared_ptr<infrastructure::cache::RedisClient> redis_;
  std::shared_ptr<infrastructure::cache::RedisClock> clock_;
  std::shared_ptr<testing::FakeNodeStore> nodes_ = std::make_shared<testing::FakeNodeStore>();
  std::shared_ptr<testing::FakeSubscriberStore> subscribers_ = std::make_shared<testing::FakeSubscriberStore>();
  std::shared_ptr<testing::RecordingAddressNotifier> notifier_ = std::make_shared<testing::RecordingAddressNotifier>();
  std::shared_ptr<RecordingQuotaCheck> quota_checks_ = std::make_shared<RecordingQuotaCheck>();
  std::shared_ptr<infrastructure::cache::RedisValidatedTokenStore> memory_;
  std::shared_ptr<shared::utils::TaskLane> tasks_ = shared::utils::TaskLane::OnOwnPool("test-task", 1, logs_.Logger());
  wire::TaskPools pools_ = wire::NewTaskPools(logs_.Logger());
  std::shared_ptr<application::node::RecentActivations> activations_ =
      std::make_shared<application::node::RecentActivations>();
  // No invalidation channel here: nothing is answered from memory.
  wire::AgentRequestDeps requests_{std::make_shared<application::common::AgentStoreCalls>(
                                       shared::utils::TaskLane::OnOwnPool("agent-store", 4, logs_.Logger())),
                                   std::make_shared<application::common::AgentAnswerMemory>(),
                                   std::make_shared<application::common::AgentRecordLimit>(logs_.Logger()), nullptr};
  wire::NodeTrafficDeps traffic_;
  wire::AgentDeps agent_;
  std::unique_ptr<testing::TestServer> server_;
  shared::Context ctx_ = shared::Context::Background();
};

const std::string kUnauthorized = R"({"ret":0,"msg":"unauthorized"})";
const std::string kDenied = R"({"success":false,"error":{"type":"error","message":"access denied"}})";
std::string Refused(int, const std::string& message) {
  return R"({"success":false,"error":{"type":"error","message":")" + message + R"("}})";
}

TEST_F(AgentsHTTPTest, OnlyTheTokenOfTheNodeInThePathGetsThrough) {
  struct Case {
    const char* name;
    std::string target, token;
    int status;
    std::string body;  // exact; empty: not checked
  };
  const std::vector<Case> cases = {
      {"no token", "/agents/" + kA + "/config", "", 401, kUnauthorized},
      {"another node's token is not this one's", "/agents/" + kA + "/config", "token-x", 401, kUnauthorized},
      {"token changed by one character", "/agents/" + kA + "/config", "token-A", 401, kUnauthorized},
      {"token in the query", "/agents/" + kA + "/config?token=token-a", "", 401, kUnauthorized},
      {"a token for another node's path", "/agents/" + kB + "/config", "token-a", 403, kDenied},
      {"a subscription id as the path", "/agents/" + kS1 + "/subscriptions", "token-a", 403, kDenied},
      {"a path id without a prefix", "/agents/nodeAAAAAAAAAAAA/config", "token-a", 403, kDenied},
      {"an inactive node is served", "/agents/" + kB + "/config", "token-b", 200, ""},
  };
  for (const auto& c : cases) {
    const auto r = Call("GET", c.target, c.token);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
  // The empty header is no token either.
  EXPECT_EQ(testing::SendRequest(server_->Port(), "GET", "/agents/" + kA + "/config", "", {{"X-Node-Token", ""}}).body,
            kUnauthorized);

  // Neither a token nor its hash reaches the log.
  const std::string hash = shared::utils::SHA256Hex("token-a");
  for (const auto& record : logs_.Records()) {
    const std::string line = record.dump();
    EXPECT_EQ(line.find("token-a"), std::string::npos) << line;
    EXPECT_EQ(line.find(hash), std::string::npos) << line;
  }
  // A refusal is recorded once, where it is answered.
  EXPECT_FALSE(logs_.WithMessage("node token validation failed").empty());
  EXPECT_TRUE(logs_.WithMessage("node token not found").empty());
}

// The rules of a report are the intake's (its case table); here, what the
// route adds: the answer, given once the traffic is in the staging, and the
// quota check of each subscription staged, after the answer.
TEST_F(AgentsHTTPTest, AReportIsAnsweredOnceItsTrafficIsStaged) {
  const auto r = Traffic(json::array({
                                         {{"subscription_id", kS1}, {"upload", 10}, {"download", 0}},
                                         {{"subscription_id", kS1}, {"upload", 5}, {"download", 5}},
                                         {{"subscription_id", kS3}, {"upload", 7}, {"download", 7}},
                                         {{"subscription_id", kS2}, {"upload", 0}, {"download", 0}},
                                     })
                             .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"success":true,"data":{"subscriptions_updated":1},)"
                    R"("message":"usage reported successfully"})");
  // Answered once staged: nothing waits in memory.
  EXPECT_EQ(StagedKeys(), (std::vector<std::string>{"sub_traffic:1:11", "sub_traffic:active"}));
  EXPECT_EQ(HashAt("sub_traffic:1:11"), (std::map<std::string, std::string>{{"download", "5"}, {"upload", "15"}}));

  EXPECT_EQ(json::parse(Traffic(json::array({{{"subscription_id", kS2}, {"upload", 1}}}).dump()).body)["data"],
            (json{{"subscriptions_updated", 1}}));
  EXPECT_EQ(json::parse(Traffic("[]").body)["data"], (json{{"subscriptions_updated", 0}}));
  EXPECT_TRUE(testing::Eventually([&] { return quota_checks_->Checked() == std::set<std::uint64_t>{11, 12}; }));
}

// A pair the staging refuses alone (counters its bytes would carry past
// their range) is not counted, and is recorded once; the other pairs of the
// report are staged and the report is answered 200: sending it again would
// be refused again. A key of another kind in a pair's place, or in the
// writer's guard's, refuses nothing: it is written anew as ours, recorded
// by name, and every pair is staged once.
TEST_F(AgentsHTTPTest, APairIsRefusedAloneForItsRangeAndAKeyOfAnotherKindIsReplaced) {
  const std::string report = json::array({{{"subscription_id", kS1}, {"upload", 10}},
                                          {{"subscription_id", kS2}, {"upload", 4}, {"download", 1}}})
                                 .dump();
  // Every writer's guard the earlier reports left, by name.
  const auto writers = [&] {
    std::vector<std::string> out;
    for (const auto& k : redis_->Do(ctx_, {"KEYS", "sub_traffic_writer:*"}).AsArray()) out.push_back(k.AsString());
    return out;
  };
  struct Case {
    const char* name;
    // What is done first: to subscription 12's pair on node A, or to the
    // guards of every writer.
    std::function<std::vector<std::string>()> spoil;
    const char* record;
    std::size_t updated;
    Hash pair;  // subscription 12's pair after the report
  };
  const std::vector<Case> cases = {
      {"its counter is at the maximum",
       [&] {
         redis_->Do(ctx_, {"HSET", "sub_traffic:1:12", "upload", "9223372036854775807"});
         return std::vector<std::string>{"sub_traffic:1:12"};
       },
       infrastructure::cache::kTrafficRefused, 1, Hash{{"upload", "9223372036854775807"}}},
      {"its hash holds another kind",
       [&] {
         redis_->Do(ctx_, {"SET", "sub_traffic:1:12", "another program's"});
         return std::vector<std::string>{"sub_traffic:1:12"};
       },
       infrastructure::cache::kTrafficKeyReplaced, 2, Hash{{"upload", "4"}, {"download", "1"}}},
      {"the writer's guard holds another kind",
       [&] {
         // A report first, so that the writer's guard is there to spoil.
         EXPECT_EQ(Traffic(json::array({{{"subscription_id", kS2}, {"upload", 6}}}).dump()).status, 200);
         redis_->Do(ctx_, {"DEL", "sub_traffic:1:12", "sub_traffic:1:11"});
         const auto keys = writers();
         EXPECT_FALSE(keys.empty());
         for (const auto& key : keys) redis_->Do(ctx_, {"SET", key, "another program's"});
         return keys;
       },
       infrastructure::cache::kTrafficKeyReplaced, 2, Hash{{"upload", "4"}, {"download", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    redis_->Do(ctx_, {"FLUSHDB"});
    const auto spoiled = c.spoil();
    const std::size_t records = logs_.WithMessage(c.record).size();
    const auto r = Traffic(report);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["data"], (json{{"subscriptions_updated", c.updated}}));
    EXPECT_EQ(HashAt("sub_traffic:1:11"), (Hash{{"upload", "10"}}));
    EXPECT_EQ(HashAt("sub_traffic:1:12"), c.pair);
    const auto recorded = logs_.WithMessage(c.record);
    ASSERT_EQ(recorded.size(), records + spoiled.size());
    if (c.record == infrastructure::cache::kTrafficRefused) {
      EXPECT_EQ(recorded.back()["subscription_id"], 12);
    } else {
      for (const auto& key : spoiled) {
        EXPECT_EQ(redis_->Do(ctx_, {"TYPE", key}).AsString(), "hash") << key;
        EXPECT_TRUE(std::any_of(recorded.begin() + static_cast<std::ptrdiff_t>(records), recorded.end(),
                                [&](const json& rec) { return rec.value("key", "") == key; }))
            << "a record names " << key;
      }
    }
    // Sent again under a new sequence, each pair staged once more.
    ASSERT_EQ(Traffic(report).status, 200);
    EXPECT_EQ(HashAt("sub_traffic:1:11"), (Hash{{"upload", "20"}}));
  }
}

// Without Redis nothing is staged, so nothing is acknowledged: the agent
// gets 503, as for a store that does not answer, and keeps its counts.
TEST_F(AgentsHTTPTest, AReportRedisCannotStageIsRefused) {
  shared::config::RedisConfig gone = testing::ScratchRedisConfig();
  gone.Port = testing::FreePort();
  auto dead = infrastructure::cache::RedisClient::New(gone);
  wire::AgentOverrides overrides;
  overrides.Committer.retry_pauses = {milliseconds(10)};
  auto traffic = wire::NewNodeTraffic(logs_.Logger(), dead, clock_, overrides, requests_.Records, Ledger(dead));
  auto agent = wire::NewAgent(cfg_, logs_.Logger(), dead, Ports(), traffic, wire::NewNodeCredentials(cfg_));
  Start(traffic, agent);
  auto engine = std::make_shared<Engine>();
  routes::SetupAgentRoutes(*engine, agent.AgentHandler, traffic.Intake->Guard(),
                           agent.NodeToken->RequireNodeTokenHeader());
  testing::TestServer server(engine);

  const auto r = testing::SendRequest(server.Port(), "POST", "/agents/" + kA + "/traffic",
                                      json::array({{{"subscription_id", kS1}, {"upload", 10}}}).dump(),
                                      {{"X-Node-Token", "token-a"}, {"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, Refused(503, "failed to process usage report"));
  EXPECT_TRUE(quota_checks_->Checked().empty());
  agent.HeldTrafficRetry->Stop();
  traffic.SubscriptionTrafficCommitter->Stop();
  traffic.SubscriptionTrafficBuffer->Stop();
}

// A database that fails or stalls never turns a good token into a 401: a
// token the store validated lately, in any process, rides the outage out;
// any other gets 503 within the bound, and a token the store refuses is
// still refused.
TEST_F(AgentsHTTPTest, AStoreOutageAnswers503AndLetsRecentlyValidatedTokensThrough) {
  const std::string unavailable = R"({"ret":0,"msg":"service unavailable"})";
  const std::string config = "/agents/" + kA + "/config";
  // A status report needs no more of the database once its token is in.
  const std::string status = "/agents/" + kA + "/status", report = R"({"cpu_percent":1})";
  ASSERT_EQ(Call("GET", config, "token-a").status, 200);
  const auto other = StartOtherProcess();

  using Lookups = testing::FakeNodeStore::TokenLookups;
  for (const Lookups mode : {Lookups::Failing, Lookups::Stalled}) {
    SCOPED_TRACE(mode == Lookups::Failing ? "failing" : "stalled");
    nodes_->token_lookups = mode;
    const auto started = steady_clock::now();
    EXPECT_EQ(Call("PUT", status, "token-a", report).status, 200);
    EXPECT_EQ(Call("PUT", status, "token-a", report, other->server->Port()).status, 200)
        << "a process that never saw the token admits it too";
    const auto refused = Call("GET", "/agents/" + kB + "/config", "token-b");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, unavailable);
    EXPECT_LT(steady_clock::now() - started, seconds(9));
  }
  // A revoked token (new token, node deleted) is forgotten by every process.
  application::common::RevokeRememberedTokens(memory_, application::common::kNodeAgents).Revoke(ctx_, 1);
  nodes_->token_lookups = Lookups::Failing;
  EXPECT_EQ(Call("PUT", status, "token-a", report).status, 503);
  EXPECT_EQ(Call("PUT", status, "token-a", report, other->server->Port()).status, 503);

  nodes_->token_lookups = Lookups::Up;
  EXPECT_EQ(Call("GET", config, "token-x").status, 401);
  EXPECT_EQ(Call("GET", config, "token-b").status, 403);  // good token, another node's path
  other->agent.HeldTrafficRetry->Stop();
}

// A request's time with the stores is one budget: once the token check
// found the store stalled, the handler asks it nothing more and answers
// at once. The pulls then answer what this process last gave the node
// (the same bytes) or 503; a status report is stored and answered 200; an
// online report, which needs the store, answers 503.
TEST_F(AgentsHTTPTest, AStalledStoreCostsARequestOneBudget) {
  requests_.Answers->OnChannelState(true);
  const std::string config = "/agents/" + kA + "/config", subscribers = "/agents/" + kA + "/subscriptions";
  const auto config_before = Call("GET", config, "token-a");
  const auto subscribers_before = Call("GET", subscribers, "token-a");
  ASSERT_EQ(config_before.status, 200);
  ASSERT_EQ(subscribers_before.status, 200);
  ASSERT_EQ(Call("GET", "/agents/" + kB + "/config", "token-b").status, 200);  // its token known, its pull not

  nodes_->token_lookups = testing::FakeNodeStore::TokenLookups::Stalled;
  nodes_->unreachable.insert(1);  // were it asked, the node would not be found
  struct Ask {
    const char* name;
    std::string method, target, token, body;
    int status;
  };
  const std::vector<Ask> asks = {
      {"config from memory", "GET", config, "token-a", "", 200},
      {"subscribers from memory", "GET", subscribers, "token-a", "", 200},
      {"subscribers never pulled", "GET", "/agents/" + kC + "/subscriptions", "token-c", "", 503},
      {"status stored", "PUT", "/agents/" + kA + "/status", "token-a", R"({"cpu_percent":3})", 200},
      {"online needs the store", "PUT", "/agents/" + kA + "/online-subscriptions", "token-a",
       R"({"subscriptions":[{"subscription_id":")" + kS1 + R"(","ip":"192.0.2.1"}]})", 503},
  };
  // Node C's token was checked once, so that memory admits it.
  nodes_->token_lookups = testing::FakeNodeStore::TokenLookups::Up;
  ASSERT_EQ(Call("GET", "/agents/" + kC + "/config", "token-c").status, 200);
  nodes_->token_lookups = testing::FakeNodeStore::TokenLookups::Stalled;
  for (const Ask& a : asks) {
    SCOPED_TRACE(a.name);
    const auto started = steady_clock::now();
    const auto r = Call(a.method, a.target, a.token, a.body);
    EXPECT_LT(steady_clock::now() - started, milliseconds(2500));
    EXPECT_EQ(r.status, a.status) << r.body;
    if (a.target == config) {
      EXPECT_EQ(r.body, config_before.body);
    }
    if (a.target == subscribers) {
      EXPECT_EQ(r.body, subscribers_before.body);
    }
  }
  EXPECT_EQ(HashAt("node:1:status").at("cpu_percent"), "3.00");

  // A change the channel announces reaches the memory: the list goes.
  requests_.Answers->OnInvalidation({"subscription", {11}, "updated", "other"});
  EXPECT_EQ(Call("GET", subscribers, "token-a").status, 503);
  EXPECT_EQ(Call("GET", config, "token-a").status, 200);
  nodes_->token_lookups = testing::FakeNodeStore::TokenLookups::Up;
  nodes_->unreachable.clear();
}

// A misconfigured agent that reports a subscription its node does not
// serve, over and over, writes one warning and then its count.
TEST_F(AgentsHTTPTest, AnAgentsRepeatedMistakeIsLoggedOnceWithACount) {
  const json stranger = json::array({{{"subscription_id", kS3}, {"upload", 10}, {"download", 1}}});
  constexpr const char* kMsg = "skipping traffic of subscriptions the node does not serve";
  const auto started = steady_clock::now();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Traffic(stranger.dump()).status, 200);
  std::cout << "1000 reports in " << duration_cast<milliseconds>(steady_clock::now() - started).count() << " ms\n";
  ASSERT_EQ(logs_.WithMessage(kMsg).size(), 1u);
  requests_.Records->AgentGone("node_id", 1);
  const auto records = logs_.WithMessage(kMsg);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].value("repeated", 0), 999);
  EXPECT_EQ(records[1].value("node_id", 0), 1);
}

// What the store cannot tell is never "not found": the configuration and
// the subscriber list answer 503 "service unavailable" while the node
// cannot be read, and 404 only for a node that is really gone.
TEST_F(AgentsHTTPTest, ANodeTheStoreCannotReadIsNoMissingNode) {
  const std::string unavailable = Refused(503, "service unavailable");
  nodes_->unreachable.insert(1);
  auto r = Call("GET", "/agents/" + kA + "/config", "token-a");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, unavailable);
  r = Call("GET", "/agents/" + kA + "/subscriptions", "token-a");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, unavailable);
  {
    std::lock_guard lock(subscribers_->mu);
    subscribers_->fail = true;
  }
  nodes_->unreachable.clear();
  // The subscriber store fails without saying why: that is no outage.
  EXPECT_EQ(Call("GET", "/agents/" + kA + "/subscriptions", "token-a").body,
            Refused(500, "failed to retrieve subscription list"));
}

// Which subscriptions a node serves is remembered, so its reports are
// staged and answered 200 while the store cannot be read; a report naming a
// subscription nobody can tell about stages nothing and answers 503 (the
// agent keeps its counts and reports them again).
TEST_F(AgentsHTTPTest, ReportsOfServedSubscriptionsAreStagedWhileTheStoreIsAway) {
  const json known = json::array({{{"subscription_id", kS1}, {"upload", 10}, {"download", 1}}});
  ASSERT_EQ(Traffic(known.dump()).status, 200);
  {
    std::lock_guard lock(subscribers_->mu);
    subscribers_->fail = true;
  }
  auto r = Traffic(known.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(HashAt("sub_traffic:1:11"), (std::map<std::string, std::string>{{"download", "2"}, {"upload", "20"}}));

  // Node B's list was never read: nothing is known of it.
  const auto started = steady_clock::now();
  r = Call("POST", "/agents/" + kB + "/traffic", "token-b",
           json::array({{{"subscription_id", kS2}, {"upload", 5}}}).dump());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, Refused(503, "failed to process usage report"));
  EXPECT_LT(steady_clock::now() - started, seconds(2));
  EXPECT_EQ(StagedKeys(), (std::vector<std::string>{"sub_traffic:1:11", "sub_traffic:active"}));

  // A stalled store: the same, within the bound (node C's list was never
  // read either); once it answers, the reports go through.
  {
    std::lock_guard lock(subscribers_->mu);
    subscribers_->fail = false;
  }
  subscribers_->Stall();
  const auto stalled = steady_clock::now();
  r = Call("POST", "/agents/" + kC + "/traffic", "token-c",
           json::array({{{"subscription_id", kS1}, {"upload", 5}}}).dump());
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_LT(steady_clock::now() - stalled, seconds(2));
  subscribers_->Release();
  EXPECT_TRUE(testing::Eventually([&] {
    r = Call("POST", "/agents/" + kC + "/traffic", "token-c",
             json::array({{{"subscription_id", kS1}, {"upload", 5}}}).dump());
    return r.status == 200;
  }));
  EXPECT_EQ(json::parse(r.body)["data"], (json{{"subscriptions_updated", 0}})) << "node C serves nobody";
  EXPECT_TRUE(testing::Eventually([&] {
    return Call("POST", "/agents/" + kB + "/traffic", "token-b",
                json::array({{{"subscription_id", kS2}, {"upload", 5}}}).dump())
               .status == 200;
  }));
}

TEST_F(AgentsHTTPTest, ABrokenTrafficBodyIsRefusedWholeAndRecordsNothing) {
  for (const std::string body : {R"({"subscription_id":"sub_111111111111","upload":1})",
                                 R"([{"subscription_id":"sub_111111111111","upload":-1}])",
                                 R"([{"subscription_id":"sub_111111111111","upload":1.5}])",
                                 R"([{"subscription_id":"sub_111111111111","upload":"5"}])",
                                 R"([{"subscription_id":"sub_111111111111","upload":9223372036854775808}])",
                                 R"([{"upload":5},{"subscription_id":"sub_111111111111","upload":5}])",
                                 R"([{"subscription_id":"","upload":5}])", "not json"}) {
    const auto r = Traffic(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, Refused(400, "invalid request body")) << body;
  }
  traffic_.SubscriptionTrafficBuffer->Flush();
  EXPECT_TRUE(StagedKeys().empty());
  EXPECT_EQ(logs_.WithMessage("invalid usage report request body").size(), 8u);
}

TEST_F(AgentsHTTPTest, AStatusReportStoresTheHashAndTellsOfAChangedAddress) {
  const std::string target = "/agents/" + kA + "/status";
  const json report = {{"cpu_percent", 50.5}, {"public_ipv4", "203.0.113.9"}, {"agent_version", "1.2.3"}};
  auto r = Call("PUT", target, "token-a", report.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"success":true,"data":{"status":"ok"},"message":"status updated successfully"})");
  EXPECT_EQ(HashAt("node:1:status").at("cpu_percent"), "50.50");
  EXPECT_EQ(HashAt("node:1:status").at("public_ipv4"), "203.0.113.9");
  ASSERT_EQ(nodes_->last_seen.size(), 1u);
  EXPECT_EQ(nodes_->last_seen[0].version, "1.2.3");
  EXPECT_TRUE(notifier_->notified.empty());  // nothing stored before: no change

  // The agent's address moves away from the stored one.
  nodes_->stored_ips[1] = {"198.51.100.1", ""};
  nodes_->fail_last_seen = true;  // does not fail the report
  json moved = report;
  moved["public_ipv4"] = "203.0.113.10";
  r = Call("PUT", target, "token-a", moved.dump());
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(notifier_->WaitFor(1, seconds(5)));
  EXPECT_EQ(notifier_->notified[0], 1u);

  EXPECT_EQ(Call("PUT", target, "token-a", R"({"memory_used":-1})").body, Refused(400, "invalid request body"));
  redis_->Do(ctx_, {"DEL", "node:1:status"});
  redis_->Do(ctx_, {"SET", "node:1:status", "not a hash"});
  r = Call("PUT", target, "token-a", report.dump());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Refused(500, "failed to process status report"));
}

// A report is one JSON value and nothing after it but blanks, as the parser
// of outside JSON reads it; a NUL byte is no end. Anything else is refused
// as any malformed report and stores nothing.
TEST_F(AgentsHTTPTest, AReportEndsWhereItsValueEnds) {
  const std::string target = "/agents/" + kA + "/status";
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::string suffix;
    bool taken;
  };
  const Case cases[] = {
      {"nothing", "", true},
      {"blanks", " \r\n\t", true},
      {"a NUL", nul, false},
      {"a NUL, then text", nul + "garbage", false},
      {"a NUL, then nesting", "}" + nul + std::string(65, '{'), false},
      {"text", " garbage", false},
  };
  int stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    redis_->Do(ctx_, {"DEL", "node:1:status"});
    const int cpu = 70 + stored;
    const std::string body = R"({"cpu_percent":)" + std::to_string(cpu) + "}" + c.suffix;
    EXPECT_EQ(shared::utils::ParseUntrustedJSON(body).is_discarded(), !c.taken);
    const auto r = Call("PUT", target, "token-a", body);
    if (c.taken) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(HashAt("node:1:status").at("cpu_percent"), std::to_string(cpu) + ".00");
      ++stored;
    } else {
      EXPECT_EQ(r.body, Refused(400, "invalid request body"));
      EXPECT_TRUE(HashAt("node:1:status").empty());
    }
  }
}

TEST_F(AgentsHTTPTest, UnfitReportedValuesAreDroppedLongOnesCutAndTheRestOfTheReportKept) {
  const std::string target = "/agents/" + kA + "/status";
  const json report = {{"cpu_percent", 12.5},
                       {"public_ipv4", "203.0.113.9.1"},
                       {"public_ipv6", "203.0.113.9"},
                       {"agent_version", "2.0.0"},
                       {"platform", "linux\x1B[2J"},
                       {"arch", "arm\xC2\x85"},
                       {"hostname", "edge\xE2\x80\xA8host"},
                       {"kernel_version", "6.1.0"}};
  const auto r = Call("PUT", target, "token-a", report.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  Hash hash = HashAt("node:1:status");
  EXPECT_EQ(hash["cpu_percent"], "12.50");
  EXPECT_EQ(hash["kernel_version"], "6.1.0");
  EXPECT_EQ(hash["agent_version"], "2.0.0");
  for (const char* dropped : {"public_ipv4", "public_ipv6", "platform", "arch", "hostname"}) {
    EXPECT_EQ(hash[dropped], "") << dropped;
  }
  ASSERT_EQ(nodes_->last_seen.size(), 1u);
  const auto& seen = nodes_->last_seen[0];
  EXPECT_EQ(seen.version, "2.0.0");
  EXPECT_EQ(seen.ipv4 + seen.ipv6 + seen.platform + seen.arch, "");
  const auto logged = logs_.WithMessage("unfit values dropped from node status report");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["fields"], json({"public_ipv4", "public_ipv6", "platform", "arch", "hostname"}));

  // Printable texts longer than their columns keep what fits, cut where a
  // character begins: hostname 255 bytes, agent_version 32, platform and
  // arch 20. Another node: node A's contact was just recorded, and is
  // recorded again only after the interval.
  std::string host, euros;
  for (int i = 0; i < 150; ++i) host += "\xC3\xA9";  // 300 bytes
  for (int i = 0; i < 6; ++i) euros += "\xE2\x82\xAC";
  const json longer = {{"agent_version", "1.2.3-" + std::string(34, 'b')},
                       {"platform", std::string(21, 'p')},
                       {"arch", "x86_" + euros},  // 22 bytes, a character across byte 20
                       {"hostname", host}};
  ASSERT_EQ(Call("PUT", "/agents/" + kB + "/status", "token-b", longer.dump()).status, 200);
  hash = HashAt("node:2:status");
  EXPECT_EQ(hash["hostname"], host.substr(0, 254));
  EXPECT_EQ(hash["agent_version"], "1.2.3-" + std::string(26, 'b'));
  EXPECT_EQ(hash["platform"], std::string(20, 'p'));
  EXPECT_EQ(hash["arch"], "x86_" + euros.substr(0, 15));
  ASSERT_EQ(nodes_->last_seen.size(), 2u);
  EXPECT_EQ(nodes_->last_seen[1].node_id, 2u);
  EXPECT_EQ(nodes_->last_seen[1].version, "1.2.3-" + std::string(26, 'b'));
  EXPECT_EQ(nodes_->last_seen[1].platform, std::string(20, 'p'));
  EXPECT_EQ(nodes_->last_seen[1].arch, "x86_" + euros.substr(0, 15));

  // Values of the right kind pass whole.
  const json fit = {{"public_ipv4", "203.0.113.9"},
                    {"public_ipv6", "2001:db8::9"},
                    {"platform", "linux"},
                    {"arch", "arm64"},
                    {"hostname", "edge-1"}};
  ASSERT_EQ(Call("PUT", target, "token-a", fit.dump()).status, 200);
  hash = HashAt("node:1:status");
  EXPECT_EQ(hash["public_ipv6"], "2001:db8::9");
  EXPECT_EQ(hash["hostname"], "edge-1");
  EXPECT_EQ(logs_.WithMessage("unfit values dropped from node status report").size(), 1u);
}

TEST_F(AgentsHTTPTest, DeepBodiesAreRefusedUnreadAndListsInTheLogStayShort) {
  // Well-formed, a megabyte, half a million levels deep.
  const std::string deep = std::string(1 << 19, '[') + std::string(1 << 19, ']');
  EXPECT_EQ(Traffic(deep).body, Refused(400, "invalid request body"));
  const auto logged = logs_.WithMessage("invalid usage report request body");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].dump().find("nested deeper than 64 levels"), std::string::npos) << logged[0];

  // A report of many subscriptions the node does not serve: each list in
  // the log is its first few and a count.
  json items = json::array();
  for (int i = 0; i < 15000; ++i) {
    items.push_back({{"subscription_id", "sub_" + std::to_string(100000000000 + i)}, {"upload", 1}});
  }
  ASSERT_EQ(Traffic(items.dump()).status, 200);
  for (const char* message :
       {"skipping traffic of subscriptions the node does not serve", "no subscription IDs found for provided SIDs"}) {
    const auto records = logs_.WithMessage(message);
    ASSERT_EQ(records.size(), 1u) << message;
    EXPECT_LT(records[0].dump().size(), 1024u) << message;
    EXPECT_EQ(records[0]["sids"].back(), "... and 14990 more (15000 in all)") << message;
  }
}

TEST_F(AgentsHTTPTest, OnlineReportsCountTheSubscriptionsThatExist) {
  const std::string target = "/agents/" + kA + "/online-subscriptions";
  auto r = Call("PUT", target, "token-a", R"({"subscriptions":[]})");
  EXPECT_EQ(r.body,
            R"({"success":true,"data":{"online_count":0},"message":"online subscriptions updated successfully"})");
  r = Call("PUT", target, "token-a",
           json{{"subscriptions",
                 {{{"subscription_id", kS1}, {"ip", "192.0.2.1"}},
                  {{"subscription_id", kS3}, {"ip", "192.0.2.2"}},
                  {{"subscription_id", "sub_unknown00000"}, {"ip", "192.0.2.3"}},
                  {{"subscription_id", "usr_123456789012"}, {"ip", "192.0.2.4"}}}}}
               .dump());
  EXPECT_EQ(json::parse(r.body)["data"]["online_count"], 2);
  for (const char* bad : {"{}", R"({"subscriptions":null})", R"({"subscriptions":[{"subscription_id":"sub_1"}]})",
                          R"({"subscriptions":[{"subscription_id":"sub_1","ip":""}]})"}) {
    EXPECT_EQ(Call("PUT", target, "token-a", bad).body, Refused(400, "invalid request body")) << bad;
  }
}

TEST_F(AgentsHTTPTest, ConfigAndSubscriberListOfTheNode) {
  auto r = Call("GET", "/agents/" + kA + "/config?node_type=vless", "token-a");
  ASSERT_EQ(r.status, 200) << r.body;
  const json config = json::parse(r.body);
  EXPECT_EQ(config["message"], "node configuration retrieved successfully");
  EXPECT_EQ(config["data"]["node_id"], kA);
  EXPECT_EQ(config["data"]["protocol"], "vless");
  EXPECT_EQ(config["data"]["sni"], "a.example.com");

  r = Call("GET", "/agents/" + kA + "/subscriptions", "token-a");
  const json list = json::parse(r.body);
  EXPECT_EQ(list["message"], "subscription list retrieved successfully");
  ASSERT_EQ(list["data"].size(), 3u);
  EXPECT_EQ(list["data"][0]["subscription_id"], kS1);
  EXPECT_EQ(list["data"][0]["name"], "user7-sub11");
  EXPECT_EQ(list["data"][0]["password"], shared::utils::HMACSHA256Hex("subscriber-secret", "uuid-11"));
  EXPECT_EQ(list["data"][2]["subscription_id"], "node-forwarding");
  EXPECT_EQ(list["data"][2]["name"], "node-forward-" + kA);

  r = Call("GET", "/agents/" + kC + "/subscriptions", "token-c");
  EXPECT_EQ(r.body, R"({"success":true,"data":[],"message":"subscription list retrieved successfully"})");

  nodes_->unreadable.insert(1);
  EXPECT_EQ(Call("GET", "/agents/" + kA + "/config", "token-a").body, Refused(404, "node not found"));
  EXPECT_EQ(Call("GET", "/agents/" + kA + "/subscriptions", "token-a").body,
            Refused(500, "failed to retrieve subscription list"));
}

TEST_F(AgentsHTTPTest, AClosedIntakeRefusesAgents) {
  ASSERT_TRUE(traffic_.Intake->Close(steady_clock::now() + seconds(1)));
  const auto r = Traffic(json::array({{{"subscription_id", kS1}, {"upload", 10}}}).dump());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, Refused(503, "server is shutting down"));
  traffic_.SubscriptionTrafficBuffer->Flush();
  EXPECT_TRUE(StagedKeys().empty());
}

}  // namespace
}  // namespace tavok::interfaces::http
