/*
 * Builds the rule configuration that forward agents run and pushes it to connected agents through
 * the hub. ConfigSyncService reacts to a change by collecting the affected rules, from the
 * repository or through AffectedAgentsFinder, and has RuleSyncConverter cut each rule down to one
 * agent's share. SyncNotifier then encodes the result as a "config_sync" message, sends it and
 * notes the version per agent; the agent's "config_ack" comes back through HandleMessage and
 * updates the same note. A push carries a version number, and offline agents are skipped. The free
 * functions at the top are the shared rules on addresses, billing, chain order and subscription
 * filtering.
 */
#include "internal/application/forward/agents/config_sync.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/agenthub/unreadable_messages.hpp"
#include "internal/application/forward/agents/agent_message_parsing.hpp"
#include "internal/domain/forward/errors.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/json_text.hpp"

namespace tavok::application::forward {

namespace {

using domain::forward::ForwardAgent;
using domain::forward::ForwardRule;
using nlohmann::json;
using nlohmann::ordered_json;
namespace errors = shared::errors;
namespace logger = shared::logger;

bool UsableServerAddress(const std::string& s) { return !s.empty() && s != "0.0.0.0" && s != "::"; }

// Keeps the first copy of a rule and the order of arrival. `seen` must be the same set across the
// calls that fill one list, because the duplicates come from different queries rather than from
// within one.
void AppendUnique(std::vector<ForwardRule>& out, std::set<std::uint64_t>& seen, std::vector<ForwardRule> more) {
  for (auto& r : more) {
    if (seen.insert(r.ID()).second) out.push_back(std::move(r));
  }
}

}  // namespace

// ------------------------------------------------------------------ helpers

std::string ResolveNodeAddress(const TargetNode& n, std::string_view ip_version) {
  const bool usable = UsableServerAddress(n.ServerAddress);
  if (ip_version == "ipv4") {
    if (!n.PublicIPv4.empty()) return n.PublicIPv4;
    if (usable || n.PublicIPv6.empty()) return n.ServerAddress;
    return n.PublicIPv6;
  }
  // The mirror image of the "ipv4" case: the other family is used when neither a public IPv6 nor a
  // usable server address exists.
  if (ip_version == "ipv6") {
    if (!n.PublicIPv6.empty()) return n.PublicIPv6;
    if (usable || n.PublicIPv4.empty()) return n.ServerAddress;
    return n.PublicIPv4;
  }
  // Any other ip_version states no preference. The configured server address then wins over both
  // public addresses, and IPv4 goes before IPv6.
  if (usable) return n.ServerAddress;
  if (!n.PublicIPv4.empty()) return n.PublicIPv4;
  if (!n.PublicIPv6.empty()) return n.PublicIPv6;
  return n.ServerAddress;
}

std::int64_t ChargedBytes(std::int64_t raw, double multiplier) {
  // Written as !(multiplier > 0) rather than multiplier <= 0 so that a NaN multiplier also charges
  // nothing: a comparison with NaN is false.
  if (raw < 1 || !(multiplier > 0)) return 0;
  const double product = static_cast<double>(raw) * multiplier;
  // 2^63 is the first double past the int64 range.
  if (product >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // Fractions of a byte are dropped: 3 bytes at 0.5 make 1.5 and charge 1. The range check above
  // has to come first, because casting a double beyond the int64 range is undefined. Even a
  // multiplier of 1 can reach that limit, since the largest int64 rounds up to 2^63 as a double.
  return static_cast<std::int64_t>(std::trunc(product));
}

// The rule's own agent and the exit agent of an "entry" rule may report whatever the rule's
// status, while a chain agent may do so just while the rule is enabled. An agent ID found in a
// field that the rule's type does not use gives no right to report.
bool AgentMayReportRule(const ForwardRule& rule, std::uint64_t agent_id) {
  if (rule.AgentID() == agent_id) return true;
  if (rule.RuleType().IsEntry() && rule.ExitAgentID() == agent_id) return true;
  if ((rule.RuleType().IsChain() || rule.RuleType().IsDirectChain()) && rule.IsEnabled()) {
    const auto& chain = rule.ChainAgentIDs();
    return std::find(chain.begin(), chain.end(), agent_id) != chain.end();
  }
  return false;
}

// Gives the path in the order the traffic takes it, with the rule's own agent at index 0: AgentID
// 1 with chain agents {2, 3} becomes {1, 2, 3}. Callers rely on the agent at index i-1 being the
// one that sends to the agent at index i.
std::vector<std::uint64_t> FullChain(const ForwardRule& rule) {
  std::vector<std::uint64_t> out;
  out.push_back(rule.AgentID());
  out.insert(out.end(), rule.ChainAgentIDs().begin(), rule.ChainAgentIDs().end());
  return out;
}

std::string AgentTokenOf(const domain::forward::AgentTokenGenerator& tokens, const ForwardAgent& a) {
  // An agent without a nonce has no token. The empty string is left out of the pushed record by
  // to_json, so such an agent gets no "client_token" key.
  if (a.TokenNonce().empty()) return "";
  return tokens.Generate(a.SID(), a.TokenNonce()).PlainToken;
}

std::vector<ForwardRule> EnabledRulesOfAgent(domain::forward::Repository& rules, const Context& ctx,
                                             std::uint64_t agent_id) {
  // An agent can meet the same rule through more than one of the three queries, so they share one
  // `seen` set. A query that throws ends the whole call: a caller does not get a partial list that
  // looks complete.
  std::vector<ForwardRule> out;
  std::set<std::uint64_t> seen;
  AppendUnique(out, seen, rules.ListEnabledByAgentID(ctx, agent_id));
  AppendUnique(out, seen, rules.ListEnabledByExitAgentID(ctx, agent_id));
  AppendUnique(out, seen, rules.ListEnabledByChainAgentID(ctx, agent_id));
  return out;
}

std::vector<ForwardRule> FilterUsableSubscriptions(std::vector<ForwardRule> rules, SubscriptionStatusChecker* checker,
                                                   const Context& ctx, std::uint64_t agent_id,
                                                   const shared::logger::LoggerPtr& log,
                                                   std::optional<shared::Instant>* ends) {
  // Without a checker the filter is off and the rules pass through untouched. With one, a rule
  // bound to a subscription must be shown to be active to stay; rules bound to none are kept
  // whatever the checker says.
  if (checker == nullptr) return rules;
  std::vector<std::uint64_t> ids;
  for (const auto& r : rules) {
    if (r.IsSubscriptionBound()) ids.push_back(*r.SubscriptionID());
  }
  if (ids.empty()) return rules;
  // std::unique drops just neighbouring duplicates, so the sort must come first: {7, 3, 7} becomes
  // {3, 7, 7} and then {3, 7}.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::map<std::uint64_t, SubscriptionInfo> infos;
  const auto failure = errors::Capture([&] { infos = checker->GetByIDs(ctx, ids); });
  // A failed lookup does not end the call. It drops the subscription-bound rules, since none of
  // them is known to be active, and keeps the others.
  if (failure)
    log->Warn("failed to check subscription status for rule filtering", "agent_id", agent_id, "error", failure);
  std::vector<ForwardRule> kept;
  for (auto& r : rules) {
    if (!r.IsSubscriptionBound()) {
      kept.push_back(std::move(r));
      continue;
    }
    // A subscription missing from the answer counts as not active, the same as one that is
    // reported so.
    auto it = infos.find(*r.SubscriptionID());
    if (!failure && it != infos.end() && it->second.IsActive) {
      // Collects the earliest end date, and just from rules that are kept. With end dates of day
      // 9, day 4 and none, *ends becomes day 4. It is not reset here, so a date the caller left in
      // it still takes part in the comparison.
      if (ends != nullptr && it->second.EndDate && (!*ends || *it->second.EndDate < **ends)) *ends = it->second.EndDate;
      kept.push_back(std::move(r));
    } else if (!failure) {
      log->Debug("filtering out rule with non-active subscription", "rule_id", r.ID(), "subscription_id",
                 *r.SubscriptionID());
    }
  }
  return kept;
}

// ------------------------------------------------------------------ finder

AffectedAgentsFinder::AffectedAgentsFinder(std::shared_ptr<domain::forward::Repository> rules,
                                           shared::logger::LoggerPtr logger)
    : rules_(std::move(rules)), log_(std::move(logger)) {}

std::map<std::uint64_t, std::vector<ForwardRule>> AffectedAgentsFinder::FindByNodeChange(const Context& ctx,
                                                                                         std::uint64_t node_id) const {
  // Groups the rules by the agent that delivers to the node, as that agent's record is the one
  // that holds the target address: the rule's own agent for a direct rule, the exit agent for an
  // "entry" rule, the last chain agent for the chain types. A rule ends up under one agent at
  // most.
  auto rules = errors::Observed([&] { return rules_->ListEnabledByTargetNodeID(ctx, node_id); },
                                logger::OnFailure(log_, "failed to list rules by target node ID", "node_id", node_id));
  std::map<std::uint64_t, std::vector<ForwardRule>> out;
  if (rules.empty()) {
    log_->Debug("no rules targeting node", "node_id", node_id);
    return out;
  }
  for (auto& r : rules) {
    const auto& type = r.RuleType();
    std::uint64_t agent = 0;
    if (type.IsDirect()) {
      agent = r.AgentID();
    } else if (type.IsEntry()) {
      // Agent ID 0 means that none is set. Without this check the rule would be filed under an
      // agent 0 and pushed to nobody.
      if (r.ExitAgentID() == 0) {
        log_->Warn("entry rule has no exit_agent_id, cannot determine affected agent", "rule_id", r.ID(), "node_id",
                   node_id);
        continue;
      }
      agent = r.ExitAgentID();
    } else if (type.IsChain() || type.IsDirectChain()) {
      // Calling back() on an empty vector is undefined, so this check must stay in front of it.
      if (r.ChainAgentIDs().empty()) {
        log_->Warn("chain rule has empty chain_agent_ids, cannot determine affected agent", "rule_id", r.ID(),
                   "rule_type", type.String(), "node_id", node_id);
        continue;
      }
      agent = r.ChainAgentIDs().back();
    } else {
      continue;
    }
    out[agent].push_back(std::move(r));
  }
  return out;
}

std::set<std::uint64_t> AffectedAgentsFinder::FindByAgentPortChange(const Context& ctx,
                                                                    std::uint64_t exit_agent_id) const {
  // Finds the agents that send straight to the changed agent, as their records hold its address
  // and port. A std::set is used because one sender may reach the agent through several rules and
  // should be notified once.
  std::set<std::uint64_t> out;
  const auto entries = errors::Observed(
      [&] { return rules_->ListEnabledByExitAgentID(ctx, exit_agent_id); },
      logger::OnFailure(log_, "failed to list entry rules for exit agent", "exit_agent_id", exit_agent_id));
  for (const auto& r : entries) {
    if (r.RuleType().IsEntry()) out.insert(r.AgentID());
  }
  std::vector<ForwardRule> chains;
  // A failed chain query still returns the senders found through "entry" rules, so those are
  // notified even though the chain senders are missing from the result.
  if (auto failure = errors::Capture([&] { chains = rules_->ListEnabledByChainAgentID(ctx, exit_agent_id); })) {
    log_->Warn("failed to list chain rules for exit agent", "exit_agent_id", exit_agent_id, "error", failure);
    return out;
  }
  for (const auto& r : chains) {
    const auto chain = FullChain(r);
    // Starts at 1 because the first agent of the path has no predecessor. In the path {1, 2, 3} a
    // change of agent 2 gives agent 1; agent 3 does not dial agent 2 and is left out.
    for (std::size_t i = 1; i < chain.size(); ++i) {
      if (chain[i] == exit_agent_id) out.insert(chain[i - 1]);
    }
  }
  return out;
}

std::vector<ForwardRule> AffectedAgentsFinder::GetEntryRulesForExitAgent(const Context& ctx, std::uint64_t agent_id,
                                                                         std::uint64_t exit_agent_id) const {
  // Despite the name this covers the chain types too: it returns the enabled rules in which
  // agent_id hands traffic directly to exit_agent_id. The candidates are the agent's own rules
  // plus those where it sits on a chain, and the next hop then decides. A failure of the first
  // query reaches the caller, while a failed chain query is logged and shortens the list.
  std::vector<ForwardRule> all;
  std::set<std::uint64_t> seen;
  AppendUnique(all, seen, rules_->ListEnabledByAgentID(ctx, agent_id));
  std::vector<ForwardRule> chains;
  if (auto failure = errors::Capture([&] { chains = rules_->ListEnabledByChainAgentID(ctx, agent_id); })) {
    log_->Warn("failed to list chain rules for agent", "agent_id", agent_id, "error", failure);
  }
  AppendUnique(all, seen, std::move(chains));
  std::vector<ForwardRule> kept;
  for (auto& r : all) {
    const auto& type = r.RuleType();
    // Stays false for a direct rule, which has no next agent.
    bool keep = false;
    if (type.IsChain()) {
      keep = r.GetNextHopAgentID(agent_id) == exit_agent_id;
    } else if (type.IsEntry()) {
      keep = r.ExitAgentID() == exit_agent_id;
    } else if (type.IsDirectChain()) {
      // The next hop of a direct_chain rule may be impossible to determine. Catching it here, per
      // rule, costs that one rule and not the rest of the list.
      try {
        keep = r.GetNextHopForDirectChainSafe(agent_id).AgentID == exit_agent_id;
      } catch (...) {
        log_->Warn("failed to get next hop for direct_chain", "rule_id", r.ID(), "agent_id", agent_id, "error",
                   std::current_exception());
      }
    }
    if (keep) kept.push_back(std::move(r));
  }
  return kept;
}

std::vector<std::uint64_t> AffectedAgentsFinder::FindByRuleChange(const ForwardRule& rule) {
  // Works from the rule alone, without a lookup. The set yields the IDs in ascending order without
  // duplicates, so an agent listed twice on a path is notified once. A rule of an unknown type
  // affects nobody.
  std::set<std::uint64_t> ids;
  const auto& type = rule.RuleType();
  if (type.IsChain() || type.IsDirectChain()) {
    ids.insert(rule.AgentID());
    ids.insert(rule.ChainAgentIDs().begin(), rule.ChainAgentIDs().end());
  } else if (type.IsEntry()) {
    ids.insert(rule.AgentID());
    if (rule.ExitAgentID() != 0) ids.insert(rule.ExitAgentID());
  } else if (type.IsDirect()) {
    ids.insert(rule.AgentID());
  }
  return {ids.begin(), ids.end()};
}

// ------------------------------------------------------------------ records

void to_json(ordered_json& j, const RuleSyncData& d) {
  // The fields written without a condition are id, short_id, rule_type, listen_port and protocol.
  // For the others an empty string, a zero or an empty list means "not set", and the key is left
  // out. A new optional field needs the same check, or agents will see a key with an empty value.
  j = ordered_json::object();
  j["id"] = d.ID;
  j["short_id"] = d.ShortID;
  j["rule_type"] = d.RuleType;
  j["listen_port"] = d.ListenPort;
  if (!d.TargetAddress.empty()) j["target_address"] = d.TargetAddress;
  if (d.TargetPort != 0) j["target_port"] = d.TargetPort;
  if (!d.BindIP.empty()) j["bind_ip"] = d.BindIP;
  j["protocol"] = d.Protocol;
  if (!d.Role.empty()) j["role"] = d.Role;
  if (!d.AgentID.empty()) j["agent_id"] = d.AgentID;
  if (!d.NextHopAgentID.empty()) j["next_hop_agent_id"] = d.NextHopAgentID;
  if (!d.NextHopAddress.empty()) j["next_hop_address"] = d.NextHopAddress;
  if (d.NextHopWsPort != 0) j["next_hop_ws_port"] = d.NextHopWsPort;
  if (d.NextHopTlsPort != 0) j["next_hop_tls_port"] = d.NextHopTlsPort;
  if (d.NextHopPort != 0) j["next_hop_port"] = d.NextHopPort;
  if (!d.NextHopConnectionToken.empty()) j["next_hop_connection_token"] = d.NextHopConnectionToken;
  if (!d.TunnelType.empty()) j["tunnel_type"] = d.TunnelType;
  // An unset value and a stored 0 look the same to the agent: neither writes the key.
  if (d.TunnelHops && *d.TunnelHops != 0) j["tunnel_hops"] = *d.TunnelHops;
  if (!d.HopMode.empty()) j["hop_mode"] = d.HopMode;
  if (!d.InboundMode.empty()) j["inbound_mode"] = d.InboundMode;
  if (!d.OutboundMode.empty()) j["outbound_mode"] = d.OutboundMode;
  if (!d.ChainAgentIDs.empty()) j["chain_agent_ids"] = d.ChainAgentIDs;
  if (d.ChainPosition != 0) j["chain_position"] = d.ChainPosition;
  if (d.IsLastInChain) j["is_last_in_chain"] = true;
}

void to_json(ordered_json& j, const ConfigSyncData& d) {
  // version and full_sync are written in any case, and the rest when there is something in it.
  // This lets one type serve a full list, a change to one rule and a change of settings.
  j = ordered_json::object();
  j["version"] = d.Version;
  j["full_sync"] = d.FullSync;
  if (!d.Added.empty()) j["added"] = d.Added;
  if (!d.Updated.empty()) j["updated"] = d.Updated;
  if (!d.Removed.empty()) j["removed"] = d.Removed;
  if (!d.ClientToken.empty()) j["client_token"] = d.ClientToken;
  if (!d.BlockedProtocols.empty()) j["blocked_protocols"] = d.BlockedProtocols;
}

std::string EncodeAgentHubMessage(std::string_view type, std::string_view agent_id, std::int64_t timestamp,
                                  std::string_view data_json) {
  // data_json is inserted as text and not parsed again, so it must already be valid JSON; nothing
  // here checks it.
  ordered_json head = ordered_json::object();
  head["type"] = std::string(type);
  if (!agent_id.empty()) head["agent_id"] = std::string(agent_id);
  head["timestamp"] = timestamp;
  std::string out = shared::utils::DumpJSON(head);
  if (!data_json.empty() && data_json != "null") {
    // The head ends in "}", which is taken off and put back after the data:
    // {"type":"x","timestamp":5} with data {"a":1} becomes
    // {"type":"x","timestamp":5,"data":{"a":1}}. The leading comma is right because type and
    // timestamp are present in any head. DumpJSON must not add anything after the closing brace.
    out.pop_back();
    out.append(",\"data\":");
    out.append(data_json);
    out.push_back('}');
  }
  return out;
}

// ------------------------------------------------------------------ converter

RuleSyncConverter::RuleSyncConverter(std::shared_ptr<domain::forward::AgentRepository> agents,
                                     std::shared_ptr<TargetNodeReader> nodes,
                                     std::shared_ptr<AgentStatusQuerier> statuses,
                                     std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens,
                                     shared::logger::LoggerPtr logger)
    : paths_(std::move(agents), std::move(nodes), std::move(statuses), std::move(tokens), std::move(logger)) {}

void RuleSyncConverter::FillChainAgentIDs(const Context& ctx, const ForwardRule& rule, RuleSyncData& d) const {
  // Fetches the SIDs of the whole path in one query. If that fails, the list in the record stays
  // as it was and the rule is still sent.
  const auto chain = FullChain(rule);
  std::map<std::uint64_t, std::string> sids;
  try {
    sids = paths_.Agents().GetSIDsByIDs(ctx, chain);
  } catch (...) {
    paths_.Log()->Warn("failed to populate chain agent IDs", "rule_id", rule.SID(), "error", std::current_exception());
    return;
  }
  d.ChainAgentIDs.clear();
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto it = sids.find(chain[i]);
    if (it == sids.end()) {
      paths_.Log()->Warn("chain agent ID not found in agent map", "rule_id", rule.SID(), "chain_agent_id", chain[i],
                         "position", i);
      // An unknown agent leaves an empty string instead of being skipped, so that those after it
      // keep their index: for the path {1, 2, 3} with agent 2 missing, the third entry is still
      // agent 3.
      d.ChainAgentIDs.emplace_back();
    } else {
      d.ChainAgentIDs.push_back(it->second);
    }
  }
}

// The pushed record carries only this agent's share: the target goes to the
// agent that delivers to it, and the exit agent of an "entry" rule learns
// which agent sends to it.
RuleSyncData RuleSyncConverter::Convert(const Context& ctx, const ForwardRule& rule, std::uint64_t agent_id) const {
  const auto& log = paths_.Log();
  RuleSyncData d;
  // Both fields carry the SID. The database ID of the rule stays out of the record, just as agents
  // are named by SID in the fields filled below.
  d.ID = rule.SID();
  d.ShortID = rule.SID();
  d.RuleType = rule.RuleType().String();
  d.ListenPort = rule.ListenPort();
  d.Protocol = rule.Protocol().String();
  d.BindIP = rule.BindIP();
  d.TunnelType = rule.TunnelType().String();
  // The target is resolved for whichever agent asks, but it is copied into the record further
  // down, and just for the agent that delivers to it.
  const auto [target, target_port] = paths_.Target(ctx, rule);

  const auto& type = rule.RuleType();
  // A rule of any other type has no path to work out, so it goes out with the basic fields alone.
  if (!type.IsDirect() && !type.IsEntry() && !type.IsChain() && !type.IsDirectChain()) return d;
  const RuleViewForAgent v = RuleViewForAgent::Of(rule, agent_id);
  // Throwing makes the list-building callers skip this rule for this agent. The other types do not
  // fail here when the agent is off the path.
  if (type.IsDirectChain() && v.OffPath()) {
    log->Error("agent not found in direct_chain rule", "agent_id", agent_id, "rule_id", rule.SID());
    throw errors::Error("agent " + std::to_string(agent_id) + " not found in direct_chain rule " +
                        std::to_string(rule.ID()));
  }
  PutPath(d, v);
  if (type.IsDirectChain()) {
    log->Debug("direct_chain rule sync", "rule_id", rule.SID(), "agent_id", agent_id, "position", v.Position);
  }
  if (v.OnChain) FillChainAgentIDs(ctx, rule, d);
  if (v.DeliversToTarget) {
    d.TargetAddress = target;
    d.TargetPort = target_port;
  }
  // If the entry agent is missing or cannot be read, agent_id stays empty and is left out of the
  // JSON; the rule itself is still sent.
  if (type.IsEntry() && v.Role == "exit") {
    try {
      if (auto entry = paths_.Agent(ctx, rule.AgentID())) d.AgentID = entry->SID();
    } catch (...) {
      log->Warn("failed to get entry agent for exit rule", "rule_id", rule.SID(), "error", std::current_exception());
    }
  }
  if (v.NextHopError) {
    log->Error("failed to get next hop for direct_chain rule in config sync", "rule_id", rule.SID(), "agent_id",
               agent_id, "error", v.NextHopError);
    errors::Wrap("failed to get next hop for direct_chain rule", v.NextHopError);
  }
  // No next agent means that this agent sends to no other agent, as with a direct rule or the end
  // of a path, so the record is complete.
  if (v.NextAgentID == 0) return d;
  if (type.IsDirectChain()) {
    // A next agent that cannot be read leaves the hop empty; the record
    // still goes out.
    std::optional<ForwardAgent> next;
    try {
      next = paths_.Agent(ctx, v.NextAgentID);
    } catch (...) {
      log->Warn("failed to get next hop agent for direct_chain rule", "rule_id", rule.SID(), "next_hop_agent_id",
                v.NextAgentID, "error", std::current_exception());
    }
    // This call stands outside the try block above. An error while working out the hop itself
    // therefore reaches the caller, unlike one from reading the agent.
    if (next) PutNextHop(d, paths_.NextHop(ctx, rule, v, *next));
    return d;
  }
  // For "entry" and chain rules a failure in any of these steps, a missing agent included, ends in
  // a warning. PutNextHop comes last, so a failed lookup leaves the hop fields unset and the
  // record goes out without them.
  const auto failure = errors::Capture([&] {
    std::optional<ForwardAgent> next;
    errors::WrapErrors("get next agent", [&] { next = paths_.Agent(ctx, v.NextAgentID); });
    if (!next) throw errors::Error("next agent not found: " + std::to_string(v.NextAgentID));
    PutNextHop(d, paths_.NextHop(ctx, rule, v, *next));
  });
  if (failure && type.IsEntry()) {
    log->Warn("failed to populate next hop info for entry rule", "rule_id", rule.SID(), "exit_agent_id", v.NextAgentID,
              "error", failure);
  } else if (failure) {
    log->Warn("failed to populate next hop info for chain rule", "rule_id", rule.SID(), "next_hop_agent_id",
              v.NextAgentID, "error", failure);
  }
  return d;
}

// ------------------------------------------------------------------ notifier

SyncNotifier::SyncNotifier(std::shared_ptr<ForwardAgentHub> hub,
                           std::shared_ptr<domain::forward::AgentRepository> agents, shared::logger::LoggerPtr logger)
    : hub_(std::move(hub)), agents_(std::move(agents)), log_(std::move(logger)) {}

void SyncNotifier::SendToAgent(const Context& ctx, std::uint64_t agent_id, const ConfigSyncData& data) {
  // Checked before the agent is read, which spares the database for offline agents. The return is
  // silent: a caller cannot tell from it that nothing was sent.
  if (!hub_->IsAgentOnline(agent_id)) {
    log_->Debug("agent offline, skipping sync notification", "agent_id", agent_id, "version", data.Version);
    return;
  }
  const auto agent =
      errors::Observed([&] { return agents_->GetByID(ctx, agent_id); },
                       logger::OnFailure(log_, "failed to get agent for config sync", "agent_id", agent_id));
  if (!agent) {
    log_->Warn("agent not found for config sync", "agent_id", agent_id);
    throw domain::forward::ErrAgentNotFound();
  }
  // The message names the agent by its SID, while the hub is addressed by the numeric ID.
  const std::string frame = EncodeAgentHubMessage("config_sync", agent->SID(), shared::biztime::NowUnix(),
                                                  shared::utils::DumpJSON(ordered_json(data)));
  errors::Observed(
      [&] { hub_->SendMessageToAgent(agent_id, frame); },
      logger::OnFailure(log_, "failed to send config sync message", "agent_id", agent_id, "version", data.Version));
  // Noted after the send, so a send that throws leaves the previous version in place. The agent's
  // own acknowledgement later writes to the same entry.
  UpdateAgentVersion(agent_id, data.Version);
}

void SyncNotifier::UpdateAgentVersion(std::uint64_t agent_id, std::uint64_t version) {
  std::lock_guard lock(versions_mu_);
  // The last call wins, whether its number is higher or lower than the one stored. Pushes and
  // acknowledgements can arrive from different threads, hence the lock.
  versions_[agent_id] = version;
}

std::uint64_t SyncNotifier::GetAgentVersion(std::uint64_t agent_id) const {
  std::lock_guard lock(versions_mu_);
  auto it = versions_.find(agent_id);
  // 0 stands for an agent with no push or acknowledgement recorded in this process.
  return it == versions_.end() ? 0 : it->second;
}

// ------------------------------------------------------------------ service

ConfigSyncService::ConfigSyncService(std::shared_ptr<domain::forward::Repository> rules,
                                     std::shared_ptr<domain::forward::AgentRepository> agents,
                                     std::shared_ptr<TargetNodeReader> nodes,
                                     std::shared_ptr<AgentStatusQuerier> statuses,
                                     std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens,
                                     std::shared_ptr<ForwardAgentHub> hub,
                                     std::shared_ptr<SubscriptionStatusChecker> checker,
                                     shared::logger::LoggerPtr logger, std::chrono::milliseconds hold_list)
    : rules_(rules),
      agents_(agents),
      tokens_(tokens),
      checker_(std::move(checker)),
      log_(logger),
      converter_(agents, std::move(nodes), std::move(statuses), tokens, logger),
      notifier_(std::move(hub), agents, logger),
      finder_(rules, logger),
      hold_list_(hold_list) {}

std::vector<ForwardRule> ConfigSyncService::CollectAgentRules(const Context& ctx, std::uint64_t agent_id) {
  // The filters run from the inside out: enabled rules, then subscriptions, then rules held back
  // because of their target. The last check thus looks just at rules that could be sent at all.
  return LeaveOutHeldBack(
      FilterUsableSubscriptions(EnabledRulesOfAgent(*rules_, ctx, agent_id), checker_.get(), ctx, agent_id, log_),
      converter_.Paths(), ctx, agent_id);
}

void ConfigSyncService::FullSyncToAgent(const Context& ctx, std::uint64_t agent_id) {
  log_->Debug("performing full config sync to agent", "agent_id", agent_id);
  if (!notifier_.IsAgentOnline(agent_id)) {
    log_->Debug("agent offline, skipping full sync", "agent_id", agent_id);
    return;
  }
  ConfigSyncData data;
  // The version is taken before the rules are read. A rule push that begins during the reading
  // gets a later number, so the numbers still tell which content is older if the two messages
  // leave in the other order. Moving this below the reading would lose that.
  data.Version = notifier_.IncrementVersion();
  data.FullSync = true;
  const auto rules =
      errors::Observed([&] { return CollectAgentRules(ctx, agent_id); },
                       logger::OnFailure(log_, "failed to get enabled rules for full sync", "agent_id", agent_id));
  log_->Debug("fetched enabled rules for full sync", "agent_id", agent_id, "rule_count", rules.size());
  for (const auto& r : rules) {
    // One rule that cannot be converted is left out with a warning instead of blocking the agent's
    // whole configuration.
    try {
      data.Added.push_back(converter_.Convert(ctx, r, agent_id));
    } catch (...) {
      log_->Warn("failed to convert rule to sync data, skipping", "rule_id", r.ID(), "error", std::current_exception());
    }
  }
  // Sits between reading the rules and sending them, so that while it waits a rule push can
  // overtake this older list.
  HoldList(agent_id);
  const auto agent =
      errors::Observed([&] { return agents_->GetByID(ctx, agent_id); },
                       logger::OnFailure(log_, "failed to get agent for full config sync", "agent_id", agent_id));
  if (!agent) {
    log_->Warn("agent not found for full config sync", "agent_id", agent_id);
    throw domain::forward::ErrAgentNotFound();
  }
  // The token goes out with a full sync; the incremental pushes leave this field empty.
  data.ClientToken = AgentTokenOf(*tokens_, *agent);
  log_->Debug("generated client token for full sync", "agent_id", agent_id, "short_id", agent->SID());
  data.BlockedProtocols = agent->BlockedProtocols().ToStringSlice();
  notifier_.SendToAgent(ctx, agent_id, data);
  log_->Info("full config sync completed", "agent_id", agent_id, "version", data.Version, "rule_count",
             data.Added.size(), "blocked_protocols", data.BlockedProtocols);
}

// Common start of the single-rule pushes. An offline agent uses up no version. An online one takes
// its version before the caller reads the rule, for the same reason as in the full sync. A caller
// may still decide to send nothing, so gaps in the version numbers are normal.
bool ConfigSyncService::BeginRulePush(std::uint64_t agent_id, const std::string& rule_sid, ConfigSyncData& data) {
  if (!notifier_.IsAgentOnline(agent_id)) {
    log_->Debug("agent offline, skipping incremental sync notification", "agent_id", agent_id, "rule_short_id",
                rule_sid);
    return false;
  }
  data.Version = notifier_.IncrementVersion();
  return true;
}

std::optional<bool> ConfigSyncService::SubscriptionUsable(const Context& ctx, const ForwardRule& rule) {
  // There are three answers: true, false, and nullopt when the lookup failed. The callers treat
  // the last one differently, so it must not be folded into false. A rule bound to no
  // subscription, or a service without a checker, gives true.
  if (!rule.IsSubscriptionBound() || !checker_) return true;
  const std::uint64_t sub = *rule.SubscriptionID();
  std::map<std::uint64_t, SubscriptionInfo> infos;
  if (auto failure = errors::Capture([&] { infos = checker_->GetByIDs(ctx, {sub}); })) {
    log_->Warn("failed to check subscription status for rule sync", "rule_short_id", rule.SID(), "subscription_id", sub,
               "error", failure);
    return std::nullopt;
  }
  auto it = infos.find(sub);
  return it != infos.end() && it->second.IsActive;
}

void ConfigSyncService::NotifyRuleChange(const Context& ctx, std::uint64_t agent_id, const std::string& rule_sid,
                                         std::string_view change_type) {
  log_->Info("notifying agent of rule change", "agent_id", agent_id, "rule_short_id", rule_sid, "change_type",
             change_type);
  ConfigSyncData data;
  if (!BeginRulePush(agent_id, rule_sid, data)) return;
  if (change_type == kChangeAdded || change_type == kChangeUpdated) {
    const auto rule =
        errors::Observed([&] { return rules_->GetBySID(ctx, rule_sid); },
                         logger::OnFailure(log_, "failed to get rule for sync", "rule_short_id", rule_sid));
    if (!rule) {
      log_->Debug("rule not found for sync", "rule_short_id", rule_sid);
      throw domain::forward::ErrRuleNotFound();
    }
    // Not usable now, or not known: nothing is sent.
    const auto usable = SubscriptionUsable(ctx, *rule);
    // These two checks must stay apart: the first leaves on "unknown", and just then is it valid
    // to read the value in the second.
    if (!usable) return;
    if (!*usable) {
      log_->Debug("subscription not active, skipping rule sync", "rule_short_id", rule_sid, "subscription_id",
                  *rule->SubscriptionID());
      return;
    }
    PutRule(ctx, *rule, agent_id, change_type, data);
  } else if (change_type == kChangeRemoved) {
    // A removal needs just the SID. The rule is not read, because it may already be gone from the
    // store.
    data.Removed.push_back(rule_sid);
  } else {
    log_->Debug("unknown change type for rule sync", "change_type", change_type);
    return;
  }
  SendRulePush(ctx, agent_id, rule_sid, change_type, data);
}

void ConfigSyncService::NotifyRuleSwitched(const Context& ctx, std::uint64_t agent_id, const std::string& rule_sid,
                                           std::string_view switched) {
  log_->Info("notifying agent of switched rule", "agent_id", agent_id, "rule_short_id", rule_sid, "switched", switched);
  ConfigSyncData data;
  if (!BeginRulePush(agent_id, rule_sid, data)) return;
  // As the rule and its subscription stand now: a deleted or disabled rule
  // is removed whatever the switch did.
  const auto rule = errors::Observed([&] { return rules_->GetBySID(ctx, rule_sid); },
                                     logger::OnFailure(log_, "failed to get rule for sync", "rule_short_id", rule_sid));
  // The order matters: `rule` is tested before it is used. When the subscription lookup fails, the
  // direction of the switch decides: a switch to "added" sends the rule, any other removes it.
  const bool on = rule && rule->IsEnabled() && SubscriptionUsable(ctx, *rule).value_or(switched == kChangeAdded);
  if (on) {
    PutRule(ctx, *rule, agent_id, kChangeAdded, data);
  } else {
    data.Removed.push_back(rule_sid);
  }
  // The type is read back from the data rather than from `on`, because PutRule may have turned the
  // addition into a removal for a rule that is held back.
  SendRulePush(ctx, agent_id, rule_sid, data.Added.empty() ? kChangeRemoved : kChangeAdded, data);
}

void ConfigSyncService::PutRule(const Context& ctx, const ForwardRule& rule, std::uint64_t agent_id,
                                std::string_view change_type, ConfigSyncData& data) {
  // Puts the rule into exactly one of the three lists when it succeeds. A held-back rule goes to
  // Removed whatever change_type says, so callers must look at `data` to learn what is being sent.
  if (auto refusal = converter_.Paths().HeldBack(ctx, rule)) {
    // An agent that runs it must let go of it.
    log_->Warn("forward rule kept from agent: target is not public", "rule_id", rule.SID(), "agent_id", agent_id,
               "target", refusal->Details());
    data.Removed.push_back(rule.SID());
    return;
  }
  auto record =
      errors::Observed([&] { return converter_.Convert(ctx, rule, agent_id); },
                       logger::OnFailure(log_, "failed to convert rule to sync data", "rule_short_id", rule.SID()));
  (change_type == kChangeAdded ? data.Added : data.Updated).push_back(std::move(record));
}

void ConfigSyncService::SendRulePush(const Context& ctx, std::uint64_t agent_id, const std::string& rule_sid,
                                     std::string_view change_type, const ConfigSyncData& data) {
  // The send comes before RulePushed, so a full sync waiting in HoldList is released after the
  // rule push has been handed to the hub. If the send throws, the waiting sync is not released by
  // this push.
  notifier_.SendToAgent(ctx, agent_id, data);
  RulePushed(agent_id);
  if (!data.Added.empty()) {
    log_->Debug("config sync rules added", "count", data.Added.size(), "first_rule_id", data.Added[0].ShortID,
                "first_rule_type", data.Added[0].RuleType);
  }
  if (!data.Updated.empty()) {
    log_->Debug("config sync rules updated", "count", data.Updated.size(), "first_rule_id", data.Updated[0].ShortID,
                "first_rule_type", data.Updated[0].RuleType);
  }
  log_->Info("config sync notification sent", "agent_id", agent_id, "version", data.Version, "change_type", change_type,
             "rule_short_id", rule_sid);
}

void ConfigSyncService::HoldList(std::uint64_t agent_id) {
  // With a zero or negative hold time neither this method nor RulePushed touches the lock or the
  // counters.
  if (hold_list_.count() <= 0) return;
  std::unique_lock lock(hold_mu_);
  // Remembers the count on entry, so just pushes made from now on end the wait. With 3 pushes so
  // far, the next one for this agent makes it 4 and releases the sync. A wake-up caused by another
  // agent's push leaves the count at 3 and the wait goes on until hold_list_ has passed.
  const std::uint64_t before = rule_pushes_[agent_id];
  log_->Info("holding back a full sync (testing.hold_list_ms)", "agent_id", agent_id, "hold_ms", hold_list_.count());
  hold_cv_.wait_for(lock, hold_list_, [&] { return rule_pushes_[agent_id] > before; });
}

void ConfigSyncService::RulePushed(std::uint64_t agent_id) {
  if (hold_list_.count() <= 0) return;
  {
    // The counter changes under the mutex that the waiter holds while it tests the count.
    // Otherwise the push could fall between that test and the start of the wait and be missed.
    std::lock_guard lock(hold_mu_);
    ++rule_pushes_[agent_id];
  }
  // Waiters for different agents share one condition variable. Waking a single one could pick an
  // agent whose count has not changed and leave the right one asleep.
  hold_cv_.notify_all();
}

void ConfigSyncService::NotifyExitPortChange(const Context& ctx, std::uint64_t exit_agent_id) {
  log_->Info("notifying entry agents of exit agent port change", "exit_agent_id", exit_agent_id);
  // Those told are the agents that send to the changed one, not the changed agent itself: their
  // next-hop fields are what has become stale.
  const auto agents = finder_.FindByAgentPortChange(ctx, exit_agent_id);
  if (agents.empty()) {
    log_->Debug("no agents to notify for exit agent address/port change", "exit_agent_id", exit_agent_id);
    return;
  }
  log_->Info("found entry agents to notify", "exit_agent_id", exit_agent_id, "entry_agent_count", agents.size());
  // A failure for one agent must not keep the others from being told. It is remembered while the
  // loop goes on, and the last one is rethrown at the end; earlier ones are found in the log.
  std::exception_ptr last;
  for (const std::uint64_t entry : agents) {
    if (!notifier_.IsAgentOnline(entry)) {
      log_->Debug("entry agent offline, skipping port change notification", "entry_agent_id", entry, "exit_agent_id",
                  exit_agent_id);
      continue;
    }
    std::vector<ForwardRule> rules;
    if (auto failure = errors::Capture([&] { rules = finder_.GetEntryRulesForExitAgent(ctx, entry, exit_agent_id); })) {
      log_->Warn("failed to get rules for entry agent", "entry_agent_id", entry, "exit_agent_id", exit_agent_id,
                 "error", failure);
      last = failure;
      continue;
    }
    rules = LeaveOutHeldBack(std::move(rules), converter_.Paths(), ctx, entry);
    ConfigSyncData data;
    for (const auto& r : rules) {
      try {
        data.Updated.push_back(converter_.Convert(ctx, r, entry));
      } catch (...) {
        log_->Warn("failed to convert rule to sync data", "rule_id", r.ID(), "error", std::current_exception());
      }
    }
    // The version is taken after this check, so an agent with nothing to update gets no message
    // and uses up no number.
    if (data.Updated.empty()) continue;
    data.Version = notifier_.IncrementVersion();
    if (auto failure = errors::Capture([&] { notifier_.SendToAgent(ctx, entry, data); })) {
      log_->Info("port change notification skipped", "entry_agent_id", entry, "exit_agent_id", exit_agent_id, "reason",
                 errors::Message(failure));
      last = failure;
      continue;
    }
    log_->Info("port change notification sent to entry agent", "entry_agent_id", entry, "exit_agent_id", exit_agent_id,
               "version", data.Version, "rule_count", data.Updated.size());
  }
  if (last) std::rethrow_exception(last);
}

void ConfigSyncService::NotifyAgentAddressChange(const Context& ctx, std::uint64_t agent_id) {
  log_->Info("notifying entry agents of agent address change", "agent_id", agent_id);
  // Address and port both reach the senders through the same next-hop fields, so the same
  // recipients and the same records serve for either change.
  NotifyExitPortChange(ctx, agent_id);
}

void ConfigSyncService::NotifyNodeAddressChange(const Context& ctx, std::uint64_t node_id) {
  log_->Info("notifying agents of node address change", "node_id", node_id);
  const auto by_agent = finder_.FindByNodeChange(ctx, node_id);
  if (by_agent.empty()) {
    log_->Debug("no rules targeting node, skipping notification", "node_id", node_id);
    return;
  }
  log_->Info("found rules targeting node", "node_id", node_id, "agent_count", by_agent.size());
  std::exception_ptr last;
  // A rule whose target the new address makes internal leaves every agent
  // of its path, not only the one that delivers.
  std::map<std::uint64_t, ForwardRule> held;
  // The held-back rules are gathered in full before anything is sent, because the update loop
  // below has to know which ones to leave out. The rule is copied, as by_agent is still needed
  // there.
  for (const auto& [agent_id, rules] : by_agent) {
    for (const auto& r : rules) {
      if (!held.contains(r.ID()) && converter_.Paths().HeldBack(ctx, r)) held.emplace(r.ID(), r);
    }
  }
  for (const auto& [id, rule] : held) {
    log_->Warn("forward rule kept from agents: target is not public", "rule_id", rule.SID(), "node_id", node_id);
    // by_agent lists just the agent that delivers. For a path {1, 2, 3} that is agent 3, while the
    // removal has to reach agents 1, 2 and 3. Each of these notifications is a push with a version
    // of its own.
    for (const std::uint64_t agent_id : AffectedAgentsFinder::FindByRuleChange(rule)) {
      if (auto failure = errors::Capture([&] { NotifyRuleChange(ctx, agent_id, rule.SID(), kChangeRemoved); })) {
        log_->Info("node address change notification skipped", "agent_id", agent_id, "node_id", node_id, "reason",
                   errors::Message(failure));
        last = failure;
      }
    }
  }
  for (const auto& [agent_id, rules] : by_agent) {
    if (!notifier_.IsAgentOnline(agent_id)) {
      log_->Debug("agent offline, skipping node address change notification", "agent_id", agent_id, "node_id", node_id);
      continue;
    }
    ConfigSyncData data;
    std::set<std::uint64_t> seen;
    for (const auto& r : rules) {
      // A held-back rule must be skipped here: sent as updated, it would hand the agent back the
      // rule that it has just been told to remove.
      if (!seen.insert(r.ID()).second || held.contains(r.ID())) continue;
      try {
        data.Updated.push_back(converter_.Convert(ctx, r, agent_id));
      } catch (...) {
        log_->Warn("failed to convert rule to sync data", "rule_id", r.ID(), "error", std::current_exception());
      }
    }
    if (data.Updated.empty()) continue;
    data.Version = notifier_.IncrementVersion();
    if (auto failure = errors::Capture([&] { notifier_.SendToAgent(ctx, agent_id, data); })) {
      log_->Info("node address change notification skipped", "agent_id", agent_id, "node_id", node_id, "reason",
                 errors::Message(failure));
      last = failure;
      continue;
    }
    log_->Info("node address change notification sent to agent", "agent_id", agent_id, "node_id", node_id, "version",
               data.Version, "rule_count", data.Updated.size());
  }
  // As with the exit port change, the agents have been worked through before the last failure is
  // passed on.
  if (last) std::rethrow_exception(last);
}

void ConfigSyncService::NotifyAgentBlockedProtocolsChange(const Context& ctx, std::uint64_t agent_id) {
  log_->Info("notifying agent of blocked protocols change", "agent_id", agent_id);
  // This push changes a setting, so it carries neither rules nor a token. An offline agent needs
  // nothing now, since a full sync includes the blocked protocols as well.
  if (!notifier_.IsAgentOnline(agent_id)) {
    log_->Debug("agent offline, skipping blocked protocols sync", "agent_id", agent_id);
    return;
  }
  const auto agent =
      errors::Observed([&] { return agents_->GetByID(ctx, agent_id); },
                       logger::OnFailure(log_, "failed to get agent for blocked protocols sync", "agent_id", agent_id));
  if (!agent) {
    log_->Warn("agent not found for blocked protocols sync", "agent_id", agent_id);
    throw domain::forward::ErrAgentNotFound();
  }
  ConfigSyncData data;
  data.Version = notifier_.IncrementVersion();
  data.BlockedProtocols = agent->BlockedProtocols().ToStringSlice();
  notifier_.SendToAgent(ctx, agent_id, data);
  log_->Info("blocked protocols sync notification sent", "agent_id", agent_id, "version", data.Version,
             "blocked_protocols", data.BlockedProtocols);
}

bool ConfigSyncService::HandleMessage(std::uint64_t agent_id, const std::string& type, const json& data) {
  // false tells the caller that this message type is not handled here. A "config_ack" that cannot
  // be parsed throws instead, so the two cases stay distinct.
  if (type != "config_ack") return false;
  const auto ack = ParseConfigAck(data);
  if (!ack) throw agenthub::UnreadableMessage("failed to parse config ack", "not a config acknowledgement");
  const std::uint64_t version = ack->Version;
  const bool success = ack->Success;
  const std::string& error = ack->Error;
  if (success) {
    log_->Info("agent acknowledged config sync", "agent_id", agent_id, "version", version);
  } else {
    log_->Warn("agent reported config sync failure", "agent_id", agent_id, "version", version, "error", error);
  }
  // Recorded for a reported failure too. The stored version therefore says which push the agent
  // answered, not that it was applied.
  notifier_.UpdateAgentVersion(agent_id, version);
  return true;
}

}  // namespace tavok::application::forward
