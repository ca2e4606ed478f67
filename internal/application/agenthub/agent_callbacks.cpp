/*
 * Turns the hub's node online and offline events into follow-up work. Both handlers read the
 * node's facts by id, tell the administrators' browsers and then raise an alert; the online one
 * first pushes the configuration. The push, the read and the alert are each captured and logged,
 * and absent collaborators are skipped. SetupAgentHubCallbacks binds the collaborators into the
 * two functions that the hub later calls with just an id.
 */
#include "internal/application/agenthub/agent_callbacks.hpp"

#include <algorithm>

#include "internal/application/adminhub/admin_hub.hpp"
#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::agenthub {

namespace {
using shared::errors::Capture;
}  // namespace

void OnNodeOnline(std::uint64_t node_id, const NodeCallbackDeps& nodes, adminhub::AdminHub* admin,
                  NodeAlertNotifier* alerts, const shared::logger::LoggerPtr& log) {
  const auto ctx = shared::Context::Background();
  if (nodes.ConfigSync) {
    if (auto failure = Capture([&] { nodes.ConfigSync->FullSyncToNode(ctx, node_id); })) {
      log->Warn("failed to sync config to node on connect", "node_id", node_id, "error", failure);
    }
  }
  if (!nodes.Nodes) return;
  NodeFacts node;
  // The broadcast and the alert both need the SID and name read here, so a failed read ends the
  // callback, whereas a failed configuration push above does not.
  if (auto failure = Capture([&] { node = nodes.Nodes->GetNodeFacts(ctx, node_id); })) {
    log->Warn("failed to get node for SSE broadcast", "node_id", node_id, "error", failure);
    return;
  }
  if (admin) admin->BroadcastNodeOnline(node.SID, node.Name);
  if (!alerts) return;
  if (auto failure =
          Capture([&] { alerts->NotifyNodeOnline(ctx, node_id, node.SID, node.Name, node.MuteNotification); })) {
    log->Error("failed to send node online notification", "node_sid", node.SID, "error", failure);
  }
}

void OnNodeOffline(std::uint64_t node_id, const NodeCallbackDeps& nodes, adminhub::AdminHub* admin,
                   NodeAlertNotifier* alerts, const shared::logger::LoggerPtr& log) {
  if (!nodes.Nodes) return;
  const auto ctx = shared::Context::Background();
  NodeFacts node;
  if (auto failure = Capture([&] { node = nodes.Nodes->GetNodeFacts(ctx, node_id); })) {
    log->Warn("failed to get node for offline notification", "node_id", node_id, "error", failure);
    return;
  }
  if (admin) admin->BroadcastNodeOffline(node.SID, node.Name);
  if (!alerts) return;
  const auto now = shared::biztime::NowUTC();
  // A node without a stored last-seen time counts as seen now, which gives 0 minutes. A time 150
  // seconds back gives 2, since the cast drops the fraction, and a time ahead of now is raised to
  // 0.
  const shared::Instant last_seen = node.LastSeenAt.value_or(now);
  // How long the node has been silent, as far as its stored last-seen time
  // tells (it is written at most every two minutes).
  const int minutes = static_cast<int>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::minutes>(now - last_seen).count()));
  if (auto failure = Capture([&] {
        alerts->NotifyNodeOffline(ctx, node_id, node.SID, node.Name, last_seen, minutes, node.MuteNotification);
      })) {
    log->Error("failed to send node offline notification", "node_sid", node.SID, "error", failure);
  }
}

void SetupAgentHubCallbacks(AgentHub& hub, NodeCallbackDeps nodes, std::shared_ptr<adminhub::AdminHub> admin,
                            std::shared_ptr<NodeAlertNotifier> alerts, shared::logger::LoggerPtr logger) {
  // Each lambda holds its own copies of the shared pointers, so the raw pointers taken with get()
  // stay valid for as long as the hub keeps the callback.
  hub.SetOnNodeOnline(
      [nodes, admin, alerts, logger](std::uint64_t id) { OnNodeOnline(id, nodes, admin.get(), alerts.get(), logger); });
  hub.SetOnNodeOffline([nodes, admin, alerts, logger](std::uint64_t id) {
    OnNodeOffline(id, nodes, admin.get(), alerts.get(), logger);
  });
}

}  // namespace tavok::application::agenthub
