#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/agenthub/agent_side.hpp"
#include "internal/application/agenthub/handlers.hpp"
#include "internal/application/agenthub/send_queue.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"
#include "internal/shared/utils/instant.hpp"
#include "internal/shared/utils/relay.hpp"
#include "internal/shared/utils/task_lane.hpp"

namespace tavok::application::agenthub {

// Frames a connection may have waiting for its writer.
inline constexpr std::size_t kSendQueueCapacity = 256;

// The network side of one agent connection as the hub sees it: the hub
// never writes to it, it can only close it (replacement, time-out,
// shutdown). The endpoint's reader then ends and unregisters.
class AgentConnection {
 public:
  virtual ~AgentConnection() = default;
  // From any thread; closing twice is harmless.
  virtual void CloseNetwork() = 0;
  // The server is going away: once what is queued is written, the endpoint
  // sends the close code 1001 and keeps reading (what the agent sent before
  // it saw the close is still handled) until the agent answers the close.
  // From any thread.
  virtual void GoAway() = 0;
};

// Failures of queueing to an agent. Callers tell the three apart (a node
// that is not connected is answered differently from a full queue).
class HubError : public shared::errors::Error {
 public:
  HubError(std::string code, const std::string& message) : shared::errors::Error(message), code_(std::move(code)) {}
  const std::string& Code() const { return code_; }
  bool operator==(const HubError& other) const { return code_ == other.code_; }

 private:
  std::string code_;
};

// "AGENT_NOT_CONNECTED" "agent not connected"
const HubError& ErrAgentNotConnected();
// "NODE_NOT_CONNECTED" "node not connected"
const HubError& ErrNodeNotConnected();
// "SEND_CHANNEL_FULL" "send channel full"
const HubError& ErrSendChannelFull();
// Whether the failure is (or wraps) that hub error.
bool IsHubError(const std::exception_ptr& failure, const HubError& which);

// One live connection of an agent: its queue of outgoing messages, drained
// by the endpoint's writer only, and the times the hub keeps for it.
template <typename Message>
class HubConn {
 public:
  HubConn(std::uint64_t id, std::shared_ptr<AgentConnection> conn, shared::Instant now, std::string registration = "")
      : ID(id),
        Conn(std::move(conn)),
        ConnectedAt(now),
        Registration(std::move(registration)),
        last_seen_(now.time_since_epoch().count()) {}

  const std::uint64_t ID;
  const std::shared_ptr<AgentConnection> Conn;
  const shared::Instant ConnectedAt;
  // The name of this registration in its takeover notice.
  const std::string Registration;
  // Whether this process has read its own takeover notice back from the
  // channel: from then on a later notice of another process replaces it.
  std::atomic<bool> Announced{false};
  SendQueue<Message> Send{kSendQueueCapacity};

  // Offers without waiting: false when the queue is closed or full.
  bool TrySend(Message message) { return Send.TrySend(std::move(message)); }
  // Closes the queue once; true for the call that closed it. The writer
  // then sends a close frame and ends.
  bool Close() { return Send.Close(); }
  bool Closed() const { return Send.Closed(); }

  shared::Instant LastSeen() const {
    return shared::Instant(shared::Instant::duration(last_seen_.load(std::memory_order_relaxed)));
  }
  void SetLastSeen(shared::Instant t) { last_seen_.store(t.time_since_epoch().count(), std::memory_order_relaxed); }

 private:
  std::atomic<shared::Instant::rep> last_seen_;
};

// Node connections queue encoded frames (the JSON text of a NodeHubMessage).
using NodeHubConn = HubConn<std::string>;

// The data of a "command" message to a node agent.
struct NodeCommandData {
  std::string CommandID;
  std::string Action;
  // The payload's JSON text; empty leaves "payload" out.
  std::string PayloadJSON;
};

// The "update" command's payload.
struct NodeUpdatePayload {
  std::string Version;
  std::string DownloadURL;
  std::string Checksum;
  std::string ToJSON() const;
};

// The "api_url_changed" command's payload ("reason" left out when empty).
struct NodeAPIURLChangedPayload {
  std::string NewURL;
  std::string Reason;
  std::string ToJSON() const;
};

// The JSON text of one NodeHubMessage: type, node_id (left out when empty),
// timestamp (Unix seconds) and data (its JSON text; empty leaves it out).
std::string EncodeNodeHubMessage(std::string_view type, std::string_view node_id, std::int64_t timestamp,
                                 std::string_view data_json);

// The host of a URL for the log, "<invalid-url>" when it does not parse.
std::string URLHostForLog(std::string_view url);

// The frames of a "command": to a node agent (a NodeHubMessage) and to a
// forward agent (its hub message), both with no agent id and now as time.
std::string EncodeNodeCommand(const NodeCommandData& command);
std::string EncodeAgentCommand(const NodeCommandData& command);
// An "api_url_changed" command with a fresh command id.
NodeCommandData APIURLChangedCommand(const std::string& new_url, const std::string& reason);

// Forward agent connections queue encoded frames too.
using AgentHubConn = HubConn<std::string>;

// What the hub hands on to the rest of the process: connections that open
// and close, and what the agents report. Everything here pushes through the
// hub itself, so the hub is built first with a relay of these, bound once
// they exist; an empty callback or handler is skipped.
struct AgentHubReceivers {
  std::function<void(std::uint64_t id)> NodeOnline;
  std::function<void(std::uint64_t id)> NodeOffline;
  std::function<void(std::uint64_t id)> AgentOnline;
  std::function<void(std::uint64_t id)> AgentOffline;
  std::shared_ptr<StatusHandler> NodeStatus;
  std::shared_ptr<StatusHandler> AgentStatus;
  // Offered each other forward-agent message in this order; the first that
  // takes it ends the search.
  std::vector<std::shared_ptr<MessageHandler>> AgentMessages;
  // Where a registration is announced to the other processes (AgentReach);
  // without it the agent is only marked in the presence store.
  std::shared_ptr<AgentTakeovers> Takeovers;
};
using AgentHubReceiversRelay = shared::utils::Relay<const AgentHubReceivers>;

struct AgentHubConfig {
  // A node whose last "status" is older than this is disconnected; 0 or
  // less means 5000.
  std::int64_t NodeStatusTimeoutMs = 5000;
  // Tests only: how long each registration's takeover notice (and with it
  // the online callback) is held back, so that a test can make two
  // processes take one agent at once.
  std::chrono::milliseconds TakeoverHold{0};
};

// How often the hub renews its agents' presence marks (they live three
// times as long).
inline constexpr std::chrono::seconds kPresenceRenewInterval{5};

// The process's registry of live agent websockets: at most one connection
// per node, each with a bounded queue that never blocks a sender.
//
// Threads: any thread may call anything. The node map has one
// reader/writer lock; sends, look-ups and broadcasts take it shared,
// registration, unregistration, status time stamps and time-out removal
// exclusive. The hub owns no socket I/O: endpoints register, drain the
// queue in a writer and feed what they read back in.
//
// Online and offline callbacks run on the callback lane, never under the lock
// and never waited for; the callbacks of one node run one after another in
// the order of the registrations and removals that fired them, so a quick
// reconnection always ends on "online". A time-out checker thread (started,
// with the pool, by Start; ended by Shutdown) disconnects nodes whose
// status reports stopped. A connection registered before Start is refused
// (NotStarted): without the checker no agent would be timed out and no
// presence mark renewed.
// Until its receivers are bound the hub refuses to hand anything on: a
// callback fails (logged) and a report or message throws RelayUnbound.
//
// With several server processes, the hub marks each agent it holds in the
// presence store (presence, required): the mark is made (with the takeover
// notice, AgentTakeovers) and cleared on the callback lane in the order of
// the agent's registrations and removals, ahead of its callbacks, and
// renewed by the checker thread. A newer connection of the agent at another
// process ends the one held here (TakenOver) as a newer one here would.
//
// At shutdown, CloseConnections ends every connection, then Shutdown joins
// the hub's own threads; after both nothing of the hub reaches a
// connection's network side any more.
class AgentHub : public NodeSyncHub {
 public:
  // `callbacks` runs the online and offline handling and the presence
  // writes, in order per agent. `records`: the process's record limit;
  // while Redis is away every renewal and every agent's mark fails alike,
  // so those records go through it.
  AgentHub(shared::logger::LoggerPtr logger, std::optional<AgentHubConfig> config,
           std::shared_ptr<const AgentHubReceiversRelay> receivers, std::shared_ptr<AgentPresence> presence,
           std::shared_ptr<shared::utils::TaskLane> callbacks, std::shared_ptr<shared::logger::RecordLimit> records);
  ~AgentHub() override;
  AgentHub(const AgentHub&) = delete;
  AgentHub& operator=(const AgentHub&) = delete;

  // Starts the callback pool and the time-out checker; once.
  void Start();
  bool Started() const { return started_.load(std::memory_order_acquire); }

  // Ends every node and forward-agent connection: each queue is closed and
  // each endpoint told "going away" (AgentConnection::GoAway), and so is
  // any connection registered from now on, at once. Returns true when every
  // connection had ended (its reader unregistered it) by the deadline;
  // otherwise the network of those left is closed and the call waits up to
  // `grace` more for their readers. Connections ended this way fire no
  // callbacks: the agents did not go offline, the server did, and they come
  // back to the next one. Once; later calls return whether all had ended.
  bool CloseConnections(std::chrono::steady_clock::time_point deadline,
                        std::chrono::milliseconds grace = std::chrono::seconds(1));

  // Ends and joins the time-out checker and stops the callback lane (the
  // callbacks queued and under way finish first; later ones are dropped), then closes
  // and lets go of any connection still registered (one that came or ended
  // too late for CloseConnections); from then on the hub holds no
  // connection. Before the connections' I/O loop goes; once.
  void Shutdown();

  // ---- node agents

  // Registers the node's connection: an older one is closed (queue and
  // network), the online callback fires, and the new record is returned.
  std::shared_ptr<NodeHubConn> RegisterNodeAgent(std::uint64_t node_id, std::shared_ptr<AgentConnection> conn);
  // Called by the reader of an ending connection with its own record:
  // closes the record, and removes the entry (firing the offline callback)
  // only while it is still this record.
  void UnregisterNodeAgent(std::uint64_t node_id, const std::shared_ptr<NodeHubConn>& conn);
  // A "status" report: renews the connection's last-seen time and hands the
  // data to the node status handler (also for a node not registered).
  void HandleNodeStatus(std::uint64_t node_id, const nlohmann::json& data);
  // The same for a report already read into its metrics.
  void HandleNodeMetrics(std::uint64_t node_id, common::dto::SystemMetrics metrics);
  bool IsNodeOnline(std::uint64_t node_id) const override;
  // Queues one encoded frame. Throws ErrNodeNotConnected or
  // ErrSendChannelFull (HubError).
  void SendMessageToNode(std::uint64_t node_id, std::string frame) override;
  // Encodes a "command" message (empty node_id, now) and queues it; throws
  // as SendMessageToNode.
  void SendCommandToNode(std::uint64_t node_id, const NodeCommandData& command);
  // An "api_url_changed" command with a fresh command id.
  void NotifyNodeAPIURLChanged(std::uint64_t node_id, const std::string& new_url, const std::string& reason);
  // Offers one "api_url_changed" command, one command id, to every node;
  // returns (notified, registered).
  std::pair<int, int> BroadcastNodeAPIURLChanged(const std::string& new_url, const std::string& reason);
  // Offers one encoded command frame to every node here (logged per node
  // with the URL's host); returns (notified, registered).
  std::pair<int, int> OfferToAllNodes(const std::string& frame, const std::string& url_host);
  std::size_t NodeCount() const;
  // The nodes connected here.
  std::vector<std::uint64_t> NodeIDs() const override;

  // ---- forward agents (no time-out: their connections end on a missing
  // pong)

  // As for nodes: an older connection is closed, the online callback fires.
  std::shared_ptr<AgentHubConn> RegisterAgent(std::uint64_t agent_id, std::shared_ptr<AgentConnection> conn);
  void UnregisterAgent(std::uint64_t agent_id, const std::shared_ptr<AgentHubConn>& conn);
  // A "status" report: renews the last-seen time and hands the data to the
  // forward status handler.
  void HandleAgentStatus(std::uint64_t agent_id, const nlohmann::json& data);
  // Offers a message to the handlers in order; whether one took it.
  bool RouteAgentMessage(std::uint64_t agent_id, const std::string& type, const nlohmann::json& data);
  bool IsAgentOnline(std::uint64_t agent_id) const;
  // Throws ErrAgentNotConnected or ErrSendChannelFull.
  void SendMessageToAgent(std::uint64_t agent_id, std::string frame);
  // Offers one encoded frame to every forward agent here; returns
  // (notified, registered).
  std::pair<int, int> OfferToAllAgents(const std::string& frame);
  // Closes the agent's connection, when it has one (disabled or deleted).
  void DisconnectAgent(std::uint64_t agent_id);

  // ---- connections taken by another process

  // This process read back the takeover notice of its registration: a
  // later notice of another process replaces it from now on.
  void TakeoverSeen(AgentSide side, std::uint64_t id, const std::string& registration);
  // Another process (`by`) took the agent after this process's own notice:
  // the connection held here ends as a replacement here ends it (queue and
  // network closed), with no offline callback and its presence mark left
  // to the newer holder. A registration whose own notice was not read yet
  // is newer and stays. Whether a connection was ended.
  bool TakenOver(AgentSide side, std::uint64_t id, const std::string& by);
  std::size_t AgentCount() const;
  // The forward agents connected here.
  std::vector<std::uint64_t> AgentIDs() const;

  // ---- the time-out checker, one tick in two steps (public so that tests
  // drive it with a manual clock)

  std::chrono::milliseconds NodeStatusTimeout() const { return node_status_timeout_; }
  // Half the time-out, at least one second.
  std::chrono::milliseconds CheckInterval() const;
  struct StaleNode {
    std::uint64_t id;
    std::shared_ptr<NodeHubConn> conn;
  };
  // The connections whose last status is strictly older than the time-out.
  std::vector<StaleNode> ScanStaleNodes(shared::Instant now) const;
  // Disconnects one connection found stale, if the node's entry is still
  // that record and still stale; a node that reconnected or reported since
  // the scan keeps its connection. Returns whether it was removed.
  bool DisconnectStaleNode(const StaleNode& stale, shared::Instant now);
  // One tick: scan, then disconnect each stale node.
  void CheckNodeTimeouts();

  // Waits until the callbacks fired so far have run (tests).
  void WaitCallbacks();

 private:
  void MarkNodeSeen(std::uint64_t node_id);
  void RunChecker();
  // Ends and joins the checker and stops the callback lane; once.
  void StopThreads();
  using Callback = std::function<void(std::uint64_t id)> AgentHubReceivers::*;
  using ConnMap = std::unordered_map<std::uint64_t, std::shared_ptr<HubConn<std::string>>>;
  struct Side;
  static const Side kNodeSide;
  static const Side kAgentSide;
  // Registration and unregistration of either kind of agent (see
  // RegisterNodeAgent and UnregisterNodeAgent).
  std::shared_ptr<HubConn<std::string>> Register(const Side& side, std::uint64_t id,
                                                 std::shared_ptr<AgentConnection> conn);
  void Unregister(const Side& side, std::uint64_t id, const std::shared_ptr<HubConn<std::string>>& conn);
  // Posts the receivers' callback for the id; called under the map's lock,
  // so the callbacks of one agent are queued in the order its entries
  // changed. Nothing once the connections are being closed.
  void FireLocked(Callback callback, std::string key, std::uint64_t id, std::string_view kind);
  // Posts the presence mark (or its clearing) of the agent ahead of its
  // callbacks; also while the connections are being closed. A mark comes
  // with the registration's takeover notice when there is a channel.
  void PostPresenceLocked(const std::string& key, AgentSide side, std::uint64_t id, bool mark,
                          const std::string& registration = "");
  // Renews the marks of every agent held here (checker thread).
  void RenewPresence();
  // Every live connection record (both maps).
  std::vector<std::shared_ptr<HubConn<std::string>>> AllConnections() const;
  bool NoConnections() const;
  // Wakes CloseConnections after an entry left a map; called outside the
  // maps' locks.
  void NoteRemoved();

  shared::logger::LoggerPtr log_;
  const std::chrono::milliseconds node_status_timeout_;

  mutable std::shared_mutex nodes_mu_;
  ConnMap nodes_;

  mutable std::shared_mutex agents_mu_;
  ConnMap agents_;

  std::shared_ptr<const AgentHubReceiversRelay> receivers_;
  std::shared_ptr<AgentPresence> presence_;
  const std::chrono::milliseconds takeover_hold_;
  std::shared_ptr<shared::logger::RecordLimit> records_;
  std::chrono::steady_clock::time_point presence_renewed_{};

  std::shared_ptr<shared::utils::TaskLane> callbacks_;

  std::atomic<bool> started_{false};
  std::atomic<bool> shutdown_{false};
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread checker_;

  // Set by CloseConnections under both maps' locks: registrations from then
  // on are told to go away at once.
  bool closing_ = false;
  std::mutex closed_mu_;
  std::condition_variable closed_cv_;
};

}  // namespace tavok::application::agenthub
