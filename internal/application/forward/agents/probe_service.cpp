/*
 * Measures how well a forwarding rule works by asking connected agents to run probe tasks and
 * collecting their answers into one JSON report. ProbeRuleByShortID picks the legs to measure from
 * the rule's type and hands them to Send, which registers a pending entry, pushes the task through
 * the hub and blocks its thread until a result or a timeout. Results come in on other threads
 * through HandleMessage, or through TakeResult when another process received them, and both end in
 * Deliver, which fills the entry and wakes the waiter. The pending map is the shared state,
 * guarded by mu_ and signalled through cv_, so an entry must exist before its task is sent.
 */
#include "internal/application/forward/agents/probe_service.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/agenthub/unreadable_messages.hpp"
#include "internal/application/forward/agents/agent_message_parsing.hpp"
#include "internal/application/forward/agents/config_sync.hpp"
#include "internal/domain/forward/errors.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/json_text.hpp"
#include "internal/shared/utils/random.hpp"

namespace tavok::application::forward {

namespace {

using domain::forward::ForwardAgent;
using domain::forward::ForwardRule;
using nlohmann::json;
using nlohmann::ordered_json;
namespace errors = shared::errors;

// An empty error leaves the key out, so a successful hop carries none. The online flag tells the
// agent's connection state even when the hop failed for another reason.
ordered_json Hop(const std::string& from, const std::string& to, std::int64_t latency, bool ok,
                 const std::string& error, bool online) {
  ordered_json h = ordered_json::object();
  h["from"] = from;
  h["to"] = to;
  h["latency_ms"] = latency;
  h["success"] = ok;
  if (!error.empty()) h["error"] = error;
  h["online"] = online;
  return h;
}

}  // namespace

// The relay may be null: a result for a task not pending here is then only logged by
// HandleMessage.
ProbeService::ProbeService(std::shared_ptr<domain::forward::Repository> rules,
                           std::shared_ptr<domain::forward::AgentRepository> agents,
                           std::shared_ptr<TargetNodeReader> nodes, std::shared_ptr<AgentStatusQuerier> statuses,
                           std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens,
                           std::shared_ptr<ForwardAgentHub> hub, shared::logger::LoggerPtr logger, Timeouts timeouts,
                           std::shared_ptr<ProbeResultRelay> relay)
    : rules_(std::move(rules)),
      agents_(std::move(agents)),
      nodes_(std::move(nodes)),
      statuses_(std::move(statuses)),
      tokens_(std::move(tokens)),
      hub_(std::move(hub)),
      log_(std::move(logger)),
      timeouts_(timeouts),
      relay_(std::move(relay)) {}

// Returns false both for a task that is not pending and for one that was sent to a different
// agent; HandleMessage has to look again to tell the two apart.
bool ProbeService::Deliver(std::uint64_t agent_id, ProbeTaskResult r) {
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(r.TaskID);
    // A result is believed only from the agent the task went to: another
    // agent that learnt the id cannot fake a measurement.
    if (it == pending_.end() || it->second.agent_id != agent_id) return false;
    // The first result wins. A duplicate that arrives before the waiter has removed the entry
    // changes nothing, yet still counts as delivered.
    if (!it->second.result) it->second.result = std::move(r);
  }
  // Concurrent Send calls share this condition variable, each waiting for its own id, so waking a
  // single thread could pick the wrong one and leave the right one asleep until its timeout.
  cv_.notify_all();
  return true;
}

// Returns false only for other message types. A refused or unknown result still returns true,
// because the message has been consumed; a payload that cannot be parsed throws.
bool ProbeService::HandleMessage(std::uint64_t agent_id, const std::string& type, const json& data) {
  if (type != "probe_result") return false;
  auto parsed = ParseProbeResult(data);
  if (!parsed) throw agenthub::UnreadableMessage("failed to parse probe result", "not a probe result");
  ProbeTaskResult r = std::move(*parsed);
  // Copied first, because the result is moved into Deliver and its id is still needed for the
  // lookup and the logs below.
  const std::string task_id = r.TaskID;
  if (Deliver(agent_id, std::move(r))) return true;
  // Example: a task went to agent 7 and agent 9 answers it. Deliver refuses, the id is still
  // pending, so known is true and the result ends in the warning instead of the relay. An answer
  // that comes after Send gave up finds no entry and is treated like a task of another process.
  bool known = false;
  {
    std::lock_guard lock(mu_);
    known = pending_.count(task_id) > 0;
  }
  // A task sent from another process to an agent connected here: that
  // process waits for the result. One sent from here that another agent
  // answers is refused.
  if (!known && relay_) {
    log_->Debug("probe result for a task of another process, passed on", "task_id", task_id, "agent_id", agent_id);
    // Invalid UTF-8 in the agent's payload is replaced while dumping; the default error handler
    // would throw here.
    relay_->PassOn(agent_id, data.dump(-1, ' ', false, json::error_handler_t::replace));
    return true;
  }
  log_->Warn("received probe result for unknown task", "task_id", task_id, "agent_id", agent_id);
  return true;
}

// The receiving end of the relay. Unreadable input is dropped without an error, and a result that
// matches no task is only logged, never passed on again, so it cannot circle between processes.
void ProbeService::TakeResult(std::uint64_t agent_id, const std::string& result_json) {
  const json data = shared::utils::ParseUntrustedJSON(result_json);
  if (data.is_discarded()) return;
  auto parsed = ParseProbeResult(data);
  if (!parsed) return;
  if (!Deliver(agent_id, std::move(*parsed))) {
    log_->Debug("passed-on probe result answers no task here", "agent_id", agent_id);
  }
}

// Runs one task on one agent and blocks until it is answered. It returns only successful results:
// a timeout, a cancelled context and a failure reported by the agent all become exceptions, so
// callers need a single catch. The caller checks beforehand that the agent is online.
ProbeTaskResult ProbeService::Send(const Context& ctx, std::uint64_t agent_id, const std::string& rule_sid,
                                   const Task& task) {
  const std::string id = shared::utils::RandomUUID();
  {
    std::lock_guard lock(mu_);
    // Registered before the task goes out, since a quick answer could otherwise arrive before
    // there is an entry to fill and be taken for an unknown task.
    pending_[id] = Pending{agent_id, std::nullopt};
  }
  // Removes the entry on each way out, including the exceptions thrown below, so that abandoned
  // tasks do not pile up in the map.
  struct Drop {
    ProbeService* self;
    std::string id;
    ~Drop() {
      std::lock_guard lock(self->mu_);
      self->pending_.erase(id);
    }
  } drop{this, id};

  const auto agent = agents_->GetByID(ctx, agent_id);
  if (!agent) throw domain::forward::ErrAgentNotFound();
  ordered_json t = ordered_json::object();
  t["id"] = id;
  t["type"] = task.type;
  t["rule_id"] = rule_sid;
  t["target"] = task.target;
  t["port"] = task.port;
  // Only a tunnel ping has an empty protocol; "target" and "tunnel" tasks are both sent as tcp.
  t["protocol"] = task.type == "tunnel_ping" ? "" : "tcp";
  t["timeout"] = 10000;
  int pings = 0;
  if (task.type == "tunnel_ping") {
    // A count of zero or less falls back to 3. The same number sets the waiting time below.
    pings = task.ping_count > 0 ? task.ping_count : 3;
    if (!task.tunnel_type.empty()) t["tunnel_type"] = task.tunnel_type;
    if (!task.tunnel_token.empty()) t["tunnel_token"] = task.tunnel_token;
    t["ping_count"] = pings;
    t["ping_interval_ms"] = 200;
    t["tunnel_conn_timeout"] = 10000;
  }
  hub_->SendMessageToAgent(agent_id, EncodeAgentHubMessage("probe_task", agent->SID(), shared::biztime::NowUnix(),
                                                           shared::utils::DumpJSON(t)));
  // The wait for a ping grows with its count: 3 pings give 3000 ms plus ping_extra. Other tasks
  // use the fixed task timeout.
  const auto wait =
      task.type == "tunnel_ping" ? std::chrono::milliseconds(pings * 1000) + timeouts_.ping_extra : timeouts_.task;
  // Must be declared after drop. Locals are destroyed in reverse order, so this lock is released
  // before Drop's destructor takes the same mutex; the other way round the thread would deadlock
  // on itself.
  std::unique_lock lock(mu_);
  const bool got = cv_.wait_for(lock, wait, [&] {
    auto it = pending_.find(id);
    return (it != pending_.end() && it->second.result) || ctx.Cancelled() || ctx.Expired();
  });
  auto it = pending_.find(id);
  // A result that is present is used even if the context was cancelled meanwhile; the context only
  // decides which error is thrown when there is none.
  if (!got || it == pending_.end() || !it->second.result) {
    if (ctx.Cancelled() || ctx.Expired()) throw errors::Error("context canceled");
    throw errors::Error(task.type == "tunnel_ping" ? "tunnel ping timeout" : "probe timeout");
  }
  ProbeTaskResult r = *it->second.result;
  if (!r.Success) throw errors::Error(r.Error);
  return r;
}

// Gives the address to probe and writes its port to the out parameter. A rule without a target
// node uses its own stored address and port; otherwise both the node and the IP version decide.
// The chain flag changes the port choice and the lookup's error text.
std::string ProbeService::ResolveTarget(const Context& ctx, const ForwardRule& rule, const std::string& ip_version,
                                        std::uint16_t& port, bool chain) const {
  if (!rule.HasTargetNode()) {
    port = rule.TargetPort();
    return rule.TargetAddress();
  }
  TargetNode node;
  try {
    node = nodes_->GetTargetNode(ctx, *rule.TargetNodeID());
  } catch (...) {
    if (chain) throw errors::Error("target node not found");
    throw errors::Error("failed to get target node: " + errors::Message(std::current_exception()));
  }
  const std::string address = ResolveNodeAddress(node, ip_version);
  if (address.empty())
    throw errors::Error("target node has no available address for ip_version: " +
                        ::tavok::shared::utils::Echo(ip_version));
  // Example: the rule's port is 8443 and the node's is 443. A direct or entry rule probes 8443, a
  // chain rule 443. With a rule port of 0 both probe 443.
  port = !chain && rule.TargetPort() != 0 ? rule.TargetPort() : node.AgentPort;
  return address;
}

// An invalid IP version or an unknown rule throws. Once the rule is loaded, a failed probe is
// reported inside the returned JSON instead, with success false and an error text, or with failed
// hops for the chain types.
std::string ProbeService::ProbeRuleByShortID(const Context& ctx, const std::string& rule_sid,
                                             const std::string& ip_version) {
  if (!ip_version.empty() && ip_version != "auto" && ip_version != "ipv4" && ip_version != "ipv6") {
    throw domain::forward::ErrInvalidIPVersion();
  }
  const auto rule = rules_->GetBySID(ctx, rule_sid);
  if (!rule) throw domain::forward::ErrRuleNotFound();
  // An explicit "auto" counts as a choice and overrides the rule's own version; only an empty
  // argument falls back to it.
  const std::string ipv = ip_version.empty() ? rule->IPVersion().String() : ip_version;

  ordered_json out = ordered_json::object();
  out["rule_id"] = rule->SID();
  out["rule_type"] = rule->RuleType().String();
  // Set to false up front so that a branch that fails midway leaves a valid report. A later
  // assignment changes the value in place and keeps the key's position.
  out["success"] = false;
  const auto& type = rule->RuleType();
  const auto fail = [&](const std::string& e) { out["error"] = e; };

  if (type.IsDirect()) {
    try {
      std::uint16_t port = 0;
      // Resolved before the connection check, so a rule with an unusable target reports that even
      // when its agent is offline.
      const std::string target = ResolveTarget(ctx, *rule, ipv, port, false);
      log_->Info("probing direct rule", "rule_id", rule->SID(), "agent_id", rule->AgentID(), "target", target, "port",
                 port);
      if (!hub_->IsAgentOnline(rule->AgentID())) throw errors::Error("agent not connected");
      const auto r = Send(ctx, rule->AgentID(), rule->SID(), Task{"target", target, port, "", "", 0});
      out["success"] = true;
      out["target_latency_ms"] = r.LatencyMs;
      out["total_latency_ms"] = r.LatencyMs;
    } catch (...) {
      fail(errors::Message(std::current_exception()));
    }
  } else if (type.IsEntry()) {
    // Two legs in sequence: the entry agent pings the exit agent's tunnel, then the exit agent
    // probes the target. The first failure skips the rest.
    try {
      log_->Info("probing entry rule", "rule_id", rule->SID(), "entry_agent_id", rule->AgentID(), "exit_agent_id",
                 rule->ExitAgentID());
      if (!hub_->IsAgentOnline(rule->AgentID())) throw errors::Error("entry agent not connected");
      const auto entry = agents_->GetByID(ctx, rule->AgentID());
      if (!entry) throw errors::Error("entry agent not found");
      const auto exit = agents_->GetByID(ctx, rule->ExitAgentID());
      if (!exit) throw errors::Error("exit agent not found");
      const auto status = statuses_->GetStatus(ctx, exit->ID());
      if (!status) throw errors::Error("exit agent status not found");
      const bool tls = rule->TunnelType().IsTLS();
      // The listening port comes from the exit agent's reported status, not from the rule, and 0
      // means there is none to probe.
      const std::uint16_t port = tls ? status->TlsListenPort : status->WsListenPort;
      if (port == 0) {
        throw errors::Error(tls ? "exit agent has no tls_listen_port configured"
                                : "exit agent has no ws_listen_port configured");
      }
      const std::string address = exit->GetEffectiveTunnelAddress();
      if (address.empty()) throw errors::Error("exit agent has no tunnel address");
      ProbeTaskResult ping;
      try {
        ping = Send(ctx, entry->ID(), rule->SID(),
                    Task{"tunnel_ping", address, port, rule->TunnelType().String(), AgentTokenOf(*tokens_, *entry), 3});
      } catch (...) {
        throw errors::Error("tunnel ping failed: " + errors::Message(std::current_exception()));
      }
      // Written before the second leg starts, so a report whose target probe fails still shows the
      // tunnel figures next to success false.
      out["tunnel_latency_ms"] = ping.AvgLatencyMs;
      out["tunnel_min_latency_ms"] = ping.MinLatencyMs;
      out["tunnel_max_latency_ms"] = ping.MaxLatencyMs;
      out["tunnel_packet_loss"] = ping.PacketLoss;
      if (!hub_->IsAgentOnline(exit->ID())) throw errors::Error("exit agent not connected, cannot probe target");
      std::uint16_t target_port = 0;
      const std::string target = ResolveTarget(ctx, *rule, ipv, target_port, false);
      ProbeTaskResult r;
      try {
        r = Send(ctx, exit->ID(), rule->SID(), Task{"target", target, target_port, "", "", 0});
      } catch (...) {
        throw errors::Error("target probe failed: " + errors::Message(std::current_exception()));
      }
      out["success"] = true;
      out["target_latency_ms"] = r.LatencyMs;
      // Uses the average ping: 20 ms through the tunnel and 15 ms to the target give 35.
      out["total_latency_ms"] = ping.AvgLatencyMs + r.LatencyMs;
    } catch (...) {
      fail(errors::Message(std::current_exception()));
    }
  } else if (type.IsChain() || type.IsDirectChain()) {
    const auto chain = FullChain(*rule);
    log_->Info(type.IsChain() ? "probing chain rule" : "probing direct_chain rule", "rule_id", rule->SID(),
               "chain_length", chain.size());
    ordered_json hops = ordered_json::array();
    bool all = true;
    std::int64_t total = 0;
    // Hops are probed one after another and a failed one does not stop the loop, so the report
    // shows each broken place. The call can therefore block for up to the task timeout per agent
    // in the path.
    for (std::size_t i = 0; i < chain.size(); ++i) {
      std::optional<ForwardAgent> a;
      (void)errors::Capture([&] { a = agents_->GetByID(ctx, chain[i]); });
      if (!a) {
        // With a path of 5, 6, 7 and agent 6 missing, hop 5 reports that its next agent was not
        // found, agent 6 appears here as "fa_unknown_6", and agent 7 still probes the target.
        hops.push_back(Hop("fa_unknown_" + std::to_string(chain[i]), "unknown", 0, false, "agent not found", false));
        all = false;
        continue;
      }
      const bool online = hub_->IsAgentOnline(a->ID());
      const bool last = i + 1 == chain.size();
      // Kept outside the try so that the catch can name the destination as far as it was known
      // when the hop failed.
      std::string to = "target";
      try {
        Task task;
        if (!last) {
          std::optional<ForwardAgent> next;
          (void)errors::Capture([&] { next = agents_->GetByID(ctx, chain[i + 1]); });
          if (!next) {
            to = "unknown";
            throw errors::Error("next agent not found");
          }
          to = next->SID();
          // The hop mode is looked up by position in the path; a direct_chain rule has no tunnel
          // hops here and is always "direct".
          const std::string mode = type.IsChain() ? std::string(rule->GetHopMode(static_cast<int>(i))) : "direct";
          if (mode == "direct" || mode == "boundary") {
            // A direct or boundary hop connects to the port this rule assigns to the next agent,
            // whereas a tunnel hop below uses the port from that agent's status.
            const std::uint16_t port = rule->GetAgentListenPort(next->ID());
            if (port == 0) {
              throw errors::Error(type.IsChain() ? "next agent has no direct port configured in chain_port_config"
                                                 : "listen port not configured for next agent");
            }
            if (!online) throw errors::Error("agent not connected");
            if (next->GetEffectiveTunnelAddress().empty()) {
              throw errors::Error(type.IsChain() ? "next agent has no address" : "next agent has no tunnel address");
            }
            task = Task{"target", next->GetEffectiveTunnelAddress(), port, "", "", 0};
          } else {
            if (!online) throw errors::Error("agent not connected");
            const auto status = statuses_->GetStatus(ctx, next->ID());
            if (!status) throw errors::Error("next agent status not found");
            const bool tls = rule->TunnelType().IsTLS();
            const std::uint16_t port = tls ? status->TlsListenPort : status->WsListenPort;
            if (port == 0) {
              throw errors::Error(tls ? "next agent has no tls_listen_port configured"
                                      : "next agent has no ws_listen_port configured");
            }
            if (next->GetEffectiveTunnelAddress().empty()) throw errors::Error("next agent has no tunnel address");
            // A "tunnel" task gives one latency like a target probe; unlike the entry rule's
            // "tunnel_ping" it carries no token or ping count.
            task = Task{"tunnel", next->GetEffectiveTunnelAddress(), port, "", "", 0};
          }
        } else {
          std::uint16_t port = 0;
          const std::string target = ResolveTarget(ctx, *rule, ipv, port, true);
          if (!online) throw errors::Error("agent not connected");
          task = Task{"target", target, port, "", "", 0};
        }
        const auto r = Send(ctx, a->ID(), rule->SID(), task);
        // Reported whenever the last hop succeeds, even if an earlier one failed.
        if (last) out["target_latency_ms"] = r.LatencyMs;
        total += r.LatencyMs;
        hops.push_back(Hop(a->SID(), to, r.LatencyMs, true, "", online));
      } catch (...) {
        all = false;
        hops.push_back(Hop(a->SID(), to, 0, false, errors::Message(std::current_exception()), online));
      }
    }
    out["chain_latencies"] = hops;
    out["success"] = all;
    // Left out after any failure, since the sum would lack that hop. Three good hops of 10, 12 and
    // 8 ms give 30.
    if (all) out["total_latency_ms"] = total;
  } else {
    fail("unknown rule type");
  }
  return shared::utils::DumpJSON(out);
}

}  // namespace tavok::application::forward
