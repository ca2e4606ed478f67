#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/application/node/usecases/agent_ports.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::domain::node {
class NodeRepository;
}

namespace tavok::infrastructure::adapters {

// The node store as the node-agent side reads it: the token lookup, the
// node and its referenced nodes, the public addresses, and the last-seen
// write.
class NodeAgentStoreAdapter final : public application::node::NodeTokenSource,
                                    public application::node::NodeReader,
                                    public application::node::NodeLastSeenUpdater,
                                    public application::node::NodePublicIPQuerier {
 public:
  explicit NodeAgentStoreAdapter(std::shared_ptr<domain::node::NodeRepository> nodes);

  // A failed lookup is left to the token check to record (never with the
  // hash: it is what the agent's token turns into).
  application::node::NodeData GetByTokenHash(const shared::Context& ctx, const std::string& token_hash) override;
  domain::node::NodePtr GetByID(const shared::Context& ctx, std::uint64_t id) override;
  std::vector<domain::node::NodePtr> GetBySIDs(const shared::Context& ctx,
                                               const std::vector<std::string>& sids) override;
  void UpdateLastSeenAt(const shared::Context& ctx, std::uint64_t node_id, const std::string& public_ipv4,
                        const std::string& public_ipv6, const std::string& agent_version, const std::string& platform,
                        const std::string& arch) override;
  application::node::NodePublicIPs GetPublicIPs(const shared::Context& ctx, std::uint64_t node_id) override;

 private:
  std::shared_ptr<domain::node::NodeRepository> nodes_;
};

}  // namespace tavok::infrastructure::adapters
