#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tavok::shared {
class Context;
}

namespace tavok::application::nodesync {

// The one channel on which server processes tell each other of
// subscription changes.
inline constexpr std::string_view kSubscriptionChangeChannel = "tavok:subscription:change";

// Change types on the channel.
inline constexpr std::string_view kChangeActivation = "activation";
inline constexpr std::string_view kChangeDeactivation = "deactivation";
inline constexpr std::string_view kChangeUpdate = "update";

// A notification only: receivers reload the subscription by its id.
struct SubscriptionChangeEvent {
  std::uint64_t SubscriptionID = 0;
  std::string SubscriptionSID;
  std::string ChangeType;
  std::int64_t Timestamp = 0;  // the publisher's Unix seconds; not used by receivers
  // The publishing process (random per process). Its own receiver skips the
  // event: that process handed the change to its agents when it made it.
  // Every other receiver ignores it.
  std::string Origin;
  // A change of plan: the plan the subscription left, whose nodes drop it
  // (0: none).
  std::uint64_t LeftPlanID = 0;
};

// {"subscription_id","subscription_sid","change_type","timestamp"}, in that
// order, then "left_plan_id" and "origin" when set (a reader that knows only
// the four skips them).
std::string EncodeSubscriptionChangeEvent(const SubscriptionChangeEvent& event);
// Missing keys stay zero and unknown keys are ignored; text that is not
// such an object (or a member of the wrong type) throws
// std::invalid_argument.
SubscriptionChangeEvent DecodeSubscriptionChangeEvent(std::string_view payload);

// What the subscription sync publishes through (the Redis event bus).
class SubscriptionEventPublisher {
 public:
  virtual ~SubscriptionEventPublisher() = default;
  virtual void PublishActivation(const shared::Context& ctx, std::uint64_t subscription_id,
                                 const std::string& subscription_sid) = 0;
  virtual void PublishDeactivation(const shared::Context& ctx, std::uint64_t subscription_id,
                                   const std::string& subscription_sid) = 0;
  virtual void PublishUpdate(const shared::Context& ctx, std::uint64_t subscription_id,
                             const std::string& subscription_sid) = 0;
  // An activation on the subscription's new plan that names the plan it
  // left.
  virtual void PublishPlanChange(const shared::Context& ctx, std::uint64_t subscription_id,
                                 const std::string& subscription_sid, std::uint64_t left_plan_id) = 0;
};

using SubscriptionEventHandlerFunc = std::function<void(const shared::Context& ctx, const SubscriptionChangeEvent&)>;

// Delivers every event published on the channel by other processes to the
// handler until the context ends (this process's own are skipped).
class SubscriptionEventSubscriber {
 public:
  virtual ~SubscriptionEventSubscriber() = default;
  // Blocks until the context ends. on_gap (may be empty) runs, off the
  // receiving thread, each time the channel is back after it was lost:
  // events published in between are gone.
  virtual void Subscribe(const shared::Context& ctx, SubscriptionEventHandlerFunc handler,
                         std::function<void()> on_gap) = 0;
};

}  // namespace tavok::application::nodesync
