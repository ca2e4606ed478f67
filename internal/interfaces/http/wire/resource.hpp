#pragma once

#include <memory>

#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
class Database;
}
namespace tavok::domain::resource {
class Repository;
}
namespace tavok::domain::node {
class NodeRepository;
}
namespace tavok::domain::subscription {
class PlanRepository;
}
namespace tavok::interfaces::http::handlers {
class ResourceGroupHandler;
}

namespace tavok::interfaces::http::wire {

// What the resource-group side gives the process: the handler of
// /admin/resource-groups and the one group store, which every subsystem
// that reads groups takes from here.
struct ResourceDeps {
  std::shared_ptr<handlers::ResourceGroupHandler> AdminResourceGroupHandler;
  std::shared_ptr<domain::resource::Repository> ResourceGroupRepo;
};

// Builds the group use cases and their handler over the process's group,
// node and plan stores. The group delete runs in a transaction of its own
// over `db`; until forward rules exist it has no member list to clean.
// Reaches nothing while building.
ResourceDeps NewResource(const std::shared_ptr<shared::db::Database>& db, const shared::logger::LoggerPtr& logger,
                         const std::shared_ptr<domain::resource::Repository>& groups,
                         const std::shared_ptr<domain::node::NodeRepository>& nodes,
                         const std::shared_ptr<domain::subscription::PlanRepository>& plans);

}  // namespace tavok::interfaces::http::wire
