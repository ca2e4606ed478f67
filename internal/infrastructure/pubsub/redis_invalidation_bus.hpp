#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/application/invalidation/invalidation.hpp"
#include "internal/infrastructure/pubsub/channel_publisher.hpp"
#include "internal/infrastructure/pubsub/channel_receiver.hpp"
#include "internal/infrastructure/pubsub/sealed_channel.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::infrastructure::cache {
class RedisClient;
}

namespace tavok::infrastructure::pubsub {

// The invalidation channel "tavok:invalidation" between server processes.
// Publish tells this process's listeners in line (the very next read here
// sees the change, whatever Redis does) and then PUBLISHes with this
// process's origin; the receiver skips events of its own origin and hands
// the others to every listener. The receiver runs on a thread of its own
// (Start) and resubscribes after a Redis failure with a growing back-off;
// listeners hear the channel go down and come back, so they can stop
// trusting what they hold while it is down and drop it all once it is back.
// After a gap the channel counts as back only at its (coalesced) repair:
// until then listeners keep reading through, so a Redis that keeps
// cutting the subscription costs one drop per repair, not one per gap.
// Messages are sealed (SealedChannel); what is refused reaches no
// listener, and a sealed message that cannot be read drops nothing. An
// event that cannot be published now is sent again later
// (ChannelPublisher).
class RedisInvalidationBus final : public application::invalidation::InvalidationPublisher,
                                   public application::invalidation::InvalidationListeners {
 public:
  RedisInvalidationBus(std::shared_ptr<cache::RedisClient> client, shared::logger::LoggerPtr logger,
                       EventBusOptions options = {});
  // Stop().
  ~RedisInvalidationBus() override;

  void Publish(const shared::Context& ctx, const application::invalidation::InvalidationEvent& event) override;
  // A listener added while the channel is up is told so at once.
  void Listen(std::shared_ptr<application::invalidation::InvalidationListener> listener) override;

  // Starts the receiver; once.
  void Start();
  // Ends the receiver and the resending and waits for them; listeners are
  // told the channel is down, then let go of: a stopped bus tells no one
  // of anything again.
  void Stop();

  bool Up() const { return up_.load(); }
  // This process's mark on what it publishes.
  const std::string& Origin() const { return origin_; }

 private:
  void Receive(std::string_view payload);
  void SetState(bool up);

  std::shared_ptr<cache::RedisClient> client_;
  shared::logger::LoggerPtr log_;
  EventBusOptions options_;
  const std::string origin_;
  std::shared_ptr<SealedChannel> channel_;
  ChannelPublisher publisher_;
  // Orders every call to the listeners: local publications, received
  // events and state changes.
  std::mutex mu_;
  std::vector<std::shared_ptr<application::invalidation::InvalidationListener>> listeners_;
  std::atomic<bool> up_{false};
  std::mutex run_mu_;
  shared::Context::Canceller stop_;
  std::thread receiver_;
};

}  // namespace tavok::infrastructure::pubsub
