#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/node/dto/node_dto.hpp"
#include "internal/application/node/usecases/node_management_ports.hpp"
#include "internal/domain/node/repository.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"

namespace tavok::domain::subscription {
class PlanRepository;
}

namespace tavok::application::node {

// An administrator's change. Absent fields stay as they are; a given empty
// text is a value.
struct UpdateNodeCommand {
  std::string SID;
  std::optional<std::string> Name;
  std::optional<std::string> ServerAddress;
  std::optional<std::uint16_t> AgentPort;
  std::optional<std::uint16_t> SubscriptionPort;
  std::optional<std::string> Method;
  std::optional<std::string> Plugin;
  std::map<std::string, std::string> PluginOpts;
  std::optional<std::string> Region;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::string> Description;
  std::optional<std::int64_t> SortOrder;
  std::optional<std::string> Status;
  std::optional<std::string> GroupSID;
  std::optional<bool> MuteNotification;
  std::optional<std::string> TrojanTransportProtocol;
  std::optional<std::string> TrojanHost;
  std::optional<std::string> TrojanPath;
  std::optional<std::string> TrojanSNI;
  std::optional<bool> TrojanAllowInsecure;
  std::shared_ptr<const nlohmann::json> Route;
  bool ClearRoute = false;
  std::optional<std::string> VLESSTransportType;
  std::optional<std::string> VLESSFlow;
  std::optional<std::string> VLESSSecurity;
  std::optional<std::string> VLESSSni;
  std::optional<std::string> VLESSFingerprint;
  std::optional<bool> VLESSAllowInsecure;
  std::optional<std::string> VLESSHost;
  std::optional<std::string> VLESSPath;
  std::optional<std::string> VLESSServiceName;
  std::optional<std::string> VLESSRealityPublicKey;
  std::optional<std::string> VLESSRealityShortID;
  std::optional<std::string> VLESSRealitySpiderX;
  std::optional<std::int64_t> VMessAlterID;
  std::optional<std::string> VMessSecurity;
  std::optional<std::string> VMessTransportType;
  std::optional<std::string> VMessHost;
  std::optional<std::string> VMessPath;
  std::optional<std::string> VMessServiceName;
  std::optional<bool> VMessTLS;
  std::optional<std::string> VMessSni;
  std::optional<bool> VMessAllowInsecure;
  std::optional<std::string> Hysteria2CongestionControl;
  std::optional<std::string> Hysteria2Obfs;
  std::optional<std::string> Hysteria2ObfsPassword;
  std::optional<std::int64_t> Hysteria2UpMbps;
  std::optional<std::int64_t> Hysteria2DownMbps;
  std::optional<std::string> Hysteria2Sni;
  std::optional<bool> Hysteria2AllowInsecure;
  std::optional<std::string> Hysteria2Fingerprint;
  std::optional<std::string> TUICCongestionControl;
  std::optional<std::string> TUICUDPRelayMode;
  std::optional<std::string> TUICAlpn;
  std::optional<std::string> TUICSni;
  std::optional<bool> TUICAllowInsecure;
  std::optional<bool> TUICDisableSNI;
};

struct UpdateUserNodeCommand {
  std::uint64_t UserID = 0;
  std::string NodeSID;
  std::optional<std::string> Name;
  std::optional<std::string> ServerAddress;
  std::optional<std::uint16_t> AgentPort;
  std::optional<std::uint16_t> SubscriptionPort;
};

// Written with the field names as keys.
struct UpdateNodeResult {
  std::uint64_t NodeID = 0;
  std::string Name;
  std::string ServerAddress;
  std::uint16_t AgentPort = 0;
  std::optional<std::uint16_t> SubscriptionPort;
  std::string Protocol;
  std::string Status;
  std::string UpdatedAt;  // RFC 3339, seconds
};

nlohmann::ordered_json ToJSON(const UpdateNodeResult& r);

class UpdateNodeExecutor {
 public:
  virtual ~UpdateNodeExecutor() = default;
  virtual UpdateNodeResult Execute(const shared::Context& ctx, const UpdateNodeCommand& cmd) = 0;
};

class UpdateUserNodeExecutor {
 public:
  virtual ~UpdateUserNodeExecutor() = default;
  virtual dto::UserNodeDTO Execute(const shared::Context& ctx, const UpdateUserNodeCommand& cmd) = 0;
};

// Tells the node's agent and the forward agents about a stored change of a
// node: the configuration push after every change, the forward agents'
// re-synchronisation when the address or agent port changed. Each runs under
// a context of its own; failures are only logged. A port given as none is
// skipped.
class NodeChangeAnnouncer {
 public:
  NodeChangeAnnouncer(std::shared_ptr<NodeConfigChangeNotifier> config,
                      std::shared_ptr<NodeAddressChangeNotifier> address, shared::logger::LoggerPtr logger);
  void Announce(const domain::node::Node& node, const std::string& old_address, std::uint16_t old_port) const;

 private:
  shared::logger::LoggerPtr log_;
  std::shared_ptr<NodeConfigChangeNotifier> config_;
  std::shared_ptr<NodeAddressChangeNotifier> address_;
};

// The administrator's change of any node. The group given by public id
// must be bound to a plan that may hold nodes (not "forward"), and a
// user-owned node joins no group: its agent would receive the credentials
// of every subscriber of that plan. Address and name follow the creation
// rules (trimmed address, empty address never a duplicate). A store failure
// while loading answers 500, a missing node 404.
class UpdateNodeUseCase : public UpdateNodeExecutor {
 public:
  UpdateNodeUseCase(std::shared_ptr<domain::node::NodeRepository> nodes, std::shared_ptr<NodeGroupDirectory> groups,
                    std::shared_ptr<domain::subscription::PlanRepository> plans,
                    std::shared_ptr<NodeChangeAnnouncer> announcer, shared::logger::LoggerPtr logger,
                    std::shared_ptr<shared::logger::RecordLimit> records);
  UpdateNodeResult Execute(const shared::Context& ctx, const UpdateNodeCommand& cmd) override;

 private:
  void ApplyGroup(const shared::Context& ctx, domain::node::Node& node, const std::string& group_sid) const;

  std::shared_ptr<domain::node::NodeRepository> nodes_;
  std::shared_ptr<NodeGroupDirectory> groups_;
  std::shared_ptr<domain::subscription::PlanRepository> plans_;
  std::shared_ptr<NodeChangeAnnouncer> announcer_;
  shared::logger::LoggerPtr log_;
  std::shared_ptr<shared::logger::RecordLimit> records_;
};

// The owner's change of name, address and ports of one of the user's
// nodes; announced to the agents like the administrator's change.
class UpdateUserNodeUseCase : public UpdateUserNodeExecutor {
 public:
  UpdateUserNodeUseCase(std::shared_ptr<domain::node::NodeRepository> nodes,
                        std::shared_ptr<NodeChangeAnnouncer> announcer, shared::logger::LoggerPtr logger,
                        std::shared_ptr<shared::logger::RecordLimit> records);
  dto::UserNodeDTO Execute(const shared::Context& ctx, const UpdateUserNodeCommand& cmd) override;

 private:
  std::shared_ptr<domain::node::NodeRepository> nodes_;
  std::shared_ptr<NodeChangeAnnouncer> announcer_;
  shared::logger::LoggerPtr log_;
  std::shared_ptr<shared::logger::RecordLimit> records_;
};

}  // namespace tavok::application::node
