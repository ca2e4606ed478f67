#include "internal/application/subscription/usecases/subscription_start_use_case.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include "internal/application/forward/agents/config_sync.hpp"
#include "internal/application/forward/ports.hpp"
#include "internal/application/invalidation/invalidation.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::application::subscription {

AnnounceStartedSubscriptionsUseCase::AnnounceStartedSubscriptionsUseCase(
    std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> subscriptions,
    std::shared_ptr<SubscriptionChangeNotifier> notifier, std::shared_ptr<::tavok::domain::forward::Repository> rules,
    std::shared_ptr<forward::ConfigSyncNotifier> rule_agents,
    std::shared_ptr<invalidation::InvalidationPublisher> invalidation, shared::logger::LoggerPtr log)
    : subscriptions_(std::move(subscriptions)),
      notifier_(std::move(notifier)),
      rules_(std::move(rules)),
      rule_agents_(std::move(rule_agents)),
      invalidation_(std::move(invalidation)),
      log_(std::move(log)) {
  if (!subscriptions_ || !notifier_ || !rules_ || !rule_agents_ || !invalidation_) {
    throw std::invalid_argument(
        "announcing started subscriptions needs their store, their rules, the agents and the invalidations");
  }
}

void AnnounceStartedSubscriptionsUseCase::SendRules(const shared::Context& ctx,
                                                    const ::tavok::domain::subscription::Subscription& subscription) {
  std::vector<::tavok::domain::forward::ForwardRule> rules;
  if (auto failure = shared::errors::Capture([&] { rules = rules_->ListBySubscriptionID(ctx, subscription.ID()); })) {
    log_->Warn("failed to read the forward rules of a started subscription", "subscription_id", subscription.ID(),
               "error", failure);
    return;
  }
  for (const auto& rule : rules) {
    if (!rule.IsEnabled()) continue;
    for (const std::uint64_t agent : forward::AffectedAgentsFinder::FindByRuleChange(rule)) {
      if (auto failure = shared::errors::Capture(
              [&] { rule_agents_->NotifyRuleChange(ctx, agent, rule.SID(), forward::kChangeAdded); })) {
        log_->Warn("failed to send a started subscription's forward rule", "rule_id", rule.SID(), "agent_id", agent,
                   "error", failure);
      }
    }
  }
}

std::size_t AnnounceStartedSubscriptionsUseCase::Execute(const shared::Context& ctx, shared::Instant after,
                                                         shared::Instant until) {
  const auto started = subscriptions_->FindStartedBetween(ctx, after, until);
  if (started.empty()) return 0;
  invalidation::InvalidationEvent event;
  event.Kind = std::string(invalidation::kKindSubscription);
  event.Change = "started";
  for (const auto& s : started) {
    event.IDs.push_back(s->ID());
    if (auto failure = shared::errors::Capture([&] { notifier_->NotifySubscriptionActivation(ctx, *s); })) {
      log_->Warn("failed to announce a started subscription", "subscription_id", s->ID(), "error", failure);
    }
    SendRules(ctx, *s);
  }
  invalidation_->Publish(ctx, event);
  log_->Info("started subscriptions announced", "count", started.size(), "from", shared::utils::FormatRFC3339(after),
             "to", shared::utils::FormatRFC3339(until));
  return started.size();
}

}  // namespace tavok::application::subscription
