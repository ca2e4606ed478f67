/*
 * Carries subscription changes between processes as sealed messages on one Redis channel.
 * Outgoing, the typed publish calls meet in one private Publish, which encodes the event and gives
 * it to the channel publisher. Incoming, Subscribe keeps its caller inside the receive loop, and
 * Dispatch decodes each payload and queues the handler on the task lane. Both directions share the
 * sealed channel and the origin id, and that id tells an echo from another process's change.
 */
#include "internal/infrastructure/pubsub/redis_subscription_event_bus.hpp"

#include <stdexcept>
#include <utility>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/random.hpp"

namespace tavok::infrastructure::pubsub {

namespace {

namespace nodesync = application::nodesync;

}  // namespace

// The publisher is built from client_, log_ and channel_, the members and not the moved-from
// parameters, so those three must stay declared before it in the class.
RedisSubscriptionEventBus::RedisSubscriptionEventBus(std::shared_ptr<cache::RedisClient> client,
                                                     shared::logger::LoggerPtr logger,
                                                     std::shared_ptr<shared::utils::TaskLane> handlers,
                                                     EventBusOptions options)
    : client_(std::move(client)),
      log_(std::move(logger)),
      options_(options),
      origin_(shared::utils::RandomHex(8)),
      channel_(std::make_shared<SealedChannel>(std::string(nodesync::kSubscriptionChangeChannel), options.identity,
                                               log_, "failed to unmarshal subscription event", options.refusal_clock)),
      publisher_("sub-event-pub", client_, channel_, log_, options.resend),
      handlers_(std::move(handlers)) {
  // Dispatch, Subscribe and the destructor use the lane unchecked. Throwing here keeps that valid,
  // because a constructor that throws never has its destructor run.
  if (!handlers_) throw std::invalid_argument("RedisSubscriptionEventBus: no lane for its handlers");
}

// Only resending needs this call; receiving runs on the thread that calls Subscribe.
void RedisSubscriptionEventBus::Start() { publisher_.Start(); }

RedisSubscriptionEventBus::~RedisSubscriptionEventBus() {
  // The lane arrives as a shared_ptr but is stopped here, so whoever else holds it cannot count on
  // it after this bus is gone.
  publisher_.Stop();
  handlers_->Stop();
}

void RedisSubscriptionEventBus::PublishActivation(const shared::Context& ctx, std::uint64_t subscription_id,
                                                  const std::string& subscription_sid) {
  Publish(ctx, subscription_id, subscription_sid, nodesync::kChangeActivation);
}

void RedisSubscriptionEventBus::PublishDeactivation(const shared::Context& ctx, std::uint64_t subscription_id,
                                                    const std::string& subscription_sid) {
  Publish(ctx, subscription_id, subscription_sid, nodesync::kChangeDeactivation);
}

void RedisSubscriptionEventBus::PublishUpdate(const shared::Context& ctx, std::uint64_t subscription_id,
                                              const std::string& subscription_sid) {
  Publish(ctx, subscription_id, subscription_sid, nodesync::kChangeUpdate);
}

// Differs from PublishActivation only in LeftPlanID. Leaving plan 3 sends kChangeActivation with
// LeftPlanID 3, where a plain activation sends 0; a left_plan_id of 0 therefore gives the same
// event as an activation.
void RedisSubscriptionEventBus::PublishPlanChange(const shared::Context& ctx, std::uint64_t subscription_id,
                                                  const std::string& subscription_sid, std::uint64_t left_plan_id) {
  // An activation to a reader that does not know the member.
  Publish(ctx, subscription_id, subscription_sid, nodesync::kChangeActivation, left_plan_id);
}

void RedisSubscriptionEventBus::Publish(const shared::Context& ctx, std::uint64_t subscription_id,
                                        const std::string& subscription_sid, std::string_view change_type,
                                        std::uint64_t left_plan_id) {
  nodesync::SubscriptionChangeEvent event;
  event.SubscriptionID = subscription_id;
  event.SubscriptionSID = subscription_sid;
  event.ChangeType = std::string(change_type);
  event.LeftPlanID = left_plan_id;
  // Dispatch compares this mark to drop the echo, so it must be set before the event is encoded.
  event.Origin = origin_;
  // Taken once, when the event is made. The seal carries a separate time, and that one is what
  // Admit judges for freshness.
  event.Timestamp = shared::biztime::NowUnix();
  const std::string payload = nodesync::EncodeSubscriptionChangeEvent(event);
  const auto outcome = publisher_.PublishOrRetry(ctx, payload);
  if (outcome.failure) {
    // Kept and sent again; the caller hears of the failure all the same.
    log_->Error("failed to publish subscription change event", "subscription_id", subscription_id, "change_type",
                change_type, "error", outcome.failure);
    // The message is already kept for resending when the caller gets this error, so a caller that
    // publishes again because of it can have the change delivered twice.
    shared::errors::Wrap("failed to publish event", outcome.failure);
  }
  log_->Debug("subscription change event published", "subscription_id", subscription_id, "subscription_sid",
              subscription_sid, "change_type", change_type);
}

void RedisSubscriptionEventBus::Subscribe(const shared::Context& ctx, nodesync::SubscriptionEventHandlerFunc handler,
                                          std::function<void()> on_gap) {
  // The texts fill the struct by position, so their order has to match its fields.
  static const ChannelLogText kText{
      "subscribed to subscription change events",
      "resubscribed to subscription change events; events published in the gap were missed",
      "failed to subscribe to subscription change events, retrying",
      "subscription event channel lost, resubscribing",
      "subscription event subscriber stopped",
  };
  ChannelCallbacks callbacks;
  // Captures this call's parameters by reference, which holds because ReceiveChannel runs to its
  // end inside this call.
  callbacks.OnMessage = [&](std::string_view payload) { Dispatch(payload, handler); };
  callbacks.OnRepair = [&] {
    // An empty on_gap must not be queued, since calling an empty std::function throws. The key
    // "gap" differs from the "sub:" keys, so the repair has no fixed order against the events of a
    // subscription.
    if (on_gap) handlers_->Post("gap", on_gap);
  };
  ReceiveChannel(ctx, *client_, *channel_, options_, log_, kText, callbacks);
  // The caller may go once this returns; a handler still queued would run
  // on it.
  handlers_->WaitIdle();
}

// Events of subscription 42 share the key "sub:42" and stay in order, while those of 43 have their
// own key. The queued task holds copies of the handler and the event, because the payload view is
// only borrowed. It runs with a background context, so a handler already queued is not cancelled
// when the Subscribe context ends.
void RedisSubscriptionEventBus::Dispatch(std::string_view payload,
                                         const nodesync::SubscriptionEventHandlerFunc& handler) {
  nodesync::SubscriptionChangeEvent event;
  try {
    event = nodesync::DecodeSubscriptionChangeEvent(payload);
  } catch (const std::exception& e) {
    // A payload that cannot be decoded is counted and dropped here, so the exception does not
    // travel up into the receive loop.
    channel_->Refuse(Refusal::Unreadable, payload, e.what());
    return;
  }
  if (event.Origin == origin_) return;  // this process's own change, handed on when it was made
  log_->Debug("subscription change event received", "subscription_id", event.SubscriptionID, "subscription_sid",
              event.SubscriptionSID, "change_type", event.ChangeType, "left_plan_id", event.LeftPlanID);
  // One subscription's events in arrival order: a suspension followed at
  // once by an unsuspension must not be applied the other way round.
  handlers_->Post("sub:" + std::to_string(event.SubscriptionID),
                  [handler, event] { handler(shared::Context::Background(), event); });
}

void RedisSubscriptionEventBus::WaitHandlers() { handlers_->WaitIdle(); }

}  // namespace tavok::infrastructure::pubsub
