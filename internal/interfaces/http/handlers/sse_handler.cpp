#include "internal/interfaces/http/handlers/sse_handler.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/adminhub/admin_hub.hpp"
#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "internal/shared/utils/random.hpp"
#include "internal/shared/utils/start_pass.hpp"
#include "internal/shared/utils/thread_name.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

using application::adminhub::AdminHub;
using application::adminhub::Frame;
using application::adminhub::SSEConn;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxFilterIDs = 100;
constexpr std::size_t kMaxFilterIDBytes = 32;
constexpr std::string_view kConnected = ": connected\n\n";
constexpr std::string_view kKeepalive = ": keepalive\n\n";

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Hands the frames to the connection as they are: a frame is shared by
// every stream it goes to and by the replay ring, and the connection keeps
// a reference until it is written, so a stream that stops reading holds
// its frames, not copies of them. False when the connection took not all.
bool WriteFrames(StreamWriter& writer, const std::vector<Frame>& frames) {
  for (const auto& f : frames) {
    if (!writer.Write(f)) return false;
  }
  return true;
}

}  // namespace

// Feeds every open stream from one thread.
struct SSEHandlerBase::Pump {
  struct Stream {
    std::shared_ptr<SSEConn> conn;
    std::shared_ptr<StreamWriter> writer;
    std::uint64_t user_id = 0;
    std::string prefix;
    Clock::time_point next_keepalive;
    bool dirty = false;
    bool gone = false;    // the browser went away
    bool ending = false;  // we are ending it
  };

  Pump(std::shared_ptr<AdminHub> hub, shared::logger::LoggerPtr log, std::chrono::milliseconds keepalive)
      : hub(std::move(hub)), log(std::move(log)), keepalive(keepalive) {}

  void Start() {
    std::lock_guard lock(mu);
    if (stopping || thread.joinable()) return;
    thread = shared::utils::NamedThread("sse-feed", [this] { Run(); });
    started.store(true, std::memory_order_release);
  }

  ~Pump() { Stop(); }

  // Joins the thread and ends the streams nobody will feed any more; once.
  // Afterwards a stream handed to Add is ended at once.
  void Stop() {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
    std::map<std::string, std::shared_ptr<Stream>> left;
    {
      std::lock_guard lock(mu);
      left.swap(streams);
    }
    // The wakers and close callbacks point here: detach them. The writers go
    // with the map, so nothing here outlives the connections they write to.
    for (auto& [id, s] : left) {
      s->conn->Send.SetWaker(nullptr);
      s->writer->OnClose([] {});
      s->writer->Close();
    }
  }

  void Add(const std::shared_ptr<SSEConn>& conn, const std::shared_ptr<StreamWriter>& writer, std::uint64_t user_id,
           const std::string& prefix) {
    auto s = std::make_shared<Stream>();
    s->conn = conn;
    s->writer = writer;
    s->user_id = user_id;
    s->prefix = prefix;
    s->next_keepalive = Clock::now() + keepalive;
    s->dirty = true;  // whatever the hub queued before now
    const std::string id = conn->ID;
    {
      std::lock_guard lock(mu);
      if (stopping) {
        writer->Close();
        return;
      }
      streams[id] = s;
    }
    // Both run on other threads (the hub's senders, the connection's
    // strand): they only mark the stream and wake the pump.
    std::weak_ptr<Stream> weak = s;
    conn->Send.SetWaker([this, weak] { Mark(weak, false); });
    writer->OnClose([this, weak] { Mark(weak, true); });
    cv.notify_one();
  }

  void Mark(const std::weak_ptr<Stream>& weak, bool gone) {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(mu);
      if (gone) {
        s->gone = true;
      } else {
        s->dirty = true;
      }
    }
    cv.notify_one();
  }

  std::size_t Count() {
    std::lock_guard lock(mu);
    return streams.size();
  }

  void Run() {
    std::unique_lock lock(mu);
    while (!stopping) {
      Clock::time_point wake = Clock::time_point::max();
      bool work = false;
      const auto now = Clock::now();
      for (const auto& [id, s] : streams) {
        if (s->dirty || s->gone || s->next_keepalive <= now) work = true;
        wake = std::min(wake, s->next_keepalive);
      }
      if (!work) {
        if (wake == Clock::time_point::max()) {
          cv.wait(lock);
        } else {
          cv.wait_until(lock, wake);
        }
        continue;
      }
      // Take the work, then do it without the lock.
      std::vector<std::pair<std::string, std::shared_ptr<Stream>>> batch(streams.begin(), streams.end());
      struct Due {
        std::string id;
        std::shared_ptr<Stream> stream;
        bool keep_alive;
      };
      std::vector<Due> due;
      for (auto& [id, s] : batch) {
        const bool keep_alive = s->next_keepalive <= now;
        if (!s->dirty && !s->gone && !keep_alive) continue;
        if (keep_alive) s->next_keepalive = now + keepalive;
        due.push_back(Due{id, s, keep_alive});
      }
      std::vector<std::string> ended;
      lock.unlock();
      for (auto& d : due) {
        if (Serve(d.id, *d.stream, d.keep_alive)) ended.push_back(d.id);
      }
      lock.lock();
      for (const auto& id : ended) streams.erase(id);
    }
  }

  // One stream's due work; true when the stream is over.
  bool Serve(const std::string& id, Stream& s, bool keep_alive) {
    bool gone = false;
    bool dirty = false;
    {
      std::lock_guard lock(mu);
      gone = s.gone;
      dirty = s.dirty;
      s.dirty = false;
    }
    if (s.ending) return true;
    if (gone) {
      hub->UnregisterConn(id);
      log->Debug(s.prefix + " connection closed by client", "conn_id", id, "user_id", s.user_id);
      return End(s);
    }
    if (dirty) {
      std::vector<Frame> frames;
      const bool closed = s.conn->Send.Drain(frames);
      if (!WriteFrames(*s.writer, frames)) {
        hub->UnregisterConn(id);
        log->Warn(s.prefix + " write error", "conn_id", id, "error", "the connection is closed or too far behind");
        return End(s);
      }
      // Closed by the hub (overflow, unregistration, shutdown): the hub's
      // clean-up owns the registration.
      if (closed) return End(s);
    }
    if (keep_alive) {
      if (!s.writer->Write(std::string(kKeepalive))) {
        hub->UnregisterConn(id);
        log->Warn(s.prefix + " keepalive error", "conn_id", id, "error", "the connection is closed or too far behind");
        return End(s);
      }
    }
    return false;
  }

  bool End(Stream& s) {
    s.ending = true;
    s.conn->Send.SetWaker(nullptr);
    s.writer->Close();
    return true;
  }

  std::shared_ptr<AdminHub> hub;
  shared::logger::LoggerPtr log;
  std::chrono::milliseconds keepalive;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<Stream>> streams;
  bool stopping = false;
  std::atomic<bool> started{false};
  std::thread thread;
};

SSEHandlerBase::SSEHandlerBase(std::shared_ptr<AdminHub> hub, shared::logger::LoggerPtr logger, SSEOptions options)
    : hub_(std::move(hub)),
      log_(std::move(logger)),
      options_(options),
      pump_(std::make_unique<Pump>(hub_, log_, options_.keepalive)) {}

SSEHandlerBase::~SSEHandlerBase() = default;

void SSEHandlerBase::Start() { pump_->Start(); }

void SSEHandlerBase::Stop() { pump_->Stop(); }

std::vector<std::string> SSEHandlerBase::ParseFilterIDs(const Context& c, std::string_view param) const {
  std::vector<std::string> ids;
  const std::string value = c.DefaultQuery(param, "");
  if (value.empty()) return ids;
  std::string_view rest = value;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = TrimSpace(rest.substr(0, comma));
    if (!piece.empty() && piece.size() <= kMaxFilterIDBytes) {
      ids.emplace_back(piece);
      if (ids.size() == kMaxFilterIDs) {
        if (comma != std::string_view::npos) {
          log_->Warn("filter IDs truncated to max limit", "param", param, "max", kMaxFilterIDs);
        }
        break;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

std::string SSEHandlerBase::GenerateConnID() { return shared::utils::RandomUUID(); }

std::optional<std::uint64_t> SSEHandlerBase::GetUserID(const Context& c) { return middleware::GetUserID(c); }

void SSEHandlerBase::SetupSSEResponse(Context& c) {
  c.SetHeader("Content-Type", "text/event-stream");
  c.SetHeader("Cache-Control", "no-cache");
  c.SetHeader("Connection", "keep-alive");
  c.SetHeader("X-Accel-Buffering", "no");
}

void SSEHandlerBase::Serve(Context& c, const SSEStreamKind& kind) {
  // A stream nothing would ever feed.
  if (!pump_->started.load(std::memory_order_acquire)) throw shared::utils::NotStarted("event stream feeder");
  const auto user_id = GetUserID(c);
  if (!user_id) {
    c.JSON(401, nlohmann::json{{"error", "unauthorized"}});
    return;
  }
  const std::vector<std::string> filters = ParseFilterIDs(c, kind.filter_param);
  const std::string last_event_id = c.GetHeader("Last-Event-ID");
  const std::string conn_id = GenerateConnID();

  auto conn =
      hub_->RegisterConnWithSubscription(conn_id, *user_id, kind.nodes ? filters : std::vector<std::string>{},
                                         kind.nodes ? std::vector<std::string>{} : filters, kind.nodes, !kind.nodes);
  if (!conn) {
    c.JSON(429, nlohmann::json{{"error", "too many connections"}});
    return;
  }

  auto initial_write_error = [&](const std::string& error) {
    hub_->UnregisterConn(conn_id);
    log_->Warn("SSE initial write error", "conn_id", conn_id, "error", error);
  };

  SetupSSEResponse(c);
  // Each frame is a write of its own: the connection may take a full hub
  // queue while it still writes what it took before (its bytes are bounded
  // apart, by the server).
  auto writer = c.Stream(200, 2 * application::adminhub::kSSEQueueCapacity);
  if (!writer->Write(std::string(kConnected))) {
    initial_write_error("");
    return;
  }
  log_->Debug(kind.established_log, "conn_id", conn_id, "user_id", *user_id, kind.filters_log_key, filters,
              "last_event_id", last_event_id);

  if (last_event_id.empty()) {
    if (kind.nodes) {
      hub_->BroadcastNodeStatusToConn(conn);
    } else {
      hub_->BroadcastAgentStatusToConn(conn);
    }
  } else {
    // A replay, even an empty one, stands in for the first snapshot: the
    // next status tick brings the current state.
    const auto frames = hub_->GetEventsAfter(*user_id, last_event_id, kind.kind, filters);
    if (!frames.empty()) {
      log_->Info(kind.log_prefix + " replaying missed events", "conn_id", conn_id, "user_id", *user_id, "last_event_id",
                 last_event_id, "event_count", frames.size());
      if (!WriteFrames(*writer, frames)) {
        log_->Warn(kind.log_prefix + " replay write error", "conn_id", conn_id, "error",
                   "the connection is closed or too far behind");
        initial_write_error("");
        writer->Close();
        return;
      }
    }
  }
  pump_->Add(conn, writer, *user_id, kind.log_prefix);
}

void NodeSSEHandler::Events(Context& c) {
  static const SSEStreamKind kNodes{"node_ids",    "node", true, "node SSE", "node SSE connection established",
                                    "node_filters"};
  base_->Serve(c, kNodes);
}

void ForwardAgentSSEHandler::Events(Context& c) {
  static const SSEStreamKind kAgents{
      "agent_ids", "agent", false, "forward agent SSE", "forward agent SSE connection established", "agent_filters"};
  base_->Serve(c, kAgents);
}

}  // namespace tavok::interfaces::http::handlers
