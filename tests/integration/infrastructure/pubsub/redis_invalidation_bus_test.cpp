// The invalidation channel against a real Redis of its own: two buses on
// one Redis stand for two server processes.
#include "internal/infrastructure/pubsub/redis_invalidation_bus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/channel_identity.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/private_redis.hpp"

namespace tavok::infrastructure::pubsub {
namespace {

using namespace std::chrono_literals;
using application::invalidation::InvalidationEvent;
using testing::Eventually;

// Records what a listener is told, in order: "up", "down" or the event.
class RecordingListener final : public application::invalidation::InvalidationListener {
 public:
  void OnInvalidation(const InvalidationEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    calls_.push_back(event.Kind);
  }
  void OnChannelState(bool up) override {
    std::lock_guard lock(mu_);
    calls_.push_back(up ? "up" : "down");
  }
  std::vector<InvalidationEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<InvalidationEvent> events_;
  std::vector<std::string> calls_;
};

class InvalidationBusTest : public ::testing::Test {
 protected:
  std::unique_ptr<RedisInvalidationBus> NewBus(const std::shared_ptr<RecordingListener>& listener,
                                               const std::string& scope = "0123456789abcdef") {
    EventBusOptions options = testing::TestChannelOptions(scope);
    auto bus =
        std::make_unique<RedisInvalidationBus>(cache::RedisClient::New(redis_.Config()), logs_.Logger(), options);
    bus->Listen(listener);
    return bus;
  }
  void PublishRaw(const std::string& payload) {
    cache::RedisClient::New(redis_.Config())
        ->Do(shared::Context::Background(), {"PUBLISH", "tavok:invalidation", payload});
  }
  // As a process of this deployment publishes it.
  void PublishSealed(const std::string& json) {
    PublishRaw(testing::SealedAsProcess(testing::TestChannelIdentity(), "tavok:invalidation", json));
  }

  testing::PrivateRedis redis_{"invalidation-redis"};
  testing::LogCapture logs_;
};

TEST_F(InvalidationBusTest, TheOtherProcessHearsWhatChangedAndThePublisherHearsItOnceInLine) {
  auto mine = std::make_shared<RecordingListener>();
  auto theirs = std::make_shared<RecordingListener>();
  auto publisher = NewBus(mine);
  auto receiver = NewBus(theirs);
  publisher->Start();
  receiver->Start();
  ASSERT_TRUE(Eventually([&] { return publisher->Up() && receiver->Up(); }));

  publisher->Publish(shared::Context::Background(), {"node", {7, 9}, "updated", ""});
  // In line: told before Publish returned.
  ASSERT_EQ(mine->Events().size(), 1u);
  EXPECT_EQ(mine->Events()[0].Origin, publisher->Origin());

  ASSERT_TRUE(Eventually([&] { return theirs->Events().size() == 1; }));
  const InvalidationEvent got = theirs->Events()[0];
  EXPECT_EQ(got.Kind, "node");
  EXPECT_EQ(got.IDs, (std::vector<std::uint64_t>{7, 9}));
  EXPECT_EQ(got.Change, "updated");
  EXPECT_EQ(got.Origin, publisher->Origin());
  EXPECT_NE(publisher->Origin(), receiver->Origin());

  // A later event from the other side proves the echo of the first had
  // its chance to arrive: the publisher still holds its one copy.
  receiver->Publish(shared::Context::Background(), {"plan", {1}, "updated", ""});
  ASSERT_TRUE(Eventually([&] { return mine->Events().size() == 2; }));
  EXPECT_EQ(mine->Calls(), (std::vector<std::string>{"up", "node", "plan"}));
}

// What a process of this deployment sealed is read leniently; a sealed
// message that is not an event drops nothing (it would cost every process
// its memory), and what is not sealed never reaches a listener.
TEST_F(InvalidationBusTest, PayloadsAreReadLeniently_AndWhatCannotBeReadDropsNothing) {
  auto listener = std::make_shared<RecordingListener>();
  auto bus = NewBus(listener);
  bus->Start();
  ASSERT_TRUE(Eventually([&] { return bus->Up(); }));

  struct Case {
    std::string payload;
    std::string kind;  // empty: nothing reaches the listener
    std::vector<std::uint64_t> ids;
    std::string change;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"subscription","ids":[3],"change":"link_reset","origin":"elsewhere","extra":1})",
       "subscription",
       {3},
       "link_reset"},
      {R"({"kind":"setting"})", "setting", {}, ""},
      {R"({"kind":"plan","ids":null,"change":null})", "plan", {}, ""},
      {R"(["kind","node"])", "", {}, ""},
      {R"({"kind":"node","ids":[-1]})", "", {}, ""},
      {R"({"kind":"node","ids":"7"})", "", {}, ""},
      {R"({"kind":7})", "", {}, ""},
  };
  for (const auto& c : cases) {
    if (c.payload.front() == '{') {
      PublishSealed(c.payload);
    } else {
      PublishRaw(c.payload);
    }
  }
  PublishRaw("not json");
  PublishRaw(R"({"kind":"all"})");
  PublishSealed(R"({"kind":"node","change":"last"})");
  ASSERT_TRUE(Eventually([&] {
    const auto got = listener->Events();
    return !got.empty() && got.back().Change == "last";
  }));
  std::vector<std::string> kinds;
  for (const auto& e : listener->Events()) kinds.push_back(e.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"subscription", "setting", "plan", "node"}));
  const auto got = listener->Events();
  EXPECT_EQ(got[0].IDs, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(got[0].Change, "link_reset");
  EXPECT_TRUE(got[2].IDs.empty());
  // One record per reason within the minute, with at most a prefix.
  const auto unreadable = logs_.WithMessage("unreadable invalidation");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0]["refused"], 1);
  EXPECT_EQ(logs_.WithMessage("message refused on a server channel").size(), 1u) << "the unsigned ones";
  const auto calls = listener->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "up"), 1) << "nothing was dropped";
}

TEST_F(InvalidationBusTest, ListenersHearTheChannelGoAndComeBack_AndLocalChangesStillReachThemWhileItIsDown) {
  auto listener = std::make_shared<RecordingListener>();
  auto bus = NewBus(listener);
  bus->Start();
  ASSERT_TRUE(Eventually([&] { return bus->Up(); }));

  redis_.Stop();
  ASSERT_TRUE(Eventually([&] { return !bus->Up(); }));
  // Publishing without Redis neither throws nor skips the local listeners.
  bus->Publish(shared::Context::Background(), {"forward_agent", {4}, "token_reset", ""});
  EXPECT_FALSE(logs_.WithMessage("failed to publish invalidation").empty());

  redis_.Start();
  ASSERT_TRUE(Eventually([&] { return bus->Up(); }));
  EXPECT_FALSE(logs_.WithMessage("resubscribed to invalidations; changes published in the gap were missed").empty());
  PublishSealed(R"({"kind":"resource_group","ids":[2]})");
  ASSERT_TRUE(Eventually([&] { return listener->Events().size() == 2; }));
  EXPECT_EQ(listener->Calls(), (std::vector<std::string>{"up", "down", "forward_agent", "up", "resource_group"}));

  // A listener that comes late is told the channel is up; Stop tells
  // everyone it is down.
  auto late = std::make_shared<RecordingListener>();
  bus->Listen(late);
  bus->Stop();
  EXPECT_EQ(late->Calls(), (std::vector<std::string>{"up", "down"}));
  EXPECT_EQ(listener->Calls().back(), "down");
}

// After the first refusal of a reason, the rest of its minute is written
// when the minute ends, by the receive loop waking as it does every poll
// interval, with no later refusal to carry it; and what is left when the
// bus stops. The minutes run on a clock the test moves.
TEST_F(InvalidationBusTest, RefusalsAfterTheFirstAreWrittenWhenTheirMinuteEndsAndWhenTheBusStops) {
  auto listener = std::make_shared<RecordingListener>();
  auto ahead = std::make_shared<std::atomic<std::int64_t>>(0);  // milliseconds
  EventBusOptions options = testing::TestChannelOptions();
  options.poll_interval = 500ms;  // as deployed
  options.refusal_clock = [ahead] {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ahead->load());
  };
  RedisInvalidationBus bus(cache::RedisClient::New(redis_.Config()), logs_.Logger(), options);
  bus.Listen(listener);
  bus.Start();
  ASSERT_TRUE(Eventually([&] { return bus.Up(); }));
  const auto refused = [&] { return logs_.WithMessage("message refused on a server channel"); };
  const auto unreadable = [&] { return logs_.WithMessage("unreadable invalidation"); };

  for (const char* payload : {"unsigned 1", "unsigned 2", "unsigned 3"}) PublishRaw(payload);
  // Redis hands one subscriber its messages in order: once this one is in,
  // the refusals before it were counted.
  PublishSealed(R"({"kind":"node","change":"after the refusals"})");
  ASSERT_TRUE(Eventually([&] { return listener->Events().size() == 1; }));
  ASSERT_EQ(refused().size(), 1u);

  ahead->store(60000);
  ASSERT_TRUE(Eventually([&] { return refused().size() == 2; }, 3s)) << "written once the minute ended";
  EXPECT_EQ(refused()[1]["refused"], 2);
  EXPECT_EQ(refused()[1]["payload"], "unsigned 3");
  EXPECT_EQ(refused()[1]["length"], 10);

  PublishSealed(R"({"kind":7})");
  PublishSealed(R"({"kind":8})");
  PublishSealed(R"({"kind":"node","change":"after the unreadable ones"})");
  ASSERT_TRUE(Eventually([&] { return listener->Events().size() == 2; }));
  ASSERT_EQ(unreadable().size(), 1u);
  bus.Stop();
  ASSERT_EQ(unreadable().size(), 2u) << "what was left, written as the receiver stopped";
  const auto last = unreadable()[1];
  EXPECT_EQ(last["refused"], 1);
  EXPECT_NE(last["payload"].get<std::string>().find(R"("kind":8)"), std::string::npos) << last;
  EXPECT_EQ(last["length"], last["payload"].get<std::string>().size()) << "a sealed message is shorter than 256 bytes";
  EXPECT_EQ(refused().size(), 2u);
}

// Deployments that share a Redis server (a database number each) share its
// channels, and their ids repeat each other's: a process drops what its own
// deployment changed, but never what another deployment changed.
TEST_F(InvalidationBusTest, AProcessDropsNothingForAnotherDeploymentsChanges) {
  auto here = std::make_shared<RecordingListener>();
  auto receiver = NewBus(here, "aaaaaaaaaaaaaaaa");
  auto same = NewBus(std::make_shared<RecordingListener>(), "aaaaaaaaaaaaaaaa");
  auto other = NewBus(std::make_shared<RecordingListener>(), "bbbbbbbbbbbbbbbb");
  receiver->Start();
  ASSERT_TRUE(Eventually([&] { return receiver->Up(); }));

  other->Publish(shared::Context::Background(), {"node", {1}, "another deployment", ""});
  PublishRaw(R"({"kind":"all","scope":"aaaaaaaaaaaaaaaa"})");
  same->Publish(shared::Context::Background(), {"node", {3}, "this deployment", ""});
  // Redis hands one subscriber its messages in the order published: once
  // the last is in, the others had their chance.
  ASSERT_TRUE(Eventually([&] {
    const auto got = here->Events();
    return std::any_of(got.begin(), got.end(), [](const auto& e) { return e.Change == "this deployment"; });
  }));
  std::vector<std::string> changes;
  for (const auto& e : here->Events()) changes.push_back(e.Change);
  EXPECT_EQ(changes, (std::vector<std::string>{"this deployment"}));
}

}  // namespace
}  // namespace tavok::infrastructure::pubsub
