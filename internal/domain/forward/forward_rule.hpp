#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/forward/valueobjects/forward_values.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::forward {

namespace vo = valueobjects;
using ::tavok::shared::Instant;

// Draws a new public id ("fr_"/"fa_" + 12 characters); throws on failure.
using SIDGenerator = std::function<std::string()>;

// Listen port of each agent that a direct hop reaches, by agent id.
using PortMap = std::map<std::uint64_t, std::uint16_t>;

// Hop modes of a chain position.
inline constexpr std::string_view kHopModeTunnel = "tunnel";
inline constexpr std::string_view kHopModeBoundary = "boundary";
inline constexpr std::string_view kHopModeDirect = "direct";

// Most agents a chain may hold after its entry agent.
inline constexpr std::size_t kMaxChainAgents = 10;
// Largest explicit traffic multiplier.
inline constexpr double kMaxTrafficMultiplier = 1000000;

// What NewForwardRule takes, in the order it is tested.
struct NewForwardRuleParams {
  std::uint64_t AgentID = 0;
  std::optional<std::uint64_t> UserID;
  std::optional<std::uint64_t> SubscriptionID;
  vo::ForwardRuleType RuleType;
  std::uint64_t ExitAgentID = 0;
  std::vector<std::uint64_t> ChainAgentIDs;
  PortMap ChainPortConfig;
  std::optional<std::int64_t> TunnelHops;
  vo::TunnelType TunnelType;
  std::string Name;
  std::uint16_t ListenPort = 0;
  std::string TargetAddress;
  std::uint16_t TargetPort = 0;
  std::optional<std::uint64_t> TargetNodeID;
  std::string BindIP;
  vo::IPVersion IPVersion;
  vo::ForwardProtocol Protocol;
  std::string Remark;
  std::optional<double> TrafficMultiplier;
  std::int64_t SortOrder = 0;
};

// A stored rule, as ReconstructForwardRule takes it back.
struct ForwardRuleRecord {
  std::uint64_t ID = 0;
  std::string SID;
  std::uint64_t AgentID = 0;
  std::optional<std::uint64_t> UserID;
  std::optional<std::uint64_t> SubscriptionID;
  vo::ForwardRuleType RuleType;
  std::uint64_t ExitAgentID = 0;
  std::vector<std::uint64_t> ChainAgentIDs;
  PortMap ChainPortConfig;
  std::optional<std::int64_t> TunnelHops;
  vo::TunnelType TunnelType;
  std::string Name;
  std::uint16_t ListenPort = 0;
  std::string TargetAddress;
  std::uint16_t TargetPort = 0;
  std::optional<std::uint64_t> TargetNodeID;
  std::string BindIP;
  vo::IPVersion IPVersion;
  vo::ForwardProtocol Protocol;
  vo::ForwardStatus Status;
  bool SwitchedOffWithSubscription = false;
  std::string Remark;
  std::int64_t UploadBytes = 0;
  std::int64_t DownloadBytes = 0;
  std::optional<double> TrafficMultiplier;
  std::int64_t SortOrder = 0;
  std::vector<std::uint64_t> GroupIDs;
  Instant CreatedAt;
  Instant UpdatedAt;
};

// Where the agent of a direct chain sends next: agent 0 and port 0 for the
// last agent, which forwards to the target.
struct NextHop {
  std::uint64_t AgentID = 0;
  std::uint16_t Port = 0;
  friend bool operator==(const NextHop&, const NextHop&) = default;
};

class ForwardRule;

// A new rule: status "disabled", no traffic, no groups, id 0 until stored.
// Throws errors::Error with the first failure, in the order of the checks:
// agent, rule type, name, protocol, multiplier bounds, the type's own tests
// (ports, exit agent, chain, port map, target), IP version, tunnel type,
// then "failed to generate SID: <cause>".
ForwardRule NewForwardRule(const NewForwardRuleParams& params, const SIDGenerator& sid_generator);

// A stored rule. Refuses a zero id, an empty SID, the values creation
// refuses outright (agent, type, name, protocol, status, multiplier bounds)
// and, wrapped as "reconstructed rule failed validation: <cause>", what
// Validate refuses. An empty IP version reads as "auto".
ForwardRule ReconstructForwardRule(ForwardRuleRecord record);

// A port-forwarding rule: the entry agent listens on a port and passes TCP,
// UDP or both to a target address or node, straight or through further
// agents. A plain value: no lock, no version counter; each use case works on
// its own loaded copy. Every effective change stamps updatedAt; a change
// that fails, or that finds nothing to change, leaves the rule as it was.
//
// Path vocabulary: position 0 is the entry agent, position i + 1 the chain
// agent at list index i. A "chain" rule with 0 < tunnelHops < n chain
// agents is hybrid: hops before position tunnelHops are tunnels, the agent at
// tunnelHops is the boundary, and it and every later agent send directly.
class ForwardRule {
 public:
  std::uint64_t ID() const { return id_; }
  const std::string& SID() const { return sid_; }
  std::uint64_t AgentID() const { return agent_id_; }
  const std::optional<std::uint64_t>& UserID() const { return user_id_; }
  const std::optional<std::uint64_t>& SubscriptionID() const { return subscription_id_; }
  const vo::ForwardRuleType& RuleType() const { return rule_type_; }
  std::uint64_t ExitAgentID() const { return exit_agent_id_; }
  const std::vector<std::uint64_t>& ChainAgentIDs() const { return chain_agent_ids_; }
  const PortMap& ChainPortConfig() const { return chain_port_config_; }
  const std::optional<std::int64_t>& TunnelHops() const { return tunnel_hops_; }
  const vo::TunnelType& TunnelType() const { return tunnel_type_; }
  const std::string& Name() const { return name_; }
  std::uint16_t ListenPort() const { return listen_port_; }
  const std::string& TargetAddress() const { return target_address_; }
  std::uint16_t TargetPort() const { return target_port_; }
  const std::optional<std::uint64_t>& TargetNodeID() const { return target_node_id_; }
  const std::string& BindIP() const { return bind_ip_; }
  const vo::IPVersion& IPVersion() const { return ip_version_; }
  const vo::ForwardProtocol& Protocol() const { return protocol_; }
  const vo::ForwardStatus& Status() const { return status_; }
  const std::string& Remark() const { return remark_; }
  const std::optional<double>& GetTrafficMultiplier() const { return traffic_multiplier_; }
  std::int64_t SortOrder() const { return sort_order_; }
  const std::vector<std::uint64_t>& GroupIDs() const { return group_ids_; }
  Instant CreatedAt() const { return created_at_; }
  Instant UpdatedAt() const { return updated_at_; }

  bool IsSubscriptionBound() const { return subscription_id_.value_or(0) != 0; }
  bool IsUserOwned() const { return user_id_.value_or(0) != 0; }
  bool HasTargetNode() const { return target_node_id_.value_or(0) != 0; }
  bool IsEnabled() const { return status_.IsEnabled(); }
  // Switched off by its subscription's suspension (and by nothing since):
  // the subscription's activation switches it back on.
  bool SwitchedOffWithSubscription() const { return switched_off_with_subscription_; }
  // "system" without a user id when nobody owns the rule, else "user" with
  // the owner.
  vo::RuleScope Scope() const;
  // "host:port", "[v6:addr]:port" when the address holds a colon.
  std::string Target() const;
  // Throws errors::Error with the first broken invariant. Looser than
  // creation: no multiplier bounds, IP version, tunnel type, chain length,
  // zero or repeated chain agents, stray port-map keys or address form.
  void Validate() const;
  // Sets the database id once, after the first insert; no stamp. Throws
  // "forward rule ID is already set" or "forward rule ID cannot be zero".
  void SetID(std::uint64_t id);

  // Path queries.
  bool IsHybridChain() const;
  bool NeedsTunnelAtPosition(int position) const;
  // kHopModeTunnel, kHopModeBoundary or kHopModeDirect.
  std::string_view GetHopMode(int position) const;
  // First position of the agent on a chain path; -1 when absent or for
  // other rule types.
  int GetChainPosition(std::uint64_t agent_id) const;
  bool IsLastInChain(std::uint64_t agent_id) const;
  // "chain" only: the agent after the current one; 0 at the end, off the
  // path or for other types.
  std::uint64_t GetNextHopAgentID(std::uint64_t current_agent_id) const;
  // Throws errors::Error "not a direct_chain rule", "agent <id> not found in
  // direct_chain", "missing or invalid port configuration for next hop agent
  // <id>".
  NextHop GetNextHopForDirectChainSafe(std::uint64_t current_agent_id) const;
  // The same with 0, 0 in place of any error.
  NextHop GetNextHopForDirectChain(std::uint64_t current_agent_id) const;
  // The agent's port in the port map; 0 when it has none.
  std::uint16_t GetAgentListenPort(std::uint64_t agent_id) const;

  // Traffic. The node count: "direct" 1, "entry" 2, "chain" n + 1,
  // "direct_chain" n + 2, anything else 1. The effective multiplier is the
  // explicit one (0 included) or 1 / node count.
  int CalculateNodeCount() const;
  double GetEffectiveMultiplier() const;
  // Raw counters times the effective multiplier, truncated toward zero and
  // held to the int64 range.
  std::int64_t UploadBytes() const;
  std::int64_t DownloadBytes() const;
  std::int64_t TotalBytes() const;
  std::int64_t GetRawUploadBytes() const { return upload_bytes_; }
  std::int64_t GetRawDownloadBytes() const { return download_bytes_; }
  std::int64_t GetRawTotalBytes() const;

  // Resource groups.
  void SetGroupIDs(std::vector<std::uint64_t> ids);
  // Whether the list changed.
  bool AddGroupID(std::uint64_t id);
  bool RemoveGroupID(std::uint64_t id);
  bool HasGroupID(std::uint64_t id) const;

  // Changes. Each throws errors::Error with the message of its first failed
  // test and then leaves the rule untouched.
  // An owner's or administrator's switch: either forgets that the
  // subscription switched the rule off (so its activation leaves a rule
  // disabled since as it is), and stamps when that or the status changed.
  void Enable();
  void Disable();
  // Its subscription's suspension: disabled, and marked as switched off by
  // it. A rule that is not enabled is left as it is.
  void SwitchOffWithSubscription();
  void UpdateName(std::string_view name);
  void UpdateListenPort(std::uint16_t port);
  // Sets an address target and drops any target node.
  void UpdateTarget(std::string_view address, std::uint16_t port);
  // A node target clears address and port; no node (or 0) clears only the
  // node, and always stamps.
  void UpdateTargetNodeID(std::optional<std::uint64_t> node_id);
  void UpdateIPVersion(std::string_view version);
  void UpdateProtocol(std::string_view protocol);
  void UpdateRemark(std::string_view remark);
  // No value returns the rule to the automatic multiplier.
  void UpdateTrafficMultiplier(std::optional<double> multiplier);
  // Stamps even when equal.
  void UpdateSortOrder(std::int64_t order);
  void UpdateBindIP(std::string_view address);
  void UpdateExitAgentID(std::uint64_t id);
  void UpdateTunnelType(std::string_view type);
  // Tested against the port map the rule holds now.
  void UpdateTunnelHops(std::optional<std::int64_t> hops);
  void UpdateAgentID(std::uint64_t id);
  // Stamps even when equal; the port map is not tested against the list.
  void UpdateChainAgentIDs(std::vector<std::uint64_t> ids);
  // Tested against the current chain and tunnel hops; an empty map clears.
  // Stamps even when equal.
  void UpdateChainPortConfig(PortMap config);
  // List and map together, for "direct_chain" rules.
  void UpdateDirectChainConfig(std::vector<std::uint64_t> ids, PortMap config);
  // Adds raw bytes (held to the int64 range).
  void RecordTraffic(std::int64_t upload, std::int64_t download);
  void ResetTraffic();

  friend bool operator==(const ForwardRule&, const ForwardRule&) = default;

 private:
  ForwardRule() = default;
  friend ForwardRule NewForwardRule(const NewForwardRuleParams& params, const SIDGenerator& sid_generator);
  friend ForwardRule ReconstructForwardRule(ForwardRuleRecord record);

  void Touch();
  std::size_t ChainLength() const { return chain_agent_ids_.size(); }
  // The agent at a path position (0: the entry agent).
  std::uint64_t AgentAt(std::size_t position) const;

  std::uint64_t id_ = 0;
  std::string sid_;
  std::uint64_t agent_id_ = 0;
  std::optional<std::uint64_t> user_id_;
  std::optional<std::uint64_t> subscription_id_;
  vo::ForwardRuleType rule_type_;
  std::uint64_t exit_agent_id_ = 0;
  std::vector<std::uint64_t> chain_agent_ids_;
  PortMap chain_port_config_;
  std::optional<std::int64_t> tunnel_hops_;
  vo::TunnelType tunnel_type_;
  std::string name_;
  std::uint16_t listen_port_ = 0;
  std::string target_address_;
  std::uint16_t target_port_ = 0;
  std::optional<std::uint64_t> target_node_id_;
  std::string bind_ip_;
  vo::IPVersion ip_version_;
  vo::ForwardProtocol protocol_;
  vo::ForwardStatus status_;
  bool switched_off_with_subscription_ = false;
  std::string remark_;
  std::int64_t upload_bytes_ = 0;
  std::int64_t download_bytes_ = 0;
  std::optional<double> traffic_multiplier_;
  std::int64_t sort_order_ = 0;
  std::vector<std::uint64_t> group_ids_;
  Instant created_at_;
  Instant updated_at_;
};

// "%f" of a multiplier (six decimals), as the messages print it.
std::string FormatMultiplier(double value);

}  // namespace tavok::domain::forward
