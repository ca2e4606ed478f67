#pragma once

// The seal of the server channels as tests make it: the options a bus in a
// test is built with, and the messages a test publishes in place of a
// server process (or of someone who is not one).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/infrastructure/pubsub/channel_receiver.hpp"
#include "internal/infrastructure/pubsub/channel_seal.hpp"
#include "internal/infrastructure/repository/deployment_identity.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/utils/deployment_scope.hpp"

namespace tavok::testing {

// This host's clock, moved by an offset a test sets.
class TestChannelClock : public infrastructure::pubsub::ChannelClock {
 public:
  std::int64_t NowMillis() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() +
           offset_ms.load();
  }
  std::atomic<std::int64_t> offset_ms{0};
};

inline constexpr const char* kTestChannelSecret = "test channel secret";

// The identity of a test deployment (scope: 16 hex digits).
inline infrastructure::pubsub::ChannelIdentity TestChannelIdentity(const std::string& scope = "0123456789abcdef") {
  return {infrastructure::pubsub::ChannelKey(kTestChannelSecret), scope, std::make_shared<TestChannelClock>()};
}

// Bus options for a test deployment: quick back-off and polls.
inline infrastructure::pubsub::EventBusOptions TestChannelOptions(const std::string& scope = "0123456789abcdef") {
  infrastructure::pubsub::EventBusOptions options;
  options.identity = TestChannelIdentity(scope);
  options.min_backoff = std::chrono::milliseconds(50);
  options.max_backoff = std::chrono::milliseconds(400);
  options.poll_interval = std::chrono::milliseconds(50);
  options.repair_quiet = std::chrono::milliseconds(100);
  options.repair_every = std::chrono::milliseconds(100);
  return options;
}

// The identity of the deployment whose database this is, as its server
// processes compute it (the secret is their auth.jwt.secret), on this
// host's clock (the tests' Redis runs here).
inline infrastructure::pubsub::ChannelIdentity ServerChannelIdentity(shared::db::Database& db,
                                                                     const std::string& secret,
                                                                     std::int64_t redis_db = 0) {
  const std::string identity =
      infrastructure::repository::ReadOrCreateDeploymentIdentity(db, shared::Context::Background());
  return {infrastructure::pubsub::ChannelKey(secret), shared::utils::DeploymentScope(identity, redis_db),
          std::make_shared<TestChannelClock>()};
}

// A message sealed as a process of the identity's deployment seals it, now.
inline std::string SealedAsProcess(const infrastructure::pubsub::ChannelIdentity& identity, const std::string& channel,
                                   const std::string& json_object) {
  return infrastructure::pubsub::SealMessage(
      identity.key, channel, json_object,
      {identity.scope, identity.clock->NowMillis(), infrastructure::pubsub::NewMessageID()});
}

}  // namespace tavok::testing
