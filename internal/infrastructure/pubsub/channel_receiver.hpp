#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/shared/logger/logger.hpp"

namespace tavok::shared {
class Context;
}
namespace tavok::infrastructure::cache {
class RedisClient;
}

namespace tavok::infrastructure::pubsub {

struct EventBusOptions {
  // The wait before the first re-subscription after a failure; it doubles
  // with every failed attempt up to max_backoff.
  std::chrono::milliseconds min_backoff{200};
  std::chrono::milliseconds max_backoff{30000};
  // How long one receive waits before the loop looks at its context again.
  std::chrono::milliseconds poll_interval{500};
  // Threads that run the handler (buses that hand events to a pool).
  std::size_t handler_threads = 4;
  // The deployment this process belongs to (utils::DeploymentScope): what
  // it publishes carries it, and what another deployment published on the
  // same Redis server is dropped on receipt. Empty: neither.
  std::string scope;
};

// The log lines of one channel's receiver.
struct ChannelLogText {
  std::string Subscribed;       // first subscription
  std::string Resubscribed;     // back after a loss ("gap" field: how long it was deaf)
  std::string SubscribeFailed;  // an attempt failed ("retry_in")
  std::string Lost;             // the subscribed connection failed
  std::string Stopped;          // the context ended ("reason")
};

struct ChannelCallbacks {
  // Subscribed; after_gap when it was subscribed before and lost since
  // (messages published in between are gone: nothing is stored).
  std::function<void(bool after_gap)> OnUp;
  // The subscription was lost; a new one is being sought.
  std::function<void()> OnDown;
  std::function<void(std::string_view payload)> OnMessage;
};

// Receives the channel until the context ends, on the calling thread, on a
// connection of its own: when Redis goes away it subscribes again with a
// growing back-off and, once back, logs how long it was deaf. Messages of
// another deployment (options.scope) never reach OnMessage. Callbacks run
// on the calling thread; a missing callback is skipped.
void ReceiveChannel(const shared::Context& ctx, cache::RedisClient& client, const std::string& channel,
                    const EventBusOptions& options, const shared::logger::LoggerPtr& log, const ChannelLogText& text,
                    const ChannelCallbacks& callbacks);

// PUBLISHes the JSON object on the channel with options.scope as its
// "scope"; returns how many receivers took it. Throws when Redis fails.
long long PublishOnChannel(const shared::Context& ctx, cache::RedisClient& client, const std::string& channel,
                           const EventBusOptions& options, std::string json_object);

}  // namespace tavok::infrastructure::pubsub
