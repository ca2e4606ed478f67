#include "internal/infrastructure/pubsub/redis_invalidation_bus.hpp"

#include <exception>
#include <utility>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/utils/random.hpp"

namespace tavok::infrastructure::pubsub {

namespace inv = application::invalidation;

RedisInvalidationBus::RedisInvalidationBus(std::shared_ptr<cache::RedisClient> client, shared::logger::LoggerPtr logger,
                                           EventBusOptions options)
    : client_(std::move(client)), log_(std::move(logger)), options_(options), origin_(shared::utils::RandomHex(8)) {}

RedisInvalidationBus::~RedisInvalidationBus() { Stop(); }

void RedisInvalidationBus::Publish(const shared::Context& ctx, const inv::InvalidationEvent& event) {
  inv::InvalidationEvent stamped = event;
  stamped.Origin = origin_;
  {
    std::lock_guard lock(mu_);
    for (const auto& listener : listeners_) listener->OnInvalidation(stamped);
  }
  try {
    PublishOnChannel(ctx, *client_, std::string(inv::kInvalidationChannel), options_,
                     inv::EncodeInvalidationEvent(stamped));
  } catch (...) {
    // Other processes read through while their channel is down and drop
    // everything once it is back, so a change lost with Redis is not
    // served stale for long; one lost on a healthy channel is.
    log_->Error("failed to publish invalidation", "kind", stamped.Kind, "change", stamped.Change, "error",
                std::current_exception());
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
  auto [ctx, stop] = shared::Context::Background().WithCancel();
  stop_ = stop;
  receiver_ = std::thread([this, ctx = ctx] {
    static const ChannelLogText kText{
        "subscribed to invalidations",
        "resubscribed to invalidations; changes published in the gap were missed",
        "failed to subscribe to invalidations, retrying",
        "invalidation channel lost, resubscribing",
        "invalidation receiver stopped",
    };
    ChannelCallbacks callbacks;
    callbacks.OnUp = [this](bool) { SetState(true); };
    callbacks.OnDown = [this] { SetState(false); };
    callbacks.OnMessage = [this](std::string_view payload) { Receive(payload); };
    ReceiveChannel(ctx, *client_, std::string(inv::kInvalidationChannel), options_, log_, kText, callbacks);
  });
}

void RedisInvalidationBus::Stop() {
  std::lock_guard run(run_mu_);
  if (receiver_.joinable()) {
    stop_();
    receiver_.join();
    SetState(false);
  }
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
    // Something changed that cannot be read: drop everything rather than
    // keep what may be stale.
    log_->Warn("unreadable invalidation, dropping everything", "payload", payload, "error", e.what());
    event = inv::InvalidationEvent{std::string(inv::kKindAll), {}, "unreadable", {}};
  }
  if (event.Origin == origin_) return;
  log_->Debug("invalidation received", "kind", event.Kind, "change", event.Change, "origin", event.Origin);
  std::lock_guard lock(mu_);
  for (const auto& listener : listeners_) listener->OnInvalidation(event);
}

}  // namespace tavok::infrastructure::pubsub
