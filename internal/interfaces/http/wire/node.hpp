#pragma once

#include <memory>

#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::config {
struct Config;
}
namespace tavok::shared::db {
class Database;
}
namespace tavok::domain::node {
class NodeRepository;
}
namespace tavok::domain::forward {
class Repository;
}
namespace tavok::domain::subscription {
class SubscriptionRepository;
class PlanRepository;
}  // namespace tavok::domain::subscription
namespace tavok::application::node {
class NodeGroupDirectory;
class NodeLiveStatusSource;
class LatestVersionQuerier;
class NodeChangeAnnouncer;
class UpdateNodeUseCase;
}  // namespace tavok::application::node
namespace tavok::interfaces::http::handlers {
class NodeHandler;
class UserNodeHandler;
}  // namespace tavok::interfaces::http::handlers

namespace tavok::interfaces::http::wire {

// What node management gives the rest of the process.
struct NodeDeps {
  std::shared_ptr<handlers::NodeHandler> NodeHandler;
  std::shared_ptr<handlers::UserNodeHandler> UserNodeHandler;
  std::shared_ptr<domain::node::NodeRepository> NodeRepo;
  std::shared_ptr<application::node::UpdateNodeUseCase> UpdateNodeUC;
  // Both node updates announce stored changes through it; the composition
  // root gives it the node configuration synchroniser and the forward
  // agents' address-change notifier once they exist (until then nothing is
  // pushed).
  std::shared_ptr<application::node::NodeChangeAnnouncer> ChangeAnnouncer;
};

// Collaborators node management reads from other subsystems; each may be
// absent: without groups nodes show and join no group, without a status
// source the views carry no live status, without a version lookup no node
// is flagged for an update.
struct NodeSources {
  // The process's one node store; built here when absent.
  std::shared_ptr<domain::node::NodeRepository> NodeRepo;
  std::shared_ptr<domain::subscription::SubscriptionRepository> SubscriptionRepo;
  std::shared_ptr<domain::subscription::PlanRepository> PlanRepo;
  std::shared_ptr<domain::forward::Repository> ForwardRuleRepo;
  std::shared_ptr<application::node::NodeGroupDirectory> Groups;
  std::shared_ptr<application::node::NodeLiveStatusSource> LiveStatus;
  std::shared_ptr<application::node::LatestVersionQuerier> LatestVersion;
};

// Builds the node store, the node management use cases and both handlers.
// The install commands default to the server's base URL. Reaches nothing
// while building.
NodeDeps NewNode(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                 const shared::logger::LoggerPtr& logger, const NodeSources& sources);

}  // namespace tavok::interfaces::http::wire
