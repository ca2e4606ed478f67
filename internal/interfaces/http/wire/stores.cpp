/*
 * Makes the process's repositories over a single database handle and returns them as one set of
 * shared pointers. Six of the ten also take the invalidation channel; the other four get just the
 * database and the logger. No store is built from another, so the order of the assignments carries
 * no meaning.
 */
#include "internal/interfaces/http/wire/stores.hpp"

#include <stdexcept>

#include "internal/infrastructure/repository/forward_agent_repository.hpp"
#include "internal/infrastructure/repository/forward_rule_repository.hpp"
#include "internal/infrastructure/repository/node_repository.hpp"
#include "internal/infrastructure/repository/node_subscriber_repository.hpp"
#include "internal/infrastructure/repository/plan_repository.hpp"
#include "internal/infrastructure/repository/resource_group_repository.hpp"
#include "internal/infrastructure/repository/subscription_repository.hpp"
#include "internal/infrastructure/repository/usage_base_repository.hpp"
#include "internal/infrastructure/repository/usage_repositories.hpp"
#include "internal/infrastructure/repository/user_repository.hpp"

namespace tavok::interfaces::http::wire {

namespace repo = infrastructure::repository;

Stores NewStores(const std::shared_ptr<shared::db::Database>& db, const shared::logger::LoggerPtr& logger,
                 const std::shared_ptr<application::invalidation::InvalidationPublisher>& changes) {
  // Checked once for all the stores that take the channel, before the first of them is made.
  if (!changes) throw std::logic_error("stores: the invalidation channel is not set");
  Stores s;
  s.Users = std::make_shared<repo::UserRepository>(db, logger);
  s.Subscriptions = std::make_shared<repo::SubscriptionRepositoryImpl>(db, logger, changes);
  s.Plans = std::make_shared<repo::PlanRepositoryImpl>(db, logger, changes);
  // The usage stats and usage bases are given no publisher, so they have no channel to announce a
  // write on.
  s.UsageStats = std::make_shared<repo::SubscriptionUsageStatsRepositoryImpl>(db, logger);
  s.UsageBases = std::make_shared<repo::PeriodUsageBaseRepositoryImpl>(db, logger);
  // Made by a factory function, as the forward rules are, so the concrete class is not named here.
  s.Nodes = repo::NewNodeRepository(db, logger, changes);
  s.NodeSubscribers = std::make_shared<repo::NodeSubscriberRepository>(db, logger);
  s.ForwardRules = repo::NewForwardRuleRepository(db, logger, changes);
  s.ForwardAgents = std::make_shared<repo::ForwardAgentRepositoryImpl>(db, logger, changes);
  s.ResourceGroups = std::make_shared<repo::ResourceGroupRepositoryImpl>(db, logger, changes);
  return s;
}

}  // namespace tavok::interfaces::http::wire
