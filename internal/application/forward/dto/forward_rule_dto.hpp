#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/domain/forward/forward_rule.hpp"

namespace tavok::application::forward::dto {

// Internal id to public id, as the batch lookups return them.
using AgentSIDMap = std::map<std::uint64_t, std::string>;
using NodeSIDMap = std::map<std::uint64_t, std::string>;
using GroupSIDMap = std::map<std::uint64_t, std::string>;

// What a reader takes from a loaded target node.
struct TargetNodeInfo {
  std::string ServerAddress;
  std::optional<std::string> PublicIPv4;
  std::optional<std::string> PublicIPv6;
};

// The status summary of one rule over its agents.
struct RuleSyncStatusInfo {
  std::string SyncStatus;
  std::string RunStatus;
  int TotalAgents = 0;
  int HealthyAgents = 0;
  std::int64_t UpdatedAt = 0;  // Unix seconds
};

// The one JSON record of a forward rule. Agents, nodes and groups appear in
// it by public id only; a reader converts a page of rules, looks each kind
// of id up once for the whole page and fills the public ids in. Byte
// counters are shown multiplied by the effective multiplier.
//
// JSON (to_json): keys in member order. Strings, numbers, booleans, lists
// and maps marked "omitted when empty" below are left out for "", 0, false
// and empty containers; optionals are left out only when absent.
struct ForwardRuleDTO {
  std::string ID;
  std::string AgentID;                  // "" until resolved; always written
  std::optional<std::uint64_t> UserID;  // when absent
  std::string RuleType;
  std::string ExitAgentID;                               // omitted when empty
  std::vector<std::string> ChainAgentIDs;                // omitted when empty
  std::map<std::string, std::uint16_t> ChainPortConfig;  // omitted when empty
  std::string Name;
  std::uint16_t ListenPort = 0;
  std::string TargetAddress;     // omitted when empty
  std::uint16_t TargetPort = 0;  // omitted when empty
  std::string TargetNodeID;      // omitted when empty
  std::string BindIP;            // omitted when empty
  std::string IPVersion;
  std::string Protocol;
  std::string Status;
  std::string Remark;
  std::int64_t UploadBytes = 0;
  std::int64_t DownloadBytes = 0;
  std::int64_t TotalBytes = 0;
  std::string CreatedAt;  // RFC 3339, whole seconds, "Z"
  std::string UpdatedAt;
  std::optional<double> TrafficMultiplier;  // when absent
  double EffectiveTrafficMultiplier = 0;
  int NodeCount = 0;
  bool IsAutoMultiplier = false;
  std::int64_t SortOrder = 0;
  std::string TargetNodeServerAddress;              // omitted when empty
  std::optional<std::string> TargetNodePublicIPv4;  // when absent
  std::optional<std::string> TargetNodePublicIPv6;  // when absent
  std::string Role;                                 // omitted when empty (agent view)
  std::string TunnelType;                           // omitted when empty
  std::optional<std::int64_t> TunnelHops;           // when absent
  std::string HopMode;                              // agent view
  std::string InboundMode;                          // agent view
  std::string OutboundMode;                         // agent view
  std::string SyncStatus;                           // omitted when empty
  std::string RunStatus;                            // omitted when empty
  int TotalAgents = 0;                              // omitted when empty
  int HealthyAgents = 0;                            // omitted when empty
  std::int64_t StatusUpdatedAt = 0;                 // omitted when empty
  // Why the agents are not given the rule (a target that is not public);
  // omitted when empty.
  std::string StatusMessage;
  int ChainPosition = 0;               // agent view
  bool IsLastInChain = false;          // agent view
  std::string NextHopAgentID;          // agent view
  std::string NextHopAddress;          // agent view
  std::uint16_t NextHopWsPort = 0;     // agent view
  std::uint16_t NextHopTlsPort = 0;    // agent view
  std::uint16_t NextHopPort = 0;       // agent view
  std::string NextHopConnectionToken;  // agent view
  std::vector<std::string> GroupSIDs;  // omitted when empty

  // The ids the populate operations resolve; never written.
  std::uint64_t InternalAgentID() const { return internal_agent_id_; }
  std::uint64_t InternalExitAgentID() const { return internal_exit_agent_id_; }
  const std::vector<std::uint64_t>& InternalChainAgentIDs() const { return internal_chain_agents_; }
  const std::optional<std::uint64_t>& InternalTargetNodeID() const { return internal_target_node_; }
  const std::vector<std::uint64_t>& InternalGroupIDs() const { return internal_group_ids_; }
  // Whether the rule's target is held to the public-target rule (a rule of
  // a user or of a subscription).
  bool TargetJudged() const { return target_judged_; }

  // Each fills only its own fields and never fails.
  void PopulateAgentInfo(const AgentSIDMap& agents);
  void PopulateTargetNodeSID(const NodeSIDMap& nodes);
  void PopulateTargetNodeInfo(const std::optional<TargetNodeInfo>& info);
  void PopulateSyncStatus(const std::optional<RuleSyncStatusInfo>& info);
  void PopulateGroupSIDs(const GroupSIDMap& groups);

  friend ForwardRuleDTO ToForwardRuleDTO(const domain::forward::ForwardRule& rule);

 private:
  std::uint64_t internal_agent_id_ = 0;
  std::uint64_t internal_exit_agent_id_ = 0;
  std::vector<std::uint64_t> internal_chain_agents_;
  domain::forward::PortMap internal_chain_port_config_;
  std::optional<std::uint64_t> internal_target_node_;
  std::vector<std::uint64_t> internal_group_ids_;
  bool target_judged_ = false;
};

ForwardRuleDTO ToForwardRuleDTO(const domain::forward::ForwardRule& rule);
std::vector<ForwardRuleDTO> ToForwardRuleDTOs(const std::vector<domain::forward::ForwardRule>& rules);

// Every non-zero entry, exit and chain agent id of the records, each once.
std::vector<std::uint64_t> CollectAgentIDs(const std::vector<ForwardRuleDTO>& records);
// Every present non-zero target node id, each once.
std::vector<std::uint64_t> CollectTargetNodeIDs(const std::vector<ForwardRuleDTO>& records);
// Every non-zero group id, each once.
std::vector<std::uint64_t> CollectGroupIDs(const std::vector<ForwardRuleDTO>& records);
// Rule public id to its agents in path order.
std::map<std::string, std::vector<std::uint64_t>> CollectAllAgentIDsForRules(
    const std::vector<ForwardRuleDTO>& records);

void to_json(nlohmann::ordered_json& j, const ForwardRuleDTO& dto);
// The same JSON written straight to text (DumpJSON of to_json's value):
// lists write their pages this way.
void AppendJSON(std::string& out, const ForwardRuleDTO& dto);

}  // namespace tavok::application::forward::dto
