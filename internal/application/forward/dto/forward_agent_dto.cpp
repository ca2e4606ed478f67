/*
 * Shapes forward agents and the results of agent operations into the JSON that callers receive.
 * Domain agents are first copied into DTOs with their times as text, and the to_json overloads,
 * which nlohmann finds by argument type, then write the DTOs. The JSON is ordered_json, so the
 * order of the assignments is the order of the keys in the output. AgentStatusJSON is shared by
 * the two records that can carry a system status.
 */
#include "internal/application/forward/dto/forward_agent_dto.hpp"

#include <nlohmann/json.hpp>

#include "internal/application/forward/dto/json_fields.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::application::forward::dto {

namespace {

using nlohmann::ordered_json;
using shared::utils::FormatRFC3339Seconds;

}  // namespace

// The agent's own System object is the base and the typed fields are laid over it. With System
// {"cpu":5,"active_rules":9} and ActiveRules 2 the result has cpu 5 and active_rules 2. A field
// skipped below because it is empty or 0 does not remove a key of that name that System brought
// along.
ordered_json AgentStatusJSON(const AgentStatus& status) {
  ordered_json j = ordered_json::object();
  if (!status.System.empty()) {
    // The false argument makes bad text yield a discarded value instead of an exception. That
    // value, like an array or a number, is not an object, so j stays empty and the counters are
    // still written.
    const auto system = ordered_json::parse(status.System, nullptr, false);
    if (system.is_object()) j = system;
  }
  j["active_rules"] = status.ActiveRules;
  j["active_connections"] = status.ActiveConnections;
  if (!status.TunnelStatus.empty()) j["tunnel_status"] = status.TunnelStatus;
  if (status.WsListenPort != 0) j["ws_listen_port"] = status.WsListenPort;
  if (status.TlsListenPort != 0) j["tls_listen_port"] = status.TlsListenPort;
  return j;
}

// HasUpdate and SystemStatus are not filled here, as the domain agent does not supply them; they
// keep their defaults unless the caller sets them. The port range and last-seen time are read only
// after a check that they are present.
ForwardAgentDTO ToForwardAgentDTO(const domain::forward::ForwardAgent& a) {
  ForwardAgentDTO d;
  d.InternalID = a.ID();
  d.ID = a.SID();
  d.Name = a.Name();
  d.PublicAddress = a.PublicAddress();
  d.TunnelAddress = a.TunnelAddress();
  d.Status = a.Status().String();
  d.Remark = a.Remark();
  d.AgentVersion = a.AgentVersion();
  if (a.AllowedPortRange()) d.AllowedPortRange = a.AllowedPortRange()->String();
  d.BlockedProtocols = a.BlockedProtocols().ToStringSlice();
  d.SortOrder = a.SortOrder();
  d.MuteNotification = a.MuteNotification();
  d.IsOnline = a.IsOnline();
  if (a.LastSeenAt()) d.LastSeenAt = FormatRFC3339Seconds(*a.LastSeenAt());
  d.CreatedAt = FormatRFC3339Seconds(a.CreatedAt());
  d.UpdatedAt = FormatRFC3339Seconds(a.UpdatedAt());
  return d;
}

std::vector<ForwardAgentDTO> ToForwardAgentDTOs(const std::vector<domain::forward::ForwardAgent>& agents) {
  std::vector<ForwardAgentDTO> out;
  out.reserve(agents.size());
  for (const auto& a : agents) out.push_back(ToForwardAgentDTO(a));
  return out;
}

// InternalID is left out, so the "id" a client sees is the SID. Remark and agent version are
// written even when empty, whereas blocked_protocols disappears when the list is empty.
void to_json(ordered_json& j, const ForwardAgentDTO& d) {
  j = ordered_json::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["public_address"] = d.PublicAddress;
  PutUnlessEmpty(j, "tunnel_address", d.TunnelAddress);
  j["status"] = d.Status;
  j["remark"] = d.Remark;
  j["agent_version"] = d.AgentVersion;
  j["has_update"] = d.HasUpdate;
  PutUnlessEmpty(j, "allowed_port_range", d.AllowedPortRange);
  if (!d.BlockedProtocols.empty()) j["blocked_protocols"] = d.BlockedProtocols;
  j["sort_order"] = d.SortOrder;
  j["mute_notification"] = d.MuteNotification;
  j["is_online"] = d.IsOnline;
  PutUnlessEmpty(j, "last_seen_at", d.LastSeenAt);
  j["created_at"] = d.CreatedAt;
  j["updated_at"] = d.UpdatedAt;
  // Without a status the key is missing, not null.
  if (d.SystemStatus) j["system_status"] = AgentStatusJSON(*d.SystemStatus);
}

std::vector<UserForwardAgentDTO> ToUserForwardAgentDTOs(const std::vector<domain::forward::ForwardAgent>& agents,
                                                        const GroupInfoMap& groups) {
  std::vector<UserForwardAgentDTO> out;
  out.reserve(agents.size());
  for (const auto& a : agents) {
    // A fresh record for each agent, so one agent's group cannot carry over to the next.
    UserForwardAgentDTO d;
    d.ID = a.SID();
    d.Name = a.Name();
    d.PublicAddress = a.PublicAddress();
    d.Status = a.Status().String();
    if (a.GroupID()) {
      // The map is keyed by the internal group id, while the record gets the group's SID. If an
      // agent is in group 7 and the map has no 7, the agent is still listed, with both group
      // fields left at their defaults.
      if (auto it = groups.find(*a.GroupID()); it != groups.end()) {
        d.GroupID = it->second.SID;
        d.GroupName = it->second.Name;
      }
    }
    d.CreatedAt = FormatRFC3339Seconds(a.CreatedAt());
    out.push_back(std::move(d));
  }
  return out;
}

// A narrower record than the full agent's: remark, version, tunnel address, port range and system
// status are not part of it.
void to_json(ordered_json& j, const UserForwardAgentDTO& d) {
  j = ordered_json::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  PutUnlessEmpty(j, "public_address", d.PublicAddress);
  j["status"] = d.Status;
  PutUnlessEmpty(j, "group_id", d.GroupID);
  PutUnlessEmpty(j, "group_name", d.GroupName);
  j["created_at"] = d.CreatedAt;
}

// A braced list of pairs that each start with a string becomes a JSON object, here with its keys
// in the order listed.
void to_json(ordered_json& j, const GetForwardAgentResult& r) {
  j = ordered_json{{"id", r.ID},
                   {"name", r.Name},
                   {"public_address", r.PublicAddress},
                   {"status", r.Status},
                   {"remark", r.Remark},
                   {"created_at", r.CreatedAt},
                   {"updated_at", r.UpdatedAt}};
  if (r.SystemStatus) j["system_status"] = AgentStatusJSON(*r.SystemStatus);
}

// Built key by key because a braced list has no way to leave out tunnel_address. The token is part
// of this answer, while the agent records above do not carry it.
void to_json(ordered_json& j, const CreateForwardAgentResult& r) {
  j = ordered_json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["public_address"] = r.PublicAddress;
  PutUnlessEmpty(j, "tunnel_address", r.TunnelAddress);
  j["token"] = r.Token;
  j["status"] = r.Status;
  j["remark"] = r.Remark;
  j["created_at"] = r.CreatedAt;
}

void to_json(ordered_json& j, const RegenerateForwardAgentTokenResult& r) {
  j = ordered_json{{"id", r.ID}, {"token", r.Token}};
}

// The token key is written whatever HasToken says, so a client should go by has_token and not by
// the key's presence.
void to_json(ordered_json& j, const GetForwardAgentTokenResult& r) {
  j = ordered_json{{"id", r.ID}, {"token", r.Token}, {"has_token", r.HasToken}};
}

// All five keys are written even when their values are empty.
void to_json(ordered_json& j, const GenerateInstallScriptResult& r) {
  j = ordered_json{{"install_command", r.InstallCommand},
                   {"uninstall_command", r.UninstallCommand},
                   {"script_url", r.ScriptURL},
                   {"server_url", r.ServerURL},
                   {"token", r.Token}};
}

}  // namespace tavok::application::forward::dto
