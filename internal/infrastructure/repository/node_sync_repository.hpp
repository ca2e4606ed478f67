#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "internal/application/nodesync/ports.hpp"
#include "internal/shared/db/database.hpp"

namespace tavok::infrastructure::repository {

// What the subscriber sync reads straight from the table: one subscription
// by id, a deleted row marked as such. GetByID runs on a pooled session of
// its own; LockByID in the transaction its context carries (it throws when
// there is none). Failures throw "failed to query subscription: ...".
class NodeSyncRepository final : public application::nodesync::SyncSubscriptionReader {
 public:
  explicit NodeSyncRepository(std::shared_ptr<shared::db::Database> db) : db_(std::move(db)) {}

  std::optional<application::nodesync::SyncSubscription> GetByID(const shared::Context& ctx, std::uint64_t id) override;
  std::optional<application::nodesync::SyncSubscription> LockByID(const shared::Context& tx, std::uint64_t id) override;

 private:
  std::optional<application::nodesync::SyncSubscription> Read(const shared::Context& ctx, std::uint64_t id, bool lock);

  std::shared_ptr<shared::db::Database> db_;
};

}  // namespace tavok::infrastructure::repository
