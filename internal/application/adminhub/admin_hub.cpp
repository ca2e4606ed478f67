/*
 * Pushes node and forward-agent events to administrators' open server-sent event streams and keeps
 * recent frames per user for replay. Start must run before a stream can register; it launches
 * three loops, for cleanup and for the two status snapshots. Single events are formatted once and
 * go through SendToStreams; snapshots are written in one pass by WriteSnapshots, on a tick or for
 * one new stream. Both paths cache a frame for the stream's user before trying to send it, and a
 * stream whose queue refuses it is unregistered. Shutdown stops the loops first, then closes the
 * streams.
 */
#include "internal/application/adminhub/admin_hub.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/utils/json_text.hpp"
#include "internal/shared/utils/start_pass.hpp"
#include "internal/shared/utils/thread_name.hpp"

namespace tavok::application::adminhub {

namespace {

using nlohmann::ordered_json;
using shared::utils::DumpJSON;

constexpr int kDefaultMaxConnsPerUser = 5;
constexpr std::chrono::milliseconds kDefaultThrottle{5000};
constexpr std::chrono::milliseconds kDefaultBroadcast{5000};
// Lowest broadcast interval accepted. A smaller setting falls back to the default instead of being
// raised to this: 500 ms becomes 5000 ms, while 1000 ms is kept.
constexpr std::chrono::milliseconds kMinBroadcast{1000};
constexpr std::size_t kDefaultCacheSize = 100;
constexpr std::chrono::milliseconds kDefaultCacheTTL{5 * 60 * 1000};
constexpr std::chrono::milliseconds kMinCleanupInterval{10000};

std::int64_t UnixSeconds(shared::Instant t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// An empty list becomes no filter at all, which lets every SID through. A filter that is present
// therefore has at least one entry, and StatusTick relies on that when it asks for the wanted
// SIDs.
std::optional<std::set<std::string>> FilterSet(const std::vector<std::string>& sids) {
  if (sids.empty()) return std::nullopt;
  return std::set<std::string>(sids.begin(), sids.end());
}

// Turns the optional configuration into usable settings: zero or negative values, and broadcast
// intervals that are too short, are replaced by the defaults, so the rest of the hub need not
// check them.
AdminHub::Settings SettingsOf(const std::optional<AdminHubConfig>& config) {
  const AdminHubConfig c = config.value_or(AdminHubConfig{});
  AdminHub::Settings s{};
  s.max_conns_per_user = c.MaxConnsPerUser <= 0 ? kDefaultMaxConnsPerUser : c.MaxConnsPerUser;
  s.status_throttle = c.StatusThrottleMs <= 0 ? kDefaultThrottle : std::chrono::milliseconds(c.StatusThrottleMs);
  s.agent_broadcast =
      c.AgentBroadcastMs < kMinBroadcast.count() ? kDefaultBroadcast : std::chrono::milliseconds(c.AgentBroadcastMs);
  s.node_broadcast =
      c.NodeBroadcastMs < kMinBroadcast.count() ? kDefaultBroadcast : std::chrono::milliseconds(c.NodeBroadcastMs);
  s.event_cache_size = c.EventCacheSize <= 0 ? kDefaultCacheSize : static_cast<std::size_t>(c.EventCacheSize);
  s.event_cache_ttl = c.EventCacheTTL.count() <= 0 ? kDefaultCacheTTL : c.EventCacheTTL;
  return s;
}

// Builds one server-sent event; the blank line at the end is what completes it for the client, so
// json must not contain a raw line break. The fixed text takes 21 characters, which the 24 extra
// reserved cover. The result is immutable and shared, so queues and caches can hold the same text.
Frame MakeFrame(const std::string& id, std::string_view type, const std::string& json) {
  std::string text;
  text.reserve(id.size() + type.size() + json.size() + 24);
  text.append("id: ").append(id).append("\nevent: ").append(type).append("\ndata: ").append(json).append("\n\n");
  return std::make_shared<const std::string>(std::move(text));
}

// What differs between the node and the forward-agent status loops.
struct LoopTexts {
  std::string_view type;
  // Stored with each cached frame, so that a replay can be limited to node or agent events.
  std::string_view kind;
  const char* source_failed;
  // Log field that carries the number of SIDs asked for.
  const char* count_key;
  const char* full_format_failed;
  const char* filtered_format_failed;
  const char* send_failed;
  const char* initial_failed;
  const char* initial_format_failed;
  const char* initial_send_failed;
};

constexpr LoopTexts kNodeTexts{"nodes:status",
                               kKindNode,
                               "failed to get batch node status",
                               "node_count",
                               "failed to format full batch node SSE event",
                               "failed to format filtered batch node SSE event",
                               "failed to send batch node SSE event, channel full",
                               "failed to get initial node status",
                               "failed to format initial batch node SSE event",
                               "failed to send initial batch node SSE event, channel full"};
constexpr LoopTexts kAgentTexts{"agents:status",
                                kKindAgent,
                                "failed to get batch agent status",
                                "agent_count",
                                "failed to format full batch SSE event",
                                "failed to format filtered batch SSE event",
                                "failed to send batch SSE event, channel full",
                                "failed to get initial agent status",
                                "failed to format initial batch SSE event",
                                "failed to send initial batch SSE event, channel full"};

const LoopTexts& TextsOf(bool nodes) { return nodes ? kNodeTexts : kAgentTexts; }

// A status snapshot's frame, written as its entries arrive (in SID order)
// around the statuses' own JSON text (already escaped for pages), so a
// large fleet's statuses are neither encoded twice nor held whole beside
// the frame: the frame is the one copy a tick makes.
class SnapshotWriter {
 public:
  // `expected` reserves room for the whole frame (the last one's size), so
  // the text is not copied as it grows.
  SnapshotWriter(std::string id, std::string_view type, std::int64_t timestamp, std::size_t expected)
      : id_(std::move(id)) {
    ordered_json head = ordered_json::object();
    head["type"] = std::string(type);
    head["timestamp"] = timestamp;
    std::string head_json = DumpJSON(head);
    // Drops the closing brace of the head, so that the "agents" object can be appended as text
    // inside it: {"type":"nodes:status","timestamp":5} continues as ,"agents":{ and Finish closes
    // both.
    head_json.pop_back();
    text_.reserve(std::max(expected, id_.size() + type.size() + head_json.size() + 64));
    text_.append("id: ").append(id_).append("\nevent: ").append(type).append("\ndata: ");
    text_.append(head_json).append(",\"agents\":{");
  }

  // Appends one entry such as "n1":{"name":"A","status":{...}}. StatusJSON is spliced in as it is,
  // so it must be one valid JSON value without raw line breaks. An exception may leave half an
  // entry behind, after which the text can no longer be used.
  void Add(const std::string& sid, const AgentStatusData& data) {
    if (entries_ > 0) text_.push_back(',');
    ++entries_;
    text_.append(DumpJSON(ordered_json(sid))).append(":{");
    if (!data.Name.empty()) text_.append("\"name\":").append(DumpJSON(ordered_json(data.Name))).push_back(',');
    // An empty status is written as null, which keeps the object valid JSON.
    text_.append("\"status\":").append(data.StatusJSON.empty() ? "null" : data.StatusJSON).push_back('}');
  }

  std::size_t Entries() const { return entries_; }
  const std::string& ID() const { return id_; }

  // Closes the "agents" object and the head, and ends the event with a blank line. The text is
  // moved out, so this can be called once per writer; ID stays readable afterwards.
  Frame Finish() {
    text_.append("}}\n\n");
    // Far less than was reserved (the fleet shrank): not kept for the
    // minutes the replay ring holds the frame.
    if (text_.capacity() > 2 * text_.size() + kShrinkSlack) text_.shrink_to_fit();
    return std::make_shared<const std::string>(std::move(text_));
  }

 private:
  // Unused room tolerated on top of twice the text's size. A text of 100 KiB keeps a capacity of
  // up to 264 KiB and is reallocated to fit beyond that.
  static constexpr std::size_t kShrinkSlack = std::size_t{64} << 10;
  std::string id_;
  std::string text_;
  std::size_t entries_ = 0;
};

// Room for a snapshot about the size of the last one, and a little more.
std::size_t RoomFor(std::size_t last) { return last + last / 16; }

// One snapshot frame being written and the streams it goes to.
struct SnapshotTarget {
  // Borrowed from the stream's own filter or from a key of StatusTick's by_filter map, either of
  // which must outlive the writing.
  const std::set<std::string>* filter = nullptr;  // null: every entry
  std::vector<std::shared_ptr<SSEConn>> conns;
  std::optional<SnapshotWriter> text;  // empty once writing it failed
  const char* format_failed = nullptr;
};

// Writes every target's frame in one pass over the statuses. A frame that
// fails to be written is logged and dropped, the others go on; the
// source's failure is returned (null on success) for the caller to log.
std::exception_ptr WriteSnapshots(const shared::logger::LoggerPtr& log, StatusQuerier& querier,
                                  const std::vector<std::string>& ask, std::vector<SnapshotTarget>& targets) {
  const auto visit = [&log, &targets](const std::string& sid, const AgentStatusData& data) {
    for (auto& target : targets) {
      // Skips a target whose writing has already failed, and one whose filter does not name this
      // SID.
      if (!target.text || (target.filter != nullptr && target.filter->count(sid) == 0)) continue;
      try {
        target.text->Add(sid, data);
      } catch (...) {
        if (target.conns.empty()) {
          log->Error(target.format_failed, "error", std::current_exception());
        } else {
          log->Error(target.format_failed, "error", std::current_exception(), "conn_id", target.conns.front()->ID);
        }
        // The half-written entry makes the frame unusable. Without a text the target is passed
        // over for the remaining entries, and the callers send nothing for it.
        target.text.reset();
      }
    }
  };
  try {
    querier.VisitBatchStatus(ask, visit);
  } catch (...) {
    // The source may have failed midway, so the targets can hold a part of the statuses; both
    // callers return without sending them.
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

// ------------------------------------------------------------------ SSEConn

SSEConn::SSEConn(std::string id, std::uint64_t user_id, std::optional<std::set<std::string>> node_filters,
                 std::optional<std::set<std::string>> agent_filters, bool nodes, bool agents, shared::Instant now)
    : ID(std::move(id)),
      UserID(user_id),
      ConnectedAt(now),
      NodeFilters(std::move(node_filters)),
      AgentFilters(std::move(agent_filters)),
      SubscribedToNodes(nodes),
      SubscribedToAgents(agents) {}

// Ending a stream that cannot keep up avoids a silent gap in its events: what it missed stays in
// the user's cache for a replay. On false, Deliver also takes the stream out of the hub.
bool SSEConn::TrySend(Frame frame) {
  if (Send.TrySend(std::move(frame))) return true;
  Send.Close();  // full (or already closed): the stream ends here
  return false;
}

// A stream without a filter receives every node, provided it subscribed to nodes at all.
bool SSEConn::ShouldReceive(const std::string& node_sid) const {
  return SubscribedToNodes && (!NodeFilters || NodeFilters->count(node_sid) > 0);
}

bool SSEConn::ShouldReceiveAgent(const std::string& agent_sid) const {
  return SubscribedToAgents && (!AgentFilters || AgentFilters->count(agent_sid) > 0);
}

// ------------------------------------------------------------------ cache

namespace {

// An empty slot and a slot without a frame count as zero, so the byte total can be adjusted
// without checking first.
std::size_t FrameBytes(const std::optional<CachedEvent>& slot) { return slot && slot->Data ? slot->Data->size() : 0; }

}  // namespace

// At least one slot is kept, since the ring's positions are taken modulo the number of slots.
SSEEventCache::SSEEventCache(std::size_t capacity, std::size_t max_bytes)
    : slots_(std::max<std::size_t>(capacity, 1)), max_bytes_(max_bytes) {}

// Stores an event at head_, over the oldest one when the ring is full. An ID already held is
// ignored: a user with several streams gets the same frame cached once per stream, and a replay
// should contain it once.
void SSEEventCache::Add(CachedEvent event) {
  std::unique_lock lock(mu_);
  for (const auto& slot : slots_) {
    if (slot && slot->ID == event.ID) return;
  }
  const std::size_t cap = slots_.size();
  // The bytes of the frame about to be overwritten are taken off before the slot changes, and the
  // new frame's are added after, so bytes_ stays the sum over all slots.
  bytes_ -= FrameBytes(slots_[head_]);
  slots_[head_] = std::move(event);
  bytes_ += FrameBytes(slots_[head_]);
  head_ = (head_ + 1) % cap;
  if (size_ < cap) ++size_;
  // Over the byte budget: the oldest frames go, never the one just added.
  while (bytes_ > max_bytes_ && size_ > 1) {
    // head_ is the next slot to write, so the oldest entry lies size_ places before it. With 5
    // slots, head_ 2 and size_ 3 this is (2 + 5 - 3) % 5 = 4, and the entries sit in slots 4, 0
    // and 1.
    auto& oldest = slots_[(head_ + cap - size_) % cap];
    bytes_ -= FrameBytes(oldest);
    oldest.reset();
    --size_;
  }
}

std::size_t SSEEventCache::Bytes() const {
  std::shared_lock lock(mu_);
  return bytes_;
}

// Returns the matching events newer than last_id, oldest first. An empty last_id starts at the
// oldest entry; one that is not found among the unexpired entries gives an empty result. An empty
// kind or sid matches everything.
std::vector<CachedEvent> SSEEventCache::GetEventsAfter(const std::string& last_id, std::string_view kind,
                                                       std::string_view sid, std::chrono::milliseconds ttl,
                                                       shared::Instant now) const {
  std::vector<CachedEvent> out;
  std::shared_lock lock(mu_);
  if (size_ == 0) return out;
  const std::size_t cap = slots_.size();
  bool found = last_id.empty();
  for (std::size_t i = 0; i < size_; ++i) {
    const auto& slot = slots_[(head_ + cap - size_ + i) % cap];
    if (!slot || now - slot->Timestamp > ttl) continue;
    if (!found) {
      // The position is looked for before kind and sid are applied, so an event that those would
      // leave out still marks where to resume. The event with last_id itself is not returned.
      found = slot->ID == last_id;
      continue;
    }
    if (!kind.empty() && slot->Kind != kind) continue;
    // Snapshots are cached with an empty AgentSID and so match only when no sid is asked for.
    if (!sid.empty() && slot->AgentSID != sid) continue;
    out.push_back(*slot);
  }
  return out;
}

// Empties expired slots in place and leaves head_ and size_ alone, so the order of the others is
// kept. Size_ may therefore count empty slots, which GetEventsAfter skips and Add treats as zero
// bytes.
void SSEEventCache::Cleanup(std::chrono::milliseconds ttl, shared::Instant now) {
  std::unique_lock lock(mu_);
  for (auto& slot : slots_) {
    if (slot && now - slot->Timestamp > ttl) {
      bytes_ -= FrameBytes(slot);
      slot.reset();
    }
  }
}

// Forms "<Unix ms>-<sequence>". Two calls in a row within millisecond 1700000000000 give
// 1700000000000-0 and 1700000000000-1; a different millisecond starts again at 0.
std::string EventIDGenerator::Generate() {
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(shared::biztime::NowUTC().time_since_epoch()).count();
  std::lock_guard lock(mu_);
  if (ms == last_ms_) {
    ++sequence_;
  } else {
    last_ms_ = ms;
    sequence_ = 0;
  }
  return std::to_string(last_ms_) + "-" + std::to_string(sequence_);
}

// ------------------------------------------------------------------ hub

AdminHub::AdminHub(shared::logger::LoggerPtr logger, std::shared_ptr<shared::logger::RecordLimit> records,
                   std::optional<AdminHubConfig> config, std::shared_ptr<NodeStatusQuerier> nodes,
                   std::shared_ptr<AgentStatusQuerier> agents)
    : log_(std::move(logger)),
      settings_(SettingsOf(config)),
      records_(std::move(records)),
      node_querier_(std::move(nodes)),
      agent_querier_(std::move(agents)) {
  // StatusTick writes its failures through the record limit without checking it, so a hub without
  // one is refused here. A missing querier is allowed: the status paths then do nothing.
  if (!records_) throw std::invalid_argument("AdminHub: no record limit");
}

// Does nothing on a second call or after Shutdown. The exchange lets just one of several
// concurrent callers start the threads.
void AdminHub::Start() {
  if (shutdown_.load() || started_.exchange(true)) return;
  // Twice the throttle, but at least 10 seconds: a throttle of 5000 ms gives 10000 ms, one of 8000
  // ms gives 16000 ms.
  const auto cleanup = std::max(settings_.status_throttle * 2, kMinCleanupInterval);
  loops_.push_back(
      shared::utils::NamedThread("admin-cleanup", [this, cleanup] { RunLoop(cleanup, &AdminHub::Cleanup); }));
  loops_.push_back(shared::utils::NamedThread(
      "admin-agents", [this] { RunLoop(settings_.agent_broadcast, &AdminHub::BroadcastAgentStatusTick); }));
  loops_.push_back(shared::utils::NamedThread(
      "admin-nodes", [this] { RunLoop(settings_.node_broadcast, &AdminHub::BroadcastNodeStatusTick); }));
}

// The loops use this object's members, so they have to be stopped before those are destroyed.
AdminHub::~AdminHub() { Shutdown(); }

// Calls tick after each wait until Shutdown sets done_. The first tick comes one interval after
// the start, and a tick's own duration adds to the interval, so ticks of one loop do not overlap.
void AdminHub::RunLoop(std::chrono::milliseconds interval, void (AdminHub::*tick)()) {
  std::unique_lock lock(done_mu_);
  while (!done_) {
    // The predicate makes a spurious wake-up wait on; true means shutdown, false that the interval
    // has passed.
    if (done_cv_.wait_for(lock, interval, [this] { return done_; })) return;
    // The tick runs without the lock, so a long one holds up neither the other loops nor Shutdown
    // as it sets done_.
    lock.unlock();
    try {
      (this->*tick)();
    } catch (...) {
      // An exception leaving the thread's function would end the process; logged here, it costs
      // one tick.
      log_->Error("admin event hub loop failed", "error", std::current_exception());
    }
    lock.lock();
  }
}

const std::shared_ptr<StatusQuerier>& AdminHub::Querier(bool nodes) const {
  return nodes ? node_querier_ : agent_querier_;
}

// Throws when the hub was not started, and returns null after Shutdown or when the user is at the
// limit, so the caller has to check the result. conn_id must be unique among the open streams,
// because it is their key.
std::shared_ptr<SSEConn> AdminHub::RegisterConnWithSubscription(const std::string& conn_id, std::uint64_t user_id,
                                                                const std::vector<std::string>& node_filters,
                                                                const std::vector<std::string>& agent_filters,
                                                                bool subscribe_nodes, bool subscribe_agents) {
  // Without the loops the stream would get no status and its connection
  // would never be cleaned up.
  if (!started_.load()) throw shared::utils::NotStarted("administrator event hub");
  if (shutdown_.load()) return nullptr;
  auto conn = std::make_shared<SSEConn>(conn_id, user_id, FilterSet(node_filters), FilterSet(agent_filters),
                                        subscribe_nodes, subscribe_agents, shared::biztime::NowUTC());
  // Both locks are held so that the limit check, the new entry and the count change together.
  // UnregisterConn takes them in the same order; the reverse order in one place could deadlock.
  std::unique_lock conns_lock(conns_mu_);
  std::lock_guard users_lock(user_conns_mu_);
  // A user seen for the first time gets a count of 0 here. With a limit of 5, the fifth stream
  // finds 4 and is accepted, the sixth finds 5 and is refused.
  int& count = user_conns_[user_id];
  if (count >= settings_.max_conns_per_user) {
    log_->Warn("SSE connection limit exceeded", "user_id", user_id, "limit", settings_.max_conns_per_user);
    return nullptr;
  }
  conns_[conn_id] = conn;
  ++count;
  log_->Debug("SSE connection registered", "conn_id", conn_id, "user_id", user_id, "node_filters", node_filters,
              "agent_filters", agent_filters, "subscribe_nodes", subscribe_nodes, "subscribe_agents", subscribe_agents);
  return conn;
}

// An unknown ID is ignored, so a stream may be unregistered from several places, such as Deliver
// and Cleanup, and its user's count still drops once.
void AdminHub::UnregisterConn(const std::string& conn_id) {
  std::shared_ptr<SSEConn> conn;
  {
    std::unique_lock conns_lock(conns_mu_);
    std::lock_guard users_lock(user_conns_mu_);
    auto it = conns_.find(conn_id);
    if (it == conns_.end()) return;
    // Taken out of the map before the erase, because the stream is still needed below, where it is
    // closed after the locks are released.
    conn = std::move(it->second);
    conns_.erase(it);
    if (auto u = user_conns_.find(conn->UserID); u != user_conns_.end() && u->second > 0) --u->second;
  }
  conn->Close();
  log_->Debug("SSE connection unregistered", "conn_id", conn_id, "user_id", conn->UserID);
}

std::size_t AdminHub::GetConnCount() const {
  std::shared_lock lock(conns_mu_);
  return conns_.size();
}

// Builds the frame of a single event. The status text is parsed and embedded as JSON, so invalid
// text is logged and yields nothing, and the callers then send nothing. The ID is drawn once the
// JSON has succeeded.
std::optional<AdminHub::Formatted> AdminHub::FormatEvent(std::string_view type, const std::string& sid,
                                                         const std::string& name, const std::string* data_json) {
  std::string json;
  try {
    ordered_json event = ordered_json::object();
    event["type"] = std::string(type);
    event["agentId"] = sid;
    if (!name.empty()) event["agentName"] = name;
    event["timestamp"] = UnixSeconds(shared::biztime::NowUTC());
    if (data_json != nullptr && !data_json->empty()) event["data"] = ordered_json::parse(*data_json);
    json = DumpJSON(event);
  } catch (...) {
    log_->Error("failed to format SSE event", "event_type", type, "error", std::current_exception());
    return std::nullopt;
  }
  const std::string id = ids_.Generate();
  return Formatted{id, MakeFrame(id, type, json), sid};
}

// Adds the frame to the user's replay cache, made on first use. The map's lock covers just the
// lookup; the cache has a lock of its own, so adding to it does not hold up other users.
void AdminHub::CacheEvent(std::uint64_t user_id, const Formatted& f, std::string_view kind) {
  std::shared_ptr<SSEEventCache> cache;
  {
    std::unique_lock lock(caches_mu_);
    auto& slot = caches_[user_id];
    if (!slot) slot = std::make_shared<SSEEventCache>(settings_.event_cache_size);
    cache = slot;
  }
  cache->Add(CachedEvent{f.id, user_id, std::string(kind), f.agent_sid, f.frame, shared::biztime::NowUTC()});
}

// Must be called without conns_mu_ held, because a refused frame leads to UnregisterConn, which
// locks it exclusively.
void AdminHub::Deliver(const std::shared_ptr<SSEConn>& conn, const Frame& frame, const char* full_message,
                       std::string_view type) {
  if (conn->TrySend(frame)) return;
  if (type.empty()) {
    log_->Warn(full_message, "conn_id", conn->ID);
  } else {
    log_->Warn(full_message, "conn_id", conn->ID, "event_type", type);
  }
  UnregisterConn(conn->ID);
}

// Picks the matching streams under the shared lock and sends after releasing it, as Deliver
// requires. The shared pointers keep a stream alive if it is unregistered meanwhile.
void AdminHub::SendToStreams(const Formatted& f, std::string_view type, bool nodes) {
  std::vector<std::shared_ptr<SSEConn>> targets;
  {
    std::shared_lock lock(conns_mu_);
    for (const auto& [id, conn] : conns_) {
      if (nodes ? conn->ShouldReceive(f.agent_sid) : conn->ShouldReceiveAgent(f.agent_sid)) targets.push_back(conn);
    }
  }
  for (const auto& conn : targets) {
    // Cached before it is sent, so that a stream ended by a full queue can get this very event on
    // its replay.
    CacheEvent(conn->UserID, f, nodes ? kKindNode : kKindAgent);
    Deliver(conn, f.frame, "failed to send SSE event, channel full", type);
  }
}

void AdminHub::BroadcastNodeOnline(const std::string& node_sid, const std::string& node_name) {
  if (auto f = FormatEvent("node:online", node_sid, node_name, nullptr)) SendToStreams(*f, "node:online", true);
}

void AdminHub::BroadcastNodeOffline(const std::string& node_sid, const std::string& node_name) {
  if (auto f = FormatEvent("node:offline", node_sid, node_name, nullptr)) SendToStreams(*f, "node:offline", true);
}

void AdminHub::BroadcastNodeStatus(const std::string& node_sid, const std::string& status_json) {
  {
    std::lock_guard lock(throttle_mu_);
    const auto now = shared::biztime::NowUTC();
    auto it = throttle_.find(node_sid);
    // A report within the throttle is dropped, not postponed. At 5000 ms, reports at 0, 3 and 5
    // seconds lead to events at 0 and 5. The time of a dropped report is not recorded, so steady
    // reports cannot suppress a node for good.
    if (it != throttle_.end() && now - it->second < settings_.status_throttle) return;
    throttle_[node_sid] = now;
  }
  if (auto f = FormatEvent("node:status", node_sid, "", &status_json)) SendToStreams(*f, "node:status", true);
}

void AdminHub::BroadcastForwardAgentOnline(const std::string& agent_sid, const std::string& agent_name) {
  if (auto f = FormatEvent("agent:online", agent_sid, agent_name, nullptr)) SendToStreams(*f, "agent:online", false);
}

void AdminHub::BroadcastForwardAgentOffline(const std::string& agent_sid, const std::string& agent_name) {
  if (auto f = FormatEvent("agent:offline", agent_sid, agent_name, nullptr)) {
    SendToStreams(*f, "agent:offline", false);
  }
}

void AdminHub::BroadcastNodeStatusTick() { StatusTick(true); }
void AdminHub::BroadcastAgentStatusTick() { StatusTick(false); }

// Sends the current statuses to every subscribed stream: groups the streams under the lock, then
// reads the statuses and writes the frames without it, so that a slow source does not block
// registration.
void AdminHub::StatusTick(bool nodes) {
  const LoopTexts& t = TextsOf(nodes);
  auto querier = Querier(nodes);
  if (!querier) return;
  std::vector<std::shared_ptr<SSEConn>> all;
  std::vector<std::shared_ptr<SSEConn>> filtered;
  std::set<std::string> wanted;
  {
    std::shared_lock lock(conns_mu_);
    if (conns_.empty()) return;
    for (const auto& [id, conn] : conns_) {
      if (!(nodes ? conn->SubscribedToNodes : conn->SubscribedToAgents)) continue;
      const auto& filter = nodes ? conn->NodeFilters : conn->AgentFilters;
      if (filter) {
        filtered.push_back(conn);
        wanted.insert(filter->begin(), filter->end());
      } else {
        all.push_back(conn);
      }
    }
  }
  if (all.empty() && filtered.empty()) return;
  // An empty list asks for the whole fleet, needed as soon as one stream has no filter. Otherwise
  // the union of the filters is asked for, which is not empty here because a filter has at least
  // one SID.
  const std::vector<std::string> ask =
      all.empty() ? std::vector<std::string>(wanted.begin(), wanted.end()) : std::vector<std::string>{};
  Latest& latest = latest_[nodes ? 0 : 1];
  const std::int64_t timestamp = UnixSeconds(shared::biztime::NowUTC());

  // One frame for the unfiltered streams and one per distinct filter (the
  // streams with the same filter share it), all written in one pass over
  // the statuses.
  std::vector<SnapshotTarget> targets;
  if (!all.empty()) {
    targets.push_back(SnapshotTarget{nullptr, std::move(all), std::nullopt, t.full_format_failed});
    targets.back().text.emplace(ids_.Generate(), t.type, timestamp, RoomFor(latest.bytes.load()));
  }
  // Targets point at this map's keys. A std::map does not move its keys when it grows, so the
  // pointers stay valid while the targets are used.
  std::map<std::set<std::string>, std::size_t> by_filter;
  for (auto& conn : filtered) {
    const auto& filter = *(nodes ? conn->NodeFilters : conn->AgentFilters);
    // The current number of targets is the index a new one will get. With an unfiltered target at
    // 0, streams filtered by {a}, {b} and {a} go to targets 1, 2 and 1.
    auto [it, fresh] = by_filter.try_emplace(filter, targets.size());
    if (fresh) {
      targets.push_back(SnapshotTarget{&it->first, {}, std::nullopt, t.filtered_format_failed});
      targets.back().text.emplace(ids_.Generate(), t.type, timestamp, 0);
    }
    targets[it->second].conns.push_back(std::move(conn));
  }
  if (auto failure = WriteSnapshots(log_, *querier, ask, targets)) {
    // The frames may be incomplete, so none is sent this time. The count logged is 0 when the
    // whole fleet was asked for.
    records_->WriteLast(shared::logger::Level::Error, t.source_failed, {}, "error", failure, t.count_key, ask.size());
    return;
  }
  for (auto& target : targets) {
    if (!target.text || target.text->Entries() == 0) continue;  // nothing known: nothing sent
    const Formatted f{target.text->ID(), target.text->Finish(), ""};
    target.text.reset();
    // Just the unfiltered frame is remembered, since it suits any new stream without a filter.
    if (target.filter == nullptr) latest.Set(f, shared::biztime::NowUTC());
    for (const auto& conn : target.conns) {
      CacheEvent(conn->UserID, f, t.kind);
      Deliver(conn, f.frame, t.send_failed);
    }
  }
}

void AdminHub::BroadcastNodeStatusToConn(const std::shared_ptr<SSEConn>& conn) { StatusToConn(conn, true); }
void AdminHub::BroadcastAgentStatusToConn(const std::shared_ptr<SSEConn>& conn) { StatusToConn(conn, false); }

// Gives one stream its first snapshot without waiting for the next tick. An unfiltered stream
// reuses a recent frame where there is one; a filtered stream has its own written and takes no
// build lock.
void AdminHub::StatusToConn(const std::shared_ptr<SSEConn>& conn, bool nodes) {
  const LoopTexts& t = TextsOf(nodes);
  auto querier = Querier(nodes);
  if (!querier || !conn) return;
  const auto& filter = nodes ? conn->NodeFilters : conn->AgentFilters;
  Latest& latest = latest_[nodes ? 0 : 1];
  // One unfiltered snapshot is built at a time: streams opened together
  // (a browser's tabs, reconnections after a restart) wait for it and
  // share it rather than each reading and writing the whole fleet at once.
  std::unique_lock build(latest.build_mu, std::defer_lock);
  if (!filter) {
    build.lock();
    // A frame younger than one broadcast interval is reused together with its ID, so a user's
    // cache that already holds it does not store it twice.
    if (auto recent =
            latest.Recent(shared::biztime::NowUTC(), nodes ? settings_.node_broadcast : settings_.agent_broadcast)) {
      CacheEvent(conn->UserID, *recent, t.kind);
      Deliver(conn, recent->frame, t.initial_send_failed);
      return;
    }
  }
  const std::vector<std::string> ask =
      filter ? std::vector<std::string>(filter->begin(), filter->end()) : std::vector<std::string>{};
  std::vector<SnapshotTarget> targets;
  targets.push_back(SnapshotTarget{filter ? &*filter : nullptr, {conn}, std::nullopt, t.initial_format_failed});
  targets.back().text.emplace(ids_.Generate(), t.type, UnixSeconds(shared::biztime::NowUTC()),
                              filter ? 0 : RoomFor(latest.bytes.load()));
  if (auto failure = WriteSnapshots(log_, *querier, ask, targets)) {
    log_->Error(t.initial_failed, "error", failure, "conn_id", conn->ID);
    return;
  }
  auto& text = targets.back().text;
  if (!text || text->Entries() == 0) return;
  const Formatted f{text->ID(), text->Finish(), ""};
  text.reset();
  // Set while build_mu is still held, so the next stream waiting for it finds this frame instead
  // of building another.
  if (!filter) latest.Set(f, shared::biztime::NowUTC());
  CacheEvent(conn->UserID, f, t.kind);
  Deliver(conn, f.frame, t.initial_send_failed);
}

// The frame is held weakly, so it is available only while a cache, a queue or a sender still keeps
// it; after that the caller builds a new one. With 5000 ms allowed, an age of 4999 ms is accepted
// and 5000 ms is not.
std::optional<AdminHub::Formatted> AdminHub::Latest::Recent(shared::Instant now, std::chrono::milliseconds within) {
  std::lock_guard lock(mu);
  auto frame = this->frame.lock();
  if (!frame || now - made >= within) return std::nullopt;
  return Formatted{id, std::move(frame), ""};
}

void AdminHub::Latest::Set(const Formatted& f, shared::Instant now) {
  std::lock_guard lock(mu);
  id = f.id;
  frame = f.frame;
  made = now;
  // Kept apart from the frame, so the size survives it and can be read without the lock. A last
  // frame of 160000 bytes makes RoomFor reserve 170000.
  bytes.store(f.frame->size());
}

// Collects a user's unexpired frames after last_event_id for a reconnecting stream. A user with no
// cache gets none. With filter_sids the cache is searched once per SID, so snapshots, which carry
// no SID, are left out.
std::vector<Frame> AdminHub::GetEventsAfter(std::uint64_t user_id, const std::string& last_event_id,
                                            std::string_view kind, const std::vector<std::string>& filter_sids) {
  std::shared_ptr<SSEEventCache> cache;
  {
    std::shared_lock lock(caches_mu_);
    auto it = caches_.find(user_id);
    if (it == caches_.end()) return {};
    cache = it->second;
  }
  const auto now = shared::biztime::NowUTC();
  std::vector<Frame> frames;
  if (filter_sids.empty()) {
    for (auto& e : cache->GetEventsAfter(last_event_id, kind, "", settings_.event_cache_ttl, now)) {
      frames.push_back(std::move(e.Data));
    }
    return frames;
  }
  std::unordered_set<std::string> seen;
  for (const auto& sid : filter_sids) {
    for (auto& e : cache->GetEventsAfter(last_event_id, kind, sid, settings_.event_cache_ttl, now)) {
      // Keeps a SID listed twice in the filter from returning its events twice.
      if (seen.insert(e.ID).second) frames.push_back(std::move(e.Data));
    }
  }
  return frames;
}

void AdminHub::Cleanup() {
  const auto now = shared::biztime::NowUTC();
  {
    std::lock_guard lock(throttle_mu_);
    for (auto it = throttle_.begin(); it != throttle_.end();) {
      // An entry older than the throttle no longer holds anything back, so forgetting it changes
      // no decision; it just keeps the map from growing with nodes that have gone quiet.
      it = now - it->second > settings_.status_throttle * 2 ? throttle_.erase(it) : std::next(it);
    }
  }
  {
    // Shared is enough, as the map itself does not change; each cache locks itself for the
    // removal.
    std::shared_lock lock(caches_mu_);
    for (auto& [user, cache] : caches_) cache->Cleanup(settings_.event_cache_ttl, now);
  }
  // The IDs are gathered first, because UnregisterConn locks conns_mu_ exclusively and erases from
  // the map: called inside the loop below, it would deadlock.
  std::vector<std::string> closed;
  {
    std::shared_lock lock(conns_mu_);
    for (const auto& [id, conn] : conns_) {
      if (conn->Closed()) closed.push_back(id);
    }
  }
  for (const auto& id : closed) UnregisterConn(id);
  if (!closed.empty()) log_->Debug("cleaned up closed SSE connections", "count", closed.size());
}

void AdminHub::Shutdown() {
  bool expected = false;
  // Only the first call does the work, so the destructor may follow an explicit Shutdown.
  if (!shutdown_.compare_exchange_strong(expected, true)) return;
  {
    // Set under the mutex the loops wait with; otherwise a loop that had just checked done_ could
    // miss the notification and sleep for a whole interval.
    std::lock_guard lock(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& loop : loops_) {
    if (!loop.joinable()) continue;
    // A thread cannot join itself, so when Shutdown runs on one of the loops, that one is
    // detached; it leaves RunLoop once its tick returns and it sees done_.
    if (loop.get_id() == self) {
      loop.detach();
    } else {
      loop.join();
    }
  }
  std::unordered_map<std::string, std::shared_ptr<SSEConn>> conns;
  {
    std::unique_lock lock(conns_mu_);
    // Emptied in one step, so the streams are closed without the lock and a later UnregisterConn
    // finds nothing to do.
    conns.swap(conns_);
  }
  for (auto& [id, conn] : conns) conn->Close();
}

}  // namespace tavok::application::adminhub
