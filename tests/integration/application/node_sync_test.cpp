// The configuration and subscriber pushes to node agents, over the real
// node, rule and subscriber stores (MariaDB) and the real rule ledger
// (Redis); the hub records what would go down each websocket.
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/node/services/recent_activations.hpp"
#include "internal/application/nodesync/node_config_sync.hpp"
#include "internal/application/nodesync/subscription_sync.hpp"
#include "internal/domain/forward/forward_rule.hpp"
#include "internal/domain/node/server_credentials.hpp"
#include "internal/infrastructure/adapters/node_group_directory_adapter.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_suspended_rule_ledger.hpp"
#include "internal/infrastructure/repository/forward_rule_repository.hpp"
#include "internal/infrastructure/repository/node_repository.hpp"
#include "internal/infrastructure/repository/node_subscriber_repository.hpp"
#include "internal/infrastructure/repository/node_sync_repository.hpp"
#include "internal/infrastructure/repository/resource_group_repository.hpp"
#include "internal/infrastructure/repository/subscription_repository.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/id/id.hpp"
#include "tests/support/agent_seed.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/forward_fixtures.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/node_fixtures.hpp"
#include "tests/support/nodesync_fakes.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::testing {
namespace {

using application::nodesync::SyncSubscription;
using nlohmann::json;
using shared::Context;
namespace dn = domain::node;
namespace node_vo = domain::node::valueobjects;

constexpr char kKey[] = "subscriber-key-for-tests";

// The agent hub as the pushes see it: which nodes are connected, what each
// was sent, and which refuse their frames.
class RecordingHub final : public application::nodesync::NodeSyncHub {
 public:
  bool IsNodeOnline(std::uint64_t node_id) const override {
    std::lock_guard lock(mu_);
    return online_.contains(node_id);
  }
  void SendMessageToNode(std::uint64_t node_id, std::string frame) override {
    std::this_thread::sleep_for(delay_.load());
    std::lock_guard lock(mu_);
    if (full_.contains(node_id)) throw std::runtime_error("send channel full");
    frames_[node_id].push_back(json::parse(frame));
  }
  void Connect(std::uint64_t id) {
    std::lock_guard lock(mu_);
    online_.insert(id);
  }
  // Every send takes this long (a large fleet).
  void Slow(std::chrono::milliseconds delay) { delay_ = delay; }
  void Jam(std::uint64_t id) {
    std::lock_guard lock(mu_);
    full_.insert(id);
  }
  std::vector<json> Frames(std::uint64_t id) const {
    std::lock_guard lock(mu_);
    auto it = frames_.find(id);
    return it == frames_.end() ? std::vector<json>{} : it->second;
  }
  std::size_t NodesSentTo() const {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  void Forget() {
    std::lock_guard lock(mu_);
    frames_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
  std::set<std::uint64_t> online_, full_;
  std::map<std::uint64_t, std::vector<json>> frames_;
};

// Forward-agent notices, as (agent, rule, change) lines.
class RecordingForwardSyncer final : public application::nodesync::ForwardRuleConfigSyncNotifier {
 public:
  void NotifyRuleChange(const Context&, std::uint64_t agent_id, const std::string& rule_sid,
                        std::string_view change_type) override {
    std::lock_guard lock(mu_);
    lines_.insert(std::to_string(agent_id) + " " + rule_sid + " " + std::string(change_type));
  }
  std::multiset<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::multiset<std::string> lines_;
};

class NodeSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    db_ = std::make_unique<MigratedDatabase>("nodesync");
    raw_ = std::make_unique<soci::session>(soci::mysql, SociConnectString(db_->Config()));
    nodes_ = infrastructure::repository::NewNodeRepository(db_->DB(), QuietLogger());
    rules_ = infrastructure::repository::NewForwardRuleRepository(db_->DB(), QuietLogger());
    redis_ = infrastructure::cache::RedisClient::New(TestRedisConfig());
    ledger_ = std::make_shared<infrastructure::cache::RedisSuspendedRuleLedger>(redis_);
    store_ = std::make_shared<infrastructure::repository::NodeSyncRepository>(db_->DB());

    application::nodesync::SubscriptionSyncDeps deps;
    deps.Nodes = nodes_;
    deps.Subscribers = std::make_shared<infrastructure::repository::NodeSubscriberRepository>(db_->DB(), QuietLogger());
    deps.Groups = std::make_shared<infrastructure::adapters::PlanGroupReaderAdapter>(
        std::make_shared<infrastructure::repository::ResourceGroupRepositoryImpl>(db_->DB(), QuietLogger()));
    deps.ForwardRules = rules_;
    deps.RuleLedger = ledger_;
    deps.Hub = hub_;
    deps.Events = std::make_shared<UnheardEventPublisher>();
    deps.Activations = activations_;
    deps.ForwardAgents = forward_;
    deps.Credentials = credentials_;
    deps.SubscriberKey = [] { return std::string(kKey); };
    deps.Pushes = shared::utils::TaskLane::OnOwnPool("sub-push", 2, QuietLogger());
    deps_ = deps;
    sync_ = std::make_shared<application::nodesync::SubscriptionSyncService>(deps, QuietLogger());
  }

  std::uint64_t Group(std::uint64_t plan, const std::string& status = "active") {
    return SeedResourceGroup(*raw_, plan, status);
  }

  dn::NodePtr Node(const std::string& name, node_vo::Protocol protocol, std::vector<std::uint64_t> groups,
                   const std::string& method = "aes-256-gcm") {
    auto p = NodeParams(name, protocol);
    if (protocol.IsShadowsocks()) p.EncryptionConfig = node_vo::NewEncryptionConfig(method);
    auto n = dn::NewNode(p, [] { return shared::id::NewNodeID(); });
    n->SetGroupIDs(std::move(groups));
    n->GenerateAPIToken();
    nodes_->Create(Context::Background(), *n);
    return n;
  }

  static SyncSubscription Subscription(std::uint64_t plan, const std::string& status = "active",
                                       std::chrono::hours left = std::chrono::hours(24 * 30)) {
    return SyncSubscription{42, "sub_fortytwo", "uuid-42", 7, plan, status, shared::biztime::NowUTC() + left};
  }

  // A rule of the subscription with the given status, stored.
  domain::forward::ForwardRule Rule(const std::string& name, std::uint64_t subscription, bool enabled,
                                    std::vector<std::uint64_t> chain = {}, std::uint16_t port = 10001) {
    auto p = forward_fixtures::DirectParams();
    p.Name = name;
    p.ListenPort = port;
    p.SubscriptionID = subscription;
    if (!chain.empty()) {
      p.RuleType = domain::forward::valueobjects::ForwardRuleType::Chain();
      p.ChainAgentIDs = std::move(chain);
    }
    auto r = domain::forward::NewForwardRule(p, [] { return shared::id::NewForwardRuleID(); });
    if (enabled) r.Enable();
    rules_->Create(Context::Background(), r);
    return r;
  }

  std::map<std::string, bool> RuleStates(std::uint64_t subscription) {
    std::map<std::string, bool> out;
    for (const auto& r : rules_->ListBySubscriptionID(Context::Background(), subscription)) {
      out[r.Name()] = r.IsEnabled();
    }
    return out;
  }

  std::unique_ptr<MigratedDatabase> db_;
  std::unique_ptr<soci::session> raw_;
  std::shared_ptr<dn::NodeRepository> nodes_;
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<infrastructure::cache::RedisClient> redis_;
  std::shared_ptr<infrastructure::cache::RedisSuspendedRuleLedger> ledger_;
  std::shared_ptr<infrastructure::repository::NodeSyncRepository> store_;
  application::nodesync::SubscriptionSyncDeps deps_;
  std::shared_ptr<RecordingHub> hub_ = std::make_shared<RecordingHub>();
  std::shared_ptr<application::node::RecentActivations> activations_ =
      std::make_shared<application::node::RecentActivations>();
  std::shared_ptr<RecordingForwardSyncer> forward_ = std::make_shared<RecordingForwardSyncer>();
  std::shared_ptr<const dn::NodeServerCredentials> credentials_ =
      std::make_shared<dn::NodeServerCredentials>(dn::ServerCredentialKeys{"trojan-key", "ss-key", "ss2022-key"});
  std::shared_ptr<application::nodesync::SubscriptionSyncService> sync_;
};

// ---- one subscription to the connected nodes of its plan

// Every port the sync calls is there from the start: one left out stops
// the composition, naming it, instead of a change that reaches no one.
TEST_F(NodeSyncTest, ASyncWithoutOneOfItsPortsIsNotBuilt) {
  using Deps = application::nodesync::SubscriptionSyncDeps;
  const std::vector<std::pair<std::string, std::function<void(Deps&)>>> cases = {
      {"node repository", [](Deps& d) { d.Nodes = nullptr; }},
      {"subscriber source", [](Deps& d) { d.Subscribers = nullptr; }},
      {"plan group reader", [](Deps& d) { d.Groups = nullptr; }},
      {"forward rule repository", [](Deps& d) { d.ForwardRules = nullptr; }},
      {"suspended rule ledger", [](Deps& d) { d.RuleLedger = nullptr; }},
      {"node hub", [](Deps& d) { d.Hub = nullptr; }},
      {"event publisher", [](Deps& d) { d.Events = nullptr; }},
      {"activation notices", [](Deps& d) { d.Activations = nullptr; }},
      {"forward agent notifier", [](Deps& d) { d.ForwardAgents = nullptr; }},
      {"server credentials", [](Deps& d) { d.Credentials = nullptr; }},
      {"subscriber key", [](Deps& d) { d.SubscriberKey = nullptr; }},
      {"push lane", [](Deps& d) { d.Pushes = nullptr; }},
  };
  for (const auto& [missing, leave_out] : cases) {
    Deps deps = deps_;
    leave_out(deps);
    ExpectRefusedWith("SubscriptionSyncService: no " + missing,
                      [&] { application::nodesync::SubscriptionSyncService sync(deps, QuietLogger()); });
  }
}

TEST_F(NodeSyncTest, AChangeReachesTheConnectedNodesOfThePlansActiveGroups) {
  const std::uint64_t plan = 3;
  const auto active = Group(plan);
  const auto inactive = Group(plan, "inactive");
  auto ss = Node("ss", node_vo::Protocol::Shadowsocks(), {active}, "2022-blake3-aes-128-gcm");
  auto trojan = Node("trojan", node_vo::Protocol::Trojan(), {active, inactive});
  auto offline = Node("offline", node_vo::Protocol::VLESS(), {active});
  auto elsewhere = Node("elsewhere", node_vo::Protocol::Trojan(), {inactive});
  for (const auto& n : {ss, trojan, elsewhere}) hub_->Connect(n->ID());

  sync_->NotifySubscriptionChange(Context::Background(), Subscription(plan), "added");

  EXPECT_EQ(hub_->NodesSentTo(), 2u);
  const auto ss_frames = hub_->Frames(ss->ID());
  ASSERT_EQ(ss_frames.size(), 1u);
  EXPECT_EQ(ss_frames[0]["type"], "subscription_sync");
  EXPECT_EQ(ss_frames[0]["node_id"], ss->SID());
  EXPECT_EQ(ss_frames[0]["data"]["change_type"], "added");
  const auto record = ss_frames[0]["data"]["subscriptions"][0];
  EXPECT_EQ(record["subscription_id"], "sub_fortytwo");
  EXPECT_EQ(record["name"], "user7-sub42");
  // The 16-byte key of the node's 2022 method, and the hex form for Trojan.
  EXPECT_EQ(record["password"].get<std::string>().size(), 24u);
  const auto trojan_record = hub_->Frames(trojan->ID()).at(0)["data"]["subscriptions"][0];
  EXPECT_EQ(trojan_record["password"].get<std::string>().size(), 64u);
  EXPECT_EQ(record["expire_time"], trojan_record["expire_time"]);
}

TEST_F(NodeSyncTest, TheChangeSentFollowsTheSubscriptionAsItStands) {
  const std::uint64_t plan = 4;
  auto n = Node("edge", node_vo::Protocol::Trojan(), {Group(plan)});
  hub_->Connect(n->ID());
  struct Case {
    const char* what;
    SyncSubscription subscription;
    const char* requested;
    const char* sent;
    bool password;
  };
  const std::vector<Case> cases = {
      {"an activation", Subscription(plan), "added", "added", true},
      {"a suspension", Subscription(plan, "suspended"), "removed", "removed", false},
      {"an activation handled after a later suspension", Subscription(plan, "suspended"), "added", "removed", false},
      {"a suspension handled after a later activation", Subscription(plan, "trialing"), "removed", "added", true},
      {"an activation of a subscription that already ended", Subscription(plan, "active", -std::chrono::hours(1)),
       "added", "removed", false},
      {"a renewal", Subscription(plan), "updated", "updated", true},
  };
  for (const auto& c : cases) {
    hub_->Forget();
    sync_->NotifySubscriptionChange(Context::Background(), c.subscription, c.requested);
    const auto frames = hub_->Frames(n->ID());
    ASSERT_EQ(frames.size(), 1u) << c.what;
    EXPECT_EQ(frames[0]["data"]["change_type"], c.sent) << c.what;
    const auto record = frames[0]["data"]["subscriptions"][0];
    EXPECT_EQ(record["password"].get<std::string>().empty(), !c.password) << c.what;
    EXPECT_EQ(record["name"], c.password ? "user7-sub42" : "sub_fortytwo") << c.what;
  }
}

TEST_F(NodeSyncTest, NothingIsSentWithoutAnActiveGroupAndOneRefusingNodeStopsNoOther) {
  const std::uint64_t plan = 5;
  auto lone = Node("lone", node_vo::Protocol::Trojan(), {Group(plan, "inactive")});
  hub_->Connect(lone->ID());
  sync_->NotifySubscriptionChange(Context::Background(), Subscription(plan), "added");
  sync_->NotifySubscriptionChange(Context::Background(), Subscription(99), "added");
  EXPECT_EQ(hub_->NodesSentTo(), 0u);

  const auto group = Group(6);
  auto jammed = Node("jammed", node_vo::Protocol::Trojan(), {group});
  auto fine = Node("fine", node_vo::Protocol::Trojan(), {group});
  hub_->Connect(jammed->ID());
  hub_->Connect(fine->ID());
  hub_->Jam(jammed->ID());
  EXPECT_NO_THROW(sync_->NotifySubscriptionChange(Context::Background(), Subscription(6), "added"));
  EXPECT_EQ(hub_->Frames(fine->ID()).size(), 1u);
}

// ---- the whole list when a node connects

TEST_F(NodeSyncTest, AConnectingNodeGetsItsEligibleSubscribersAndItsForwardingEntry) {
  const std::uint64_t plan = 7;
  const auto group = Group(plan);
  auto trojan = Node("trojan", node_vo::Protocol::Trojan(), {group});
  auto vless = Node("vless", node_vo::Protocol::VLESS(), {Group(8)});
  hub_->Connect(trojan->ID());
  hub_->Connect(vless->ID());
  SeedSubscription(*raw_, "sub_one", plan, "active", 11);
  SeedSubscription(*raw_, "sub_two", plan, "suspended", 12);

  sync_->SyncSubscriptionsOnNodeConnect(Context::Background(), trojan->ID());
  auto data = hub_->Frames(trojan->ID()).at(0)["data"];
  EXPECT_EQ(data["change_type"], "added");
  ASSERT_EQ(data["subscriptions"].size(), 2u) << data.dump();
  EXPECT_EQ(data["subscriptions"][0]["subscription_id"], "sub_one");
  EXPECT_EQ(data["subscriptions"][1]["subscription_id"], "node-forwarding");
  EXPECT_EQ(data["subscriptions"][1]["name"], "node-forward-" + trojan->SID());
  EXPECT_EQ(data["subscriptions"][1]["password"], credentials_->GenerateTrojanServerPassword(trojan->TokenHash()));

  // Nobody to admit and no server password: the message without the list.
  sync_->SyncSubscriptionsOnNodeConnect(Context::Background(), vless->ID());
  data = hub_->Frames(vless->ID()).at(0)["data"];
  EXPECT_EQ(data["change_type"], "added");
  EXPECT_FALSE(data.contains("subscriptions"));
}

// ---- forwarding rules follow the subscription

TEST_F(NodeSyncTest, AnActivationSwitchesBackOnOnlyTheRulesItsDeactivationSwitchedOff) {
  const std::uint64_t sub = 42;
  redis_->Del(Context::Background(), {infrastructure::cache::RedisSuspendedRuleLedger::Key(sub)});
  Rule("web", sub, true, {}, 10001);
  const auto chain = Rule("chain", sub, true, {3, 4}, 10002);
  Rule("owner-off", sub, false, {}, 10003);
  const auto s = Subscription(0, "suspended");

  sync_->NotifySubscriptionDeactivation(Context::Background(), s);
  EXPECT_EQ(RuleStates(sub), (std::map<std::string, bool>{{"chain", false}, {"owner-off", false}, {"web", false}}));
  // The chain rule's entry agent and both chain agents hear of it.
  std::multiset<std::string> lines = forward_->Lines();
  EXPECT_EQ(lines.count("3 " + chain.SID() + " removed") + lines.count("4 " + chain.SID() + " removed"), 2u);
  EXPECT_EQ(lines.size(), 4u);

  sync_->NotifySubscriptionActivation(Context::Background(), Subscription(0));
  EXPECT_EQ(RuleStates(sub), (std::map<std::string, bool>{{"chain", true}, {"owner-off", false}, {"web", true}}));
  EXPECT_EQ(forward_->Lines().size(), 8u);

  // The record is spent: an activation with nothing recorded changes nothing.
  sync_->NotifySubscriptionActivation(Context::Background(), Subscription(0));
  EXPECT_EQ(ledger_->Recorded(Context::Background(), sub).size(), 0u);
  EXPECT_EQ(RuleStates(sub)["owner-off"], false);
}

// ---- events of other processes

TEST_F(NodeSyncTest, AnEventIsPushedAsTheSubscriptionIsWhenItIsHandled) {
  const std::uint64_t plan = 9;
  auto n = Node("edge", node_vo::Protocol::Trojan(), {Group(plan)});
  hub_->Connect(n->ID());
  const auto suspended = SeedSubscription(*raw_, "sub_late", plan, "suspended");
  application::nodesync::SubscriptionEventHandler handler(store_, sync_, QuietLogger());

  handler.HandleEvent(Context::Background(), {suspended, "sub_late", "activation", 0, ""});
  auto frames = hub_->Frames(n->ID());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["data"]["change_type"], "removed");

  for (const auto& e : std::vector<application::nodesync::SubscriptionChangeEvent>{
           {suspended, "sub_late", "renamed", 0, ""}, {987654, "sub_gone", "activation", 0, ""}}) {
    handler.HandleEvent(Context::Background(), e);
  }
  EXPECT_EQ(hub_->Frames(n->ID()).size(), 1u);
}

// ---- pushes of stored changes

// The subscription use cases hand over their pushes and go on at once; the
// pushes run in the order of the changes of each subscription.
TEST_F(NodeSyncTest, PushesOfStoredChangesRunOffTheCallerInOrderPerSubscription) {
  const std::uint64_t plan = 10;
  const auto group = Group(plan);
  std::vector<dn::NodePtr> fleet;
  for (int i = 0; i < 3; ++i) {
    fleet.push_back(Node("edge" + std::to_string(i), node_vo::Protocol::Trojan(), {group}));
    hub_->Connect(fleet.back()->ID());
  }
  hub_->Slow(std::chrono::milliseconds(100));
  const auto id = SeedSubscription(*raw_, "sub_order", plan, "active");
  auto subscription = infrastructure::repository::SubscriptionRepositoryImpl(db_->DB(), QuietLogger())
                          .GetByID(Context::Background(), id);
  ASSERT_TRUE(subscription);

  const auto started = std::chrono::steady_clock::now();
  subscription->Suspend("test");
  sync_->NotifySubscriptionDeactivation(Context::Background(), *subscription);
  subscription->Unsuspend();
  sync_->NotifySubscriptionActivation(Context::Background(), *subscription);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));

  sync_->WaitPushes();
  for (const auto& n : fleet) {
    const auto frames = hub_->Frames(n->ID());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["data"]["change_type"], "removed");
    EXPECT_EQ(frames[1]["data"]["change_type"], "added");
  }
}

// ---- the configuration push

class NodeConfigSyncTest : public NodeSyncTest {};

TEST_F(NodeConfigSyncTest, EachPushCarriesTheNextVersionAndTheRecordOfItsProtocol) {
  application::nodesync::NodeConfigSyncService config(nodes_, hub_, credentials_, QuietLogger());
  auto ss = Node("ss", node_vo::Protocol::Shadowsocks(), {}, "2022-blake3-aes-256-gcm");
  auto vless = Node("vless", node_vo::Protocol::VLESS(), {});
  auto away = Node("away", node_vo::Protocol::Trojan(), {});
  hub_->Connect(ss->ID());
  hub_->Connect(vless->ID());

  config.NotifyConfigChange(Context::Background(), away->ID());
  config.FullSyncToNode(Context::Background(), ss->ID());
  config.NotifyConfigChange(Context::Background(), vless->ID());
  EXPECT_EQ(hub_->Frames(away->ID()).size(), 0u);

  const auto ss_msg = hub_->Frames(ss->ID()).at(0);
  EXPECT_EQ(ss_msg["type"], "config_sync");
  EXPECT_EQ(ss_msg["data"]["version"], 1);
  EXPECT_EQ(ss_msg["data"]["full_sync"], true);
  const auto ss_config = ss_msg["data"]["config"];
  EXPECT_EQ(ss_config["protocol"], "shadowsocks");
  EXPECT_EQ(ss_config["server_key"].get<std::string>().size(), 44u);
  EXPECT_EQ(ss_config["transport_protocol"], "tcp");
  EXPECT_FALSE(ss_config.contains("enable_vless"));

  EXPECT_FALSE(ss_config.contains("plugin"));

  const auto vless_msg = hub_->Frames(vless->ID()).at(0);
  EXPECT_EQ(vless_msg["data"]["version"], 2);
  EXPECT_EQ(vless_msg["data"]["full_sync"], false);
  const auto vless_config = vless_msg["data"]["config"];
  EXPECT_EQ(vless_config["protocol"], "vless");
  EXPECT_EQ(vless_config["vless_flow"], "xtls-rprx-vision");
  EXPECT_EQ(vless_config["vless_reality_public_key"], "pbk");
}

// The agent of a node with a plugin is pushed the plugin its clients are
// told to run, as the REST record carries it.
TEST_F(NodeConfigSyncTest, AShadowsocksPushCarriesThePluginAndItsOptions) {
  application::nodesync::NodeConfigSyncService config(nodes_, hub_, credentials_, QuietLogger());
  auto p = NodeParams("obfs", node_vo::Protocol::Shadowsocks());
  p.EncryptionConfig = node_vo::NewEncryptionConfig("chacha20-ietf-poly1305");
  p.PluginConfig = node_vo::NewPluginConfig("obfs-local", node_vo::PluginOpts{{"obfs", "http"}, {"obfs-host", "a.b"}});
  auto n = dn::NewNode(p, [] { return shared::id::NewNodeID(); });
  n->GenerateAPIToken();
  nodes_->Create(Context::Background(), *n);
  hub_->Connect(n->ID());

  config.FullSyncToNode(Context::Background(), n->ID());
  const auto pushed = hub_->Frames(n->ID()).at(0)["data"]["config"];
  EXPECT_EQ(pushed["plugin"], "obfs-local");
  EXPECT_EQ(pushed["plugin_opts"], "obfs=http;obfs-host=a.b");
  EXPECT_EQ(pushed["transport_protocol"], "tcp");
}

}  // namespace
}  // namespace tavok::testing
