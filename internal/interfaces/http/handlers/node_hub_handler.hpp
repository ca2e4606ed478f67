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

#include "internal/interfaces/http/context.hpp"
#include "internal/interfaces/http/ws/websocket_conn.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/instant.hpp"
#include "internal/shared/utils/keyed_executor.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::application::agenthub {
class AgentHub;
}
namespace tavok::application::node {
class SubscriptionTrafficBufferWriter;
class ServedSubscriptions;
}  // namespace tavok::application::node
namespace tavok::application::subscription {
class TrafficLimitCheck;
}

namespace tavok::interfaces::http::handlers {

// ---- the ports of the node websocket (each small; a missing optional port
// switches its feature off)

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

// One traffic report of a "traffic" event.
struct NodeTrafficReport {
  std::string SubscriptionID;
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
};

// The largest count one report may carry (1 TiB).
inline constexpr std::int64_t kMaxTrafficPerReport = std::int64_t{1} << 40;
// How long a traffic event's quota check waits for its bytes to be staged.
inline constexpr std::chrono::milliseconds kStagedWait{200};

// Reads the "extra" of a traffic event: a list of reports whose counters
// are whole numbers within signed 64 bits. Anything else (a fraction, a
// string, a number out of range, a list that is not a list) fails the whole
// list: throws std::invalid_argument with the reason.
std::vector<NodeTrafficReport> ParseTrafficReports(const nlohmann::json& extra);

// The node agent websocket (GET /ws/node-agent) and the two administrator
// routes that tell node agents a new API address.
//
// Threads: the request's chain runs on an HTTP worker until the upgrade is
// asked for; the handshake and the socket loops run on the connection's
// strand; everything an agent sends is handled on `workers`, one message
// of a connection at a time, in order (status reports, traffic and quota
// checks wait on Redis and MySQL there). The connect-time subscriber sync
// runs on the side-effect pool, in order per node; a quota check that
// finds a subscription at its limit starts the enforcement on a task of its
// own. Build it with std::make_shared; open connections do
// not keep it alive (what they read after it is gone is dropped).
class NodeHubHandler : public std::enable_shared_from_this<NodeHubHandler> {
 public:
  struct Ports {
    // Where accepted per-subscription traffic goes (the subscription
    // traffic buffer).
    std::shared_ptr<application::node::SubscriptionTrafficBufferWriter> TrafficBuffer;
    // The subscriptions a node serves (those whose plan reaches it): a
    // node's token holder may charge traffic only to these.
    std::shared_ptr<application::node::ServedSubscriptions> Served;
    std::shared_ptr<SubscriptionSyncer> Syncer;
    // The quota check after each accepted report of a subscription.
    std::shared_ptr<application::subscription::TrafficLimitCheck> QuotaCheck;
    std::shared_ptr<NodeIDLookup> Nodes;
  };

  NodeHubHandler(std::shared_ptr<application::agenthub::AgentHub> hub, Ports ports, shared::logger::LoggerPtr logger,
                 ws::Limits limits = {}, std::size_t worker_threads = 0);
  ~NodeHubHandler();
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

  // From now on traffic events are refused (logged, not buffered): called
  // at shutdown once the connections are closed, before the traffic
  // buffer's last flush.
  void CloseTrafficIntake() { intake_closed_ = true; }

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
  shared::utils::KeyedExecutor side_effects_;
  std::atomic<bool> intake_closed_{false};
};

}  // namespace tavok::interfaces::http::handlers
