// The invalidation channel against a real Redis of its own: two buses on
// one Redis stand for two server processes.
#include "internal/infrastructure/pubsub/redis_invalidation_bus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/context/context.hpp"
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
                                               const std::string& scope = "") {
    EventBusOptions options;
    options.scope = scope;
    options.min_backoff = 50ms;
    options.max_backoff = 400ms;
    options.poll_interval = 50ms;
    auto bus =
        std::make_unique<RedisInvalidationBus>(cache::RedisClient::New(redis_.Config()), logs_.Logger(), options);
    bus->Listen(listener);
    return bus;
  }
  void PublishRaw(const std::string& payload) {
    cache::RedisClient::New(redis_.Config())
        ->Do(shared::Context::Background(), {"PUBLISH", "tavok:invalidation", payload});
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

TEST_F(InvalidationBusTest, PayloadsAreReadLeniently_AndWhatCannotBeReadDropsEverything) {
  auto listener = std::make_shared<RecordingListener>();
  auto bus = NewBus(listener);
  bus->Start();
  ASSERT_TRUE(Eventually([&] { return bus->Up(); }));

  struct Case {
    std::string payload;
    std::string kind;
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
      {"not json", "all", {}, "unreadable"},
      {R"(["kind","node"])", "all", {}, "unreadable"},
      {R"({"kind":"node","ids":[-1]})", "all", {}, "unreadable"},
      {R"({"kind":"node","ids":"7"})", "all", {}, "unreadable"},
      {R"({"kind":7})", "all", {}, "unreadable"},
  };
  for (const auto& c : cases) PublishRaw(c.payload);
  ASSERT_TRUE(Eventually([&] { return listener->Events().size() == cases.size(); }));
  const auto got = listener->Events();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].payload);
    EXPECT_EQ(got[i].Kind, cases[i].kind);
    EXPECT_EQ(got[i].IDs, cases[i].ids);
    EXPECT_EQ(got[i].Change, cases[i].change);
  }
  EXPECT_EQ(logs_.WithMessage("unreadable invalidation, dropping everything").size(), 5u);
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
  PublishRaw(R"({"kind":"resource_group","ids":[2]})");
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

// Deployments that share a Redis server (a database number each) share its
// channels, and their ids repeat each other's: a process drops what its own
// deployment changed, and what a process too old to name one changed, but
// never what another deployment changed.
TEST_F(InvalidationBusTest, AProcessDropsNothingForAnotherDeploymentsChanges) {
  auto here = std::make_shared<RecordingListener>();
  auto receiver = NewBus(here, "aaaaaaaaaaaaaaaa");
  auto same = NewBus(std::make_shared<RecordingListener>(), "aaaaaaaaaaaaaaaa");
  auto other = NewBus(std::make_shared<RecordingListener>(), "bbbbbbbbbbbbbbbb");
  auto older = NewBus(std::make_shared<RecordingListener>());
  receiver->Start();
  ASSERT_TRUE(Eventually([&] { return receiver->Up(); }));

  other->Publish(shared::Context::Background(), {"node", {1}, "another deployment", ""});
  PublishRaw(R"({"kind":"all","scope":"bbbbbbbbbbbbbbbb"})");
  older->Publish(shared::Context::Background(), {"node", {2}, "an older process", ""});
  same->Publish(shared::Context::Background(), {"node", {3}, "this deployment", ""});
  // Redis hands one subscriber its messages in the order published: once
  // the last is in, the others had their chance.
  ASSERT_TRUE(Eventually([&] {
    const auto got = here->Events();
    return std::any_of(got.begin(), got.end(), [](const auto& e) { return e.Change == "this deployment"; });
  }));
  std::vector<std::string> changes;
  for (const auto& e : here->Events()) changes.push_back(e.Change);
  EXPECT_EQ(changes, (std::vector<std::string>{"an older process", "this deployment"}));
}

}  // namespace
}  // namespace tavok::infrastructure::pubsub
