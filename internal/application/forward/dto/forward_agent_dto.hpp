#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/forward/ports.hpp"
#include "internal/domain/forward/forward_agent.hpp"

namespace tavok::application::forward::dto {

// The live status record of an agent: the system figures at the top level,
// then active_rules, active_connections, tunnel_status (left out when
// empty), ws_listen_port and tls_listen_port (left out when 0).
nlohmann::ordered_json AgentStatusJSON(const AgentStatus& status);

// One agent in the administrator list. JSON keys in member order;
// tunnel_address, allowed_port_range, blocked_protocols, last_seen_at and
// system_status are left out when empty.
struct ForwardAgentDTO {
  std::uint64_t InternalID = 0;  // not written
  std::string ID;
  std::string Name;
  std::string PublicAddress;
  std::string TunnelAddress;
  std::string Status;
  std::string Remark;
  std::string AgentVersion;
  bool HasUpdate = false;
  std::string AllowedPortRange;
  std::vector<std::string> BlockedProtocols;
  std::int64_t SortOrder = 0;
  bool MuteNotification = false;
  bool IsOnline = false;
  std::string LastSeenAt;  // RFC 3339, whole seconds
  std::string CreatedAt;
  std::string UpdatedAt;
  std::optional<AgentStatus> SystemStatus;
};

ForwardAgentDTO ToForwardAgentDTO(const domain::forward::ForwardAgent& agent);
std::vector<ForwardAgentDTO> ToForwardAgentDTOs(const std::vector<domain::forward::ForwardAgent>& agents);
void to_json(nlohmann::ordered_json& j, const ForwardAgentDTO& d);

// The public id and name of a resource group, by internal id.
struct GroupInfo {
  std::string SID;
  std::string Name;
};
using GroupInfoMap = std::map<std::uint64_t, GroupInfo>;

// One agent in a user's list; public_address, group_id and group_name left
// out when empty.
struct UserForwardAgentDTO {
  std::string ID;
  std::string Name;
  std::string PublicAddress;
  std::string Status;
  std::string GroupID;
  std::string GroupName;
  std::string CreatedAt;
};

std::vector<UserForwardAgentDTO> ToUserForwardAgentDTOs(const std::vector<domain::forward::ForwardAgent>& agents,
                                                        const GroupInfoMap& groups);
void to_json(nlohmann::ordered_json& j, const UserForwardAgentDTO& d);

// One agent for an administrator; system_status left out when none.
struct GetForwardAgentResult {
  std::string ID;
  std::string Name;
  std::string PublicAddress;
  std::string Status;
  std::string Remark;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::optional<AgentStatus> SystemStatus;
};
void to_json(nlohmann::ordered_json& j, const GetForwardAgentResult& r);

// A new agent with its token, shown once; tunnel_address left out when
// empty.
struct CreateForwardAgentResult {
  std::string ID;
  std::string Name;
  std::string PublicAddress;
  std::string TunnelAddress;
  std::string Token;
  std::string Status;
  std::string Remark;
  std::string CreatedAt;
};
void to_json(nlohmann::ordered_json& j, const CreateForwardAgentResult& r);

struct RegenerateForwardAgentTokenResult {
  std::string ID;
  std::string Token;
};
void to_json(nlohmann::ordered_json& j, const RegenerateForwardAgentTokenResult& r);

struct GetForwardAgentTokenResult {
  std::string ID;
  std::string Token;
  bool HasToken = false;
};
void to_json(nlohmann::ordered_json& j, const GetForwardAgentTokenResult& r);

struct GenerateInstallScriptResult {
  std::string InstallCommand;
  std::string UninstallCommand;
  std::string ScriptURL;
  std::string ServerURL;
  std::string Token;
};
void to_json(nlohmann::ordered_json& j, const GenerateInstallScriptResult& r);

}  // namespace tavok::application::forward::dto
