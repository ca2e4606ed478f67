/*
 * Announces subscriptions whose start has come: it reads those started in a window, activates each
 * through the notifier, then publishes one event with their ids. No position is kept between
 * calls, so the caller must pass one call's `until` as the next call's `after`, or starts are
 * missed or announced twice.
 */
#include "internal/application/subscription/usecases/subscription_start_use_case.hpp"

#include <stdexcept>
#include <utility>

#include "internal/application/invalidation/invalidation.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::application::subscription {

AnnounceStartedSubscriptionsUseCase::AnnounceStartedSubscriptionsUseCase(
    std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> subscriptions,
    std::shared_ptr<SubscriptionChangeNotifier> notifier,
    std::shared_ptr<invalidation::InvalidationPublisher> invalidation, shared::logger::LoggerPtr log)
    : subscriptions_(std::move(subscriptions)),
      notifier_(std::move(notifier)),
      invalidation_(std::move(invalidation)),
      log_(std::move(log)) {
  // Checked once here, so Execute can dereference all three without testing.
  if (!subscriptions_ || !notifier_ || !invalidation_) {
    throw std::invalid_argument("announcing started subscriptions needs their store, the agents and the invalidations");
  }
}

std::size_t AnnounceStartedSubscriptionsUseCase::Execute(const shared::Context& ctx, shared::Instant after,
                                                         shared::Instant until) {
  const auto started = subscriptions_->FindStartedBetween(ctx, after, until);
  // An idle window ends here: no event is published and no line is logged.
  if (started.empty()) return 0;
  invalidation::InvalidationEvent event;
  event.Kind = std::string(invalidation::kKindSubscription);
  event.Change = "started";
  for (const auto& s : started) {
    // Added before the activation is tried, so a subscription whose activation fails is still
    // named in the event and counted in the return value.
    event.IDs.push_back(s->ID());
    // The activation's switch tells the agents of every rule of it that is
    // on.
    if (auto failure = shared::errors::Capture([&] { notifier_->NotifySubscriptionActivation(ctx, *s); })) {
      log_->Warn("failed to announce a started subscription", "subscription_id", s->ID(), "error", failure);
    }
  }
  invalidation_->Publish(ctx, event);
  log_->Info("started subscriptions announced", "count", started.size(), "from", shared::utils::FormatRFC3339(after),
             "to", shared::utils::FormatRFC3339(until));
  return started.size();
}

}  // namespace tavok::application::subscription
