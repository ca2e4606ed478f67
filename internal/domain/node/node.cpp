/*
 * Builds, restores and changes a node, the aggregate that holds a proxy server's settings, status,
 * group list and agent token. NewNode checks its input before it draws a token and a SID, while
 * ReconstructNode refills a node from a stored record with fewer checks. Most changes then follow
 * one path: refuse bad input, take the write lock, assign, and call Touch to stamp the time and
 * raise the version. The version at load stays in original_version_, apart from the running one,
 * so that a save can detect a competing write. Validate is a separate step that the change methods
 * do not call.
 */
#include "internal/domain/node/node.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "internal/domain/node/valueobjects/protocol_config.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::domain::node {

namespace errors = ::tavok::shared::errors;
namespace biztime = ::tavok::shared::biztime;
using ::tavok::domain::shared::services::DefaultTokenGenerator;
using ::tavok::domain::shared::services::TokenGenerator;

namespace {

constexpr std::string_view kTokenPrefix = "node";
// Compared with a strict less-than in IsOnline: a node seen 299 seconds ago is online, one seen
// exactly 300 seconds ago is not.
constexpr auto kOnlineWindow = std::chrono::seconds(300);

// One generator is shared by the nodes built here. The function-local static is created on first
// use, and the language makes that initialization thread-safe.
std::shared_ptr<TokenGenerator> DefaultGenerator() {
  static const auto generator = std::make_shared<DefaultTokenGenerator>();
  return generator;
}

// Callers fill these flags by position, and all are bool, so reordering the fields without
// changing both callers would still compile but test the wrong configuration.
struct PresentConfigs {
  bool trojan;
  bool vless;
  bool vmess;
  bool hysteria2;
  bool tuic;
};

// The configuration a protocol needs, in the order NewNode and Validate
// test it.
void RequireProtocolConfig(const vo::Protocol& p, const vo::EncryptionConfig& encryption, PresentConfigs present) {
  // Encryption settings are not optional here, so an empty method is what marks them as missing.
  // Only the node's own protocol is tested; configurations for other protocols neither help nor
  // hurt.
  if (p.IsShadowsocks() && encryption.Method().empty()) {
    throw errors::Error("encryption config is required for Shadowsocks protocol");
  }
  if (p.IsTrojan() && !present.trojan) throw errors::Error("trojan config is required for Trojan protocol");
  if (p.IsVLESS() && !present.vless) throw errors::Error("vless config is required for VLESS protocol");
  if (p.IsVMess() && !present.vmess) throw errors::Error("vmess config is required for VMess protocol");
  if (p.IsHysteria2() && !present.hysteria2) {
    throw errors::Error("hysteria2 config is required for Hysteria2 protocol");
  }
  if (p.IsTUIC() && !present.tuic) throw errors::Error("tuic config is required for TUIC protocol");
}

void ValidateRouteConfig(const std::optional<vo::RouteConfig>& config) {
  // An absent configuration is valid, which lets callers pass their optional straight through.
  if (!config) return;
  try {
    config->Validate();
  } catch (const std::exception&) {
    errors::Wrap("invalid route config");
  }
}

}  // namespace

NodePtr NewNode(const NewNodeParams& params, const SIDGenerator& sid_generator) {
  // All checks on the parameters run before the token and SID are drawn, so refused input costs
  // neither. Their order decides which message a caller sees when several things are wrong.
  if (params.Name.empty()) throw errors::Error("node name is required");
  if (params.AgentPort == 0) throw errors::Error("agent port is required");
  if (params.SubscriptionPort && *params.SubscriptionPort == 0) {
    throw errors::Error("subscription port cannot be zero");
  }
  if (!params.Protocol.IsValid())
    throw errors::Error("invalid protocol: " + ::tavok::shared::utils::Echo(params.Protocol.String()));
  // The flags must follow the field order of PresentConfigs: trojan, vless, vmess, hysteria2,
  // tuic.
  RequireProtocolConfig(
      params.Protocol, params.EncryptionConfig,
      {params.TrojanConfig.has_value(), params.VLESSConfig.has_value(), params.VMessConfig.has_value(),
       params.Hysteria2Config.has_value(), params.TUICConfig.has_value()});
  ValidateRouteConfig(params.RouteConfig);

  auto generator = DefaultGenerator();
  ::tavok::domain::shared::services::GeneratedToken token;
  try {
    token = generator->GenerateAPIToken(kTokenPrefix);
  } catch (const std::exception&) {
    errors::Wrap("failed to generate API token");
  }
  std::string sid;
  try {
    sid = sid_generator();
  } catch (const std::exception&) {
    errors::Wrap("failed to generate SID");
  }

  // The constructor is private and open only to the two friend functions; std::make_shared could
  // not reach it, hence the plain new.
  NodePtr node(new Node());
  node->sid_ = std::move(sid);
  node->name_ = params.Name;
  node->server_address_ = params.ServerAddress;
  node->agent_port_ = params.AgentPort;
  node->subscription_port_ = params.SubscriptionPort;
  node->protocol_ = params.Protocol;
  node->encryption_config_ = params.EncryptionConfig;
  node->plugin_config_ = params.PluginConfig;
  node->trojan_config_ = params.TrojanConfig;
  node->vless_config_ = params.VLESSConfig;
  node->vmess_config_ = params.VMessConfig;
  node->hysteria2_config_ = params.Hysteria2Config;
  node->tuic_config_ = params.TUICConfig;
  node->status_ = vo::NodeStatus::Inactive();
  node->metadata_ = params.Metadata;
  node->sort_order_ = params.SortOrder;
  node->route_config_ = params.RouteConfig;
  // The plain token stays on the node so the caller can read it through GetAPIToken; verification
  // uses only the hash.
  node->api_token_ = std::move(token.token);
  node->token_hash_ = std::move(token.hash);
  node->version_ = 1;
  // Zero, unlike the running version of 1, since there is no stored version yet to compare with.
  node->original_version_ = 0;
  // A single clock reading serves both fields, so a new node has exactly equal times.
  node->created_at_ = node->updated_at_ = biztime::NowUTC();
  node->token_generator_ = std::move(generator);
  return node;
}

// The record comes by value so its strings and configurations can be moved into the node. These
// checks cover identity, port, token hash and protocol; a missing protocol configuration or
// maintenance reason passes here and shows up only in Validate.
NodePtr ReconstructNode(NodeRecord r) {
  if (r.ID == 0) throw errors::Error("node ID cannot be zero");
  if (r.SID.empty()) throw errors::Error("node SID is required");
  if (r.Name.empty()) throw errors::Error("node name is required");
  if (r.AgentPort == 0) throw errors::Error("agent port is required");
  if (r.TokenHash.empty()) throw errors::Error("token hash is required");
  if (!r.Protocol.IsValid()) throw errors::Error("invalid protocol: " + r.Protocol.String());

  NodePtr node(new Node());
  node->id_ = r.ID;
  node->sid_ = std::move(r.SID);
  node->name_ = std::move(r.Name);
  node->server_address_ = std::move(r.ServerAddress);
  node->agent_port_ = r.AgentPort;
  // A port of 0 was never usable; reading it as unset falls back to the
  // agent port instead of handing clients port 0.
  if (r.SubscriptionPort && *r.SubscriptionPort != 0) node->subscription_port_ = r.SubscriptionPort;
  node->protocol_ = std::move(r.Protocol);
  node->encryption_config_ = std::move(r.EncryptionConfig);
  node->plugin_config_ = std::move(r.PluginConfig);
  node->trojan_config_ = std::move(r.TrojanConfig);
  node->vless_config_ = std::move(r.VLESSConfig);
  node->vmess_config_ = std::move(r.VMessConfig);
  node->hysteria2_config_ = std::move(r.Hysteria2Config);
  node->tuic_config_ = std::move(r.TUICConfig);
  node->status_ = std::move(r.Status);
  node->metadata_ = std::move(r.Metadata);
  node->group_ids_ = std::move(r.GroupIDs);
  node->user_id_ = r.UserID;
  node->token_hash_ = std::move(r.TokenHash);
  node->api_token_ = std::move(r.APIToken);
  node->sort_order_ = r.SortOrder;
  node->mute_notification_ = r.MuteNotification;
  node->maintenance_reason_ = std::move(r.MaintenanceReason);
  node->route_config_ = std::move(r.RouteConfig);
  node->last_seen_at_ = r.LastSeenAt;
  node->public_ipv4_ = std::move(r.PublicIPv4);
  node->public_ipv6_ = std::move(r.PublicIPv6);
  node->agent_version_ = std::move(r.AgentVersion);
  node->platform_ = std::move(r.Platform);
  node->arch_ = std::move(r.Arch);
  node->version_ = r.Version;
  // Both start at the stored version, and Touch raises only version_. A node loaded at 7 and
  // changed twice has version 9 and original version 7, the value the stored row must still carry.
  node->original_version_ = r.Version;
  node->created_at_ = r.CreatedAt;
  node->updated_at_ = r.UpdatedAt;
  // The generator is not part of the record, so each restored node is given the shared one.
  node->token_generator_ = DefaultGenerator();
  return node;
}

std::uint16_t Node::EffectiveSubscriptionPort() const {
  // With agent port 8443 and no subscription port the result is 8443; with subscription port 443
  // it is 443.
  return subscription_port_ && *subscription_port_ != 0 ? *subscription_port_ : agent_port_;
}

std::string Node::EffectiveServerAddress() const {
  if (!server_address_.Value().empty()) return server_address_.Value();
  // A reported address that is present but empty counts as missing. The public IPv6 address is not
  // consulted, so a node with only that yields an empty string.
  if (public_ipv4_ && !public_ipv4_->empty()) return *public_ipv4_;
  return {};
}

// A node never seen is offline, which includes one fresh from NewNode, as that leaves
// last_seen_at_ unset.
bool Node::IsOnline() const { return last_seen_at_ && biztime::NowUTC() - *last_seen_at_ < kOnlineWindow; }

bool Node::HasGroupID(std::uint64_t group_id) const {
  // The search walks a vector that AddGroupID on another thread could reallocate, so it takes the
  // lock, in shared mode to let other readers in.
  std::shared_lock lock(mu_);
  return std::find(group_ids_.begin(), group_ids_.end(), group_id) != group_ids_.end();
}

bool Node::VerifyAPIToken(std::string_view plain_token) const {
  // The conditional yields a temporary shared_ptr, and binding it to a const reference keeps it
  // alive until the function returns.
  const auto& generator = token_generator_ ? token_generator_ : DefaultGenerator();
  return generator->VerifyToken(plain_token, token_hash_);
}

// Tests the node as it stands now, so it can fail after a change that succeeded: clearing the
// Trojan configuration of a Trojan node is accepted by UpdateTrojanConfig and refused here. The
// route configuration is not tested, having its own check on entry.
void Node::Validate() const {
  if (name_.empty()) throw errors::Error("node name is required");
  if (agent_port_ == 0) throw errors::Error("agent port is required");
  if (token_hash_.empty()) throw errors::Error("token hash is required");
  if (!protocol_.IsValid()) throw errors::Error("invalid protocol: " + protocol_.String());
  RequireProtocolConfig(protocol_, encryption_config_,
                        {trojan_config_.has_value(), vless_config_.has_value(), vmess_config_.has_value(),
                         hysteria2_config_.has_value(), tuic_config_.has_value()});
  if (status_.IsMaintenance() && !maintenance_reason_) {
    throw errors::Error("maintenance reason is required when in maintenance mode");
  }
}

std::string Node::GenerateSubscriptionURI(std::string_view password, std::string_view remarks) const {
  const vo::ProtocolConfigFactory factory;
  const std::uint16_t port = EffectiveSubscriptionPort();
  const std::string& host = server_address_.Value();
  if (protocol_.IsTrojan()) {
    // The configuration can be absent even on a Trojan node, either from a stored record or after
    // being cleared, so it is tested before the dereference.
    if (!trojan_config_) throw errors::Error("trojan config is required for Trojan protocol");
    return factory.GenerateSubscriptionURI(protocol_, vo::NewTrojanProtocolConfig(*trojan_config_), host, port,
                                           password, remarks);
  }
  if (protocol_.IsShadowsocks()) {
    return factory.GenerateSubscriptionURI(protocol_, vo::ShadowsocksProtocolConfig(encryption_config_, plugin_config_),
                                           host, port, password, remarks);
  }
  // Reached for VLESS, VMess, Hysteria2 and TUIC nodes, for which no link is built here.
  throw errors::Error("unsupported protocol: " + protocol_.String());
}

// Must not lock by itself: callers already hold mu_ exclusively, and std::shared_mutex cannot be
// taken twice by one thread.
void Node::Touch() {
  updated_at_ = biztime::NowUTC();
  ++version_;
}

void Node::SetID(std::uint64_t id) {
  // Zero stands for "not stored yet", so an id can be given once and not replaced, even by the
  // same value.
  if (id_ != 0) throw errors::Error("node ID is already set");
  if (id == 0) throw errors::Error("node ID cannot be zero");
  id_ = id;
}

// An absent value removes the owner. The new value is not compared with the old one, so setting
// the same owner again also raises the version.
void Node::SetUserID(std::optional<std::uint64_t> user_id) {
  std::unique_lock lock(mu_);
  user_id_ = user_id;
  Touch();
}

void Node::SetGroupIDs(std::vector<std::uint64_t> ids) {
  std::unique_lock lock(mu_);
  // Replaces the whole list as given, in its order and without removing duplicates.
  group_ids_ = std::move(ids);
  Touch();
}

bool Node::AddGroupID(std::uint64_t id) {
  std::unique_lock lock(mu_);
  // Looking up and appending happen under one lock, so two threads adding the same id cannot both
  // append it. A duplicate returns false without a stamp.
  if (std::find(group_ids_.begin(), group_ids_.end(), id) != group_ids_.end()) return false;
  group_ids_.push_back(id);
  Touch();
  return true;
}

bool Node::RemoveGroupID(std::uint64_t id) {
  std::unique_lock lock(mu_);
  const auto it = std::find(group_ids_.begin(), group_ids_.end(), id);
  if (it == group_ids_.end()) return false;
  // Erases the first match only and keeps the order of the other ids.
  group_ids_.erase(it);
  Touch();
  return true;
}

void Node::Activate() {
  std::unique_lock lock(mu_);
  // Answered before the transition test, so repeating the call succeeds whether or not the status
  // rules allow a move from active to active.
  if (status_.IsActive()) return;
  if (!status_.CanTransitionTo(vo::NodeStatus::Active())) {
    throw errors::Error("cannot activate node with status " + status_.String());
  }
  status_ = vo::NodeStatus::Active();
  Touch();
}

void Node::Deactivate() {
  std::unique_lock lock(mu_);
  if (status_.IsInactive()) return;
  // The status type decides which moves are legal. The throw comes before any assignment, so a
  // refused move leaves status, time and version as they were.
  if (!status_.CanTransitionTo(vo::NodeStatus::Inactive())) {
    throw errors::Error("cannot deactivate node with status " + status_.String());
  }
  status_ = vo::NodeStatus::Inactive();
  Touch();
}

void Node::EnterMaintenance(std::string_view reason) {
  // Tested before the status, so an empty reason throws even when the node is already in
  // maintenance.
  if (reason.empty()) throw errors::Error("maintenance reason is required");
  std::unique_lock lock(mu_);
  if (status_.IsMaintenance()) return;
  if (!status_.CanTransitionTo(vo::NodeStatus::Maintenance())) {
    throw errors::Error("cannot enter maintenance mode from status " + status_.String());
  }
  status_ = vo::NodeStatus::Maintenance();
  // Status and reason change under the same lock, which keeps the rule in Validate that a node in
  // maintenance has a reason.
  maintenance_reason_ = std::string(reason);
  Touch();
}

void Node::ExitMaintenance() {
  std::unique_lock lock(mu_);
  // Unlike the other status moves, this one is an error when there is nothing to leave, so callers
  // cannot repeat it freely.
  if (!status_.IsMaintenance()) throw errors::Error("node is not in maintenance mode");
  status_ = vo::NodeStatus::Active();
  maintenance_reason_.reset();
  Touch();
}

void Node::UpdateServerAddress(const vo::ServerAddress& address) {
  std::unique_lock lock(mu_);
  // Writing the same address again returns without a stamp, so it does not raise the version or
  // cause a needless version difference on save.
  if (server_address_ == address) return;
  server_address_ = address;
  Touch();
}

void Node::UpdateAgentPort(std::uint16_t port) {
  if (port == 0) throw errors::Error("agent port cannot be zero");
  std::unique_lock lock(mu_);
  if (agent_port_ == port) return;
  agent_port_ = port;
  Touch();
}

void Node::UpdateSubscriptionPort(std::optional<std::uint16_t> port) {
  // Zero is refused so that "no separate port" has one form, the absent value, which makes clients
  // use the agent port.
  if (port && *port == 0) throw errors::Error("subscription port cannot be zero");
  std::unique_lock lock(mu_);
  // Comparing the optionals covers the absent case too: clearing a port that is already unset
  // changes nothing.
  if (subscription_port_ == port) return;
  subscription_port_ = port;
  Touch();
}

// Neither the protocol nor the method is checked here; an empty method on a Shadowsocks node is
// caught by Validate.
void Node::UpdateEncryption(const vo::EncryptionConfig& config) {
  std::unique_lock lock(mu_);
  encryption_config_ = config;
  Touch();
}

void Node::UpdatePlugin(vo::PluginConfigPtr config) {
  std::unique_lock lock(mu_);
  plugin_config_ = std::move(config);
  Touch();
}

// Runs before the lock is taken. That works because protocol_ is assigned only while a node is
// being built and no method changes it later. For a VLESS node, UpdateTrojanConfig fails with
// "cannot update trojan config for non-trojan protocol".
void Node::RequireProtocol(bool matches, std::string_view name) const {
  if (!matches) {
    throw errors::Error("cannot update " + std::string(name) + " config for non-" + std::string(name) + " protocol");
  }
}

void Node::UpdateTrojanConfig(std::optional<vo::TrojanConfig> config) {
  RequireProtocol(protocol_.IsTrojan(), "trojan");
  std::unique_lock lock(mu_);
  trojan_config_ = std::move(config);
  Touch();
}

void Node::UpdateVLESSConfig(std::optional<vo::VLESSConfig> config) {
  RequireProtocol(protocol_.IsVLESS(), "vless");
  std::unique_lock lock(mu_);
  vless_config_ = std::move(config);
  Touch();
}

void Node::UpdateVMessConfig(std::optional<vo::VMessConfig> config) {
  RequireProtocol(protocol_.IsVMess(), "vmess");
  std::unique_lock lock(mu_);
  vmess_config_ = std::move(config);
  Touch();
}

void Node::UpdateHysteria2Config(std::optional<vo::Hysteria2Config> config) {
  RequireProtocol(protocol_.IsHysteria2(), "hysteria2");
  std::unique_lock lock(mu_);
  hysteria2_config_ = std::move(config);
  Touch();
}

void Node::UpdateTUICConfig(std::optional<vo::TUICConfig> config) {
  RequireProtocol(protocol_.IsTUIC(), "tuic");
  std::unique_lock lock(mu_);
  tuic_config_ = std::move(config);
  Touch();
}

void Node::UpdateMetadata(vo::NodeMetadata metadata) {
  std::unique_lock lock(mu_);
  metadata_ = std::move(metadata);
  Touch();
}

void Node::UpdateName(std::string_view name) {
  if (name.empty()) throw errors::Error("node name cannot be empty");
  std::unique_lock lock(mu_);
  if (name_ == name) return;
  name_ = std::string(name);
  Touch();
}

void Node::UpdateSortOrder(std::int64_t order) {
  std::unique_lock lock(mu_);
  sort_order_ = order;
  Touch();
}

void Node::SetMuteNotification(bool mute) {
  std::unique_lock lock(mu_);
  mute_notification_ = mute;
  Touch();
}

void Node::UpdateRouteConfig(std::optional<vo::RouteConfig> config) {
  // Checked before the lock and the assignment, so a bad configuration leaves the old one in
  // force. An absent one passes and has the same effect as ClearRouteConfig.
  ValidateRouteConfig(config);
  std::unique_lock lock(mu_);
  route_config_ = std::move(config);
  Touch();
}

void Node::ClearRouteConfig() {
  std::unique_lock lock(mu_);
  route_config_.reset();
  Touch();
}

std::string Node::GenerateAPIToken() {
  if (!token_generator_) token_generator_ = DefaultGenerator();
  ::tavok::domain::shared::services::GeneratedToken token;
  try {
    // The token is drawn before anything is stored; if that throws, the old token and hash stay
    // and keep verifying.
    token = token_generator_->GenerateAPIToken(kTokenPrefix);
  } catch (const std::exception&) {
    errors::Wrap("failed to generate API token");
  }
  std::unique_lock lock(mu_);
  // Copied rather than moved, since the same string is returned below; the hash is not needed
  // again and can be moved. Both are replaced under one lock so that they belong together.
  api_token_ = token.token;
  token_hash_ = std::move(token.hash);
  Touch();
  return token.token;
}

void Node::ClearAPIToken() {
  std::unique_lock lock(mu_);
  // No Touch, as only the plain text goes; VerifyAPIToken works from the hash and still accepts
  // the token.
  api_token_.clear();
}

}  // namespace tavok::domain::node
