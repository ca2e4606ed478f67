#pragma once

#include <cstddef>
#include <memory>

#include "internal/application/subscription/usecases/ports.hpp"
#include "internal/domain/subscription/subscription.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::subscription {
class SubscriptionRepository;
}
namespace tavok::application::invalidation {
class InvalidationPublisher;
}

namespace tavok::application::subscription {

// A subscription whose start lies ahead is not usable until it comes, and
// nothing is stored when it does: this tells the agents and every
// process's memory. Each subscription that became usable by its start, and
// whose row was last stored before its start, is activated as an
// administrator's activation is (pushed to the node agents connected here,
// published as "activation" on "tavok:subscription:change" for the other
// processes, its forward rules' agents told of every rule that is on: their
// pushes and pulls held them back while it had not started), and one
// invalidation of kind "subscription" ("started") names them all. A row
// stored at or after its start is left out: the creation or change that
// stored it pushed it as it stood then, usable. Thread-safe.
class AnnounceStartedSubscriptionsUseCase {
 public:
  AnnounceStartedSubscriptionsUseCase(
      std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> subscriptions,
      std::shared_ptr<SubscriptionChangeNotifier> notifier,
      std::shared_ptr<invalidation::InvalidationPublisher> invalidation, shared::logger::LoggerPtr log);

  // Announces the subscriptions usable at `until` whose start lies in
  // (after, until] and came after their last store; returns how many.
  // Throws when they cannot be read; an activation that fails is logged and
  // the others go on.
  std::size_t Execute(const shared::Context& ctx, shared::Instant after, shared::Instant until);

 private:
  std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> subscriptions_;
  std::shared_ptr<SubscriptionChangeNotifier> notifier_;
  std::shared_ptr<invalidation::InvalidationPublisher> invalidation_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::subscription
