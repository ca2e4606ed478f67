#include "internal/infrastructure/pubsub/redis_invalidation_bus.hpp"

#include <exception>
#include <utility>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/utils/random.hpp"
#include "internal/shared/utils/thread_name.hpp"

namespace tavok::infrastructure::pubsub {

namespace inv = application::invalidation;

RedisInvalidationBus::RedisInvalidationBus(std::shared_ptr<cache::RedisClient> client, shared::logger::LoggerPtr logger,
                                           EventBusOptions options)
    : client_(std::move(client)),
      log_(std::move(logger)),
      options_(options),
      origin_(shared::utils::RandomHex(8)),
      channel_(std::make_shared<SealedChannel>(std::string(inv::kInvalidationChannel), options.identity, log_,
                                               "unreadable invalidation", options.refusal_clock)),
      publisher_("inval-pub", client_, channel_, log_, options.resend) {}

RedisInvalidationBus::~RedisInvalidationBus() { Stop(); }

void RedisInvalidationBus::Publish(const shared::Context& ctx, const inv::InvalidationEvent& event) {
  inv::InvalidationEvent stamped = event;
  stamped.Origin = origin_;
  {
    std::lock_guard lock(mu_);
    for (const auto& listener : listeners_) listener->OnInvalidation(stamped);
  }
  const auto outcome = publisher_.PublishOrRetry(ctx, inv::EncodeInvalidationEvent(stamped));
  if (!outcome.sent) {
    // Sent again later; other processes read through while their channel
    // is down and drop everything once it is back, so a change lost with
    // Redis is not served stale for long.
    if (outcome.failure) {
      log_->Error("failed to publish invalidation", "kind", stamped.Kind, "change", stamped.Change, "error",
                  outcome.failure);
    }
    return;
  }
  log_->Debug("invalidation published", "kind", stamped.Kind, "change", stamped.Change, "ids", stamped.IDs.size());
}

void RedisInvalidationBus::Listen(std::shared_ptr<inv::InvalidationListener> listener) {
  std::lock_guard lock(mu_);
  if (up_.load()) listener->OnChannelState(true);
  listeners_.push_back(std::move(listener));
}

void RedisInvalidationBus::Start() {
  std::lock_guard run(run_mu_);
  if (receiver_.joinable()) return;
  publisher_.Start();
  auto [ctx, stop] = shared::Context::Background().WithCancel();
  stop_ = stop;
  receiver_ = shared::utils::NamedThread("inval-recv", [this, ctx = ctx] {
    static const ChannelLogText kText{
        "subscribed to invalidations",
        "resubscribed to invalidations; changes published in the gap were missed",
        "failed to subscribe to invalidations, retrying",
        "invalidation channel lost, resubscribing",
        "invalidation receiver stopped",
    };
    ChannelCallbacks callbacks;
    // Back after a gap, the channel stays down for the listeners (they read
    // through) until the repair: then they drop everything.
    callbacks.OnUp = [this](bool after_gap) {
      if (!after_gap) SetState(true);
    };
    callbacks.OnRepair = [this] { SetState(true); };
    callbacks.OnDown = [this] { SetState(false); };
    callbacks.OnMessage = [this](std::string_view payload) { Receive(payload); };
    ReceiveChannel(ctx, *client_, *channel_, options_, log_, kText, callbacks);
  });
}

void RedisInvalidationBus::Stop() {
  std::lock_guard run(run_mu_);
  if (receiver_.joinable()) {
    stop_();
    receiver_.join();
    SetState(false);
  }
  publisher_.Stop();
  // Listeners reach back, through the stores that publish here, to the
  // bus: holding them past the end would keep both alive for good.
  std::lock_guard lock(mu_);
  listeners_.clear();
}

void RedisInvalidationBus::SetState(bool up) {
  std::lock_guard lock(mu_);
  if (up_.load() == up && !up) return;
  up_.store(up);
  for (const auto& listener : listeners_) listener->OnChannelState(up);
}

void RedisInvalidationBus::Receive(std::string_view payload) {
  inv::InvalidationEvent event;
  try {
    event = inv::DecodeInvalidationEvent(payload);
  } catch (const std::exception& e) {
    // Sealed by a process of this deployment yet not an event (another
    // version's): nothing says what changed, and dropping everything on
    // such a message would let it cost every process its memory.
    channel_->Refuse(Refusal::Unreadable, payload, e.what());
    return;
  }
  if (event.Origin == origin_) return;
  log_->Debug("invalidation received", "kind", event.Kind, "change", event.Change, "origin", event.Origin);
  std::lock_guard lock(mu_);
  for (const auto& listener : listeners_) listener->OnInvalidation(event);
}

}  // namespace tavok::infrastructure::pubsub
