/*
 * Turns forward rules into their JSON record in stages. ToForwardRuleDTO copies what a rule itself
 * knows and keeps its internal ids in private members. The Collect functions gather those ids over
 * a whole page, so a caller can look them up in batches, and the Populate methods translate them
 * through the maps it brings back. WriteRule then writes only the public fields, so a record
 * serialized before it is populated shows agent_id as "" and lacks its exit, chain, node and group
 * ids.
 */
#include "internal/application/forward/dto/forward_rule_dto.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "internal/application/forward/dto/json_fields.hpp"
#include "internal/application/forward/rule_targets.hpp"
#include "internal/shared/utils/json_members.hpp"
#include "internal/shared/utils/json_text.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::application::forward::dto {

namespace {

using domain::forward::ForwardRule;

// Types whose path starts at the rule's own agent and goes on through its chain agents.
// PopulateAgentInfo and CollectAllAgentIDsForRules both ask here, which keeps their paths in step.
bool HasChain(const std::string& rule_type) { return rule_type == "chain" || rule_type == "direct_chain"; }

}  // namespace

ForwardRuleDTO ToForwardRuleDTO(const ForwardRule& rule) {
  ForwardRuleDTO d;
  d.ID = rule.SID();
  d.UserID = rule.UserID();
  d.RuleType = rule.RuleType().String();
  d.Name = rule.Name();
  d.ListenPort = rule.ListenPort();
  d.TargetAddress = rule.TargetAddress();
  d.TargetPort = rule.TargetPort();
  d.BindIP = rule.BindIP();
  d.IPVersion = rule.IPVersion().String();
  d.Protocol = rule.Protocol().String();
  d.Status = rule.Status().String();
  d.Remark = rule.Remark();
  d.TrafficMultiplier = rule.GetTrafficMultiplier();
  d.SortOrder = rule.SortOrder();
  d.TunnelHops = rule.TunnelHops();

  d.NodeCount = rule.CalculateNodeCount();
  const double m = rule.GetEffectiveMultiplier();
  d.EffectiveTrafficMultiplier = m;
  // Automatic means that the rule stores no multiplier; a stored 1.0 still counts as set by hand
  // and gives false.
  d.IsAutoMultiplier = !rule.GetTrafficMultiplier().has_value();
  // Each direction is cut on its own before the sum, so the total never
  // shows a byte neither direction shows.
  d.UploadBytes = rule.UploadBytes();
  d.DownloadBytes = rule.DownloadBytes();
  d.TotalBytes = rule.TotalBytes();

  // Other types keep TunnelType "", which drops the key from the JSON.
  if (rule.RuleType().IsEntry() || rule.RuleType().IsChain()) d.TunnelType = rule.TunnelType().String();
  d.CreatedAt = shared::utils::FormatRFC3339Seconds(rule.CreatedAt());
  d.UpdatedAt = shared::utils::FormatRFC3339Seconds(rule.UpdatedAt());

  // These ids are the input of the Collect functions and of the agent, node and group Populate
  // methods. They are private and set only here, through the friend declaration, so a
  // default-built record has nothing to resolve.
  d.internal_agent_id_ = rule.AgentID();
  d.internal_exit_agent_id_ = rule.ExitAgentID();
  d.internal_chain_agents_ = rule.ChainAgentIDs();
  d.internal_chain_port_config_ = rule.ChainPortConfig();
  d.internal_target_node_ = rule.TargetNodeID();
  d.internal_group_ids_ = rule.GroupIDs();
  // Decided now because it needs the rule itself, which later readers of the record no longer
  // have.
  d.target_judged_ = TargetIsJudged(rule);
  return d;
}

std::vector<ForwardRuleDTO> ToForwardRuleDTOs(const std::vector<ForwardRule>& rules) {
  std::vector<ForwardRuleDTO> out;
  out.reserve(rules.size());
  for (const auto& r : rules) out.push_back(ToForwardRuleDTO(r));
  return out;
}

// An entry or exit agent missing from the map leaves its field as it was, "" on a fresh record.
// The chain list and port map are rebuilt rather than extended, so a second call doesn't duplicate
// entries.
void ForwardRuleDTO::PopulateAgentInfo(const AgentSIDMap& agents) {
  if (auto it = agents.find(internal_agent_id_); it != agents.end()) AgentID = it->second;
  if (internal_exit_agent_id_ != 0) {
    if (auto it = agents.find(internal_exit_agent_id_); it != agents.end()) ExitAgentID = it->second;
  }
  if (!internal_chain_agents_.empty()) {
    // One slot per agent of the path, so positions survive an agent that
    // no longer resolves.
    std::vector<std::uint64_t> path;
    // For a chain rule with agent 5 and chain agents 7 and 9 the path is 5, 7, 9; if 7 is not in
    // the map, ChainAgentIDs becomes the public id of 5, "", the public id of 9. Other types list
    // their chain agents alone.
    if (HasChain(RuleType)) path.push_back(internal_agent_id_);
    path.insert(path.end(), internal_chain_agents_.begin(), internal_chain_agents_.end());
    ChainAgentIDs.clear();
    for (const std::uint64_t id : path) {
      const auto it = agents.find(id);
      ChainAgentIDs.push_back(it == agents.end() ? std::string() : it->second);
    }
  }
  if (!internal_chain_port_config_.empty()) {
    ChainPortConfig.clear();
    for (const auto& [id, port] : internal_chain_port_config_) {
      // Keyed by public id, so an unresolved agent is left out here: several of them would collide
      // under the key "".
      if (auto it = agents.find(id); it != agents.end()) ChainPortConfig[it->second] = port;
    }
  }
}

void ForwardRuleDTO::PopulateTargetNodeSID(const NodeSIDMap& nodes) {
  // Absent and 0 both mean no target node; returning here also makes the dereference below valid.
  if (internal_target_node_.value_or(0) == 0) return;
  if (auto it = nodes.find(*internal_target_node_); it != nodes.end()) TargetNodeID = it->second;
}

void ForwardRuleDTO::PopulateTargetNodeInfo(const std::optional<TargetNodeInfo>& info) {
  // Without info the earlier values stay; with it all three are replaced, and an absent address
  // clears the one held before.
  if (!info) return;
  TargetNodeServerAddress = info->ServerAddress;
  TargetNodePublicIPv4 = info->PublicIPv4;
  TargetNodePublicIPv6 = info->PublicIPv6;
}

// Zero counts are omitted from the JSON: with 3 agents and none healthy, total_agents is 3 and
// healthy_agents is missing.
void ForwardRuleDTO::PopulateSyncStatus(const std::optional<RuleSyncStatusInfo>& info) {
  if (!info) return;
  SyncStatus = info->SyncStatus;
  RunStatus = info->RunStatus;
  TotalAgents = info->TotalAgents;
  HealthyAgents = info->HealthyAgents;
  StatusUpdatedAt = info->UpdatedAt;
}

void ForwardRuleDTO::PopulateGroupSIDs(const GroupSIDMap& groups) {
  if (internal_group_ids_.empty()) return;
  GroupSIDs.clear();
  for (const std::uint64_t id : internal_group_ids_) {
    // Unknown groups and empty public ids are skipped, so GroupSIDs can be shorter than the id
    // list and its positions don't match it.
    if (auto it = groups.find(id); it != groups.end() && !it->second.empty()) GroupSIDs.push_back(it->second);
  }
}

std::vector<std::uint64_t> CollectAgentIDs(const std::vector<ForwardRuleDTO>& records) {
  // The set removes repeats and sorts: a rule with agent 5 and exit 7 beside one with agent 5 and
  // chain 9, 7 gives 5, 7, 9. Path order is lost; CollectAllAgentIDsForRules keeps it.
  std::set<std::uint64_t> ids;
  for (const auto& r : records) {
    if (r.InternalAgentID() != 0) ids.insert(r.InternalAgentID());
    if (r.InternalExitAgentID() != 0) ids.insert(r.InternalExitAgentID());
    for (const std::uint64_t id : r.InternalChainAgentIDs()) {
      if (id != 0) ids.insert(id);
    }
  }
  return {ids.begin(), ids.end()};
}

std::vector<std::uint64_t> CollectTargetNodeIDs(const std::vector<ForwardRuleDTO>& records) {
  std::set<std::uint64_t> ids;
  for (const auto& r : records) {
    if (r.InternalTargetNodeID().value_or(0) != 0) ids.insert(*r.InternalTargetNodeID());
  }
  return {ids.begin(), ids.end()};
}

std::vector<std::uint64_t> CollectGroupIDs(const std::vector<ForwardRuleDTO>& records) {
  std::set<std::uint64_t> ids;
  for (const auto& r : records) {
    for (const std::uint64_t id : r.InternalGroupIDs()) {
      if (id != 0) ids.insert(id);
    }
  }
  return {ids.begin(), ids.end()};
}

// Unlike CollectAgentIDs this neither sorts nor removes repeats. Types other than entry and the
// chained ones report their own agent alone, and a rule without agents still gets an empty list.
// Records sharing an ID overwrite each other, the last one winning.
std::map<std::string, std::vector<std::uint64_t>> CollectAllAgentIDsForRules(
    const std::vector<ForwardRuleDTO>& records) {
  std::map<std::string, std::vector<std::uint64_t>> out;
  for (const auto& r : records) {
    std::vector<std::uint64_t> path;
    if (r.InternalAgentID() != 0) path.push_back(r.InternalAgentID());
    if (r.RuleType == "entry") {
      if (r.InternalExitAgentID() != 0) path.push_back(r.InternalExitAgentID());
    } else if (HasChain(r.RuleType)) {
      path.insert(path.end(), r.InternalChainAgentIDs().begin(), r.InternalChainAgentIDs().end());
    }
    out[r.ID] = std::move(path);
  }
  return out;
}

namespace {

using shared::utils::json_members::PutIfPresent;
using shared::utils::json_members::PutMember;
using shared::utils::json_members::PutUnlessEmpty;

// The record, through a JSONWriter (text) or a JSONBuilder (a value).
template <typename W>
void WriteRule(W& w, const ForwardRuleDTO& d) {
  // Both to_json and AppendJSON run this one sequence, so a field added here reaches both outputs,
  // and the order of the calls is the order of the keys.
  w.BeginObject();
  PutMember(w, "id", d.ID);
  PutMember(w, "agent_id", d.AgentID);
  PutIfPresent(w, "user_id", d.UserID);
  PutMember(w, "rule_type", d.RuleType);
  PutUnlessEmpty(w, "exit_agent_id", d.ExitAgentID);
  PutUnlessEmpty(w, "chain_agent_ids", d.ChainAgentIDs);
  if (!d.ChainPortConfig.empty()) {
    w.Key("chain_port_config");
    w.BeginObject();
    // Ports come out sorted by public id, the map's order, not in path order.
    for (const auto& [sid, port] : d.ChainPortConfig) PutMember(w, sid, port);
    w.EndObject();
  }
  PutMember(w, "name", d.Name);
  PutMember(w, "listen_port", d.ListenPort);
  PutUnlessEmpty(w, "target_address", d.TargetAddress);
  PutUnlessEmpty(w, "target_port", d.TargetPort);
  PutUnlessEmpty(w, "target_node_id", d.TargetNodeID);
  PutUnlessEmpty(w, "bind_ip", d.BindIP);
  PutMember(w, "ip_version", d.IPVersion);
  PutMember(w, "protocol", d.Protocol);
  PutMember(w, "status", d.Status);
  PutMember(w, "remark", d.Remark);
  PutMember(w, "upload_bytes", d.UploadBytes);
  PutMember(w, "download_bytes", d.DownloadBytes);
  PutMember(w, "total_bytes", d.TotalBytes);
  PutMember(w, "created_at", d.CreatedAt);
  PutMember(w, "updated_at", d.UpdatedAt);
  // Tests presence, not value, so a stored multiplier of 0 is still written.
  PutIfPresent(w, "traffic_multiplier", d.TrafficMultiplier);
  PutMember(w, "effective_traffic_multiplier", d.EffectiveTrafficMultiplier);
  PutMember(w, "node_count", d.NodeCount);
  PutMember(w, "is_auto_multiplier", d.IsAutoMultiplier);
  PutMember(w, "sort_order", d.SortOrder);
  PutUnlessEmpty(w, "target_node_server_address", d.TargetNodeServerAddress);
  PutIfPresent(w, "target_node_public_ipv4", d.TargetNodePublicIPv4);
  PutIfPresent(w, "target_node_public_ipv6", d.TargetNodePublicIPv6);
  PutUnlessEmpty(w, "role", d.Role);
  PutUnlessEmpty(w, "tunnel_type", d.TunnelType);
  PutIfPresent(w, "tunnel_hops", d.TunnelHops);
  PutUnlessEmpty(w, "hop_mode", d.HopMode);
  PutUnlessEmpty(w, "inbound_mode", d.InboundMode);
  PutUnlessEmpty(w, "outbound_mode", d.OutboundMode);
  PutUnlessEmpty(w, "sync_status", d.SyncStatus);
  PutUnlessEmpty(w, "run_status", d.RunStatus);
  PutUnlessEmpty(w, "total_agents", d.TotalAgents);
  PutUnlessEmpty(w, "healthy_agents", d.HealthyAgents);
  PutUnlessEmpty(w, "status_updated_at", d.StatusUpdatedAt);
  PutUnlessEmpty(w, "status_message", d.StatusMessage);
  PutUnlessEmpty(w, "chain_position", d.ChainPosition);
  // Written only when true; a missing key stands for false, just as a missing chain_position
  // stands for 0.
  PutUnlessEmpty(w, "is_last_in_chain", d.IsLastInChain);
  PutUnlessEmpty(w, "next_hop_agent_id", d.NextHopAgentID);
  PutUnlessEmpty(w, "next_hop_address", d.NextHopAddress);
  PutUnlessEmpty(w, "next_hop_ws_port", d.NextHopWsPort);
  PutUnlessEmpty(w, "next_hop_tls_port", d.NextHopTlsPort);
  PutUnlessEmpty(w, "next_hop_port", d.NextHopPort);
  PutUnlessEmpty(w, "next_hop_connection_token", d.NextHopConnectionToken);
  PutUnlessEmpty(w, "group_sids", d.GroupSIDs);
  w.EndObject();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ForwardRuleDTO& d) {
  shared::utils::JSONBuilder b;
  WriteRule(b, d);
  j = b.Take();
}

void AppendJSON(std::string& out, const ForwardRuleDTO& d) {
  shared::utils::JSONWriter w(out);
  WriteRule(w, d);
}

}  // namespace tavok::application::forward::dto
