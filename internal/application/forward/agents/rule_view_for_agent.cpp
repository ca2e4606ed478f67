/*
 * Works out what part one agent plays in one forward rule, then reads what a record needs around
 * that part. RuleViewForAgent::Of derives the view from the rule and an agent id without touching
 * a repository. RulePathReader then resolves the target and the next agent, and its NextHop
 * expects a view Of made for the same rule. A target node or agent status that cannot be read is
 * logged and replaced by a poorer answer, while an agent that cannot be read throws to the caller.
 */
#include "internal/application/forward/agents/rule_view_for_agent.hpp"

#include <stdexcept>
#include <utility>

#include "internal/application/forward/agents/config_sync.hpp"
#include "internal/application/forward/rule_targets.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::forward {

namespace {

using domain::forward::ForwardAgent;
using domain::forward::ForwardRule;
namespace errors = shared::errors;

}  // namespace

// Each rule type returns from its own branch, and whatever a branch leaves alone keeps the
// header's defaults. An "entry" rule's bystander therefore ends with an empty Role, no next agent
// and Hop::None.
RuleViewForAgent RuleViewForAgent::Of(const ForwardRule& rule, std::uint64_t agent_id) {
  RuleViewForAgent v;
  v.ListenPort = rule.ListenPort();
  const auto& type = rule.RuleType();
  if (type.IsDirect()) {
    v.Role = "entry";
    v.DeliversToTarget = true;
    return v;
  }
  if (type.IsEntry()) {
    if (agent_id == rule.AgentID()) {
      v.Role = "entry";
      v.NextAgentID = rule.ExitAgentID();
      // Without an exit agent the hop stays None, so the view never names a tunnel that leads to
      // agent 0.
      if (v.NextAgentID != 0) v.NextHop = Hop::Tunnel;
    } else if (agent_id == rule.ExitAgentID()) {
      v.Role = "exit";
      v.DeliversToTarget = true;
    }
    return v;
  }
  if (!type.IsChain() && !type.IsDirectChain()) return v;

  v.OnChain = true;
  v.Position = rule.GetChainPosition(agent_id);
  v.IsLast = rule.IsLastInChain(agent_id);
  // Must come before Role is set: at position -1 the next line would give "relay" or "exit". A
  // "chain" agent off the path does go on and gets such a role, so test OffPath() rather than Role
  // there.
  if (type.IsDirectChain() && v.Position < 0) return v;
  // Being first wins over being last. On a path of three agents the roles are entry, relay and
  // exit; an agent at position 0 that is also last is "entry" and still delivers to the target.
  v.Role = v.Position == 0 ? "entry" : (v.IsLast ? "exit" : "relay");
  v.DeliversToTarget = v.IsLast;

  if (type.IsDirectChain()) {
    if (v.Position > 0) v.ListenPort = rule.GetAgentListenPort(agent_id);
    if (v.IsLast) return v;
    // The error is stored instead of thrown, so the role and listen port already worked out
    // survive. The fields are set after the call, so on failure NextAgentID is still 0 and NextHop
    // None.
    try {
      const domain::forward::NextHop next = rule.GetNextHopForDirectChainSafe(agent_id);
      v.NextAgentID = next.AgentID;
      v.NextPort = next.Port;
      v.NextHop = Hop::Plain;
    } catch (...) {
      v.NextHopError = std::current_exception();
    }
    return v;
  }

  v.HasHopMode = true;
  v.TunnelHops = rule.TunnelHops();
  v.HopMode = std::string(rule.GetHopMode(v.Position));
  // Describes the sending side: a boundary agent receives through the tunnel but sends plainly. At
  // position 1 it gets ListenPort 0, yet its hop is Plain and NextPort is the next agent's port.
  const bool plain = v.HopMode == domain::forward::kHopModeDirect || v.HopMode == domain::forward::kHopModeBoundary;
  if (v.HopMode == domain::forward::kHopModeBoundary) {
    v.InboundMode = "tunnel";
    v.OutboundMode = "direct";
  }
  // Past the entry agent, only an agent that receives plainly has a port of
  // its own; the others receive through the tunnel.
  if (v.Position != 0)
    v.ListenPort = v.HopMode == domain::forward::kHopModeDirect ? rule.GetAgentListenPort(agent_id) : 0;
  if (v.IsLast) return v;
  v.NextAgentID = rule.GetNextHopAgentID(agent_id);
  if (v.NextAgentID == 0) return v;
  v.NextHop = plain ? Hop::Plain : Hop::Tunnel;
  if (plain) v.NextPort = rule.GetAgentListenPort(v.NextAgentID);
  return v;
}

RulePathReader::RulePathReader(std::shared_ptr<domain::forward::AgentRepository> agents,
                               std::shared_ptr<TargetNodeReader> nodes, std::shared_ptr<AgentStatusQuerier> statuses,
                               std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens,
                               shared::logger::LoggerPtr logger)
    : agents_(std::move(agents)),
      nodes_(std::move(nodes)),
      statuses_(std::move(statuses)),
      tokens_(std::move(tokens)),
      log_(std::move(logger)) {
  // These test the members, since the parameters have already been moved from.
  if (!agents_) throw std::invalid_argument("RulePathReader: no agent repository");
  if (!nodes_) throw std::invalid_argument("RulePathReader: no target node reader");
  if (!statuses_) throw std::invalid_argument("RulePathReader: no agent statuses");
  if (!tokens_) throw std::invalid_argument("RulePathReader: no agent token generator");
}

std::pair<std::string, std::uint16_t> RulePathReader::Target(const Context& ctx, const ForwardRule& rule) const {
  if (!rule.HasTargetNode()) return {rule.TargetAddress(), rule.TargetPort()};
  const std::uint64_t node_id = *rule.TargetNodeID();
  // Covers both the read and the choice of address. On failure address and port both come from the
  // rule, so a node's address is not paired with the rule's port.
  try {
    const TargetNode node = nodes_->GetTargetNode(ctx, node_id);
    return {ResolveNodeAddress(node, rule.IPVersion().String()), node.AgentPort};
  } catch (...) {
    log_->Warn("failed to get target node for rule", "rule_id", rule.SID(), "node_id", node_id, "error",
               std::current_exception());
    return {rule.TargetAddress(), rule.TargetPort()};
  }
}

std::optional<errors::AppError> RulePathReader::HeldBack(const Context& ctx, const ForwardRule& rule) const {
  // Asked first, so a rule that is not judged costs no node read.
  if (!TargetIsJudged(rule)) return std::nullopt;
  // The leading :: is needed: inside the class, plain HeldBack finds this member and hides the
  // free function. The address judged is the one Target gives, its fallback included.
  return ::tavok::application::forward::HeldBack(rule, Target(ctx, rule).first);
}

std::vector<ForwardRule> LeaveOutHeldBack(std::vector<ForwardRule> rules, const RulePathReader& paths,
                                          const Context& ctx, std::uint64_t agent_id) {
  std::vector<ForwardRule> kept;
  kept.reserve(rules.size());
  // Not const, so that kept rules can be moved out; they keep their order.
  for (auto& r : rules) {
    if (auto refusal = paths.HeldBack(ctx, r)) {
      paths.Log()->Warn("forward rule kept from agent: target is not public", "rule_id", r.SID(), "agent_id", agent_id,
                        "target", refusal->Details());
      continue;
    }
    kept.push_back(std::move(r));
  }
  return kept;
}

std::optional<ForwardAgent> RulePathReader::Agent(const Context& ctx, std::uint64_t agent_id) const {
  return agents_->GetByID(ctx, agent_id);
}

std::string RulePathReader::Token(const ForwardAgent& agent) const { return AgentTokenOf(*tokens_, agent); }

// SID and address are filled in first, so every early return still says who the next agent is.
// Ports left at 0 mean they are not known.
NextHopDetails RulePathReader::NextHop(const Context& ctx, const ForwardRule& rule, const RuleViewForAgent& view,
                                       const ForwardAgent& next, const TunnelStatusWords& words) const {
  NextHopDetails hop;
  hop.AgentSID = next.SID();
  hop.Address = next.GetEffectiveTunnelAddress();
  if (view.NextHop == RuleViewForAgent::Hop::Plain) {
    hop.Port = view.NextPort;
    hop.ConnectionToken = Token(next);
    return hop;
  }
  std::optional<AgentStatus> status;
  // Capture hands the exception back as a value, so a failed status read costs the record its
  // tunnel ports and not the whole hop.
  if (auto failure = errors::Capture([&] { status = statuses_->GetStatus(ctx, next.ID()); })) {
    log_->Warn(words.ReadFailed, "rule_id", rule.SID(), words.AgentKey, next.ID(), "error", failure);
    return hop;
  }
  if (!status) return hop;
  hop.WsPort = status->WsListenPort;
  hop.TlsPort = status->TlsListenPort;
  // One port is enough to be reached by, so this is logged when both are 0.
  if (hop.WsPort == 0 && hop.TlsPort == 0) log_->Debug(words.NoPorts, "rule_id", rule.SID(), words.AgentKey, next.ID());
  return hop;
}

}  // namespace tavok::application::forward
