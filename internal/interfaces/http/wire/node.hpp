#pragma once

#include <memory>

#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"

namespace tavok::shared::config {
struct Config;
}
namespace tavok::domain::node {
class NodeRepository;
}
namespace tavok::application::node {
class NodeGroupDirectory;
class MultipleNodeSystemStatusQuerier;
class LatestVersionQuerier;
class NodeConfigChangeNotifier;
class NodeAddressChangeNotifier;
class NodeChangeAnnouncer;
class UpdateNodeUseCase;
}  // namespace tavok::application::node
namespace tavok::interfaces::http::handlers {
class NodeHandler;
class UserNodeHandler;
}  // namespace tavok::interfaces::http::handlers

namespace tavok::application::invalidation {
class InvalidationPublisher;
}
namespace tavok::application::common {
class ValidatedTokenStore;
}

namespace tavok::interfaces::http::wire {

struct Stores;

// What node management gives the rest of the process.
struct NodeDeps {
  std::shared_ptr<handlers::NodeHandler> NodeHandler;
  std::shared_ptr<handlers::UserNodeHandler> UserNodeHandler;
  std::shared_ptr<domain::node::NodeRepository> NodeRepo;
  std::shared_ptr<application::node::UpdateNodeUseCase> UpdateNodeUC;
  // Both node updates announce stored changes through it.
  std::shared_ptr<application::node::NodeChangeAnnouncer> ChangeAnnouncer;
};

// What node management reads of and tells other subsystems.
struct NodeSources {
  // The agents' live status (the status hash each node's agent last
  // reported) and the latest node-agent release: the administrator's views
  // carry the status and the update flag.
  std::shared_ptr<application::node::MultipleNodeSystemStatusQuerier> LiveStatus;
  std::shared_ptr<application::node::LatestVersionQuerier> LatestVersion;
  // After every stored change the node's agent is pushed its
  // configuration; after a change of address or agent port the forward
  // agents whose rules lead to the node get them again.
  std::shared_ptr<application::node::NodeConfigChangeNotifier> ConfigChanges;
  std::shared_ptr<application::node::NodeAddressChangeNotifier> AddressChanges;
  // Where a regenerated node token is announced.
  std::shared_ptr<application::invalidation::InvalidationPublisher> Invalidation;
  // The memory of validated agent tokens every process shares: a new
  // token and a deleted node forget the node's old one before the answer.
  std::shared_ptr<application::common::ValidatedTokenStore> ValidatedTokens;
  // The process's record limit: a change refused over and over (concurrent
  // changes of one node) is written once a minute with a count.
  std::shared_ptr<shared::logger::RecordLimit> Records;
};

// Stand-ins tests put in place of the pushes a node change starts (an
// administrator's, or an address a node reports: NewAgent takes them too);
// an empty member means the port the sources give.
struct NodeOverrides {
  std::shared_ptr<application::node::NodeConfigChangeNotifier> ConfigChanges;
  std::shared_ptr<application::node::NodeAddressChangeNotifier> AddressChanges;
};

// Builds the node management use cases (groups read through the
// resource-group store) and both handlers over the process's stores. The
// install commands default to the server's base URL. Reaches nothing
// while building.
NodeDeps NewNode(const shared::config::Config& cfg, const shared::logger::LoggerPtr& logger, const Stores& stores,
                 const NodeSources& sources, const NodeOverrides& overrides = {});

}  // namespace tavok::interfaces::http::wire
