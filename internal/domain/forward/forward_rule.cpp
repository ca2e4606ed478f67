/*
 * Creates, restores, checks and edits forwarding rules, and answers questions about the path
 * through a rule's agents. Creation runs the strict checks of the unnamed namespace before it asks
 * for a SID; restoring fills the object from the record first and then lets Validate judge it by a
 * narrower set of tests. The Update methods do their testing before the first assignment, so a
 * throw leaves the rule as it was, and they stamp updated_at_ through Touch once something is
 * assigned. The path methods share one numbering: position 0 is agent_id_ and position n is
 * chain_agent_ids_[n - 1]. Traffic counters are held raw and multiplied only when read.
 */
#include "internal/domain/forward/forward_rule.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "internal/domain/forward/address.hpp"
#include "internal/domain/forward/stamp.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/host.hpp"
#include "internal/shared/utils/safe_int.hpp"

namespace tavok::domain::forward {

namespace errors = ::tavok::shared::errors;
namespace utils = ::tavok::shared::utils;

namespace {

std::string Num(std::uint64_t v) { return std::to_string(v); }

// An absent multiplier passes, because GetEffectiveMultiplier then derives one from the node
// count. Both bounds are inclusive: 0 is accepted and so is the maximum itself.
void CheckMultiplier(const std::optional<double>& m) {
  if (!m) return;
  if (*m < 0) throw errors::Error("traffic multiplier cannot be negative: " + FormatMultiplier(*m));
  if (*m > kMaxTrafficMultiplier) {
    throw errors::Error("traffic multiplier exceeds maximum (1000000): " + FormatMultiplier(*m));
  }
}

// Zero ids and repeats, with the entry agent counted as already seen.
void CheckChainMembers(std::uint64_t entry_agent, const std::vector<std::uint64_t>& chain) {
  // Seeding the set with the entry agent makes a chain that leads back to it fail as a duplicate.
  // Unique ids are what lets GetChainPosition map an agent to a single position.
  std::set<std::uint64_t> seen{entry_agent};
  for (const std::uint64_t id : chain) {
    if (id == 0) throw errors::Error("chain agent ID cannot be zero");
    if (!seen.insert(id).second) throw errors::Error("chain contains duplicate agent ID: " + Num(id));
  }
}

// Counts the intermediate agents only. The entry agent is not in the list, so a full chain of 10
// describes a path of 11 agents.
void CheckChainLength(const std::vector<std::uint64_t>& chain, std::string_view kind) {
  if (chain.size() > kMaxChainAgents) {
    throw errors::Error(std::string(kind) + " forward supports maximum 10 intermediate agents");
  }
}

// A chain is hybrid when it starts with tunnels and ends with direct hops. With 5 chain agents,
// hops 1 to 4 are hybrid; absent, 0, or 5 and more mean tunnels all the way. The test for a
// positive value comes before the cast, since a negative number would turn into a huge unsigned
// one.
bool IsHybrid(const std::optional<std::int64_t>& hops, std::size_t chain_length) {
  return hops && *hops > 0 && static_cast<std::uint64_t>(*hops) < chain_length;
}

// The direct hops of a hybrid chain: every chain agent from list index hops
// on needs its own listen port.
void CheckHybridPorts(const std::vector<std::uint64_t>& chain, std::int64_t hops, const PortMap& ports,
                      std::string_view missing_text, bool split_zero) {
  // List index i is path position i + 1. With hops 2 and chain {20, 30, 40}, only index 2 is
  // visited, so agent 40 at position 3 needs a port: the agent at position 2 is the first to
  // connect onward without a tunnel. The caller must have established that hops is positive.
  for (std::size_t i = static_cast<std::size_t>(hops); i < chain.size(); ++i) {
    const auto it = ports.find(chain[i]);
    // With split_zero, an absent entry gets missing_text here and a zero port falls through to the
    // "invalid port" message below. Without it, both cases are reported with missing_text.
    if (it == ports.end() || (!split_zero && it->second == 0)) {
      throw errors::Error("chain_port_config " + std::string(missing_text) + " for agent ID " + Num(chain[i]) +
                          " (required for direct hop at position " + Num(i + 1) + ")");
    }
    if (it->second == 0) throw errors::Error("chain_port_config has invalid port for agent ID " + Num(chain[i]));
  }
}

// Every chain agent needs a non-zero port.
void CheckDirectChainPorts(const std::vector<std::uint64_t>& chain, const PortMap& ports) {
  for (const std::uint64_t id : chain) {
    const auto it = ports.find(id);
    if (it == ports.end()) throw errors::Error("chain_port_config missing port for agent ID " + Num(id));
    if (it->second == 0) throw errors::Error("chain_port_config has invalid port for agent ID " + Num(id));
  }
}

// Applies to rules without a chain as well: there the list is empty, so a single port entry is
// enough to fail. The entry agent is refused too, as it listens on the rule's own listen port and
// not on one from this map.
void CheckNoStrayPorts(const std::vector<std::uint64_t>& chain, const PortMap& ports) {
  for (const auto& [id, port] : ports) {
    if (std::find(chain.begin(), chain.end(), id) == chain.end()) {
      throw errors::Error("chain_port_config contains agent ID " + Num(id) + " not in chain_agent_ids");
    }
  }
}

// A target is an address with a non-zero port, or a non-zero node id; one
// of them, never both.
void CheckTarget(const vo::ForwardRuleType& type, std::string_view address, std::uint16_t port,
                 const std::optional<std::uint64_t>& node_id, bool check_address) {
  // An address without a port, or a port without an address, does not count as a target. An
  // address with port 0 together with node id 7 therefore passes as a node target, while the same
  // address without a node id fails as having no target.
  const bool has_target = !address.empty() && port != 0;
  const bool has_node = node_id.value_or(0) != 0;
  const std::string& kind = type.String();
  if (!has_target && !has_node) {
    throw errors::Error("either target address+port or target node ID is required for " + kind + " forward");
  }
  if (has_target && has_node) {
    throw errors::Error("target address+port and target node ID are mutually exclusive for " + kind + " forward");
  }
  // Creation asks for the address format to be judged; Validate does not, so a stored address that
  // fails ValidateAddress does not stop its rule from loading.
  if (has_target && check_address) {
    try {
      ValidateAddress(address);
    } catch (const std::exception&) {
      errors::Wrap("invalid target address");
    }
  }
}

void RequireListenPort(std::uint16_t port, const vo::ForwardRuleType& type) {
  if (port == 0) throw errors::Error("listen port is required for " + type.String() + " forward");
}

// The tests of each rule type when a rule is created.
void CheckNewRuleType(const NewForwardRuleParams& p) {
  const auto& t = p.RuleType;
  RequireListenPort(p.ListenPort, t);
  if (t.IsEntry() && p.ExitAgentID == 0) throw errors::Error("exit agent ID is required for entry forward");
  if (t.IsChain() || t.IsDirectChain()) {
    if (p.ChainAgentIDs.empty()) {
      throw errors::Error("chain agent IDs is required for " + t.String() + " forward (at least 1 intermediate agent)");
    }
    CheckChainLength(p.ChainAgentIDs, t.String());
    CheckChainMembers(p.AgentID, p.ChainAgentIDs);
  }
  // Hops are judged for chain rules only. Other types may carry a value, which has no effect
  // because IsHybridChain looks at the rule type first.
  if (t.IsChain() && p.TunnelHops) {
    if (*p.TunnelHops < 0) throw errors::Error("tunnel_hops cannot be negative");
    // Ports become mandatory only once part of the path is direct. A chain that is tunnelled
    // throughout may come with an empty port map.
    if (IsHybrid(p.TunnelHops, p.ChainAgentIDs.size())) {
      CheckHybridPorts(p.ChainAgentIDs, *p.TunnelHops, p.ChainPortConfig, "missing port", true);
    }
  }
  if (t.IsDirectChain()) {
    if (p.ChainPortConfig.empty()) throw errors::Error("chain_port_config is required for direct_chain forward");
    CheckDirectChainPorts(p.ChainAgentIDs, p.ChainPortConfig);
  }
  // Every entry of the port map counts as a taken port on its agent, so an
  // entry for an agent outside the chain would hold a port for nothing.
  CheckNoStrayPorts(p.ChainAgentIDs, p.ChainPortConfig);
  CheckTarget(t, p.TargetAddress, p.TargetPort, p.TargetNodeID, true);
}

}  // namespace

std::string FormatMultiplier(double value) {
  // "%f" writes six decimals, so 1.5 becomes "1.500000". The largest double has 309 digits before
  // the point; with sign, point, decimals and terminator it still fits the buffer.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%f", value);
  return buf;
}

// Builds a rule that has no storage id yet; SetID supplies it after the insert. The SID generator
// is called after the checks, so refused parameters never use up a SID.
ForwardRule NewForwardRule(const NewForwardRuleParams& p, const SIDGenerator& sid_generator) {
  if (p.AgentID == 0) throw errors::Error("agent ID is required");
  if (!p.RuleType.IsValid())
    throw errors::Error("invalid rule type: " + ::tavok::shared::utils::Echo(p.RuleType.String()));
  if (p.Name.empty()) throw errors::Error("forward rule name is required");
  if (!p.Protocol.IsValid())
    throw errors::Error("invalid protocol: " + ::tavok::shared::utils::Echo(p.Protocol.String()));
  CheckMultiplier(p.TrafficMultiplier);
  CheckNewRuleType(p);
  // An empty version means automatic, and the default is filled in before the validity test so
  // that leaving it out is not an error.
  const vo::IPVersion ip_version = p.IPVersion.String().empty() ? vo::IPVersion::Auto() : p.IPVersion;
  if (!ip_version.IsValid())
    throw errors::Error("invalid IP version: " + ::tavok::shared::utils::Echo(ip_version.String()));
  if (!p.TunnelType.IsValid())
    throw errors::Error("invalid tunnel type: " + ::tavok::shared::utils::Echo(p.TunnelType.Raw()));
  std::string sid;
  try {
    sid = sid_generator();
  } catch (const std::exception&) {
    errors::Wrap("failed to generate SID");
  }

  ForwardRule r;
  r.sid_ = std::move(sid);
  r.agent_id_ = p.AgentID;
  r.user_id_ = p.UserID;
  r.subscription_id_ = p.SubscriptionID;
  r.rule_type_ = p.RuleType;
  r.exit_agent_id_ = p.ExitAgentID;
  r.chain_agent_ids_ = p.ChainAgentIDs;
  r.chain_port_config_ = p.ChainPortConfig;
  r.tunnel_hops_ = p.TunnelHops;
  r.tunnel_type_ = p.TunnelType;
  r.name_ = p.Name;
  r.listen_port_ = p.ListenPort;
  r.target_address_ = p.TargetAddress;
  r.target_port_ = p.TargetPort;
  r.target_node_id_ = p.TargetNodeID;
  r.bind_ip_ = p.BindIP;
  r.ip_version_ = ip_version;
  r.protocol_ = p.Protocol;
  // A new rule starts switched off whatever the parameters say; it takes a call to Enable to turn
  // it on.
  r.status_ = vo::ForwardStatus::Disabled();
  r.remark_ = p.Remark;
  r.traffic_multiplier_ = p.TrafficMultiplier;
  r.sort_order_ = p.SortOrder;
  // One clock reading serves both fields, so a rule that was never changed has equal created and
  // updated times.
  r.created_at_ = r.updated_at_ = StampNow();
  return r;
}

// Takes the record by value so that its strings, lists and maps can be moved into the rule. The
// first tests cover identity and the multiplier, which Validate does not look at; the tests that
// depend on the rule type follow once the fields are filled.
ForwardRule ReconstructForwardRule(ForwardRuleRecord rec) {
  if (rec.ID == 0) throw errors::Error("forward rule ID cannot be zero");
  if (rec.SID.empty()) throw errors::Error("forward rule SID is required");
  if (rec.AgentID == 0) throw errors::Error("agent ID is required");
  if (!rec.RuleType.IsValid()) throw errors::Error("invalid rule type: " + rec.RuleType.String());
  if (rec.Name.empty()) throw errors::Error("forward rule name is required");
  if (!rec.Protocol.IsValid()) throw errors::Error("invalid protocol: " + rec.Protocol.String());
  if (!rec.Status.IsValid()) throw errors::Error("invalid status: " + rec.Status.String());
  CheckMultiplier(rec.TrafficMultiplier);

  ForwardRule r;
  r.id_ = rec.ID;
  r.sid_ = std::move(rec.SID);
  r.agent_id_ = rec.AgentID;
  r.user_id_ = rec.UserID;
  r.subscription_id_ = rec.SubscriptionID;
  r.rule_type_ = std::move(rec.RuleType);
  r.exit_agent_id_ = rec.ExitAgentID;
  r.chain_agent_ids_ = std::move(rec.ChainAgentIDs);
  r.chain_port_config_ = std::move(rec.ChainPortConfig);
  r.tunnel_hops_ = rec.TunnelHops;
  r.tunnel_type_ = std::move(rec.TunnelType);
  r.name_ = std::move(rec.Name);
  r.listen_port_ = rec.ListenPort;
  r.target_address_ = std::move(rec.TargetAddress);
  r.target_port_ = rec.TargetPort;
  r.target_node_id_ = rec.TargetNodeID;
  r.bind_ip_ = std::move(rec.BindIP);
  // Rows with an empty version are read as automatic, the same default that creation and
  // UpdateIPVersion use.
  r.ip_version_ = rec.IPVersion.String().empty() ? vo::IPVersion::Auto() : std::move(rec.IPVersion);
  r.protocol_ = std::move(rec.Protocol);
  r.status_ = std::move(rec.Status);
  r.switched_off_with_subscription_ = rec.SwitchedOffWithSubscription;
  r.remark_ = std::move(rec.Remark);
  r.upload_bytes_ = rec.UploadBytes;
  r.download_bytes_ = rec.DownloadBytes;
  r.traffic_multiplier_ = rec.TrafficMultiplier;
  r.sort_order_ = rec.SortOrder;
  r.group_ids_ = std::move(rec.GroupIDs);
  r.created_at_ = rec.CreatedAt;
  r.updated_at_ = rec.UpdatedAt;
  // Runs last because Validate reads the finished object, including derived answers such as
  // IsHybridChain and ChainLength. The outer text tells a bad stored row apart from bad user
  // input.
  try {
    r.Validate();
  } catch (const std::exception&) {
    errors::Wrap("reconstructed rule failed validation");
  }
  return r;
}

// Narrower than the creation tests: chain length, zero or repeated members, stray ports and the
// format of the target address are not examined here. A test added to this method also applies to
// every stored rule that is loaded, and a row that fails it can no longer be reconstructed.
void ForwardRule::Validate() const {
  if (agent_id_ == 0) throw errors::Error("agent ID is required");
  if (!rule_type_.IsValid()) throw errors::Error("invalid rule type: " + rule_type_.String());
  if (name_.empty()) throw errors::Error("forward rule name is required");
  if (!protocol_.IsValid()) throw errors::Error("invalid protocol: " + protocol_.String());
  if (!status_.IsValid()) throw errors::Error("invalid status: " + status_.String());
  RequireListenPort(listen_port_, rule_type_);
  if (rule_type_.IsChain()) {
    if (chain_agent_ids_.empty()) throw errors::Error("chain agent IDs is required for chain forward");
    if (tunnel_hops_ && *tunnel_hops_ < 0) throw errors::Error("tunnel_hops cannot be negative");
    if (IsHybridChain()) {
      for (std::size_t i = static_cast<std::size_t>(*tunnel_hops_); i < ChainLength(); ++i) {
        // GetAgentListenPort answers 0 both for an absent entry and for a stored zero, so one
        // comparison covers the two cases.
        if (GetAgentListenPort(chain_agent_ids_[i]) == 0) {
          throw errors::Error("chain_port_config missing valid port for agent ID " + Num(chain_agent_ids_[i]) +
                              " (required for direct hop)");
        }
      }
    }
  }
  if (rule_type_.IsEntry() && exit_agent_id_ == 0) throw errors::Error("exit agent ID is required for entry forward");
  if (rule_type_.IsDirectChain()) {
    if (chain_agent_ids_.empty()) throw errors::Error("chain agent IDs is required for direct_chain forward");
    if (chain_port_config_.empty()) throw errors::Error("chain_port_config is required for direct_chain forward");
    CheckDirectChainPorts(chain_agent_ids_, chain_port_config_);
  }
  CheckTarget(rule_type_, target_address_, target_port_, target_node_id_, false);
}

// Works once, on a rule that still has id 0. It does not stamp, since receiving an id from storage
// is not an edit of the rule.
void ForwardRule::SetID(std::uint64_t id) {
  if (id_ != 0) throw errors::Error("forward rule ID is already set");
  if (id == 0) throw errors::Error("forward rule ID cannot be zero");
  id_ = id;
}

vo::RuleScope ForwardRule::Scope() const {
  return IsUserOwned() ? vo::RuleScope::NewUser(*user_id_) : vo::RuleScope::NewSystem();
}

// An address containing a colon is taken as IPv6 and bracketed, so that its own colons cannot be
// confused with the port separator: 2001:db8::1 with port 443 gives "[2001:db8::1]:443". After
// UpdateTargetNodeID has set a node, address and port are blank and the result is ":0", so check
// for a node target first.
std::string ForwardRule::Target() const {
  const std::string port = std::to_string(target_port_);
  if (target_address_.find(':') != std::string::npos) return "[" + target_address_ + "]:" + port;
  return target_address_ + ":" + port;
}

// ---------------------------------------------------------------- path

std::uint64_t ForwardRule::AgentAt(std::size_t position) const {
  // There is no range check: position must not exceed ChainLength(). The subtraction is reached
  // only for positions from 1 up, so it cannot wrap.
  return position == 0 ? agent_id_ : chain_agent_ids_[position - 1];
}

bool ForwardRule::IsHybridChain() const { return rule_type_.IsChain() && IsHybrid(tunnel_hops_, ChainLength()); }

// Tells whether the agent at this position sends onward through a tunnel. It is false from the
// boundary position on, in line with GetHopMode.
bool ForwardRule::NeedsTunnelAtPosition(int position) const {
  if (!rule_type_.IsChain()) return false;
  if (IsHybridChain()) return position < *tunnel_hops_;
  return true;
}

// With 3 chain agents and hops 2, positions 0 and 1 are tunnel, position 2 is the boundary and
// position 3 is direct. The boundary agent is reached through the last tunnel but connects onward
// directly, which is why it has a mode of its own.
std::string_view ForwardRule::GetHopMode(int position) const {
  if (!rule_type_.IsChain()) return kHopModeDirect;
  if (!IsHybridChain()) return kHopModeTunnel;
  if (position < *tunnel_hops_) return kHopModeTunnel;
  if (position == *tunnel_hops_) return kHopModeBoundary;
  return kHopModeDirect;
}

// Gives -1 for an agent outside the path, and for every agent of a rule type without a chain, even
// the entry agent. The loop runs up to and including ChainLength() because the path holds one
// agent more than the list.
int ForwardRule::GetChainPosition(std::uint64_t agent_id) const {
  if (!rule_type_.RequiresChainAgents()) return -1;
  for (std::size_t pos = 0; pos <= ChainLength(); ++pos) {
    if (AgentAt(pos) == agent_id) return static_cast<int>(pos);
  }
  return -1;
}

bool ForwardRule::IsLastInChain(std::uint64_t agent_id) const {
  if (!rule_type_.RequiresChainAgents()) return false;
  // With an empty chain the entry agent is also the last one; the test avoids calling back() on an
  // empty vector.
  return agent_id == (chain_agent_ids_.empty() ? agent_id_ : chain_agent_ids_.back());
}

// Returns 0, which is no valid agent id, when there is no next hop: the rule is not of chain type,
// the agent is not on the path, or it is the last one. For entry agent 10 and chain {20, 30}, 10
// gives 20, 20 gives 30 and 30 gives 0. Rules of direct_chain type use
// GetNextHopForDirectChainSafe instead.
std::uint64_t ForwardRule::GetNextHopAgentID(std::uint64_t current_agent_id) const {
  if (!rule_type_.IsChain()) return 0;
  const int pos = GetChainPosition(current_agent_id);
  if (pos < 0 || static_cast<std::size_t>(pos) >= ChainLength()) return 0;
  return AgentAt(static_cast<std::size_t>(pos) + 1);
}

NextHop ForwardRule::GetNextHopForDirectChainSafe(std::uint64_t current_agent_id) const {
  if (!rule_type_.IsDirectChain()) throw errors::Error("not a direct_chain rule");
  const int pos = GetChainPosition(current_agent_id);
  if (pos < 0) throw errors::Error("agent " + Num(current_agent_id) + " not found in direct_chain");
  // The last agent has no next hop, and that is a normal answer, not an error. The empty result is
  // how callers recognise the end of the path.
  if (static_cast<std::size_t>(pos) == ChainLength()) return {};
  const std::uint64_t next = AgentAt(static_cast<std::size_t>(pos) + 1);
  // The port is the one the next agent listens on, not that of the current agent, because the
  // current agent has to connect to it.
  const std::uint16_t port = GetAgentListenPort(next);
  if (port == 0) throw errors::Error("missing or invalid port configuration for next hop agent " + Num(next));
  return {next, port};
}

// Turns the errors of the throwing variant into an empty result. A caller then cannot tell a
// missing port or a foreign agent from the end of the chain; use the throwing variant where that
// matters.
NextHop ForwardRule::GetNextHopForDirectChain(std::uint64_t current_agent_id) const {
  try {
    return GetNextHopForDirectChainSafe(current_agent_id);
  } catch (const errors::Error&) {
    return {};
  }
}

// 0 stands for "no port". The entry agent gets 0 as well, since its port is listen_port_ and the
// map holds chain agents only.
std::uint16_t ForwardRule::GetAgentListenPort(std::uint64_t agent_id) const {
  const auto it = chain_port_config_.find(agent_id);
  return it == chain_port_config_.end() ? 0 : it->second;
}

// ---------------------------------------------------------------- traffic

int ForwardRule::CalculateNodeCount() const {
  // The count is the divisor of the default multiplier, so a change here alters the reported
  // traffic of rules without an explicit one. With 3 chain agents, a chain rule counts 4 and a
  // direct_chain rule 5; an entry rule counts its entry and exit agents.
  const int n = static_cast<int>(ChainLength());
  if (rule_type_.IsEntry()) return 2;
  if (rule_type_.IsChain()) return n + 1;
  if (rule_type_.IsDirectChain()) return n + 2;
  return 1;
}

double ForwardRule::GetEffectiveMultiplier() const {
  // An explicit 0 is a real value and makes the reported traffic zero; only an absent multiplier
  // leads to the derived one. A chain rule with 3 chain agents gets 1 / 4 = 0.25, so 1000 raw
  // bytes are reported as 250.
  if (traffic_multiplier_) return *traffic_multiplier_;
  return 1.0 / static_cast<double>(CalculateNodeCount());
}

// The multiplier is applied on each read to the whole raw counter, so changing it, or changing the
// chain length under a derived one, rescales traffic already recorded.
std::int64_t ForwardRule::UploadBytes() const {
  return utils::MultiplyToInt64(upload_bytes_, GetEffectiveMultiplier());
}

std::int64_t ForwardRule::DownloadBytes() const {
  return utils::MultiplyToInt64(download_bytes_, GetEffectiveMultiplier());
}

// Adds the two scaled figures instead of scaling the raw sum, so that the total agrees with the
// upload and download values shown beside it.
std::int64_t ForwardRule::TotalBytes() const { return utils::SaturatingAdd(UploadBytes(), DownloadBytes()); }

std::int64_t ForwardRule::GetRawTotalBytes() const { return utils::SaturatingAdd(upload_bytes_, download_bytes_); }

// ---------------------------------------------------------------- groups

void ForwardRule::SetGroupIDs(std::vector<std::uint64_t> ids) {
  // The list is taken as given: repeats are not removed, and the rule is stamped even if nothing
  // differs.
  group_ids_ = std::move(ids);
  Touch();
}

bool ForwardRule::AddGroupID(std::uint64_t id) {
  // A group already present is reported with false and leaves the update time alone, so callers
  // can skip saving.
  if (HasGroupID(id)) return false;
  group_ids_.push_back(id);
  Touch();
  return true;
}

bool ForwardRule::RemoveGroupID(std::uint64_t id) {
  const auto it = std::find(group_ids_.begin(), group_ids_.end(), id);
  if (it == group_ids_.end()) return false;
  group_ids_.erase(it);
  Touch();
  return true;
}

bool ForwardRule::HasGroupID(std::uint64_t id) const {
  return std::find(group_ids_.begin(), group_ids_.end(), id) != group_ids_.end();
}

// ---------------------------------------------------------------- changes

void ForwardRule::Touch() { updated_at_ = StampNow(); }

void ForwardRule::Enable() {
  // The flag takes part in the test so that an early return happens only when both status and flag
  // already have their final values.
  if (status_.IsEnabled() && !switched_off_with_subscription_) return;
  status_ = vo::ForwardStatus::Enabled();
  switched_off_with_subscription_ = false;
  Touch();
}

void ForwardRule::Disable() {
  // A rule that went off with its subscription is already disabled, yet an explicit Disable must
  // still clear the flag. From then on it counts as disabled in its own right.
  if (status_.IsDisabled() && !switched_off_with_subscription_) return;
  status_ = vo::ForwardStatus::Disabled();
  switched_off_with_subscription_ = false;
  Touch();
}

void ForwardRule::SwitchOffWithSubscription() {
  // Only a rule that was on gets the flag. One that was disabled before keeps a clear flag, so the
  // two reasons for being off stay distinguishable.
  if (!status_.IsEnabled()) return;
  status_ = vo::ForwardStatus::Disabled();
  switched_off_with_subscription_ = true;
  Touch();
}

void ForwardRule::UpdateName(std::string_view name) {
  if (name.empty()) throw errors::Error("forward rule name cannot be empty");
  if (name == name_) return;
  name_ = name;
  Touch();
}

void ForwardRule::UpdateListenPort(std::uint16_t port) {
  if (port == 0) throw errors::Error("listen port cannot be zero");
  if (port == listen_port_) return;
  listen_port_ = port;
  Touch();
}

void ForwardRule::UpdateTarget(std::string_view address, std::uint16_t port) {
  if (address.empty()) throw errors::Error("target address cannot be empty");
  if (port == 0) throw errors::Error("target port cannot be zero");
  try {
    // The address is judged before the comparison with the current one, so passing a stored
    // address back unchanged still fails if it does not meet the format.
    ValidateAddress(address);
  } catch (const std::exception&) {
    errors::Wrap("invalid target address");
  }
  // The same address and port are still a change while a node id is set, because a rule may have
  // only one kind of target and the node id has to go.
  if (address == target_address_ && port == target_port_ && !target_node_id_) return;
  target_address_ = address;
  target_port_ = port;
  target_node_id_.reset();
  Touch();
}

void ForwardRule::UpdateTargetNodeID(std::optional<std::uint64_t> node_id) {
  if (!rule_type_.IsValid()) {
    throw errors::Error("target node ID can only be set for direct, entry, chain, or direct_chain type rules");
  }
  // Absent and 0 both mean "no node". Address and port are not restored, so a rule that had only a
  // node target is left without one and fails Validate until a new target is set. To move from a
  // node to an address, UpdateTarget alone is enough, as it drops the node id itself.
  if (node_id.value_or(0) == 0) {
    target_node_id_.reset();
    Touch();
    return;
  }
  if (target_node_id_ == node_id && target_address_.empty() && target_port_ == 0) return;
  target_node_id_ = node_id;
  target_address_.clear();
  target_port_ = 0;
  Touch();
}

void ForwardRule::UpdateIPVersion(std::string_view version) {
  const vo::IPVersion v = version.empty() ? vo::IPVersion::Auto() : vo::IPVersion(std::string(version));
  if (!v.IsValid()) throw errors::Error("invalid IP version: " + ::tavok::shared::utils::Echo(v.String()));
  if (v == ip_version_) return;
  ip_version_ = v;
  Touch();
}

void ForwardRule::UpdateProtocol(std::string_view protocol) {
  const vo::ForwardProtocol p{std::string(protocol)};
  if (!p.IsValid()) throw errors::Error("invalid protocol: " + ::tavok::shared::utils::Echo(p.String()));
  if (p == protocol_) return;
  protocol_ = p;
  Touch();
}

void ForwardRule::UpdateRemark(std::string_view remark) {
  if (remark == remark_) return;
  remark_ = remark;
  Touch();
}

void ForwardRule::UpdateTrafficMultiplier(std::optional<double> multiplier) {
  CheckMultiplier(multiplier);
  // The optionals are compared as a whole, so going from absent to an explicit 0 is a change: the
  // first derives a multiplier, the second reports no traffic.
  if (multiplier == traffic_multiplier_) return;
  traffic_multiplier_ = multiplier;
  Touch();
}

void ForwardRule::UpdateSortOrder(std::int64_t order) {
  if (order < 0) throw errors::Error("sort order must be non-negative, got " + std::to_string(order));
  sort_order_ = order;
  Touch();
}

void ForwardRule::UpdateBindIP(std::string_view address) {
  // Unlike in UpdateTarget, the comparison comes first, so an unchanged stored value is accepted
  // without being judged. An empty address is valid and clears the binding.
  if (address == bind_ip_) return;
  if (!address.empty() && !::tavok::shared::utils::IsIPAddress(address)) {
    throw errors::Error("invalid bind IP address: " + ::tavok::shared::utils::Echo(address));
  }
  bind_ip_ = address;
  Touch();
}

void ForwardRule::UpdateExitAgentID(std::uint64_t id) {
  if (!rule_type_.IsEntry()) throw errors::Error("exit agent ID can only be updated for entry type rules");
  if (id == 0) throw errors::Error("exit agent ID cannot be zero");
  if (id == exit_agent_id_) return;
  exit_agent_id_ = id;
  Touch();
}

void ForwardRule::UpdateTunnelType(std::string_view type) {
  const vo::TunnelType t{std::string(type)};
  if (!t.IsValid()) throw errors::Error("invalid tunnel type: " + ::tavok::shared::utils::Echo(t.Raw()));
  if (t == tunnel_type_) return;
  tunnel_type_ = t;
  Touch();
}

void ForwardRule::UpdateTunnelHops(std::optional<std::int64_t> hops) {
  if (!rule_type_.IsChain()) throw errors::Error("tunnel_hops can only be set for chain type rules");
  if (hops && *hops < 0) throw errors::Error("tunnel_hops cannot be negative");
  // The new hops are tested against the ports already stored. When more of the path is to become
  // direct, call UpdateChainPortConfig with the extra ports first and this method second.
  if (IsHybrid(hops, ChainLength())) {
    CheckHybridPorts(chain_agent_ids_, *hops, chain_port_config_, "missing valid port", false);
  }
  if (hops == tunnel_hops_) return;
  tunnel_hops_ = hops;
  Touch();
}

void ForwardRule::UpdateAgentID(std::uint64_t id) {
  if (id == 0) throw errors::Error("agent ID cannot be zero");
  if (id == agent_id_) return;
  // The counterpart of the duplicate test on the chain: moving the entry onto a chain agent would
  // put one agent at two positions.
  if (rule_type_.RequiresChainAgents() &&
      std::find(chain_agent_ids_.begin(), chain_agent_ids_.end(), id) != chain_agent_ids_.end()) {
    throw errors::Error("agent ID cannot be the same as a chain agent ID");
  }
  agent_id_ = id;
  Touch();
}

// Only the ids are tested and replaced; ports and hops stay as they are. Ports for new members
// follow through UpdateChainPortConfig, which accepts only agents already in the chain. A
// direct_chain rule can change both at once with UpdateDirectChainConfig.
void ForwardRule::UpdateChainAgentIDs(std::vector<std::uint64_t> ids) {
  if (!rule_type_.RequiresChainAgents()) {
    throw errors::Error("chain agent IDs can only be updated for chain or direct_chain type rules");
  }
  if (ids.empty()) throw errors::Error("chain agent IDs cannot be empty for chain forward");
  CheckChainLength(ids, "chain");
  CheckChainMembers(agent_id_, ids);
  chain_agent_ids_ = std::move(ids);
  Touch();
}

void ForwardRule::UpdateChainPortConfig(PortMap config) {
  if (!rule_type_.RequiresChainAgents()) {
    throw errors::Error("chain_port_config can only be updated for chain or direct_chain type rules");
  }
  // What the map must hold depends on the type: every chain agent for direct_chain, the agents
  // after the boundary for a hybrid chain, and nothing for a chain that is tunnelled throughout.
  if (rule_type_.IsDirectChain()) {
    if (config.empty()) throw errors::Error("chain_port_config cannot be empty for direct_chain forward");
    CheckDirectChainPorts(chain_agent_ids_, config);
  } else if (IsHybridChain()) {
    CheckHybridPorts(chain_agent_ids_, *tunnel_hops_, config, "missing port", true);
  }
  CheckNoStrayPorts(chain_agent_ids_, config);
  chain_port_config_ = std::move(config);
  Touch();
}

// Replaces chain and ports together, as each is tested against the other. Going from agents {2, 3}
// to {2, 4} by ports first would fail, since agent 3 would lack a port and agent 4 would be a
// stray. Both new values are tested with each other before either is stored.
void ForwardRule::UpdateDirectChainConfig(std::vector<std::uint64_t> ids, PortMap config) {
  if (!rule_type_.IsDirectChain()) {
    throw errors::Error("direct chain config can only be updated for direct_chain type rules");
  }
  if (ids.empty()) throw errors::Error("chain agent IDs cannot be empty for direct_chain forward");
  CheckChainLength(ids, "direct_chain");
  if (config.empty()) throw errors::Error("chain_port_config cannot be empty for direct_chain forward");
  CheckChainMembers(agent_id_, ids);
  CheckDirectChainPorts(ids, config);
  CheckNoStrayPorts(ids, config);
  chain_agent_ids_ = std::move(ids);
  chain_port_config_ = std::move(config);
  Touch();
}

// Adds raw byte counts; the multiplier must not be applied here, because UploadBytes and
// DownloadBytes apply it on reading and the traffic would be scaled twice.
void ForwardRule::RecordTraffic(std::int64_t upload, std::int64_t download) {
  upload_bytes_ = utils::SaturatingAdd(upload_bytes_, upload);
  download_bytes_ = utils::SaturatingAdd(download_bytes_, download);
  Touch();
}

void ForwardRule::ResetTraffic() {
  upload_bytes_ = 0;
  download_bytes_ = 0;
  Touch();
}

}  // namespace tavok::domain::forward
