#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/application/agenthub/handlers.hpp"
#include "internal/application/node/usecases/node_management_ports.hpp"
#include "internal/application/nodesync/ports.hpp"
#include "internal/domain/node/node.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::domain::node {
class NodeRepository;
class NodeServerCredentials;
}  // namespace tavok::domain::node

namespace tavok::application::nodesync {

// A node's server password as other nodes use it to reach it (Shadowsocks
// and Trojan nodes; empty for the other protocols and without a token).
std::string NodeServerPassword(const domain::node::NodeServerCredentials& credentials, const domain::node::Node& node);

// Pushes a node's whole configuration over its websocket: in full when its
// agent connects, as a change notice after an administrator's update. Each
// message carries the next value of one process-wide counter (the first is
// 1). Nothing is queued for a node that is not connected here; it gets the
// full sync when it connects. Safe to call from any thread.
class NodeConfigSyncService final : public agenthub::NodeConfigFullSyncer, public node::NodeConfigChangeNotifier {
 public:
  NodeConfigSyncService(std::shared_ptr<domain::node::NodeRepository> nodes, std::shared_ptr<NodeSyncHub> hub,
                        std::shared_ptr<const domain::node::NodeServerCredentials> credentials,
                        shared::logger::LoggerPtr logger);

  // Both throw what failed (the node could not be read, the send failed);
  // a node that is not connected is no failure.
  void FullSyncToNode(const shared::Context& ctx, std::uint64_t node_id) override;
  void NotifyConfigChange(const shared::Context& ctx, std::uint64_t node_id) override;

 private:
  void Push(const shared::Context& ctx, std::uint64_t node_id, bool full);

  std::shared_ptr<domain::node::NodeRepository> nodes_;
  std::shared_ptr<NodeSyncHub> hub_;
  std::shared_ptr<const domain::node::NodeServerCredentials> credentials_;
  shared::logger::LoggerPtr log_;
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace tavok::application::nodesync
