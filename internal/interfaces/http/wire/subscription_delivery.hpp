#pragma once

#include <memory>

#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"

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
class PeriodUsageBaseRepository;
}
namespace tavok::application::node::usecases {
class NodeRepository;
class GenerateSubscriptionUseCase;
class SubscriptionTrafficReader;
}  // namespace tavok::application::node::usecases
namespace tavok::application::invalidation {
class InvalidationListeners;
}
namespace tavok::application::node {
class LinkAnswerCache;
}
namespace tavok::interfaces::http::handlers {
class NodeSubscriptionHandler;
}

namespace tavok::interfaces::http::wire {

// The public subscription links: the link-token check, the node collection,
// the formats with the operator's templates (read once, here), and the
// handler of /s/:token.
struct SubscriptionDeliveryDeps {
  std::shared_ptr<handlers::NodeSubscriptionHandler> NodeSubscriptionHandler;
  // The node source of the links (also the agents' node-by-token-hash
  // lookup).
  std::shared_ptr<application::node::usecases::NodeRepository> NodeRepositoryAdapter;
  std::shared_ptr<application::node::usecases::GenerateSubscriptionUseCase> GenerateSubscriptionUC;
  // The links' read model (listening on the invalidation channel).
  std::shared_ptr<application::node::LinkAnswerCache> Answers;
};

// node_repo, forward_rules: the process's stores (forward_rules may be
// null: no forward copies are delivered then); traffic: the use figures of
// the plain link's usage header; usage_bases: the store of the period
// starts' bases that the figures read, which the link-token check hands
// what it reads of them with the subscription; invalidations: the channel
// the read model listens on; records: the process's record limit, through
// which a link's refusals are written.
SubscriptionDeliveryDeps NewSubscriptionDelivery(
    std::shared_ptr<shared::db::Database> db, const shared::config::Config& cfg,
    std::shared_ptr<domain::node::NodeRepository> node_repo, std::shared_ptr<domain::forward::Repository> forward_rules,
    std::shared_ptr<application::node::usecases::SubscriptionTrafficReader> traffic,
    std::shared_ptr<domain::subscription::PeriodUsageBaseRepository> usage_bases,
    const std::shared_ptr<application::invalidation::InvalidationListeners>& invalidations,
    const shared::logger::LoggerPtr& logger, const std::shared_ptr<shared::logger::RecordLimit>& records);

}  // namespace tavok::interfaces::http::wire
