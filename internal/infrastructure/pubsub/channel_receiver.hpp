#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/infrastructure/pubsub/channel_publisher.hpp"
#include "internal/infrastructure/pubsub/channel_seal.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared {
class Context;
}
namespace tavok::infrastructure::cache {
class RedisClient;
}

namespace tavok::infrastructure::pubsub {

class SealedChannel;

struct EventBusOptions {
  // The wait before the first re-subscription after a failure; it doubles
  // with every failed attempt up to max_backoff.
  std::chrono::milliseconds min_backoff{200};
  std::chrono::milliseconds max_backoff{30000};
  // How long one receive waits before the loop looks at its context again.
  std::chrono::milliseconds poll_interval{500};
  // The deployment's key, scope and clock: what this process publishes is
  // sealed with them, and only what they prove comes from a process of this
  // deployment, fresh and once, is received. Required.
  ChannelIdentity identity;
  // The repair after a gap (the subscription was lost: what was published
  // meanwhile is gone) waits until no gap came for repair_quiet, and runs
  // at most once per repair_every: a run of gaps (a Redis that keeps
  // cutting the subscription) costs one repair, and one more after its
  // last gap.
  std::chrono::milliseconds repair_quiet{3000};
  std::chrono::milliseconds repair_every{30000};
  // Sending again what could not be published.
  ChannelPublisher::Options resend;
  // What the minutes of the refusal records are measured by
  // (SealedChannel); steady_clock::now when empty.
  std::function<std::chrono::steady_clock::time_point()> refusal_clock;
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
  // What was missed in one or more gaps is to be made up now (coalesced:
  // see EventBusOptions); runs only while subscribed.
  std::function<void()> OnRepair;
  // A message that the channel admitted (SealedChannel::Admit).
  std::function<void(std::string_view payload)> OnMessage;
};

// Receives the channel until the context ends, on the calling thread, on a
// connection of its own: when Redis goes away it subscribes again with a
// growing back-off and, once back, logs how long it was deaf. Only what the
// sealed channel admits reaches OnMessage. Callbacks run on the calling
// thread; a missing callback is skipped. Each time it wakes (at least every
// poll interval) it writes the channel's refusal counts whose minute has
// ended, and what is left of them when it stops.
void ReceiveChannel(const shared::Context& ctx, cache::RedisClient& client, SealedChannel& channel,
                    const EventBusOptions& options, const shared::logger::LoggerPtr& log, const ChannelLogText& text,
                    const ChannelCallbacks& callbacks);

}  // namespace tavok::infrastructure::pubsub
