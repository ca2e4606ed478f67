/*
 * Serves the node-agent use cases from the node repository, passing most calls straight through.
 * It adds two things: a missing node becomes a not-found error in the token look-up, and domain
 * objects are cut down to the plain structs the callers expect there and for the public addresses.
 * It holds no state besides the repository pointer.
 */
#include "internal/infrastructure/adapters/node_agent_store_adapter.hpp"

#include <utility>

#include "internal/domain/node/repository.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::adapters {

NodeAgentStoreAdapter::NodeAgentStoreAdapter(std::shared_ptr<domain::node::NodeRepository> nodes)
    : nodes_(std::move(nodes)) {}

application::node::NodeData NodeAgentStoreAdapter::GetByTokenHash(const shared::Context& ctx,
                                                                  const std::string& token_hash) {
  // The hash is the seed of the node's server credentials: never logged.
  // A failed look-up is the token check's to answer and record, once.
  const domain::node::NodePtr node = nodes_->GetByToken(ctx, token_hash);
  // Only this look-up turns a null node into an error; GetByID hands the repository's pointer on
  // as it is, so its callers check for null themselves.
  if (!node) throw shared::errors::NewNotFoundError("node not found");
  // Filled by position, with several texts side by side: keep the order in step with the struct,
  // as a swap could still compile.
  return application::node::NodeData{node->ID(), node->SID(), node->Name(), node->TokenHash(), node->Status().String()};
}

domain::node::NodePtr NodeAgentStoreAdapter::GetByID(const shared::Context& ctx, std::uint64_t id) {
  return nodes_->GetByID(ctx, id);
}

std::vector<domain::node::NodePtr> NodeAgentStoreAdapter::GetBySIDs(const shared::Context& ctx,
                                                                    const std::vector<std::string>& sids) {
  return nodes_->GetBySIDs(ctx, sids);
}

void NodeAgentStoreAdapter::UpdateLastSeenAt(const shared::Context& ctx, std::uint64_t node_id,
                                             const std::string& public_ipv4, const std::string& public_ipv6,
                                             const std::string& agent_version, const std::string& platform,
                                             const std::string& arch) {
  // Five texts in a row: a changed order would compile and store values in the wrong places.
  nodes_->UpdateLastSeenAt(ctx, node_id, public_ipv4, public_ipv6, agent_version, platform, arch);
}

application::node::NodePublicIPs NodeAgentStoreAdapter::GetPublicIPs(const shared::Context& ctx,
                                                                     std::uint64_t node_id) {
  const auto ips = nodes_->GetPublicIPs(ctx, node_id);
  return application::node::NodePublicIPs{ips.IPv4, ips.IPv6};
}

}  // namespace tavok::infrastructure::adapters
