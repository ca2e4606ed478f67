#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/application/node/usecases/agent_ports.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::infrastructure::repository {

// The subscriptions a node serves, read straight from the tables: the
// node's group ids (nodes.group_ids), the plans of those groups that are
// active, and the subscriptions of those plans that are usable now
// (UsableNowCondition) and not deleted, newest first. A node that does not exist
// or is in no active group serves nobody. Runs on a pooled session of its
// own (joins no transaction). Failures throw "failed to query node: ...",
// "failed to parse group_ids: ...", "failed to query resource groups: ...",
// "failed to query subscriptions: ..."; a store that could not answer as
// shared::db::StoreUnavailable.
//
// GetIDsBySIDs looks the public ids up in one read; one that names no
// subscription is left out, the status is not examined, and a failure
// throws (never taken for "no such subscription").
class NodeSubscriberRepository final : public application::node::NodeSubscriberSource,
                                       public application::node::SubscriptionIDResolver {
 public:
  NodeSubscriberRepository(std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log);

  std::vector<application::node::NodeSubscriber> GetActiveSubscriptionsByNodeID(const shared::Context& ctx,
                                                                                std::uint64_t node_id) override;
  std::map<std::string, std::uint64_t> GetIDsBySIDs(const shared::Context& ctx,
                                                    const std::vector<std::string>& sids) override;

 private:
  std::shared_ptr<shared::db::Database> db_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::infrastructure::repository
