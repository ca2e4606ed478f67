#pragma once

#include <memory>

#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::config {
struct Config;
}
namespace tavok::shared::db {
class Database;
}
namespace tavok::domain::forward {
class Repository;
class AgentRepository;
}  // namespace tavok::domain::forward
namespace tavok::domain::node {
class NodeRepository;
}
namespace tavok::domain::resource {
class Repository;
}
namespace tavok::domain::subscription {
class PlanRepository;
class SubscriptionRepository;
}  // namespace tavok::domain::subscription
namespace tavok::application::forward {
class RecordedConfigSync;
class NodeRuleReferences;
class ForwardSubscriptions;
class DailyForwardTraffic;
}  // namespace tavok::application::forward
namespace tavok::application::traffic {
class HourlyTrafficCache;
}
namespace tavok::interfaces::http::handlers {
class ForwardRuleHandler;
class ForwardAgentHandler;
class ForwardAgentVersionHandler;
class UserForwardRuleHandler;
class SubscriptionForwardRuleHandler;
}  // namespace tavok::interfaces::http::handlers
namespace tavok::interfaces::http::middleware {
class ForwardRuleOwnerMiddleware;
class ForwardQuotaMiddleware;
}  // namespace tavok::interfaces::http::middleware

namespace tavok::interfaces::http::wire {

// What forwarding gives the rest of the process: the handlers of its
// routes and the checks ahead of the user and subscription rule routes,
// its stores, the rule-change pushes (recorded until agents are reached
// over the wire) and the check node deletion must pass.
struct ForwardDeps {
  std::shared_ptr<handlers::ForwardRuleHandler> RuleHandler;
  std::shared_ptr<handlers::ForwardAgentHandler> AgentHandler;
  std::shared_ptr<handlers::ForwardAgentVersionHandler> VersionHandler;
  std::shared_ptr<handlers::UserForwardRuleHandler> UserRuleHandler;
  std::shared_ptr<handlers::SubscriptionForwardRuleHandler> SubscriptionRuleHandler;
  std::shared_ptr<middleware::ForwardRuleOwnerMiddleware> RuleOwner;
  std::shared_ptr<middleware::ForwardQuotaMiddleware> Quota;
  // The users' forward subscriptions and what they allow.
  std::shared_ptr<application::forward::ForwardSubscriptions> Subscriptions;
  std::shared_ptr<domain::forward::Repository> RuleRepo;
  std::shared_ptr<domain::forward::AgentRepository> AgentRepo;
  std::shared_ptr<application::forward::RecordedConfigSync> ConfigSync;
  std::shared_ptr<application::forward::NodeRuleReferences> NodeReferences;
};

// The process's stores forwarding reads and writes, each the one instance
// the other subsystems share.
struct ForwardStores {
  std::shared_ptr<domain::forward::Repository> Rules;
  std::shared_ptr<domain::forward::AgentRepository> Agents;
  std::shared_ptr<domain::node::NodeRepository> Nodes;
  std::shared_ptr<domain::resource::Repository> Groups;
  std::shared_ptr<domain::subscription::PlanRepository> Plans;
  std::shared_ptr<domain::subscription::SubscriptionRepository> Subscriptions;
  // The hour buckets the forwarding usage reads its recent traffic from.
  std::shared_ptr<application::traffic::HourlyTrafficCache> HourlyTraffic;
  // The daily usage rows of older traffic; empty until the usage
  // statistics exist, when the usage counts the hour buckets alone.
  std::shared_ptr<application::forward::DailyForwardTraffic> DailyTraffic;
};

// The one place forwarding is built. Reaches nothing while building.
// Reads forward.token_signing_secret and the server's base URL.
ForwardDeps NewForward(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                       const ForwardStores& stores, const shared::logger::LoggerPtr& logger);

}  // namespace tavok::interfaces::http::wire
