#include "internal/infrastructure/pubsub/redis_subscription_event_bus.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/random.hpp"

namespace tavok::infrastructure::pubsub {

namespace {

namespace nodesync = application::nodesync;
using Clock = std::chrono::steady_clock;

std::string ContextReason(const shared::Context& ctx) {
  return ctx.Cancelled() ? "context canceled" : "context deadline exceeded";
}

}  // namespace

RedisSubscriptionEventBus::RedisSubscriptionEventBus(std::shared_ptr<cache::RedisClient> client,
                                                     shared::logger::LoggerPtr logger, EventBusOptions options)
    : client_(std::move(client)),
      log_(std::move(logger)),
      options_(options),
      origin_(shared::utils::RandomHex(8)),
      handlers_(std::max<std::size_t>(options.handler_threads, 1)) {}

RedisSubscriptionEventBus::~RedisSubscriptionEventBus() { handlers_.Stop(); }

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

void RedisSubscriptionEventBus::Publish(const shared::Context& ctx, std::uint64_t subscription_id,
                                        const std::string& subscription_sid, std::string_view change_type) {
  nodesync::SubscriptionChangeEvent event;
  event.SubscriptionID = subscription_id;
  event.SubscriptionSID = subscription_sid;
  event.ChangeType = std::string(change_type);
  event.Origin = origin_;
  event.Timestamp =
      std::chrono::duration_cast<std::chrono::seconds>(shared::biztime::NowUTC().time_since_epoch()).count();
  const std::string payload = nodesync::EncodeSubscriptionChangeEvent(event);
  try {
    client_->Do(ctx, {"PUBLISH", std::string(nodesync::kSubscriptionChangeChannel), payload});
  } catch (...) {
    log_->Error("failed to publish subscription change event", "subscription_id", subscription_id, "change_type",
                change_type, "error", std::current_exception());
    shared::errors::Wrap("failed to publish event");
  }
  log_->Debug("subscription change event published", "subscription_id", subscription_id, "subscription_sid",
              subscription_sid, "change_type", change_type);
}

bool RedisSubscriptionEventBus::Sleep(const shared::Context& ctx, std::chrono::milliseconds d) const {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (ctx.Done()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
  }
  return !ctx.Done();
}

void RedisSubscriptionEventBus::Subscribe(const shared::Context& ctx, nodesync::SubscriptionEventHandlerFunc handler) {
  const std::string channel(nodesync::kSubscriptionChangeChannel);
  auto backoff = options_.min_backoff;
  // When the last subscription was lost; events published since are gone.
  std::optional<Clock::time_point> lost_at;
  while (!ctx.Done()) {
    std::unique_ptr<cache::Subscription> sub;
    try {
      sub = client_->Subscribe(ctx, {channel});
    } catch (...) {
      log_->Warn("failed to subscribe to subscription change events, retrying", "channel", channel, "error",
                 std::current_exception(), "retry_in", backoff);
      if (!lost_at) lost_at = Clock::now();
      if (!Sleep(ctx, backoff)) break;
      backoff = std::min(backoff * 2, options_.max_backoff);
      continue;
    }
    if (lost_at) {
      log_->Warn("resubscribed to subscription change events; events published in the gap were missed", "channel",
                 channel, "gap", Clock::now() - *lost_at);
      lost_at.reset();
    } else {
      log_->Info("subscribed to subscription change events", "channel", channel);
    }
    backoff = options_.min_backoff;
    while (!ctx.Done()) {
      std::optional<cache::PubSubMessage> msg;
      try {
        msg = sub->Receive(options_.poll_interval);
      } catch (...) {
        log_->Warn("subscription event channel lost, resubscribing", "channel", channel, "error",
                   std::current_exception());
        lost_at = Clock::now();
        break;
      }
      if (msg) Dispatch(msg->Payload, handler);
    }
  }
  log_->Info("subscription event subscriber stopped", "reason", ContextReason(ctx));
}

void RedisSubscriptionEventBus::Dispatch(std::string_view payload,
                                         const nodesync::SubscriptionEventHandlerFunc& handler) {
  nodesync::SubscriptionChangeEvent event;
  try {
    event = nodesync::DecodeSubscriptionChangeEvent(payload);
  } catch (const std::exception& e) {
    log_->Warn("failed to unmarshal subscription event", "payload", payload, "error", e.what());
    return;
  }
  if (event.Origin == origin_) return;  // this process's own change, handed on when it was made
  log_->Debug("subscription change event received", "subscription_id", event.SubscriptionID, "subscription_sid",
              event.SubscriptionSID, "change_type", event.ChangeType);
  // One subscription's events in arrival order: a suspension followed at
  // once by an unsuspension must not be applied the other way round.
  handlers_.Post("sub:" + std::to_string(event.SubscriptionID),
                 [handler, event] { handler(shared::Context::Background(), event); });
}

void RedisSubscriptionEventBus::WaitHandlers() { handlers_.WaitIdle(); }

}  // namespace tavok::infrastructure::pubsub
