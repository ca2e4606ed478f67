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
namespace tavok::domain::subscription {
class PlanRepository;
class SubscriptionRepository;
}  // namespace tavok::domain::subscription
namespace tavok::application::forward {
class RecordedConfigSync;
class NodeRuleReferences;
}  // namespace tavok::application::forward
namespace tavok::interfaces::http::handlers {
class ForwardRuleHandler;
class ForwardAgentHandler;
class ForwardAgentVersionHandler;
}  // namespace tavok::interfaces::http::handlers

namespace tavok::interfaces::http::wire {

// What forwarding gives the rest of the process: the handlers of its
// routes, its stores, the rule-change pushes (recorded until agents are
// reached over the wire) and the check node deletion must pass.
struct ForwardDeps {
  std::shared_ptr<handlers::ForwardRuleHandler> RuleHandler;
  std::shared_ptr<handlers::ForwardAgentHandler> AgentHandler;
  std::shared_ptr<handlers::ForwardAgentVersionHandler> VersionHandler;
  std::shared_ptr<domain::forward::Repository> RuleRepo;
  std::shared_ptr<domain::forward::AgentRepository> AgentRepo;
  std::shared_ptr<application::forward::RecordedConfigSync> ConfigSync;
  std::shared_ptr<application::forward::NodeRuleReferences> NodeReferences;
};

// The one place forwarding is built. Reaches nothing while building.
// Reads forward.token_signing_secret and the server's base URL.
ForwardDeps NewForward(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                       std::shared_ptr<domain::subscription::PlanRepository> plans,
                       std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions,
                       std::shared_ptr<domain::node::NodeRepository> nodes, const shared::logger::LoggerPtr& logger);

}  // namespace tavok::interfaces::http::wire
