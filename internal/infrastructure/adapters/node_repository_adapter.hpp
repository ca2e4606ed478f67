#pragma once

#include <memory>

#include "internal/application/node/usecases/generate_subscription_use_case.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
class Database;
}
namespace tavok::domain::node {
class NodeRepository;
}
namespace tavok::domain::forward {
class Repository;
}
namespace tavok::infrastructure::repository {
template <typename Kind>
class ProtocolConfigRepository;
struct VLESSKind;
struct VMessKind;
struct Hysteria2Kind;
struct TUICKind;
}  // namespace tavok::infrastructure::repository

namespace tavok::infrastructure::adapters {

// Collects the endpoints of a subscription link in two parts: a plan's share
// (the active nodes of its active resource groups and their copies served
// by administrator forward rules) and a user's own copies (the nodes its
// forward rules serve under their agents' addresses). A bounded
// number of statements per request whatever the number of nodes: ids are
// gathered and read with one IN query per table, rows matched in memory.
// Each statement runs on one pooled session under the request's context,
// outside any transaction. Stateless apart from its collaborators.
class NodeRepositoryAdapter final : public application::node::usecases::NodeRepository {
 public:
  NodeRepositoryAdapter(std::shared_ptr<domain::node::NodeRepository> nodes,
                        std::shared_ptr<domain::forward::Repository> forward_rules,
                        std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log);
  ~NodeRepositoryAdapter() override;

  application::node::usecases::PlanNodes GetPlanNodes(const shared::Context& ctx, std::uint64_t plan_id,
                                                      bool absorb_configs) override;
  application::node::usecases::UserCopies GetUserCopies(const shared::Context& ctx, std::uint64_t user_id) override;
  application::node::usecases::NodeData GetByTokenHash(const shared::Context& ctx,
                                                       std::string_view token_hash) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavok::infrastructure::adapters
