#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/node/valueobjects/hysteria2_config.hpp"
#include "internal/domain/node/valueobjects/node_metadata.hpp"
#include "internal/domain/node/valueobjects/node_status.hpp"
#include "internal/domain/node/valueobjects/protocol.hpp"
#include "internal/domain/node/valueobjects/route_config.hpp"
#include "internal/domain/node/valueobjects/server_address.hpp"
#include "internal/domain/node/valueobjects/shadowsocks_config.hpp"
#include "internal/domain/node/valueobjects/trojan_config.hpp"
#include "internal/domain/node/valueobjects/tuic_config.hpp"
#include "internal/domain/node/valueobjects/vless_config.hpp"
#include "internal/domain/node/valueobjects/vmess_config.hpp"
#include "internal/domain/shared/services/token_generator.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::node {

namespace vo = valueobjects;
using ::tavok::shared::Instant;

// Draws a new public id ("node_" + 12 characters); throws on failure.
using SIDGenerator = std::function<std::string()>;

// What NewNode needs. The address is already validated; the encryption
// method is empty for protocols other than Shadowsocks; configurations of
// other protocols given as well are kept.
struct NewNodeParams {
  std::string Name;
  vo::ServerAddress ServerAddress;
  std::uint16_t AgentPort = 0;
  std::optional<std::uint16_t> SubscriptionPort;
  vo::Protocol Protocol;
  vo::EncryptionConfig EncryptionConfig;
  vo::PluginConfigPtr PluginConfig;
  std::optional<vo::TrojanConfig> TrojanConfig;
  std::optional<vo::VLESSConfig> VLESSConfig;
  std::optional<vo::VMessConfig> VMessConfig;
  std::optional<vo::Hysteria2Config> Hysteria2Config;
  std::optional<vo::TUICConfig> TUICConfig;
  vo::NodeMetadata Metadata;
  std::int64_t SortOrder = 0;
  std::optional<vo::RouteConfig> RouteConfig;
};

// A stored node, as ReconstructNode takes it back: the settings a node is
// created with and what it gains afterwards.
struct NodeRecord : NewNodeParams {
  std::uint64_t ID = 0;
  std::string SID;
  vo::NodeStatus Status;
  std::vector<std::uint64_t> GroupIDs;
  std::optional<std::uint64_t> UserID;
  std::string TokenHash;
  std::string APIToken;
  bool MuteNotification = false;
  std::optional<std::string> MaintenanceReason;
  std::optional<Instant> LastSeenAt;
  std::optional<std::string> PublicIPv4;
  std::optional<std::string> PublicIPv6;
  std::optional<std::string> AgentVersion;
  std::optional<std::string> Platform;
  std::optional<std::string> Arch;
  int Version = 0;
  Instant CreatedAt;
  Instant UpdatedAt;
};

class Node;

// Nodes are mutable aggregates loaded per request or task; every layer
// passes them as NodePtr.
using NodePtr = std::shared_ptr<Node>;

// A new node: status "inactive", version 1, id 0 until stored, a fresh agent
// token. Throws errors::Error with the first failure: "node name is
// required", "agent port is required", "subscription port cannot be zero",
// "invalid protocol: <p>", "<protocol> config is required for <Protocol>
// protocol", "invalid route config: ...", "failed to generate API token:
// ...", "failed to generate SID: ...".
NodePtr NewNode(const NewNodeParams& params, const SIDGenerator& sid_generator);

// A node as stored. Refuses a zero id, an empty SID, name or token hash, a
// zero agent port and an unknown protocol; the status and the protocol's
// configuration are taken as given. A stored subscription port of 0 reads
// as none.
NodePtr ReconstructNode(NodeRecord record);

// One proxy server run by a node agent. Every effective change stamps
// updatedAt and raises version by one; a change that fails or changes
// nothing leaves both alone. The repository writes a node only where the
// stored version still equals OriginalVersion.
//
// Change operations take the node's write lock; readers take none, since a
// loaded node belongs to one request or task at a time and the lock only
// guards against its concurrent use.
class Node {
 public:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  std::uint64_t ID() const { return id_; }
  const std::string& SID() const { return sid_; }
  const std::string& Name() const { return name_; }
  const std::string& ServerAddress() const { return server_address_.Value(); }
  std::uint16_t AgentPort() const { return agent_port_; }
  const std::optional<std::uint16_t>& SubscriptionPort() const { return subscription_port_; }
  const vo::Protocol& Protocol() const { return protocol_; }
  const vo::EncryptionConfig& EncryptionConfig() const { return encryption_config_; }
  const vo::PluginConfigPtr& PluginConfig() const { return plugin_config_; }
  const std::optional<vo::TrojanConfig>& TrojanConfig() const { return trojan_config_; }
  const std::optional<vo::VLESSConfig>& VLESSConfig() const { return vless_config_; }
  const std::optional<vo::VMessConfig>& VMessConfig() const { return vmess_config_; }
  const std::optional<vo::Hysteria2Config>& Hysteria2Config() const { return hysteria2_config_; }
  const std::optional<vo::TUICConfig>& TUICConfig() const { return tuic_config_; }
  const vo::NodeStatus& Status() const { return status_; }
  vo::NodeMetadata Metadata() const { return metadata_; }
  const std::vector<std::uint64_t>& GroupIDs() const { return group_ids_; }
  const std::optional<std::uint64_t>& UserID() const { return user_id_; }
  const std::string& TokenHash() const { return token_hash_; }
  const std::string& GetAPIToken() const { return api_token_; }
  std::int64_t SortOrder() const { return sort_order_; }
  bool MuteNotification() const { return mute_notification_; }
  const std::optional<std::string>& MaintenanceReason() const { return maintenance_reason_; }
  const std::optional<vo::RouteConfig>& RouteConfig() const { return route_config_; }
  const std::optional<Instant>& LastSeenAt() const { return last_seen_at_; }
  const std::optional<std::string>& PublicIPv4() const { return public_ipv4_; }
  const std::optional<std::string>& PublicIPv6() const { return public_ipv6_; }
  const std::optional<std::string>& AgentVersion() const { return agent_version_; }
  const std::optional<std::string>& AgentPlatform() const { return platform_; }
  const std::optional<std::string>& AgentArch() const { return arch_; }
  int Version() const { return version_; }
  int OriginalVersion() const { return original_version_; }
  Instant CreatedAt() const { return created_at_; }
  Instant UpdatedAt() const { return updated_at_; }

  // The subscription port when one is set, else the agent port.
  std::uint16_t EffectiveSubscriptionPort() const;
  // The configured address, else the reported public IPv4, else empty.
  std::string EffectiveServerAddress() const;
  bool IsAvailable() const { return status_.IsActive(); }
  // Seen by its agent less than 300 seconds ago.
  bool IsOnline() const;
  bool IsUserOwned() const { return user_id_.has_value(); }
  bool IsOwnedBy(std::uint64_t user_id) const { return user_id_ && *user_id_ == user_id; }
  bool HasRouteConfig() const { return route_config_.has_value(); }
  bool HasGroupID(std::uint64_t group_id) const;
  // Hashes the token and compares in constant time with the stored hash.
  bool VerifyAPIToken(std::string_view plain_token) const;
  // Throws errors::Error with the first broken invariant (see NewNode, and
  // "maintenance reason is required when in maintenance mode").
  void Validate() const;
  // A share link of a Trojan or Shadowsocks node at its configured address
  // and effective subscription port.
  std::string GenerateSubscriptionURI(std::string_view password, std::string_view remarks) const;

  // Sets the id once, after the first insert; no stamp, no version change.
  void SetID(std::uint64_t id);
  void SetUserID(std::optional<std::uint64_t> user_id);
  void SetGroupIDs(std::vector<std::uint64_t> ids);
  // Whether the list changed.
  bool AddGroupID(std::uint64_t id);
  bool RemoveGroupID(std::uint64_t id);

  // Status moves. Reaching the status the node already has succeeds and
  // changes nothing.
  void Activate();
  void Deactivate();
  // From "active" only; keeps the first reason when already in maintenance.
  void EnterMaintenance(std::string_view reason);
  // Back to "active", clearing the reason.
  void ExitMaintenance();

  void UpdateServerAddress(const vo::ServerAddress& address);
  void UpdateAgentPort(std::uint16_t port);
  void UpdateSubscriptionPort(std::optional<std::uint16_t> port);
  void UpdateEncryption(const vo::EncryptionConfig& config);
  void UpdatePlugin(vo::PluginConfigPtr config);
  // Each refuses a node of another protocol; an absent value clears.
  void UpdateTrojanConfig(std::optional<vo::TrojanConfig> config);
  void UpdateVLESSConfig(std::optional<vo::VLESSConfig> config);
  void UpdateVMessConfig(std::optional<vo::VMessConfig> config);
  void UpdateHysteria2Config(std::optional<vo::Hysteria2Config> config);
  void UpdateTUICConfig(std::optional<vo::TUICConfig> config);
  void UpdateMetadata(vo::NodeMetadata metadata);
  void UpdateName(std::string_view name);
  void UpdateSortOrder(std::int64_t order);
  void SetMuteNotification(bool mute);
  // Validates a present configuration first: "invalid route config: ...".
  void UpdateRouteConfig(std::optional<vo::RouteConfig> config);
  void ClearRouteConfig();
  // Issues a new agent token and returns it; the old one stops verifying.
  std::string GenerateAPIToken();
  // Forgets the plain token (the hash stays, so it still verifies); no
  // version change.
  void ClearAPIToken();

 private:
  Node() = default;
  friend NodePtr NewNode(const NewNodeParams& params, const SIDGenerator& sid_generator);
  friend NodePtr ReconstructNode(NodeRecord record);

  // Stamps updatedAt and raises the version; the caller holds the lock.
  void Touch();
  void RequireProtocol(bool matches, std::string_view name) const;

  mutable std::shared_mutex mu_;
  std::uint64_t id_ = 0;
  std::string sid_;
  std::string name_;
  vo::ServerAddress server_address_;
  std::uint16_t agent_port_ = 0;
  std::optional<std::uint16_t> subscription_port_;
  vo::Protocol protocol_;
  vo::EncryptionConfig encryption_config_;
  vo::PluginConfigPtr plugin_config_;
  std::optional<vo::TrojanConfig> trojan_config_;
  std::optional<vo::VLESSConfig> vless_config_;
  std::optional<vo::VMessConfig> vmess_config_;
  std::optional<vo::Hysteria2Config> hysteria2_config_;
  std::optional<vo::TUICConfig> tuic_config_;
  vo::NodeStatus status_;
  vo::NodeMetadata metadata_;
  std::vector<std::uint64_t> group_ids_;
  std::optional<std::uint64_t> user_id_;
  std::string api_token_;
  std::string token_hash_;
  std::int64_t sort_order_ = 0;
  bool mute_notification_ = false;
  std::optional<std::string> maintenance_reason_;
  std::optional<vo::RouteConfig> route_config_;
  std::optional<Instant> last_seen_at_;
  std::optional<std::string> public_ipv4_;
  std::optional<std::string> public_ipv6_;
  std::optional<std::string> agent_version_;
  std::optional<std::string> platform_;
  std::optional<std::string> arch_;
  int version_ = 0;
  int original_version_ = 0;
  Instant created_at_;
  Instant updated_at_;
  std::shared_ptr<::tavok::domain::shared::services::TokenGenerator> token_generator_;
};

}  // namespace tavok::domain::node
