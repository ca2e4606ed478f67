#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/application/agents/agent_notices.hpp"
#include "internal/infrastructure/pubsub/channel_publisher.hpp"
#include "internal/infrastructure/pubsub/channel_receiver.hpp"
#include "internal/infrastructure/pubsub/sealed_channel.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::infrastructure::cache {
class RedisClient;
}

namespace tavok::infrastructure::pubsub {

// The agents' channel "tavok:agents" between server processes (notices of
// stored changes, requests to the process that holds an agent, replies).
// What goes on it is sealed and what comes off it admitted by a
// SealedChannel; notices that cannot be published now are sent again
// (ChannelPublisher). The receiver runs on a thread of its own (Start) on
// a connection of its own, and resubscribes after a Redis failure with a
// growing back-off, logging how long it was deaf; it hands every admitted
// message, each subscription and each (coalesced) repair after gaps to the
// given callbacks, on its thread.
class RedisAgentChannel final : public application::agents::AgentChannel {
 public:
  RedisAgentChannel(std::shared_ptr<cache::RedisClient> client, shared::logger::LoggerPtr logger,
                    EventBusOptions options);
  // Stop().
  ~RedisAgentChannel() override;

  long long Publish(const shared::Context& ctx, const std::string& message) override;
  bool Announce(const shared::Context& ctx, const std::string& message) override;
  // One script: the presence mark (cache::RedisAgentPresence's key and
  // lifetime) and the PUBLISH.
  void PublishTakeover(const shared::Context& ctx, const std::string& message, application::agenthub::AgentSide side,
                       std::uint64_t id, const std::string& holder) override;
  bool Up() const override { return up_.load(); }

  // Starts the receiver; once.
  void Start(std::weak_ptr<application::agents::AgentChannelListener> listener);
  // Ends the receiver and the resending and waits for them.
  void Stop();

 private:
  std::shared_ptr<cache::RedisClient> client_;
  shared::logger::LoggerPtr log_;
  EventBusOptions options_;
  std::shared_ptr<SealedChannel> channel_;
  ChannelPublisher publisher_;
  std::atomic<bool> up_{false};
  std::mutex run_mu_;
  shared::Context::Canceller stop_;
  std::thread receiver_;
};

}  // namespace tavok::infrastructure::pubsub
