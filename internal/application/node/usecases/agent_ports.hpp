#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/application/common/dto/system_status.hpp"
#include "internal/application/node/dto/node_subscription_dto.hpp"
#include "internal/application/node/usecases/node_management_ports.hpp"
#include "internal/domain/node/node.hpp"
#include "internal/shared/context/context.hpp"

namespace tavok::application::node {

// What a node agent's status report hands to the status store, and what
// the store gives back (with the time the server stored it).
using NodeStatusUpdate = common::dto::SystemMetrics;
using NodeSystemStatus = common::dto::SystemStatus;

// One subscriber a node reports online, after resolution.
struct OnlineSubscriptionInfo {
  std::uint64_t SubscriptionID = 0;
  std::string IP;
};

class OnlineSubscriptionTracker {
 public:
  virtual ~OnlineSubscriptionTracker() = default;
  virtual void UpdateOnlineSubscriptions(const shared::Context& ctx, std::uint64_t node_id,
                                         const std::vector<OnlineSubscriptionInfo>& subscriptions) = 0;
};

// One node's status to store.
struct NodeStatusWrite {
  std::uint64_t NodeID = 0;
  const NodeStatusUpdate* Status = nullptr;
};

class NodeSystemStatusUpdater {
 public:
  virtual ~NodeSystemStatusUpdater() = default;
  // Throws "failed to store node status: ..." when the store fails.
  void UpdateSystemStatus(const shared::Context& ctx, std::uint64_t node_id, const NodeStatusUpdate& status) {
    const NodeStatusWrite one{node_id, &status};
    UpdateSystemStatuses(ctx, std::span<const NodeStatusWrite>(&one, 1));
  }
  // Several nodes' statuses in one exchange with the store; throws as above
  // when the store fails, and then none of them counts as stored.
  virtual void UpdateSystemStatuses(const shared::Context& ctx, std::span<const NodeStatusWrite> statuses) = 0;
};

class NodeSystemStatusQuerier {
 public:
  virtual ~NodeSystemStatusQuerier() = default;
  // Nothing for a node without a current status.
  virtual std::optional<NodeSystemStatus> GetNodeSystemStatus(const shared::Context& ctx, std::uint64_t node_id) = 0;
};

class MultipleNodeSystemStatusQuerier {
 public:
  virtual ~MultipleNodeSystemStatusQuerier() = default;
  // Nodes without a current status are absent.
  virtual std::map<std::uint64_t, NodeSystemStatus> GetMultipleNodeSystemStatus(
      const shared::Context& ctx, const std::vector<std::uint64_t>& node_ids) = 0;
};

class SubscriptionIDResolver {
 public:
  virtual ~SubscriptionIDResolver() = default;
  // Public ids without a subscription are absent; a store failure throws.
  virtual std::map<std::string, std::uint64_t> GetIDsBySIDs(const shared::Context& ctx,
                                                            const std::vector<std::string>& sids) = 0;
};

// What the token check reads of the node a token hash belongs to.
struct NodeData {
  std::uint64_t ID = 0;
  std::string SID;
  std::string Name;
  std::string TokenHash;
  std::string Status;
};

class NodeTokenSource {
 public:
  virtual ~NodeTokenSource() = default;
  // Throws when no node has the hash (or the store fails).
  virtual NodeData GetByTokenHash(const shared::Context& ctx, const std::string& token_hash) = 0;
};

class NodeReader {
 public:
  virtual ~NodeReader() = default;
  // Throws the not-found AppError "node not found" for an unknown id.
  virtual domain::node::NodePtr GetByID(const shared::Context& ctx, std::uint64_t id) = 0;
  // The nodes found, in no defined order.
  virtual std::vector<domain::node::NodePtr> GetBySIDs(const shared::Context& ctx,
                                                       const std::vector<std::string>& sids) = 0;
};

class NodeLastSeenUpdater {
 public:
  virtual ~NodeLastSeenUpdater() = default;
  // At most one write per node every 120 s; empty facts are not written.
  virtual void UpdateLastSeenAt(const shared::Context& ctx, std::uint64_t node_id, const std::string& public_ipv4,
                                const std::string& public_ipv6, const std::string& agent_version,
                                const std::string& platform, const std::string& arch) = 0;
};

struct NodePublicIPs {
  std::string IPv4;
  std::string IPv6;
};

class NodePublicIPQuerier {
 public:
  virtual ~NodePublicIPQuerier() = default;
  virtual NodePublicIPs GetPublicIPs(const shared::Context& ctx, std::uint64_t node_id) = 0;
};

// The subscriptions a node serves: usable now, of a plan bound to an active
// resource group that holds the node, newest first.
class NodeSubscriberSource {
 public:
  virtual ~NodeSubscriberSource() = default;
  virtual std::vector<NodeSubscriber> GetActiveSubscriptionsByNodeID(const shared::Context& ctx,
                                                                     std::uint64_t node_id) = 0;
};

// What is known of the subscriptions a report names.
struct ServedResolution {
  // Public id to internal id, for the named ids that the node serves.
  std::map<std::string, std::uint64_t> IDs;
  // Named ids the last known list of the node lacks while the store cannot
  // be asked (it failed, or was slower than the bound): whether the node
  // serves them nobody can tell yet. Every other named id is not served.
  std::vector<std::string> Unknown;
};

// What the subscription sync tells of the subscriptions the nodes have
// just been told they serve, so that a traffic report naming one is never
// refused for a list of the node read before (RecentActivations).
class ActivationNotices {
 public:
  virtual ~ActivationNotices() = default;
  // An activation made by this process or heard of on the change channel.
  virtual void Activated(std::string_view subscription_sid) = 0;
  // The change channel was lost and is back: what it carried meanwhile is
  // gone, so any list read before may lack any subscription.
  virtual void ChangesMissed() = 0;
};

// Which of the named subscriptions a node may charge traffic to. Never
// waits on a stalled store for longer than a short bound, and never fails:
// what it cannot tell is Unknown.
class ServedSubscriptions {
 public:
  virtual ~ServedSubscriptions() = default;
  virtual ServedResolution Resolve(const shared::Context& ctx, std::uint64_t node_id,
                                   const std::vector<std::string>& sids) = 0;
};

}  // namespace tavok::application::node
