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
namespace tavok::domain::forward {
class Repository;
}
namespace tavok::application::invalidation {
class InvalidationPublisher;
}
namespace tavok::application::forward {
class ConfigSyncNotifier;
}

namespace tavok::application::subscription {

// A subscription whose start lies ahead is not usable until it comes, and
// nothing is stored when it does: this tells the agents and every
// process's memory. Each subscription that became usable by its start is
// activated as an administrator's activation is (pushed to the node agents
// connected here, published as "activation" on "tavok:subscription:change"
// for the other processes), the forward agents of its enabled rules are
// sent those rules ("added": their pushes and pulls held them back while
// the subscription had not started), and one invalidation of kind
// "subscription" ("started") names them all. Harmless when run twice: an
// activation the agents already heard sends "added" again. Thread-safe.
class AnnounceStartedSubscriptionsUseCase {
 public:
  AnnounceStartedSubscriptionsUseCase(
      std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> subscriptions,
      std::shared_ptr<SubscriptionChangeNotifier> notifier, std::shared_ptr<::tavok::domain::forward::Repository> rules,
      std::shared_ptr<forward::ConfigSyncNotifier> rule_agents,
      std::shared_ptr<invalidation::InvalidationPublisher> invalidation, shared::logger::LoggerPtr log);

  // Announces the subscriptions usable at `until` whose start lies in
  // (after, until]; returns how many. Throws when they cannot be read; an
  // activation or rule push that fails is logged and the others go on.
  std::size_t Execute(const shared::Context& ctx, shared::Instant after, shared::Instant until);

 private:
  void SendRules(const shared::Context& ctx, const ::tavok::domain::subscription::Subscription& subscription);

  std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> subscriptions_;
  std::shared_ptr<SubscriptionChangeNotifier> notifier_;
  std::shared_ptr<::tavok::domain::forward::Repository> rules_;
  std::shared_ptr<forward::ConfigSyncNotifier> rule_agents_;
  std::shared_ptr<invalidation::InvalidationPublisher> invalidation_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::subscription
