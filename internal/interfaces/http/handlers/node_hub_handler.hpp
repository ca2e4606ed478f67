#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/agenthub/unreadable_messages.hpp"
#include "internal/application/intake/node_traffic_intake.hpp"
#include "internal/interfaces/http/handlers/agent_hub_messages.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/interfaces/http/ws/websocket_conn.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/instant.hpp"
#include "internal/shared/utils/task_lane.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::application::agenthub {
class AgentHub;
}
namespace tavok::application::agents {
class AgentReach;
}

namespace tavok::interfaces::http::handlers {

// ---- the ports of the node websocket

// Pushes the node's whole subscriber list when it connects.
class SubscriptionSyncer {
 public:
  virtual ~SubscriptionSyncer() = default;
  virtual void SyncSubscriptionsOnNodeConnect(const shared::Context& ctx, std::uint64_t node_id) = 0;
};

// A node's internal id by its public id; a missing node is the not-found
// AppError "node not found".
class NodeIDLookup {
 public:
  virtual ~NodeIDLookup() = default;
  virtual std::uint64_t GetNodeIDBySID(const shared::Context& ctx, const std::string& sid) = 0;
};

// ---- administrator request bodies

struct APIURLChangedRequest {
  std::string NewURL;
  std::string Reason;
  static const shared::utils::Schema<APIURLChangedRequest>& GetSchema();
};

// The node agent websocket (GET /ws/node-agent) and the two administrator
// routes that tell node agents a new API address.
//
// Threads: the request's chain runs on an HTTP worker until the upgrade is
// asked for; the handshake and the socket loops run on the connection's
// strand; everything an agent sends is handled on `workers`, one message
// of a connection at a time, in order, and none of it waits on a store:
// status reports go to the hub (whose status handler stores them on a lane
// of its own), traffic events to the traffic intake (which resolves,
// stages and checks quotas on lanes of its own). The connect-time
// subscriber sync runs on the side-effect lane, in order per node. Build it
// with std::make_shared; open connections do not keep it alive (what they
// read after it is gone is dropped).
class NodeHubHandler : public std::enable_shared_from_this<NodeHubHandler> {
 public:
  struct Ports {
    // Where traffic events go (required): the intake judges each report,
    // charges only the subscriptions the node serves and checks their
    // quota.
    std::shared_ptr<application::intake::NodeTrafficIntake> Traffic;
    std::shared_ptr<SubscriptionSyncer> Syncer;
    std::shared_ptr<NodeIDLookup> Nodes;  // required: the API-address routes name a node
    // The nodes of every server process, for the API-address routes;
    // without it only the nodes connected here are told.
    std::shared_ptr<application::agents::AgentReach> Reach;
    // Where the connect-time work runs, in order per node (required): it
    // reads the store.
    std::shared_ptr<shared::utils::TaskLane> SideEffects;
    // The process's record limit (required): what an agent sends that
    // cannot be read is recorded through it (agenthub::UnreadableMessages).
    std::shared_ptr<shared::logger::RecordLimit> Records;
  };

  NodeHubHandler(std::shared_ptr<application::agenthub::AgentHub> hub, Ports ports, shared::logger::LoggerPtr logger,
                 ws::Limits limits = {}, std::size_t worker_threads = 0);
  ~NodeHubHandler();
  // Starts the websocket workers and their I/O loops; once, before the
  // route is served.
  void Start();
  NodeHubHandler(const NodeHubHandler&) = delete;
  NodeHubHandler& operator=(const NodeHubHandler&) = delete;

  // GET /ws/node-agent, behind the node token check (which put node_id).
  void NodeAgentWS(Context& c);
  // POST /nodes/broadcast-url-change
  void BroadcastAPIURLChanged(Context& c);
  // POST /nodes/:id/url-change
  void NotifyAPIURLChanged(Context& c);

  // One message from a node agent, as its reader hands it over.
  void HandleMessage(std::uint64_t node_id, std::string_view payload);
  // A status report, the message agents send most, on the connection's I/O
  // thread: nothing of it waits, so it skips the hand-over to a worker and
  // back. Takes only messages that begin {"type":"status" and turn out to
  // be status reports (true); the reader hands any other to HandleMessage.
  bool HandleStatusInline(std::uint64_t node_id, std::string_view payload);

  // Waits until the side effects started so far have run (tests).
  void WaitSideEffects();

  // From now on traffic events are refused (logged, not buffered), and
  // what the intake holds is handled: called at shutdown once the
  // connections are closed, before the traffic buffer's last flush.
  void CloseTrafficIntake();

  // At shutdown, once the hub has closed the connections: handles what the
  // agents sent and runs the connect-time syncs already started, then joins
  // both pools. Messages read afterwards are dropped.
  void Shutdown();

 private:
  void OnAgentConnected(std::uint64_t node_id, const std::string& ip, std::shared_ptr<ws::WebsocketConn> conn);
  // Parses a message and checks its envelope; false (logged) when it is no
  // node hub message.
  bool ReadMessage(std::uint64_t node_id, std::string_view payload, nlohmann::json& message, std::string& type);
  static const nlohmann::json& DataOf(const nlohmann::json& message);
  void HandleEvent(std::uint64_t node_id, const nlohmann::json& data);
  void HandleTrafficEvent(std::uint64_t node_id, const nlohmann::json& extra);

  std::shared_ptr<application::agenthub::AgentHub> hub_;
  Ports ports_;
  shared::logger::LoggerPtr log_;
  ws::Limits limits_;
  std::shared_ptr<ws::Workers> workers_;
  std::shared_ptr<shared::utils::TaskLane> side_effects_;
  application::agenthub::UnreadableMessages unreadable_;
};

}  // namespace tavok::interfaces::http::handlers
