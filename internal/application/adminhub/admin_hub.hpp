#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/application/agenthub/send_queue.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::application::adminhub {

// Frames a stream may have waiting; one more closes it. Bytes likewise: a
// large fleet's status frame is megabytes, so a stream that does not read
// is closed after a frame or two rather than after 64 of them (it
// reconnects and replays with Last-Event-ID).
inline constexpr std::size_t kSSEQueueCapacity = 64;
inline constexpr std::size_t kSSEQueueBytes = std::size_t{16} << 20;
// What one administrator's replay ring may hold, besides its frame count.
inline constexpr std::size_t kSSEReplayBytes = std::size_t{32} << 20;

// One event-stream frame, "id: ...\nevent: ...\ndata: ...\n\n", shared by
// every stream that receives it.
using Frame = std::shared_ptr<const std::string>;

// The kinds of stream (and of cached frames).
inline constexpr std::string_view kKindNode = "node";
inline constexpr std::string_view kKindAgent = "agent";

// One agent's entry in a status snapshot.
struct AgentStatusData {
  std::string Name;  // left out when empty
  // The status record's JSON text. Agents fill its strings (host names,
  // versions): the text must be written by shared::utils::DumpJSON, so
  // nothing in it can end a browser's script context.
  std::string StatusJSON;
};

// SID to status, for the agents that currently have one (a source that
// holds its few entries whole walks this in order).
using StatusMap = std::map<std::string, AgentStatusData>;

// Takes a snapshot's entries one at a time.
using StatusVisitor = std::function<void(const std::string& sid, const AgentStatusData& data)>;

// Where the status snapshots come from: given SIDs (none: every agent),
// hands the entry of each that has a status to the visitor, in ascending
// SID order and each SID once, as they are read: a large fleet's snapshot
// is written while its statuses are read, never held whole beside its
// frame. Throws on failure, possibly after some entries were handed over.
class StatusQuerier {
 public:
  virtual ~StatusQuerier() = default;
  virtual void VisitBatchStatus(const std::vector<std::string>& sids, const StatusVisitor& visit) = 0;
};
using NodeStatusQuerier = StatusQuerier;
using AgentStatusQuerier = StatusQuerier;

struct AdminHubConfig {
  int MaxConnsPerUser = 0;                     // <= 0: 5
  std::int64_t StatusThrottleMs = 0;           // <= 0: 5000
  std::int64_t AgentBroadcastMs = 0;           // < 1000: 5000
  std::int64_t NodeBroadcastMs = 0;            // < 1000: 5000
  int EventCacheSize = 0;                      // <= 0: 100
  std::chrono::milliseconds EventCacheTTL{0};  // <= 0: 5 minutes
};

// One administrator event stream.
class SSEConn {
 public:
  SSEConn(std::string id, std::uint64_t user_id, std::optional<std::set<std::string>> node_filters,
          std::optional<std::set<std::string>> agent_filters, bool nodes, bool agents, shared::Instant now);

  const std::string ID;
  const std::uint64_t UserID;
  const shared::Instant ConnectedAt;
  // Absent: every node / agent.
  const std::optional<std::set<std::string>> NodeFilters;
  const std::optional<std::set<std::string>> AgentFilters;
  const bool SubscribedToNodes;
  const bool SubscribedToAgents;
  agenthub::SendQueue<Frame> Send{kSSEQueueCapacity, kSSEQueueBytes,
                                  [](const Frame& f) { return f ? f->size() : std::size_t{0}; }};

  // Queues without waiting. A stream whose queue is full is closed by this
  // call (it has fallen too far behind; the browser reconnects and
  // replays); false then, and for a closed stream.
  bool TrySend(Frame frame);
  void Close() { Send.Close(); }
  bool Closed() const { return Send.Closed(); }
  bool ShouldReceive(const std::string& node_sid) const;
  bool ShouldReceiveAgent(const std::string& agent_sid) const;
};

// One frame as the replay cache keeps it.
struct CachedEvent {
  std::string ID;
  std::uint64_t UserID = 0;
  std::string Kind;      // "node" or "agent": the kind of stream it went to
  std::string AgentSID;  // of a single event; empty for snapshots
  Frame Data;
  shared::Instant Timestamp{};
};

// A user's ring of recent frames. Each frame is kept once, however many of
// the user's streams it went to, so a replay never repeats a frame and the
// ring holds its whole size of distinct frames, within max_bytes (the
// oldest frames go first; the newest stays whatever its size).
class SSEEventCache {
 public:
  explicit SSEEventCache(std::size_t capacity, std::size_t max_bytes = kSSEReplayBytes);
  // Keeps the record unless one with its id is already there.
  void Add(CachedEvent event);
  std::size_t Bytes() const;
  // The live records after the one with last_id, oldest first, of the kind
  // and SID asked for (empty: any); nothing when last_id is not among the
  // live records.
  std::vector<CachedEvent> GetEventsAfter(const std::string& last_id, std::string_view kind, std::string_view sid,
                                          std::chrono::milliseconds ttl, shared::Instant now) const;
  // Empties the slots older than the TTL.
  void Cleanup(std::chrono::milliseconds ttl, shared::Instant now);

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::optional<CachedEvent>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
};

// "%d-%d": Unix milliseconds and a sequence that restarts each millisecond.
class EventIDGenerator {
 public:
  std::string Generate();

 private:
  std::mutex mu_;
  std::int64_t last_ms_ = 0;
  std::int64_t sequence_ = 0;
};

// Pushes node and forward-agent events to administrators' browsers: single
// online and offline events, and status snapshots every broadcast interval
// built from the status sources. Every stream is an SSEConn whose bounded
// queue the stream's handler writes out; nothing here waits on a browser.
// Each administrator may hold a few streams and has a short replay cache
// for reconnections with Last-Event-ID.
//
// Threads: callers on any thread; three background threads (clean-up,
// node and agent status loops) started by the constructor and ended by
// Shutdown. Locks: the connection map (reader/writer), then the per-user
// counts; the cache map, then one cache; the id generator and the throttle
// alone. Frames are formatted outside every lock but the one they need.
class AdminHub {
 public:
  // Without a status source of a kind no snapshots of that kind are sent.
  // `records`: the process's record limit; a snapshot whose statuses
  // cannot be read (Redis away) fails every tick alike, so its record goes
  // through it.
  AdminHub(shared::logger::LoggerPtr logger, std::shared_ptr<shared::logger::RecordLimit> records,
           std::optional<AdminHubConfig> config, std::shared_ptr<NodeStatusQuerier> nodes = nullptr,
           std::shared_ptr<AgentStatusQuerier> agents = nullptr);
  ~AdminHub();
  // Starts the clean-up and the two status loops; once. A stream
  // registered before is refused (NotStarted).
  void Start();
  AdminHub(const AdminHub&) = delete;
  AdminHub& operator=(const AdminHub&) = delete;

  // A new stream, or null when the hub is shut down or the user already
  // holds the maximum number of streams. Empty filter lists mean every
  // node / agent.
  std::shared_ptr<SSEConn> RegisterConnWithSubscription(const std::string& conn_id, std::uint64_t user_id,
                                                        const std::vector<std::string>& node_filters,
                                                        const std::vector<std::string>& agent_filters,
                                                        bool subscribe_nodes, bool subscribe_agents);
  // Removes and closes the stream; an unknown id does nothing.
  void UnregisterConn(const std::string& conn_id);
  std::size_t GetConnCount() const;

  void BroadcastNodeOnline(const std::string& node_sid, const std::string& node_name);
  void BroadcastNodeOffline(const std::string& node_sid, const std::string& node_name);
  // Throttled per node.
  void BroadcastNodeStatus(const std::string& node_sid, const std::string& status_json);
  void BroadcastForwardAgentOnline(const std::string& agent_sid, const std::string& agent_name);
  void BroadcastForwardAgentOffline(const std::string& agent_sid, const std::string& agent_name);

  // One status snapshot queued on a stream that just connected.
  void BroadcastNodeStatusToConn(const std::shared_ptr<SSEConn>& conn);
  void BroadcastAgentStatusToConn(const std::shared_ptr<SSEConn>& conn);

  // One tick of the status loops (public so tests can drive them).
  void BroadcastNodeStatusTick();
  void BroadcastAgentStatusTick();
  // One clean-up pass: old throttle entries and cache slots, closed streams.
  void Cleanup();

  // The user's cached frames after last_event_id for a stream of the kind
  // and filters given.
  std::vector<Frame> GetEventsAfter(std::uint64_t user_id, const std::string& last_event_id, std::string_view kind,
                                    const std::vector<std::string>& filter_sids);

  // Ends the loops and closes every stream; once. Later registrations are
  // refused.
  void Shutdown();

  struct Settings {
    int max_conns_per_user;
    std::chrono::milliseconds status_throttle;
    std::chrono::milliseconds agent_broadcast;
    std::chrono::milliseconds node_broadcast;
    std::size_t event_cache_size;
    std::chrono::milliseconds event_cache_ttl;
  };
  const Settings& GetSettings() const { return settings_; }

 private:
  struct Formatted {
    std::string id;
    Frame frame;
    std::string agent_sid;
  };
  std::optional<Formatted> FormatEvent(std::string_view type, const std::string& sid, const std::string& name,
                                       const std::string* data_json);
  void SendToStreams(const Formatted& f, std::string_view type, bool nodes);
  // Queues the frame on the stream; a stream too far behind is closed and
  // its slot freed at once (its browser may reconnect straight away).
  void Deliver(const std::shared_ptr<SSEConn>& conn, const Frame& frame, const char* full_message,
               std::string_view type = {});
  void CacheEvent(std::uint64_t user_id, const Formatted& f, std::string_view kind);
  void StatusTick(bool nodes);
  void StatusToConn(const std::shared_ptr<SSEConn>& conn, bool nodes);
  const std::shared_ptr<StatusQuerier>& Querier(bool nodes) const;
  void RunLoop(std::chrono::milliseconds interval, void (AdminHub::*tick)());

  // The newest unfiltered snapshot of a kind, for a stream that opens
  // within a broadcast interval of it: by a weak link, so it holds no
  // memory of its own once the streams and the replay ring let go of it.
  struct Latest {
    std::mutex build_mu;  // one unfiltered snapshot built for new streams at a time
    std::mutex mu;
    std::string id;
    std::weak_ptr<const std::string> frame;
    shared::Instant made{};
    std::atomic<std::size_t> bytes{0};  // its size: room reserved for the next one
    std::optional<Formatted> Recent(shared::Instant now, std::chrono::milliseconds within);
    void Set(const Formatted& f, shared::Instant now);
  };

  shared::logger::LoggerPtr log_;
  Settings settings_;
  std::shared_ptr<shared::logger::RecordLimit> records_;
  Latest latest_[2];  // nodes, agents

  mutable std::shared_mutex conns_mu_;
  std::unordered_map<std::string, std::shared_ptr<SSEConn>> conns_;
  std::mutex user_conns_mu_;
  std::unordered_map<std::uint64_t, int> user_conns_;

  std::mutex throttle_mu_;
  std::unordered_map<std::string, shared::Instant> throttle_;

  mutable std::shared_mutex caches_mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<SSEEventCache>> caches_;

  EventIDGenerator ids_;

  const std::shared_ptr<NodeStatusQuerier> node_querier_;
  const std::shared_ptr<AgentStatusQuerier> agent_querier_;

  std::atomic<bool> started_{false};
  std::atomic<bool> shutdown_{false};
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::vector<std::thread> loops_;
};

}  // namespace tavok::application::adminhub
