// The subscription change bus against a real Redis of its own (each test
// starts one, so parallel tests never share the channel), including a
// Redis that goes away and comes back.
#include "internal/infrastructure/pubsub/redis_subscription_event_bus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/channel_identity.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/private_redis.hpp"

namespace tavok::infrastructure::pubsub {
namespace {

using namespace std::chrono_literals;
using application::nodesync::SubscriptionChangeEvent;
using testing::Eventually;

class EventBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = cache::RedisClient::New(redis_.Config());
    const EventBusOptions options = testing::TestChannelOptions();
    bus_ = std::make_unique<RedisSubscriptionEventBus>(
        client_, logs_.Logger(), shared::utils::TaskLane::OnOwnPool("sub-event", 4, testing::QuietLogger()), options);
    bus_->Start();
    // Another process's bus on the same Redis.
    publisher_ = std::make_unique<RedisSubscriptionEventBus>(
        client_, testing::QuietLogger(), shared::utils::TaskLane::OnOwnPool("sub-event", 4, testing::QuietLogger()),
        options);
    publisher_->Start();
  }
  void TearDown() override { StopSubscriber(); }

  void StartSubscriber() {
    auto [ctx, cancel] = shared::Context::Background().WithCancel();
    cancel_ = cancel;
    subscriber_ = std::thread([this, ctx = ctx] {
      bus_->Subscribe(
          ctx,
          [this](const shared::Context&, const SubscriptionChangeEvent& e) {
            std::lock_guard lock(mu_);
            received_.push_back(e);
          },
          [this] { ++gaps_; });
    });
    ASSERT_TRUE(Eventually([&] { return !logs_.WithMessage("subscribed to subscription change events").empty(); }));
  }
  void StopSubscriber() {
    if (!subscriber_.joinable()) return;
    cancel_();
    subscriber_.join();
  }
  std::vector<SubscriptionChangeEvent> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  void PublishRaw(const std::string& payload) {
    client_->Do(shared::Context::Background(), {"PUBLISH", "tavok:subscription:change", payload});
  }
  // As a process of this deployment publishes it.
  void PublishSealed(const std::string& json) {
    PublishRaw(testing::SealedAsProcess(testing::TestChannelIdentity(), "tavok:subscription:change", json));
  }

  testing::PrivateRedis redis_{"bus-redis"};
  testing::LogCapture logs_;
  std::shared_ptr<cache::RedisClient> client_;
  std::unique_ptr<RedisSubscriptionEventBus> bus_;
  std::unique_ptr<RedisSubscriptionEventBus> publisher_;
  shared::Context::Canceller cancel_;
  std::thread subscriber_;
  std::mutex mu_;
  std::vector<SubscriptionChangeEvent> received_;
  std::atomic<int> gaps_{0};
};

TEST_F(EventBusTest, PublishingWithNobodyListeningSucceedsAndTheEventIsGone) {
  publisher_->PublishActivation(shared::Context::Background(), 1, "sub_lost");
  StartSubscriber();
  publisher_->PublishDeactivation(shared::Context::Background(), 2, "sub_seen");
  ASSERT_TRUE(Eventually([&] { return Received().size() == 1; }));
  EXPECT_EQ(Received()[0].SubscriptionSID, "sub_seen");
  EXPECT_EQ(Received()[0].ChangeType, "deactivation");
}

TEST_F(EventBusTest, UndecodableMessagesAreSkippedAndPartialOnesFilledWithZeroes) {
  StartSubscriber();
  PublishRaw("not json");
  PublishSealed(R"({"subscription_id":"seven"})");
  PublishSealed(R"({"subscription_id":"eight"})");
  PublishSealed(R"({"subscription_id":7,"change_type":"update","extra":true})");
  publisher_->PublishActivation(shared::Context::Background(), 8, "sub_8");
  ASSERT_TRUE(Eventually([&] { return Received().size() == 2; }));
  bus_->WaitHandlers();
  auto got = Received();
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.SubscriptionID < b.SubscriptionID; });
  EXPECT_EQ(got[0].SubscriptionID, 7u);
  EXPECT_EQ(got[0].SubscriptionSID, "");
  EXPECT_EQ(got[0].ChangeType, "update");
  EXPECT_EQ(got[0].Timestamp, 0);
  EXPECT_EQ(got[1].ChangeType, "activation");
  EXPECT_GT(got[1].Timestamp, 0);
  // Logged once within the minute, as a prefix and a length.
  const auto unreadable = logs_.WithMessage("failed to unmarshal subscription event");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0]["length"], unreadable[0]["payload"].get<std::string>().size());
  EXPECT_EQ(logs_.WithMessage("message refused on a server channel").size(), 1u) << "the unsigned one";
}

// A change of plan is an activation that names the plan left, after the
// four members every reader knows (a reader that knows only those skips
// it), sealed as every event is.
TEST_F(EventBusTest, AChangeOfPlanNamesThePlanLeftAfterTheFourMembers) {
  SubscriptionChangeEvent event{9, "sub_9", "activation", 1700000000, "p0"};
  event.LeftPlanID = 4;
  EXPECT_EQ(application::nodesync::EncodeSubscriptionChangeEvent(event),
            R"({"subscription_id":9,"subscription_sid":"sub_9","change_type":"activation","timestamp":1700000000,)"
            R"("left_plan_id":4,"origin":"p0"})");

  StartSubscriber();
  // A plan left that is no id is no event.
  PublishSealed(R"({"subscription_id":11,"change_type":"activation","left_plan_id":"four"})");
  publisher_->PublishPlanChange(shared::Context::Background(), 9, "sub_9", 4);
  publisher_->PublishActivation(shared::Context::Background(), 10, "sub_10");
  ASSERT_TRUE(Eventually([&] { return Received().size() == 2; }));
  bus_->WaitHandlers();
  auto got = Received();
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.SubscriptionID < b.SubscriptionID; });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ChangeType, "activation");
  EXPECT_EQ(got[0].LeftPlanID, 4u);
  EXPECT_EQ(got[1].LeftPlanID, 0u);
  EXPECT_EQ(logs_.WithMessage("failed to unmarshal subscription event").size(), 1u);
}

TEST_F(EventBusTest, EventsOfOneSubscriptionAreHandledInTheOrderPublished) {
  auto [ctx, cancel] = shared::Context::Background().WithCancel();
  cancel_ = cancel;
  std::vector<std::string> order;
  subscriber_ = std::thread([&, ctx = ctx] {
    bus_->Subscribe(ctx,
                    [&](const shared::Context&, const SubscriptionChangeEvent& e) {
                      // The earlier an event, the longer it takes: concurrent handling
                      // would finish them backwards.
                      const int index = std::stoi(e.SubscriptionSID.substr(4));
                      std::this_thread::sleep_for(std::chrono::milliseconds(20 - index));
                      std::lock_guard lock(mu_);
                      order.push_back(e.SubscriptionSID);
                    },
                    {});
  });
  ASSERT_TRUE(Eventually([&] { return !logs_.WithMessage("subscribed to subscription change events").empty(); }));
  std::vector<std::string> published;
  for (int i = 0; i < 20; ++i) {
    const std::string sid = "sub_" + std::to_string(i);
    if (i % 2 == 0) {
      publisher_->PublishDeactivation(shared::Context::Background(), 5, sid);
    } else {
      publisher_->PublishActivation(shared::Context::Background(), 5, sid);
    }
    published.push_back(sid);
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu_);
    return order.size() == 20;
  }));
  std::lock_guard lock(mu_);
  EXPECT_EQ(order, published);
}

// Events published in the gap are lost, so the subscriber is told the
// channel is back (the nodes held then get their whole lists): once per
// gap, never for the first subscription.
TEST_F(EventBusTest, TheSubscriberComesBackAfterRedisRestartsAndLogsTheGap) {
  StartSubscriber();
  EXPECT_EQ(gaps_.load(), 0);
  redis_.Stop();
  // Refused at once (the caller hears of it), and sent again once Redis is
  // back.
  EXPECT_THROW(publisher_->PublishActivation(shared::Context::Background(), 1, "sub_during_outage"), std::exception);
  ASSERT_TRUE(Eventually([&] { return !logs_.WithMessage("subscription event channel lost, resubscribing").empty(); }));
  redis_.Start();
  ASSERT_TRUE(Eventually([&] {
    return !logs_.WithMessage("resubscribed to subscription change events; events published in the gap were missed")
                .empty();
  }));
  auto gap = logs_.WithMessage("resubscribed to subscription change events; events published in the gap were missed");
  EXPECT_TRUE(gap[0].contains("gap"));
  ASSERT_TRUE(Eventually([&] { return gaps_.load() == 1; }));

  publisher_->PublishActivation(shared::Context::Background(), 3, "sub_after");
  ASSERT_TRUE(Eventually(
      [&] {
        const auto got = Received();
        return !got.empty() && got.back().SubscriptionSID == "sub_after";
      },
      10s));
  // The kept copy goes out as soon as Redis takes it, which may be before
  // this receiver is back: then it has missed it, and the gap it was told
  // of covers it. Either way it never arrives after a later change.
  const auto got = Received();
  ASSERT_LE(got.size(), 2U);
  if (got.size() == 2) {
    EXPECT_EQ(got[0].SubscriptionSID, "sub_during_outage") << "in the order made";
  }
}

TEST_F(EventBusTest, CancellingTheContextEndsSubscribe) {
  StartSubscriber();
  StopSubscriber();  // joins: Subscribe returned
  EXPECT_EQ(logs_.WithMessage("subscription event subscriber stopped")[0]["reason"], "context canceled");
}

// A process hands its own changes to its agents when it makes them, so its
// receiver skips their echo; another process's events, and payloads from
// publishers that name no origin, still arrive.
TEST_F(EventBusTest, AProcessSkipsOnlyTheEchoOfItsOwnPublications) {
  StartSubscriber();
  bus_->PublishActivation(shared::Context::Background(), 1, "sub_own");
  publisher_->PublishActivation(shared::Context::Background(), 2, "sub_other");
  PublishSealed(R"({"subscription_id":3,"change_type":"update"})");
  ASSERT_TRUE(Eventually([&] { return Received().size() == 2; }));
  std::this_thread::sleep_for(100ms);
  bus_->WaitHandlers();
  auto got = Received();
  ASSERT_EQ(got.size(), 2u);
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.SubscriptionID < b.SubscriptionID; });
  EXPECT_EQ(got[0].SubscriptionSID, "sub_other");
  EXPECT_FALSE(got[0].Origin.empty());
  EXPECT_EQ(got[1].SubscriptionID, 3u);
}

// Deployments that share a Redis server (a database number each) share its
// channels, and their ids repeat each other's: a process takes the events
// of its own deployment, never another deployment's nor an unsealed one.
TEST_F(EventBusTest, AProcessTakesNoEventOfAnotherDeployment) {
  const auto in_scope = [&](const std::string& scope, const shared::logger::LoggerPtr& logger) {
    auto bus = std::make_unique<RedisSubscriptionEventBus>(
        client_, logger, shared::utils::TaskLane::OnOwnPool("sub-event", 4, testing::QuietLogger()),
        testing::TestChannelOptions(scope));
    bus->Start();
    return bus;
  };
  bus_ = in_scope("aaaaaaaaaaaaaaaa", logs_.Logger());
  const auto same = in_scope("aaaaaaaaaaaaaaaa", testing::QuietLogger());
  const auto other = in_scope("bbbbbbbbbbbbbbbb", testing::QuietLogger());
  StartSubscriber();
  other->PublishDeactivation(shared::Context::Background(), 1, "sub_other_deployment");
  PublishRaw(R"({"subscription_id":2,"change_type":"update","scope":"aaaaaaaaaaaaaaaa"})");
  same->PublishUpdate(shared::Context::Background(), 4, "sub_same_deployment");
  // Redis hands one subscriber its messages in the order published: once
  // the last is in, the others had their chance.
  ASSERT_TRUE(Eventually([&] {
    const auto got = Received();
    return std::any_of(got.begin(), got.end(), [](const auto& e) { return e.SubscriptionID == 4; });
  }));
  bus_->WaitHandlers();
  std::vector<std::uint64_t> ids;
  for (const auto& e : Received()) ids.push_back(e.SubscriptionID);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{4}));
}

}  // namespace
}  // namespace tavok::infrastructure::pubsub
