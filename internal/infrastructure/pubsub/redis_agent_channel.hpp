#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/application/agenthub/agent_notices.hpp"
#include "internal/infrastructure/pubsub/channel_receiver.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::infrastructure::cache {
class RedisClient;
}

namespace tavok::infrastructure::pubsub {

// The agents' channel "tavok:agents" between server processes (notices of
// stored changes, requests to the process that holds an agent, replies).
// The receiver runs on a thread of its own (Start) on a connection of its
// own, and resubscribes after a Redis failure with a growing back-off,
// logging how long it was deaf; it hands every message, and each
// subscription (with whether a gap came before it), to the given
// callbacks, on its thread.
class RedisAgentChannel final : public application::agenthub::AgentChannel {
 public:
  struct Callbacks {
    std::function<void(std::string_view payload)> OnMessage;
    std::function<void(bool after_gap)> OnUp;
  };

  RedisAgentChannel(std::shared_ptr<cache::RedisClient> client, shared::logger::LoggerPtr logger,
                    EventBusOptions options = {});
  // Stop().
  ~RedisAgentChannel() override;

  long long Publish(const shared::Context& ctx, const std::string& payload) override;
  bool Up() const override { return up_.load(); }

  // Starts the receiver; once.
  void Start(Callbacks callbacks);
  // Ends the receiver and waits for it; the callbacks are let go of.
  void Stop();

 private:
  std::shared_ptr<cache::RedisClient> client_;
  shared::logger::LoggerPtr log_;
  EventBusOptions options_;
  std::atomic<bool> up_{false};
  std::mutex run_mu_;
  shared::Context::Canceller stop_;
  std::thread receiver_;
};

}  // namespace tavok::infrastructure::pubsub
