#pragma once

#include <memory>

#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
class Database;
}
namespace tavok::domain::user {
class Repository;
}
namespace tavok::domain::subscription {
class PlanRepository;
class SubscriptionRepository;
class SubscriptionUsageStatsRepository;
class PeriodUsageBaseRepository;
}  // namespace tavok::domain::subscription
namespace tavok::domain::node {
class NodeRepository;
}
namespace tavok::domain::forward {
class Repository;
class AgentRepository;
}  // namespace tavok::domain::forward
namespace tavok::domain::resource {
class Repository;
}
namespace tavok::infrastructure::repository {
class NodeSubscriberRepository;
}

namespace tavok::application::invalidation {
class InvalidationPublisher;
}
namespace tavok::interfaces::http::wire {

// The stores more than one subsystem reads or writes, each built once here
// and shared; a store only its own subsystem uses is built by that
// subsystem's wire constructor. None keeps state of its own.
struct Stores {
  std::shared_ptr<domain::user::Repository> Users;
  std::shared_ptr<domain::subscription::SubscriptionRepository> Subscriptions;
  std::shared_ptr<domain::subscription::PlanRepository> Plans;
  // The daily and monthly usage rows.
  std::shared_ptr<domain::subscription::SubscriptionUsageStatsRepository> UsageStats;
  // What the period's use counted already at the starts that usage resets
  // and renewals set (kept by them, taken off by the period reader).
  std::shared_ptr<domain::subscription::PeriodUsageBaseRepository> UsageBases;
  std::shared_ptr<domain::node::NodeRepository> Nodes;
  // The subscriptions each node serves, and subscription ids by public id.
  std::shared_ptr<infrastructure::repository::NodeSubscriberRepository> NodeSubscribers;
  std::shared_ptr<domain::forward::Repository> ForwardRules;
  std::shared_ptr<domain::forward::AgentRepository> ForwardAgents;
  std::shared_ptr<domain::resource::Repository> ResourceGroups;
};

// Over the database handle; reaches nothing while building. changes: the
// invalidation channel on which the stores of subscriptions, plans, nodes,
// resource groups and forward rules and agents announce their writes.
Stores NewStores(const std::shared_ptr<shared::db::Database>& db, const shared::logger::LoggerPtr& logger,
                 const std::shared_ptr<application::invalidation::InvalidationPublisher>& changes);

}  // namespace tavok::interfaces::http::wire
