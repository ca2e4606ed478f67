/*
 * Runs what follows when a node or forward agent connects or disconnects. ConnectionCallbacks
 * packs the four handlers for the hub. An online handler first pushes the full configuration, then
 * reads the agent's facts, tells this process's administrators, relays the event to the other
 * processes and raises an alert. An offline handler does the same without the push, and only if no
 * other process holds the agent now. A failed push, relay or alert is logged and does not stop the
 * steps after it, while failed facts end the handler, since the events need the SID and name.
 */
#include "internal/application/agents/agent_callbacks.hpp"

#include <chrono>
#include <stdexcept>

#include "internal/application/adminhub/admin_hub.hpp"
#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/application/telegram/alert_ports.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::agents {

namespace {

using shared::errors::Capture;

// One budget for a whole forward-agent callback, not for each call: if the full sync takes 20
// seconds, the facts and the alert share the remaining 10.
constexpr std::chrono::seconds kAgentCallbackTimeout{30};

void RelayToOthers(const ConnectionCallbackDeps& deps, std::string_view event, const std::string& sid,
                   const std::string& name) {
  // Without a relay there is no other process to tell, and the local broadcast is all that
  // happens.
  if (!deps.Relay) return;
  if (auto failure = Capture([&] { deps.Relay->RelayAdminEvent(event, sid, name); })) {
    deps.Logger->Warn("failed to relay agent event to the other server processes", "event", event, "sid", sid, "error",
                      failure);
  }
}

// An agent that went from this process to another raises no offline here:
// for the administrators it never went away.
bool MovedElsewhere(const ConnectionCallbackDeps& deps, AgentSide side, std::uint64_t id) {
  if (!deps.Relay) return false;
  bool elsewhere = false;
  if (auto failure = Capture([&] { elsewhere = deps.Relay->HeldElsewhere(side, id); })) {
    deps.Logger->Warn("failed to look up where the agent is connected", "side", SideName(side), "id", id, "error",
                      failure);
    // A failed lookup counts as gone: an offline event too many is preferred to an agent that
    // drops off unnoticed.
    return false;
  }
  if (elsewhere) {
    deps.Logger->Info("agent connected to another server process; no offline event", "side", SideName(side), "id", id);
  }
  return elsewhere;
}

}  // namespace

void OnNodeOnline(std::uint64_t node_id, const ConnectionCallbackDeps& deps) {
  const auto ctx = shared::Context::Background();
  const auto& log = deps.Logger;
  if (deps.NodeConfig) {
    // The push comes before the facts are read, so a node still gets its configuration when that
    // read fails or no node reader is set.
    if (auto failure = Capture([&] { deps.NodeConfig->FullSyncToNode(ctx, node_id); })) {
      log->Warn("failed to sync config to node on connect", "node_id", node_id, "error", failure);
    }
  }
  if (!deps.Nodes) return;
  NodeFacts node;
  if (auto failure = Capture([&] { node = deps.Nodes->GetNodeFacts(ctx, node_id); })) {
    log->Warn("failed to get node for SSE broadcast", "node_id", node_id, "error", failure);
    return;
  }
  if (deps.Admin) deps.Admin->BroadcastNodeOnline(node.SID, node.Name);
  RelayToOthers(deps, "node:online", node.SID, node.Name);
  if (!deps.Alerts) return;
  if (auto failure = Capture([&] {
        deps.Alerts->NotifyNodeOnline(ctx, {node_id, node.SID, node.Name, node.MuteNotification});
      })) {
    log->Error("failed to send node online notification", "node_sid", node.SID, "error", failure);
  }
}

void OnNodeOffline(std::uint64_t node_id, const ConnectionCallbackDeps& deps) {
  // Asked before anything is read or sent, so a node that moved causes no broadcast, relay or
  // alert here.
  if (!deps.Nodes || MovedElsewhere(deps, AgentSide::Node, node_id)) return;
  const auto ctx = shared::Context::Background();
  const auto& log = deps.Logger;
  NodeFacts node;
  if (auto failure = Capture([&] { node = deps.Nodes->GetNodeFacts(ctx, node_id); })) {
    log->Warn("failed to get node for offline notification", "node_id", node_id, "error", failure);
    return;
  }
  if (deps.Admin) deps.Admin->BroadcastNodeOffline(node.SID, node.Name);
  RelayToOthers(deps, "node:offline", node.SID, node.Name);
  if (!deps.Alerts) return;
  // The minutes offline are counted from the node's stored last contact
  // (now when it has none).
  if (auto failure = Capture([&] {
        deps.Alerts->NotifyNodeOffline(ctx, {node_id, node.SID, node.Name, node.LastSeenAt, node.MuteNotification});
      })) {
    log->Error("failed to send node offline notification", "node_sid", node.SID, "error", failure);
  }
}

void OnAgentOnline(std::uint64_t agent_id, const ConnectionCallbackDeps& deps) {
  // The same context goes to the sync, the facts and the alert, so a slow sync leaves less time
  // for the later two. The relay takes no context and is not bound by it.
  const auto ctx = shared::Context::Background().WithTimeout(kAgentCallbackTimeout);
  const auto& log = deps.Logger;
  if (deps.AgentConfig) {
    if (auto failure = Capture([&] { deps.AgentConfig->FullSyncToAgent(ctx, agent_id); })) {
      log->Warn("failed to sync config to agent on connect", "agent_id", agent_id, "error", failure);
    }
  }
  if (!deps.Agents) return;
  std::optional<AgentFacts> agent;
  if (auto failure = Capture([&] { agent = deps.Agents->GetAgentFacts(ctx, agent_id); })) {
    log->Warn("failed to get agent for SSE broadcast", "agent_id", agent_id, "error", failure);
    return;
  }
  // An agent deleted while connected raises nothing.
  if (!agent) return;
  if (deps.Admin) deps.Admin->BroadcastForwardAgentOnline(agent->SID, agent->Name);
  RelayToOthers(deps, "agent:online", agent->SID, agent->Name);
  if (!deps.Alerts) return;
  if (auto failure = Capture([&] {
        deps.Alerts->NotifyAgentOnline(ctx, {agent_id, agent->SID, agent->Name, agent->MuteNotification});
      })) {
    log->Error("failed to send agent online notification", "agent_sid", agent->SID, "error", failure);
  }
}

void OnAgentOffline(std::uint64_t agent_id, const ConnectionCallbackDeps& deps) {
  // The side must be Forward here: nodes and forward agents are looked up by side and id, so node
  // 5 and agent 5 are different holders.
  if (!deps.Agents || MovedElsewhere(deps, AgentSide::Forward, agent_id)) return;
  const auto ctx = shared::Context::Background().WithTimeout(kAgentCallbackTimeout);
  const auto& log = deps.Logger;
  std::optional<AgentFacts> agent;
  if (auto failure = Capture([&] { agent = deps.Agents->GetAgentFacts(ctx, agent_id); })) {
    log->Warn("failed to get agent for offline notification", "agent_id", agent_id, "error", failure);
    return;
  }
  // An agent that was deleted has no SID or name to report, so its disconnect passes without an
  // event.
  if (!agent) return;
  if (deps.Admin) deps.Admin->BroadcastForwardAgentOffline(agent->SID, agent->Name);
  RelayToOthers(deps, "agent:offline", agent->SID, agent->Name);
  if (!deps.Alerts) return;
  // An agent's alert counts from the moment it dropped off.
  if (auto failure = Capture([&] {
        deps.Alerts->NotifyAgentOffline(ctx,
                                        {agent_id, agent->SID, agent->Name, std::nullopt, agent->MuteNotification});
      })) {
    log->Error("failed to send agent offline notification", "agent_sid", agent->SID, "error", failure);
  }
}

AgentHubReceivers ConnectionCallbacks(const ConnectionCallbackDeps& deps) {
  // Checked while the callbacks are built, because the offline ones use Records without a test and
  // would otherwise fail only at the first disconnect.
  if (!deps.Records) throw std::invalid_argument("ConnectionCallbacks: no record limit");
  AgentHubReceivers r;
  // Each callback keeps its own copy of deps, so the caller's object need not outlive this call.
  r.NodeOnline = [deps](std::uint64_t id) { OnNodeOnline(id, deps); };
  r.NodeOffline = [deps](std::uint64_t id) {
    // Done before the offline handler and outside its early returns, so the agent's held-back log
    // records are settled even when it moved to another process. The key has to match the one its
    // records were written under.
    deps.Records->AgentGone("node_id", id);
    OnNodeOffline(id, deps);
  };
  r.AgentOnline = [deps](std::uint64_t id) { OnAgentOnline(id, deps); };
  r.AgentOffline = [deps](std::uint64_t id) {
    deps.Records->AgentGone("agent_id", id);
    OnAgentOffline(id, deps);
  };
  return r;
}

}  // namespace tavok::application::agents
