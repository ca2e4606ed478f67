#pragma once

#include <memory>

#include "internal/domain/node/repository.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::invalidation {
class InvalidationPublisher;
}

namespace tavok::infrastructure::repository {

// The sort fields the node lists accept, each a column of nodes.
inline constexpr const char* allowedNodeOrderByFields[] = {
    "id",      "sid",    "name",       "server_address", "agent_port", "protocol",  "status",
    "user_id", "region", "sort_order", "last_seen_at",   "created_at", "updated_at"};

// Builds the node store over the nodes table and the six protocol
// configuration stores, all on the one pool. Every operation runs on a
// pooled session of its own under the caller's context; Create, Update and
// Delete run in a transaction of their own (none joins a transaction the
// context carries). changes: where those writes and a new public address
// are announced (kind "node").
std::shared_ptr<domain::node::NodeRepository> NewNodeRepository(
    std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log,
    std::shared_ptr<application::invalidation::InvalidationPublisher> changes = nullptr);

}  // namespace tavok::infrastructure::repository
