#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/application/nodesync/subscription_events.hpp"
#include "internal/infrastructure/pubsub/channel_publisher.hpp"
#include "internal/infrastructure/pubsub/channel_receiver.hpp"
#include "internal/infrastructure/pubsub/sealed_channel.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/task_lane.hpp"

namespace tavok::infrastructure::cache {
class RedisClient;
}

namespace tavok::infrastructure::pubsub {

// Subscription changes between server processes over the Redis channel
// "tavok:subscription:change". Publishing is one PUBLISH carrying this
// bus's origin id (random, one bus per process); every other process
// receives it through Subscribe, and the publisher skips its own echo.
//
// Subscribe holds a connection of its own and keeps it: when Redis goes
// away it subscribes again with a growing back-off and, once back, logs how
// long it was deaf (events published in that gap are lost; nothing is
// stored; the gap's repair is coalesced, see EventBusOptions). Each
// received event runs the handler on a pool, the events of one
// subscription one after another in arrival order. Events are sealed
// (SealedChannel): the event's four members lead, a change of plan's plan
// left, the origin and the seal follow; what is refused reaches no handler. An event that cannot be
// published now is sent again later (ChannelPublisher), and Publish*
// throws as before.
class RedisSubscriptionEventBus final : public application::nodesync::SubscriptionEventPublisher,
                                        public application::nodesync::SubscriptionEventSubscriber {
 public:
  // `handlers`: where the received events' handler runs, in order per
  // subscription.
  RedisSubscriptionEventBus(std::shared_ptr<cache::RedisClient> client, shared::logger::LoggerPtr logger,
                            std::shared_ptr<shared::utils::TaskLane> handlers, EventBusOptions options = {});
  ~RedisSubscriptionEventBus() override;

  // Starts the resending thread; once.
  void Start();

  void PublishActivation(const shared::Context& ctx, std::uint64_t subscription_id,
                         const std::string& subscription_sid) override;
  void PublishDeactivation(const shared::Context& ctx, std::uint64_t subscription_id,
                           const std::string& subscription_sid) override;
  void PublishUpdate(const shared::Context& ctx, std::uint64_t subscription_id,
                     const std::string& subscription_sid) override;
  void PublishPlanChange(const shared::Context& ctx, std::uint64_t subscription_id, const std::string& subscription_sid,
                         std::uint64_t left_plan_id) override;

  // Runs until the context ends, and returns once the handlers it started
  // have returned; never returns early.
  void Subscribe(const shared::Context& ctx, application::nodesync::SubscriptionEventHandlerFunc handler,
                 std::function<void()> on_gap) override;

  // Waits until the handlers started so far have returned (tests).
  void WaitHandlers();

 private:
  void Publish(const shared::Context& ctx, std::uint64_t subscription_id, const std::string& subscription_sid,
               std::string_view change_type, std::uint64_t left_plan_id = 0);
  void Dispatch(std::string_view payload, const application::nodesync::SubscriptionEventHandlerFunc& handler);

  std::shared_ptr<cache::RedisClient> client_;
  shared::logger::LoggerPtr log_;
  EventBusOptions options_;
  const std::string origin_;
  std::shared_ptr<SealedChannel> channel_;
  ChannelPublisher publisher_;
  std::shared_ptr<shared::utils::TaskLane> handlers_;
};

}  // namespace tavok::infrastructure::pubsub
