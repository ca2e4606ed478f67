// The configuration and subscriber pushes to node agents, over the real
// node, rule and subscriber stores (MariaDB) and the real record of
// switched-off rules that earlier versions kept (Redis); the hub records
// what would go down each websocket.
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
#include "internal/shared/db/transaction.hpp"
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

// Transactions whose commit fails, while `fail` is set, once the function
// has written: everything it wrote is rolled back.
class FailingAfterWrites final : public shared::db::TransactionManager {
 public:
  using TransactionManager::TransactionManager;
  void RunInTransaction(const Context& ctx, const std::function<void(const Context&)>& fn) const override {
    TransactionManager::RunInTransaction(ctx, [&](const Context& tx) {
      fn(tx);
      if (fail) throw std::runtime_error("commit refused (injected)");
    });
  }
  std::atomic<bool> fail{true};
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
    deps.Subscriptions = store_;
    deps.Transactions = shared::db::NewTransactionManager(db_->DB());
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

  // The stored subscription as every push reads it.
  SyncSubscription Row(std::uint64_t id) {
    auto row = store_->GetByID(Context::Background(), id);
    EXPECT_TRUE(row) << id;
    return row.value_or(SyncSubscription{});
  }
  void SetStatus(std::uint64_t id, const std::string& status) {
    const unsigned long long key = id;
    *raw_ << "UPDATE subscriptions SET status = :s WHERE id = :id", soci::use(status, "s"), soci::use(key, "id");
  }
  // The change type of each frame a node was sent for the subscription.
  std::vector<std::string> ChangesFor(std::uint64_t node, const std::string& sid) {
    std::vector<std::string> out;
    for (const auto& f : hub_->Frames(node)) {
      for (const auto& r : f["data"].value("subscriptions", json::array())) {
        if (r["subscription_id"] == sid) out.push_back(f["data"]["change_type"]);
      }
    }
    return out;
  }

  std::map<std::string, bool> RuleStates(std::uint64_t subscription) {
    std::map<std::string, bool> out;
    for (const auto& r : rules_->ListBySubscriptionID(Context::Background(), subscription)) {
      out[r.Name()] = r.IsEnabled();
    }
    return out;
  }
  // The rules marked as switched off with the subscription, by name.
  std::set<std::string> Marked(std::uint64_t subscription) {
    std::set<std::string> out;
    for (const auto& r : rules_->ListBySubscriptionID(Context::Background(), subscription)) {
      if (r.SwitchedOffWithSubscription()) out.insert(r.Name());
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
      {"subscription reader", [](Deps& d) { d.Subscriptions = nullptr; }},
      {"transactions", [](Deps& d) { d.Transactions = nullptr; }},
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
  const std::uint64_t sub = SeedSubscription(*raw_, "sub_rules", 0, "suspended");
  redis_->Del(Context::Background(), {infrastructure::cache::RedisSuspendedRuleLedger::Key(sub)});
  Rule("web", sub, true, {}, 10001);
  const auto chain = Rule("chain", sub, true, {3, 4}, 10002);
  Rule("owner-off", sub, false, {}, 10003);

  sync_->NotifySubscriptionDeactivation(Context::Background(), Row(sub));
  EXPECT_EQ(RuleStates(sub), (std::map<std::string, bool>{{"chain", false}, {"owner-off", false}, {"web", false}}));
  // The chain rule's entry agent and both chain agents hear of it.
  std::multiset<std::string> lines = forward_->Lines();
  EXPECT_EQ(lines.count("3 " + chain.SID() + " removed") + lines.count("4 " + chain.SID() + " removed"), 2u);
  EXPECT_EQ(lines.size(), 4u);

  SetStatus(sub, "active");
  sync_->NotifySubscriptionActivation(Context::Background(), Row(sub));
  EXPECT_EQ(RuleStates(sub), (std::map<std::string, bool>{{"chain", true}, {"owner-off", false}, {"web", true}}));
  EXPECT_EQ(forward_->Lines().size(), 8u);

  // The record is spent: an activation with nothing recorded switches
  // nothing on, and tells the agents again of the rules that are on (a
  // notice read while the subscription was not usable told them nothing),
  // never of an owner's rule switched off.
  sync_->NotifySubscriptionActivation(Context::Background(), Row(sub));
  EXPECT_EQ(ledger_->Recorded(Context::Background(), sub).size(), 0u);
  EXPECT_EQ(RuleStates(sub), (std::map<std::string, bool>{{"chain", true}, {"owner-off", false}, {"web", true}}));
  lines = forward_->Lines();
  EXPECT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines.count("3 " + chain.SID() + " added") + lines.count("4 " + chain.SID() + " added"), 4u);
}

// A change told after a later one was stored (its request was slow to get
// there) is told as the row stands: its push and its forward rules' switch
// follow the row, whatever the change asked and whatever its copy says.
TEST_F(NodeSyncTest, AChangeToldLateIsToldAsTheRowStands) {
  const std::uint64_t plan = 11;
  auto n = Node("edge", node_vo::Protocol::Trojan(), {Group(plan)});
  hub_->Connect(n->ID());
  auto subscriptions = infrastructure::repository::SubscriptionRepositoryImpl(db_->DB(), QuietLogger());
  struct Case {
    const char* what;
    const char* told;    // the change the late call tells
    const char* copy;    // the status its copy has
    const char* row;     // the status stored since
    bool rules_were_on;  // before the call (off: switched off by a suspension)
    const char* sent;
    bool rules_on;
  };
  const std::vector<Case> cases = {
      {"an activation told after a later suspension", "activation", "active", "suspended", true, "removed", false},
      {"a deactivation told after a later unsuspension", "deactivation", "suspended", "active", false, "added", true},
      {"a renewal told after a later cancellation", "update", "active", "cancelled", false, "removed", false},
      {"an activation told after a later cancellation", "activation", "active", "cancelled", true, "removed", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sid = "sub_late" + std::to_string(++i);
    const std::uint64_t id = SeedSubscription(*raw_, sid, plan, c.copy);
    redis_->Del(Context::Background(), {infrastructure::cache::RedisSuspendedRuleLedger::Key(id)});
    Rule("rule" + std::to_string(i), id, true, {}, static_cast<std::uint16_t>(10100 + i));
    if (!c.rules_were_on) {
      SetStatus(id, "suspended");
      sync_->NotifySubscriptionDeactivation(Context::Background(), Row(id));
      ASSERT_EQ(RuleStates(id)["rule" + std::to_string(i)], false);
      SetStatus(id, c.copy);
    }
    auto copy = subscriptions.GetByID(Context::Background(), id);
    ASSERT_TRUE(copy);
    SetStatus(id, c.row);
    hub_->Forget();
    const std::string told = c.told;
    if (told == "activation") sync_->NotifySubscriptionActivation(Context::Background(), *copy);
    if (told == "deactivation") sync_->NotifySubscriptionDeactivation(Context::Background(), *copy);
    if (told == "update") sync_->NotifySubscriptionUpdate(Context::Background(), *copy);
    sync_->WaitPushes();
    EXPECT_EQ(ChangesFor(n->ID(), sid), std::vector<std::string>{c.sent});
    EXPECT_EQ(RuleStates(id)["rule" + std::to_string(i)], c.rules_on);
  }
}

// Two processes' switches of one subscription's rules end as the row
// says: each locks the row, and no change of it is stored, until it has
// decided and written. Here an unsuspension's switch has read what to
// switch back on when a suspension is stored and switched by another
// process: the suspension waits for the lock, then finds the rules on and
// switches them off again.
TEST_F(NodeSyncTest, ASwitchHoldsTheRowSoThatTheLastStoredChangeDecides) {
  const std::uint64_t sub = SeedSubscription(*raw_, "sub_racing", 0, "suspended");
  redis_->Del(Context::Background(), {infrastructure::cache::RedisSuspendedRuleLedger::Key(sub)});
  Rule("racing", sub, true, {}, 10200);
  sync_->NotifySubscriptionDeactivation(Context::Background(), Row(sub));
  ASSERT_EQ(RuleStates(sub)["racing"], false);

  // The unsuspending process's ledger stops for a while once it has been
  // asked what to switch back on.
  class PausingLedger final : public application::nodesync::SuspendedRuleLedger {
   public:
    explicit PausingLedger(std::shared_ptr<application::nodesync::SuspendedRuleLedger> inner)
        : inner_(std::move(inner)) {}
    std::vector<std::uint64_t> Recorded(const Context& ctx, std::uint64_t id) override {
      auto out = inner_->Recorded(ctx, id);
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return out;
    }
    void Forget(const Context& ctx, std::uint64_t id, const std::vector<std::uint64_t>& rules) override {
      inner_->Forget(ctx, id, rules);
    }
    std::atomic<bool> inside{false};

   private:
    std::shared_ptr<application::nodesync::SuspendedRuleLedger> inner_;
  };
  auto pausing = std::make_shared<PausingLedger>(ledger_);
  application::nodesync::SubscriptionSyncDeps unsuspending = deps_;
  unsuspending.RuleLedger = pausing;
  unsuspending.Pushes = shared::utils::TaskLane::OnOwnPool("sub-push-2", 2, QuietLogger());
  auto other = std::make_shared<application::nodesync::SubscriptionSyncService>(unsuspending, QuietLogger());

  SetStatus(sub, "active");
  std::thread unsuspension([&] { other->NotifySubscriptionActivation(Context::Background(), Row(sub)); });
  while (!pausing->inside) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread suspension([&] {
    SetStatus(sub, "suspended");
    sync_->NotifySubscriptionDeactivation(Context::Background(), Row(sub));
  });
  unsuspension.join();
  suspension.join();
  EXPECT_EQ(Row(sub).Status, "suspended");
  EXPECT_EQ(RuleStates(sub)["racing"], false);
  EXPECT_EQ(Marked(sub), std::set<std::string>{"racing"}) << "an unsuspension switches it back on";
}

// A switch's transaction that fails after its writes (its commit refused,
// here by a failure injected once the switch has written) leaves the rules
// and their marks as they were, and no agent hears of it; what an earlier
// version recorded in Redis is kept for the next activation, which switches
// those rules on too and then forgets them.
TEST_F(NodeSyncTest, ASwitchThatIsNotCommittedChangesNothingAndTellsNobody) {
  auto failing = std::make_shared<FailingAfterWrites>(db_->DB());
  application::nodesync::SubscriptionSyncDeps deps = deps_;
  deps.Transactions = failing;
  deps.Pushes = shared::utils::TaskLane::OnOwnPool("sub-push-failing", 2, QuietLogger());
  auto sync = std::make_shared<application::nodesync::SubscriptionSyncService>(deps, QuietLogger());

  const std::uint64_t sub = SeedSubscription(*raw_, "sub_uncommitted", 0, "active");
  const auto key = infrastructure::cache::RedisSuspendedRuleLedger::Key(sub);
  redis_->Del(Context::Background(), {key});
  Rule("on", sub, true, {}, 10301);
  Rule("owner-off", sub, false, {}, 10302);
  const auto old_record = Rule("old-record", sub, false, {}, 10303);
  using States = std::map<std::string, bool>;

  // A deactivation whose commit fails.
  SetStatus(sub, "suspended");
  sync->NotifySubscriptionDeactivation(Context::Background(), Row(sub));
  EXPECT_EQ(RuleStates(sub), (States{{"old-record", false}, {"on", true}, {"owner-off", false}}));
  EXPECT_TRUE(Marked(sub).empty());
  EXPECT_TRUE(forward_->Lines().empty());

  // Stored this time; a process of an earlier version had recorded
  // "old-record" in Redis.
  failing->fail = false;
  sync->NotifySubscriptionDeactivation(Context::Background(), Row(sub));
  ASSERT_EQ(Marked(sub), std::set<std::string>{"on"});
  redis_->Do(Context::Background(), {"SADD", key, std::to_string(old_record.ID())});
  const auto heard = forward_->Lines();

  // An activation whose commit fails.
  failing->fail = true;
  SetStatus(sub, "active");
  sync->NotifySubscriptionActivation(Context::Background(), Row(sub));
  EXPECT_EQ(RuleStates(sub), (States{{"old-record", false}, {"on", false}, {"owner-off", false}}));
  EXPECT_EQ(Marked(sub), std::set<std::string>{"on"});
  EXPECT_EQ(ledger_->Recorded(Context::Background(), sub), std::vector<std::uint64_t>{old_record.ID()});
  EXPECT_EQ(forward_->Lines(), heard);

  // Stored: both come back on, and both records are spent.
  failing->fail = false;
  sync->NotifySubscriptionActivation(Context::Background(), Row(sub));
  EXPECT_EQ(RuleStates(sub), (States{{"old-record", true}, {"on", true}, {"owner-off", false}}));
  EXPECT_TRUE(Marked(sub).empty());
  EXPECT_TRUE(ledger_->Recorded(Context::Background(), sub).empty());
  EXPECT_EQ(forward_->Lines().size(), heard.size() + 2);
}

// What the owner (or an administrator) switches off stays off through the
// subscription's next suspension and activation: after a deactivation that
// was rolled back, and when the owner disables a rule the suspension had
// switched off.
TEST_F(NodeSyncTest, AnOwnersDisableOutlastsTheSubscriptionsSwitches) {
  application::nodesync::SubscriptionSyncDeps failing_deps = deps_;
  failing_deps.Transactions = std::make_shared<FailingAfterWrites>(db_->DB());
  failing_deps.Pushes = shared::utils::TaskLane::OnOwnPool("sub-push-rolled-back", 2, QuietLogger());
  auto rolled_back = std::make_shared<application::nodesync::SubscriptionSyncService>(failing_deps, QuietLogger());
  const auto owner_disables = [&](const std::string& sid) {
    auto rule = rules_->GetBySID(Context::Background(), sid);
    ASSERT_TRUE(rule);
    rule->Disable();
    rules_->Update(Context::Background(), *rule);
  };

  struct Case {
    const char* what;
    // Between the subscription's suspension (stored) and the owner's
    // disable: true when the owner disables while it is suspended.
    bool owner_while_suspended;
  };
  int i = 0;
  for (const Case& c :
       {Case{"after a deactivation that was rolled back", false}, Case{"a rule the suspension switched off", true}}) {
    SCOPED_TRACE(c.what);
    ++i;
    const std::uint64_t sub = SeedSubscription(*raw_, "sub_owner" + std::to_string(i), 0, "active");
    redis_->Del(Context::Background(), {infrastructure::cache::RedisSuspendedRuleLedger::Key(sub)});
    Rule("kept", sub, true, {}, static_cast<std::uint16_t>(10400 + 2 * i));
    const auto owners = Rule("owners", sub, true, {}, static_cast<std::uint16_t>(10401 + 2 * i));
    SetStatus(sub, "suspended");
    if (c.owner_while_suspended) {
      sync_->NotifySubscriptionDeactivation(Context::Background(), Row(sub));
    } else {
      rolled_back->NotifySubscriptionDeactivation(Context::Background(), Row(sub));
      SetStatus(sub, "active");
    }
    owner_disables(owners.SID());

    SetStatus(sub, "suspended");
    sync_->NotifySubscriptionDeactivation(Context::Background(), Row(sub));
    SetStatus(sub, "active");
    sync_->NotifySubscriptionActivation(Context::Background(), Row(sub));
    EXPECT_EQ(RuleStates(sub), (std::map<std::string, bool>{{"kept", true}, {"owners", false}}));
    EXPECT_TRUE(Marked(sub).empty());
  }
}

// ---- events of other processes

TEST_F(NodeSyncTest, AnEventIsPushedAsTheSubscriptionIsWhenItIsHandled) {
  const std::uint64_t plan = 9;
  auto n = Node("edge", node_vo::Protocol::Trojan(), {Group(plan)});
  hub_->Connect(n->ID());
  const auto suspended = SeedSubscription(*raw_, "sub_late", plan, "suspended");
  application::nodesync::SubscriptionEventHandler handler(sync_, QuietLogger());

  handler.HandleEvent(Context::Background(), {suspended, "sub_late", "activation", 0, ""});
  sync_->WaitPushes();
  auto frames = hub_->Frames(n->ID());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["data"]["change_type"], "removed");

  for (const auto& e : std::vector<application::nodesync::SubscriptionChangeEvent>{
           {suspended, "sub_late", "renamed", 0, ""}, {987654, "sub_gone", "activation", 0, ""}}) {
    handler.HandleEvent(Context::Background(), e);
  }
  sync_->WaitPushes();
  EXPECT_EQ(hub_->Frames(n->ID()).size(), 1u);
}

// ---- pushes of stored changes

// The subscription use cases hand over their pushes and go on at once; the
// pushes run one at a time per subscription, each reading the row when it
// runs, so the last one tells what the last stored change left.
TEST_F(NodeSyncTest, PushesOfStoredChangesRunOffTheCallerAndEndAsTheRowSays) {
  const std::uint64_t plan = 10;
  const auto group = Group(plan);
  std::vector<dn::NodePtr> fleet;
  for (int i = 0; i < 3; ++i) {
    fleet.push_back(Node("edge" + std::to_string(i), node_vo::Protocol::Trojan(), {group}));
    hub_->Connect(fleet.back()->ID());
  }
  hub_->Slow(std::chrono::milliseconds(100));
  const auto id = SeedSubscription(*raw_, "sub_order", plan, "active");
  infrastructure::repository::SubscriptionRepositoryImpl subscriptions(db_->DB(), QuietLogger());
  auto subscription = subscriptions.GetByID(Context::Background(), id);
  ASSERT_TRUE(subscription);

  std::chrono::steady_clock::duration telling{};
  auto timed = [&](const std::function<void()>& tell) {
    const auto started = std::chrono::steady_clock::now();
    tell();
    telling += std::chrono::steady_clock::now() - started;
  };
  subscription->Suspend("test");
  subscriptions.Update(Context::Background(), *subscription);
  timed([&] { sync_->NotifySubscriptionDeactivation(Context::Background(), *subscription); });
  subscription->Unsuspend();
  subscriptions.Update(Context::Background(), *subscription);
  timed([&] { sync_->NotifySubscriptionActivation(Context::Background(), *subscription); });
  EXPECT_LT(telling, std::chrono::milliseconds(100)) << "the callers waited for the fleet";

  sync_->WaitPushes();
  for (const auto& n : fleet) {
    const auto changes = ChangesFor(n->ID(), "sub_order");
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes.back(), "added");
  }
}

// A change of plan tells the nodes of the plan left that the new plan does
// not reach to drop the subscriber, told here or heard from another
// process; a node in both plans keeps it, and a plan changed back is no
// plan left.
TEST_F(NodeSyncTest, AChangeOfPlanTellsTheNodesOfThePlanLeftThatItNoLongerReaches) {
  const std::uint64_t old_plan = 12, new_plan = 13;
  const auto old_group = Group(old_plan), new_group = Group(new_plan);
  auto left = Node("left", node_vo::Protocol::Trojan(), {old_group});
  auto both = Node("both", node_vo::Protocol::Trojan(), {old_group, new_group});
  auto joined = Node("joined", node_vo::Protocol::Trojan(), {new_group});
  for (const auto& n : {left, both, joined}) hub_->Connect(n->ID());
  application::nodesync::SubscriptionEventHandler handler(sync_, QuietLogger());
  infrastructure::repository::SubscriptionRepositoryImpl subscriptions(db_->DB(), QuietLogger());

  struct Case {
    const char* what;
    std::function<void(std::uint64_t id)> tell;
  };
  const std::vector<Case> cases = {
      {"told here",
       [&](std::uint64_t id) {
         sync_->NotifySubscriptionPlanChange(Context::Background(), *subscriptions.GetByID(Context::Background(), id),
                                             old_plan);
       }},
      {"heard from another process",
       [&](std::uint64_t id) {
         application::nodesync::SubscriptionChangeEvent e{id, "", "activation", 0, "elsewhere"};
         e.LeftPlanID = old_plan;
         handler.HandleEvent(Context::Background(), e);
       }},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sid = "sub_moved" + std::to_string(++i);
    const auto id = SeedSubscription(*raw_, sid, new_plan, "active");
    hub_->Forget();
    c.tell(id);
    sync_->WaitPushes();
    EXPECT_EQ(ChangesFor(left->ID(), sid), std::vector<std::string>{"removed"});
    EXPECT_EQ(ChangesFor(both->ID(), sid), std::vector<std::string>{"added"});
    EXPECT_EQ(ChangesFor(joined->ID(), sid), std::vector<std::string>{"added"});
    // Dropped as any subscriber that may not connect is: no password, its
    // public id as its name.
    const auto record = hub_->Frames(left->ID()).at(0)["data"]["subscriptions"][0];
    EXPECT_EQ(record["password"], "");
    EXPECT_EQ(record["name"], sid);

    // Back on the plan it left: nobody drops it.
    const unsigned long long key = id, back = old_plan;
    *raw_ << "UPDATE subscriptions SET plan_id = :p WHERE id = :id", soci::use(back, "p"), soci::use(key, "id");
    hub_->Forget();
    handler.HandleEvent(Context::Background(), {id, sid, "activation", 0, "elsewhere", old_plan});
    sync_->WaitPushes();
    EXPECT_EQ(ChangesFor(left->ID(), sid), std::vector<std::string>{"added"});
    EXPECT_EQ(ChangesFor(both->ID(), sid), std::vector<std::string>{"added"});
    EXPECT_TRUE(ChangesFor(joined->ID(), sid).empty());
  }
}

// ---- whole lists

// A node's whole list read before a change and sent after that change's
// push would take the push back: the subscription is pushed to that node
// again once the list has gone, as its row then stands: "removed" after a
// suspension, and after a move to a plan that does not reach the node.
TEST_F(NodeSyncTest, AWholeListSentAfterAPushIsFollowedByThatSubscriptionAgain) {
  const std::uint64_t plan = 14, elsewhere = 15;
  auto n = Node("edge", node_vo::Protocol::Trojan(), {Group(plan)});
  Group(elsewhere);
  hub_->Connect(n->ID());

  // The list is read, then the change is stored and pushed, then the list
  // goes out.
  class ReadThenChange final : public application::node::NodeSubscriberSource {
   public:
    std::shared_ptr<application::node::NodeSubscriberSource> inner;
    std::function<void()> meanwhile;
    std::vector<application::node::NodeSubscriber> GetActiveSubscriptionsByNodeID(const Context& ctx,
                                                                                  std::uint64_t node_id) override {
      auto list = inner->GetActiveSubscriptionsByNodeID(ctx, node_id);
      meanwhile();
      return list;
    }
  };
  auto source = std::make_shared<ReadThenChange>();
  source->inner = deps_.Subscribers;
  application::nodesync::SubscriptionSyncDeps deps = deps_;
  deps.Subscribers = source;
  deps.Pushes = shared::utils::TaskLane::OnOwnPool("sub-push-lists", 2, QuietLogger());
  auto sync = std::make_shared<application::nodesync::SubscriptionSyncService>(deps, QuietLogger());
  infrastructure::repository::SubscriptionRepositoryImpl subscriptions(db_->DB(), QuietLogger());

  struct Case {
    const char* what;
    std::function<void(std::uint64_t id)> change;
  };
  const std::vector<Case> cases = {
      {"a suspension",
       [&](std::uint64_t id) {
         SetStatus(id, "suspended");
         sync->NotifySubscriptionDeactivation(Context::Background(), Row(id));
       }},
      {"a move to a plan that does not reach the node",
       [&](std::uint64_t id) {
         const unsigned long long key = id, to = elsewhere;
         *raw_ << "UPDATE subscriptions SET plan_id = :p WHERE id = :id", soci::use(to, "p"), soci::use(key, "id");
         sync->NotifySubscriptionPlanChange(Context::Background(), *subscriptions.GetByID(Context::Background(), id),
                                            plan);
         sync->WaitPushes();
       }},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sid = "sub_overtaken" + std::to_string(++i);
    const auto id = SeedSubscription(*raw_, sid, plan, "active");
    hub_->Forget();
    source->meanwhile = [&] { c.change(id); };
    sync->SyncSubscriptionsOnNodeConnect(Context::Background(), n->ID());
    sync->WaitPushes();
    EXPECT_EQ(ChangesFor(n->ID(), sid), (std::vector<std::string>{"removed", "added", "removed"}));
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
