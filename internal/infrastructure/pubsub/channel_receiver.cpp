#include "internal/infrastructure/pubsub/channel_receiver.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/utils/deployment_scope.hpp"

namespace tavok::infrastructure::pubsub {

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps for d unless the context ends first; false when it ended.
bool SleepUnlessDone(const shared::Context& ctx, std::chrono::milliseconds d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (ctx.Done()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
  }
  return !ctx.Done();
}

}  // namespace

void ReceiveChannel(const shared::Context& ctx, cache::RedisClient& client, const std::string& channel,
                    const EventBusOptions& options, const shared::logger::LoggerPtr& log, const ChannelLogText& text,
                    const ChannelCallbacks& callbacks) {
  auto backoff = options.min_backoff;
  // Whether the last subscription was lost, and when; messages published
  // since are gone. A flag and a value, not an optional: an optimising GCC
  // cannot follow the optional's payload through this loop and warns that
  // it may be read unset.
  bool lost = false;
  Clock::time_point lost_at{};
  bool was_up = false;
  while (!ctx.Done()) {
    std::unique_ptr<cache::Subscription> sub;
    try {
      sub = client.Subscribe(ctx, {channel});
    } catch (...) {
      log->Warn(text.SubscribeFailed, "channel", channel, "error", std::current_exception(), "retry_in", backoff);
      if (!lost) lost_at = Clock::now();
      lost = true;
      if (!SleepUnlessDone(ctx, backoff)) break;
      backoff = std::min(backoff * 2, options.max_backoff);
      continue;
    }
    if (lost) {
      log->Warn(text.Resubscribed, "channel", channel, "gap", Clock::now() - lost_at);
    } else {
      log->Info(text.Subscribed, "channel", channel);
    }
    if (callbacks.OnUp) callbacks.OnUp(was_up);
    lost = false;
    was_up = true;
    backoff = options.min_backoff;
    while (!ctx.Done()) {
      std::optional<cache::PubSubMessage> msg;
      try {
        msg = sub->Receive(options.poll_interval);
      } catch (...) {
        log->Warn(text.Lost, "channel", channel, "error", std::current_exception());
        lost = true;
        lost_at = Clock::now();
        if (callbacks.OnDown) callbacks.OnDown();
        break;
      }
      if (!msg || !callbacks.OnMessage) continue;
      if (shared::utils::OfAnotherScope(msg->Payload, options.scope)) {
        // Another deployment on the same Redis server: its ids are not ours.
        log->Debug("message of another deployment ignored", "channel", channel);
        continue;
      }
      callbacks.OnMessage(msg->Payload);
    }
  }
  log->Info(text.Stopped, "reason", ctx.Cancelled() ? "context canceled" : "context deadline exceeded");
}

long long PublishOnChannel(const shared::Context& ctx, cache::RedisClient& client, const std::string& channel,
                           const EventBusOptions& options, std::string json_object) {
  return client.Do(ctx, {"PUBLISH", channel, shared::utils::WithScope(std::move(json_object), options.scope)})
      .AsInteger();
}

}  // namespace tavok::infrastructure::pubsub
