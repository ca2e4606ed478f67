#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/application/forward/agents/agent_ports.hpp"
#include "internal/domain/forward/agent_token_generator.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::forward {

// What one agent does in one rule, from the rule alone: its place on the
// path, how it receives and sends, the port it listens on, whether it
// delivers to the target, and whom it sends to. The record pushed to agents
// and the record they pull are both shaped from it, so they cannot disagree
// on a path.
struct RuleViewForAgent {
  enum class Hop {
    None,    // the agent sends to no further agent
    Tunnel,  // to the next agent's reported tunnel ports
    Plain,   // to the port the next agent listens on, with its token
  };

  // "entry", "relay" or "exit"; empty for an agent the rule's type gives no
  // part (an "entry" rule's bystander, an agent outside a "direct_chain").
  std::string Role;

  // "chain" and "direct_chain" rules: the agent's first position on the
  // path (0 the entry agent, -1 off the path) and whether it is last.
  bool OnChain = false;
  int Position = 0;
  bool IsLast = false;

  // "chain" rules: the hop mode of the position, the in- and outbound modes
  // of the boundary agent and the rule's tunnel hop count.
  bool HasHopMode = false;
  std::string HopMode;
  std::string InboundMode;
  std::string OutboundMode;
  std::optional<std::int64_t> TunnelHops;

  // The port the agent listens on: the rule's for the entry agent (and
  // for "direct" and "entry" rules), its own chain port for an agent that
  // receives plainly, 0 for one that receives through the tunnel or is off
  // a chain's path.
  std::uint16_t ListenPort = 0;

  // The agent that hands the traffic to the rule's target.
  bool DeliversToTarget = false;

  // The next agent (0: none), how it is reached and, for plain hops, the
  // port it listens on for the rule (0 when the rule names none).
  std::uint64_t NextAgentID = 0;
  Hop NextHop = Hop::None;
  std::uint16_t NextPort = 0;
  // A "direct_chain" agent whose next agent has no port: the rule's error.
  std::exception_ptr NextHopError;

  // An agent outside a chain rule's path.
  bool OffPath() const { return OnChain && Position < 0; }

  static RuleViewForAgent Of(const domain::forward::ForwardRule& rule, std::uint64_t agent_id);
};

// The next hop as a record carries it.
struct NextHopDetails {
  std::string AgentSID;
  std::string Address;  // tunnel address, else public address
  std::uint16_t WsPort = 0;
  std::uint16_t TlsPort = 0;
  std::uint16_t Port = 0;
  std::string ConnectionToken;
};

// The words a tunnel hop's status lookup logs with: the message of a failed
// read, of a status without ports, and the key that names the agent.
struct TunnelStatusWords {
  const char* ReadFailed;
  const char* NoPorts;
  const char* AgentKey;
};
inline constexpr TunnelStatusWords kNextHopStatusWords{"failed to get next hop agent status",
                                                       "next hop agent has no tunnel port configured or is offline",
                                                       "next_hop_agent_id"};

// The reads both agent records make around a view: the rule's target, the
// next agent and what a record needs of it. Stateless; every port is
// required (std::invalid_argument naming the missing one).
class RulePathReader {
 public:
  RulePathReader(std::shared_ptr<domain::forward::AgentRepository> agents, std::shared_ptr<TargetNodeReader> nodes,
                 std::shared_ptr<AgentStatusQuerier> statuses,
                 std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens, shared::logger::LoggerPtr logger);

  // The target node's address for the rule's IP version and its agent
  // port; the rule's own target when it names no node or the node cannot be
  // read (logged).
  std::pair<std::string, std::uint16_t> Target(const Context& ctx, const domain::forward::ForwardRule& rule) const;
  // Why the rule must be kept from its agents: the refusal of the target
  // Target gives it (rules of users and subscriptions only, see
  // rule_targets.hpp); none when it may go out.
  std::optional<shared::errors::AppError> HeldBack(const Context& ctx, const domain::forward::ForwardRule& rule) const;
  // Throws when the agent cannot be read.
  std::optional<domain::forward::ForwardAgent> Agent(const Context& ctx, std::uint64_t agent_id) const;
  // The next agent as the view reaches it: a plain hop takes its port and
  // token, a tunnel hop its reported ports (none when it has no stored
  // status or the read fails, logged with `words`).
  NextHopDetails NextHop(const Context& ctx, const domain::forward::ForwardRule& rule, const RuleViewForAgent& view,
                         const domain::forward::ForwardAgent& next,
                         const TunnelStatusWords& words = kNextHopStatusWords) const;
  // The agent's own token, "" when it has none.
  std::string Token(const domain::forward::ForwardAgent& agent) const;

  domain::forward::AgentRepository& Agents() const { return *agents_; }
  const shared::logger::LoggerPtr& Log() const { return log_; }

 private:
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<TargetNodeReader> nodes_;
  std::shared_ptr<AgentStatusQuerier> statuses_;
  std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens_;
  shared::logger::LoggerPtr log_;
};

// The rules without those HeldBack keeps from their agents; each left out
// is logged with the agent and why.
std::vector<domain::forward::ForwardRule> LeaveOutHeldBack(std::vector<domain::forward::ForwardRule> rules,
                                                           const RulePathReader& paths, const Context& ctx,
                                                           std::uint64_t agent_id);

// Writes the view's path facts that both records carry under the same
// names: position and last flag, hop modes and tunnel hops (chain rules),
// listen port and role.
template <typename Record>
void PutPath(Record& d, const RuleViewForAgent& v) {
  if (v.OnChain) {
    d.ChainPosition = v.Position;
    d.IsLastInChain = v.IsLast;
  }
  if (v.HasHopMode) {
    d.TunnelHops = v.TunnelHops;
    d.HopMode = v.HopMode;
    d.InboundMode = v.InboundMode;
    d.OutboundMode = v.OutboundMode;
  }
  d.ListenPort = v.ListenPort;
  d.Role = v.Role;
}

template <typename Record>
void PutNextHop(Record& d, const NextHopDetails& hop) {
  d.NextHopAgentID = hop.AgentSID;
  d.NextHopAddress = hop.Address;
  d.NextHopWsPort = hop.WsPort;
  d.NextHopTlsPort = hop.TlsPort;
  d.NextHopPort = hop.Port;
  d.NextHopConnectionToken = hop.ConnectionToken;
}

}  // namespace tavok::application::forward
