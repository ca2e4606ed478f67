#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/domain/node/repository.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::node {

// The per-protocol settings of a node being created; only those of the
// node's protocol are read. An empty text is "not given".
struct ProtocolSettings {
  std::string TransportProtocol;  // Trojan
  std::string Host;
  std::string Path;
  std::string SNI;
  bool AllowInsecure = false;
  std::string VLESSTransportType;
  std::string VLESSFlow;
  std::string VLESSSecurity;
  std::string VLESSSni;
  std::string VLESSFingerprint;
  bool VLESSAllowInsecure = false;
  std::string VLESSHost;
  std::string VLESSPath;
  std::string VLESSServiceName;
  std::string VLESSRealityPublicKey;
  std::string VLESSRealityShortID;
  std::string VLESSRealitySpiderX;
  std::int64_t VMessAlterID = 0;
  std::string VMessSecurity;
  std::string VMessTransportType;
  std::string VMessHost;
  std::string VMessPath;
  std::string VMessServiceName;
  bool VMessTLS = false;
  std::string VMessSni;
  bool VMessAllowInsecure = false;
  std::string Hysteria2CongestionControl;
  std::string Hysteria2Obfs;
  std::string Hysteria2ObfsPassword;
  std::optional<std::int64_t> Hysteria2UpMbps;
  std::optional<std::int64_t> Hysteria2DownMbps;
  std::string Hysteria2Sni;
  bool Hysteria2AllowInsecure = false;
  std::string Hysteria2Fingerprint;
  std::string TUICCongestionControl;
  std::string TUICUDPRelayMode;
  std::string TUICAlpn;
  std::string TUICSni;
  bool TUICAllowInsecure = false;
  bool TUICDisableSNI = false;
};

// What both creations share.
struct NodeSettings {
  std::string Name;
  std::string ServerAddress;  // IP address or domain name; may be empty
  std::uint16_t AgentPort = 0;
  std::optional<std::uint16_t> SubscriptionPort;
  std::string Protocol;
  std::string Method;  // Shadowsocks cipher
  std::optional<std::string> Plugin;
  std::map<std::string, std::string> PluginOpts;
  ProtocolSettings Settings;
};

struct CreateNodeCommand : NodeSettings {
  std::string Region;
  std::vector<std::string> Tags;
  std::string Description;
  std::int64_t SortOrder = 0;
  std::shared_ptr<const nlohmann::json> Route;  // the request's route record, when given
};

struct CreateUserNodeCommand : NodeSettings {
  std::uint64_t UserID = 0;
};

// Written with the field names as keys; an absent subscription port is null.
struct CreateNodeResult {
  std::uint64_t NodeID = 0;
  std::string APIToken;
  std::string TokenPrefix;  // first 8 characters + "..."
  std::string ServerAddress;
  std::uint16_t AgentPort = 0;
  std::optional<std::uint16_t> SubscriptionPort;
  std::string Protocol;
  std::string Status;
  std::string CreatedAt;  // RFC 3339, seconds
};

struct CreateUserNodeResult {
  std::string NodeSID;
  std::string APIToken;
  std::string ServerAddress;
  std::uint16_t AgentPort = 0;
  std::optional<std::uint16_t> SubscriptionPort;
  std::string Protocol;
  std::string Status;
  std::string CreatedAt;
};

nlohmann::ordered_json ToJSON(const CreateNodeResult& r);
nlohmann::ordered_json ToJSON(const CreateUserNodeResult& r);

class CreateNodeExecutor {
 public:
  virtual ~CreateNodeExecutor() = default;
  virtual CreateNodeResult Execute(const shared::Context& ctx, const CreateNodeCommand& cmd) = 0;
};

class CreateUserNodeExecutor {
 public:
  virtual ~CreateUserNodeExecutor() = default;
  virtual CreateUserNodeResult Execute(const shared::Context& ctx, const CreateUserNodeCommand& cmd) = 0;
};

// An administrator's node: no owner, any protocol, status "inactive".
// Refusals (validation 400, conflict 409) come before anything is stored.
// The address is trimmed and checked (400 when it is neither an IP address
// nor a domain name) before the duplicate check; a node without an address
// is never a duplicate. The name is unique over all nodes.
class CreateNodeUseCase : public CreateNodeExecutor {
 public:
  CreateNodeUseCase(std::shared_ptr<domain::node::NodeRepository> nodes, shared::logger::LoggerPtr logger);
  CreateNodeResult Execute(const shared::Context& ctx, const CreateNodeCommand& cmd) override;

 private:
  std::shared_ptr<domain::node::NodeRepository> nodes_;
  shared::logger::LoggerPtr log_;
};

// A user's own node, status "active". Names are unique over all nodes, as
// the store enforces them, so the check and the store agree; addresses with
// port are unique among the user's own nodes.
class CreateUserNodeUseCase : public CreateUserNodeExecutor {
 public:
  CreateUserNodeUseCase(std::shared_ptr<domain::node::NodeRepository> nodes, shared::logger::LoggerPtr logger);
  CreateUserNodeResult Execute(const shared::Context& ctx, const CreateUserNodeCommand& cmd) override;

 private:
  std::shared_ptr<domain::node::NodeRepository> nodes_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::node
