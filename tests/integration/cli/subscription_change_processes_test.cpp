// Subscription changes reach node agents connected to another server
// process: this test process suspends and reactivates a subscription (as
// the subscription use cases of any process do), and the agent connected
// to a `tavok server` hears of it over the change channel, also after
// Redis restarted under that server.
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/application/node/services/recent_activations.hpp"
#include "internal/application/nodesync/subscription_sync.hpp"
#include "internal/domain/node/server_credentials.hpp"
#include "internal/infrastructure/adapters/node_group_directory_adapter.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_suspended_rule_ledger.hpp"
#include "internal/infrastructure/pubsub/redis_subscription_event_bus.hpp"
#include "internal/infrastructure/repository/forward_rule_repository.hpp"
#include "internal/infrastructure/repository/node_repository.hpp"
#include "internal/infrastructure/repository/node_subscriber_repository.hpp"
#include "internal/infrastructure/repository/node_sync_repository.hpp"
#include "internal/infrastructure/repository/resource_group_repository.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/db/transaction.hpp"
#include "tests/support/agent_seed.hpp"
#include "tests/support/channel_identity.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/nodesync_fakes.hpp"
#include "tests/support/server_processes.hpp"
#include "tests/support/user_store_fixture.hpp"
#include "tests/support/ws_client.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono;
using nlohmann::json;
using shared::Context;

constexpr char kAgentToken[] = "two-process-agent-token";
constexpr char kSubSID[] = "sub_twoprocess01";
constexpr std::uint64_t kPlan = 300;

// No node agent is connected to this process.
class NoAgents final : public application::nodesync::NodeSyncHub {
 public:
  bool IsNodeOnline(std::uint64_t) const override { return false; }
  void SendMessageToNode(std::uint64_t, std::string) override {}
};

// A node agent that keeps itself connected (a "status" every 2 s) while it
// waits for a message.
class KeptAgent {
 public:
  KeptAgent(int port) : ws_(static_cast<std::uint16_t>(port), std::string("/ws/node-agent?token=") + kAgentToken) {
    Status();
  }

  // The first "subscription_sync" for kSubSID whose change matches, within
  // the time.
  std::optional<json> WaitSync(const std::string& change, milliseconds within) {
    const auto deadline = steady_clock::now() + within;
    while (steady_clock::now() < deadline) {
      if (steady_clock::now() >= next_status_) Status();
      auto m = ws_.Read(milliseconds(300));
      if (ws_.Closed()) return std::nullopt;
      if (!m) continue;
      json j = json::parse(m->text);
      if (j["type"] != "subscription_sync" || j["data"]["change_type"] != change) continue;
      for (const auto& s : j["data"].value("subscriptions", json::array())) {
        if (s["subscription_id"] == kSubSID) return s;
      }
    }
    return std::nullopt;
  }

  bool Closed() const { return ws_.Closed(); }

 private:
  void Status() {
    ws_.Send(R"({"type":"status","timestamp":0,"data":{"cpu_percent":1}})");
    next_status_ = steady_clock::now() + seconds(2);
  }

  WsClient ws_;
  steady_clock::time_point next_status_;
};

class SubscriptionChangeProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    dir_ = MakeTempDir("subchange");
    store_ = std::make_unique<MigratedDatabase>("subchange");
    raw_ = std::make_unique<soci::session>(soci::mysql, SociConnectString(store_->Config()));
    SeedNode(*raw_, "node_TWOPROCESSxx", kAgentToken, {SeedResourceGroup(*raw_, kPlan)});
    subscription_id_ = SeedSubscription(*raw_, kSubSID, kPlan);
    redis_ = std::make_unique<AppendOnlyRedis>(dir_ + "/redis");
  }

  // This process's side: the subscription sync over the same database,
  // publishing on the server's Redis.
  void BuildPublisher() {
    infrastructure::pubsub::EventBusOptions channels;
    channels.identity = ServerChannelIdentity(*store_->DB(), kServerJWTSecret);
    bus_ = std::make_shared<infrastructure::pubsub::RedisSubscriptionEventBus>(
        infrastructure::cache::RedisClient::New(redis_->Config()), QuietLogger(),
        shared::utils::TaskLane::OnOwnPool("sub-event", 4, QuietLogger()), channels);
    bus_->Start();
    store_reader_ = std::make_shared<infrastructure::repository::NodeSyncRepository>(store_->DB());
    application::nodesync::SubscriptionSyncDeps deps;
    deps.Subscriptions = store_reader_;
    deps.Transactions = shared::db::NewTransactionManager(store_->DB());
    deps.Nodes = infrastructure::repository::NewNodeRepository(store_->DB(), QuietLogger());
    deps.Groups = std::make_shared<infrastructure::adapters::PlanGroupReaderAdapter>(
        std::make_shared<infrastructure::repository::ResourceGroupRepositoryImpl>(store_->DB(), QuietLogger()));
    deps.Subscribers =
        std::make_shared<infrastructure::repository::NodeSubscriberRepository>(store_->DB(), QuietLogger());
    deps.ForwardRules = infrastructure::repository::NewForwardRuleRepository(store_->DB(), QuietLogger());
    deps.RuleLedger = std::make_shared<infrastructure::cache::RedisSuspendedRuleLedger>(
        infrastructure::cache::RedisClient::New(redis_->Config()));
    deps.Hub = std::make_shared<NoAgents>();
    deps.Events = bus_;
    deps.Activations = std::make_shared<application::node::RecentActivations>();
    deps.ForwardAgents = std::make_shared<UnheardRuleNotices>();
    deps.SubscriberKey = [] { return std::string(kServerJWTSecret); };
    deps.Pushes = shared::utils::TaskLane::OnOwnPool("sub-push", 2, QuietLogger());
    deps.Credentials = std::make_shared<domain::node::NodeServerCredentials>(domain::node::ServerCredentialKeys{});
    sync_ = std::make_shared<application::nodesync::SubscriptionSyncService>(deps, QuietLogger());
  }

  // Stores the status, then tells the nodes as a use case does.
  void Change(const std::string& status) {
    *raw_ << "UPDATE subscriptions SET status = :s WHERE id = :id", soci::use(status, "s"),
        soci::use(static_cast<unsigned long long>(subscription_id_), "id");
    auto s = store_reader_->GetByID(Context::Background(), subscription_id_);
    ASSERT_TRUE(s);
    if (status == "active") {
      sync_->NotifySubscriptionActivation(Context::Background(), *s);
    } else {
      sync_->NotifySubscriptionDeactivation(Context::Background(), *s);
    }
  }

  std::string dir_;
  std::unique_ptr<MigratedDatabase> store_;
  std::unique_ptr<soci::session> raw_;
  std::unique_ptr<AppendOnlyRedis> redis_;
  std::uint64_t subscription_id_ = 0;
  std::shared_ptr<infrastructure::pubsub::RedisSubscriptionEventBus> bus_;
  std::shared_ptr<infrastructure::repository::NodeSyncRepository> store_reader_;
  std::shared_ptr<application::nodesync::SubscriptionSyncService> sync_;
};

TEST_F(SubscriptionChangeProcessesTest, AChangeMadeHereReachesAnAgentOfTheOtherProcessAlsoAfterRedisRestarts) {
  const int port = FreePort();
  auto server = StartServerProcess(dir_, WriteServerConfig(dir_, 0, port, store_->Config(), redis_->Port()), port);
  ASSERT_FALSE(HasFailure());
  BuildPublisher();

  KeptAgent agent(port);
  // The list every connecting node gets.
  auto listed = agent.WaitSync("added", seconds(10));
  ASSERT_TRUE(listed) << "no full list";
  EXPECT_FALSE((*listed)["password"].get<std::string>().empty());

  Change("suspended");
  auto removed = agent.WaitSync("removed", seconds(10));
  ASSERT_TRUE(removed) << "the suspension did not arrive";
  EXPECT_EQ((*removed)["password"], "");
  EXPECT_EQ((*removed)["name"], kSubSID);
  // Once: the server did not make the change, so it is no echo to skip,
  // and it arrives one time only.
  EXPECT_FALSE(agent.WaitSync("removed", milliseconds(1500))) << "the suspension arrived twice";

  // Redis goes away under the server; its receiver subscribes again. A
  // change published before that is lost (nothing is stored), so the
  // activation is repeated until one arrives.
  redis_->Restart();
  ASSERT_FALSE(HasFailure());
  std::optional<json> added;
  for (int attempt = 0; attempt < 30 && !added && !agent.Closed(); ++attempt) {
    Change("active");
    added = agent.WaitSync("added", seconds(1));
  }
  ASSERT_TRUE(added) << "no change arrived after the restart";
  EXPECT_FALSE((*added)["password"].get<std::string>().empty());
}

}  // namespace
}  // namespace tavok::testing
