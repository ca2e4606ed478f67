#include "internal/interfaces/http/ws/websocket_conn.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/async_base.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "internal/interfaces/http/server/upgrade_transport.hpp"
#include "internal/shared/utils/keyed_executor.hpp"
#include "internal/shared/utils/thread_name.hpp"

namespace tavok::interfaces::http::ws {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// A close frame without a status code reads as this code.
constexpr int kNoStatusReceived = 1005;

// The close frame "going away" (1001) as a server writes it: final, opcode
// close, unmasked, a two-byte payload holding the code.
constexpr std::array<unsigned char, 4> kGoingAwayFrame{0x88, 0x02, 0x03, 0xE9};

bhttp::request<bhttp::empty_body> ToBeastRequest(const Request& request) {
  bhttp::request<bhttp::empty_body> req;
  req.method_string(request.method);
  req.target(request.target);
  req.version(request.version);
  for (const auto& h : request.headers) req.insert(h.name, h.value);
  return req;
}

// Bytes one read may take beyond what the websocket layer asks for.
constexpr std::size_t kReadAheadBytes = 1024;

// Set while a read served from the read-ahead runs its handler on this
// thread: a read that finds more bytes waiting then posts its handler
// instead, so a burst of small frames never nests deeper than one level.
thread_local bool t_completing_read_ahead = false;

// The connection's TCP stream as the websocket layer reads it. The
// websocket layer reads at most about 1.5 KB at a time, so a status report
// (about 1.6 KB) cost two receive calls and a hand-over through the I/O
// queue. Each read here takes what the
// caller asked for plus up to kReadAheadBytes more in one call, and the
// next read is served from what was taken, at once and on the same thread.
class ReadAheadStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit ReadAheadStream(beast::tcp_stream stream) : next_(std::move(stream)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return next_; }
  const beast::tcp_stream& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return net::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto h, const MutableBuffers& b) { ReadOp<MutableBuffers, decltype(h)>(std::move(h), *this, b); },
        handler, buffers);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  template <class MutableBuffers, class Handler>
  class ReadOp : public beast::async_base<Handler, executor_type> {
   public:
    ReadOp(Handler&& handler, ReadAheadStream& s, const MutableBuffers& buffers)
        : beast::async_base<Handler, executor_type>(std::move(handler), s.get_executor()),
          s_(s),
          asked_(net::buffer_size(buffers)) {
      if (s_.ahead_size_ > 0 || asked_ == 0) {
        const std::size_t n =
            net::buffer_copy(buffers, net::buffer(s_.ahead_.data() + s_.ahead_begin_, s_.ahead_size_));
        s_.ahead_begin_ += n;
        s_.ahead_size_ -= n;
        if (t_completing_read_ahead) {
          this->complete(/*is_continuation=*/false, beast::error_code{}, n);
          return;
        }
        // Nothing of this stream is touched after the handler: it may end
        // the connection.
        t_completing_read_ahead = true;
        this->complete_now(beast::error_code{}, n);
        t_completing_read_ahead = false;
        return;
      }
      s_.ahead_begin_ = 0;
      s_.next_.async_read_some(beast::buffers_cat(buffers, net::buffer(s_.ahead_)), std::move(*this));
    }

    void operator()(beast::error_code ec, std::size_t n) {
      if (n > asked_) {
        s_.ahead_size_ = n - asked_;
        n = asked_;
      }
      this->complete_now(ec, n);
    }

   private:
    ReadAheadStream& s_;
    std::size_t asked_;
  };

  beast::tcp_stream next_;
  std::array<char, kReadAheadBytes> ahead_{};
  std::size_t ahead_begin_ = 0;
  std::size_t ahead_size_ = 0;
};

// The websocket layer's closing handshake ends the TCP stream underneath.
template <class Handler>
void async_teardown(beast::role_type role, ReadAheadStream& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace

// One thread running an I/O context of its own, for agent connections
// only. Agents' messages are small and frequent: on the HTTP server's
// I/O context, shared by several threads, nearly every message's
// completion woke a second thread (to wait on the sockets while the first
// ran the handler), which cost more than reading and handling the message.
// A context with one thread never hands over, and its connections need no
// strand.
class AgentIoLoop {
 public:
  AgentIoLoop(std::string name, shared::logger::LoggerPtr log)
      : name_(std::move(name)), log_(std::move(log)), work_(net::make_work_guard(ioc_)) {}
  // Starts the loop's thread; once.
  void Start() {
    std::lock_guard lock(mu_);
    if (stopping_ || thread_.joinable()) return;
    thread_ = shared::utils::NamedThread(name_, [this] { Run(); });
  }
  ~AgentIoLoop() { Stop(); }
  AgentIoLoop(const AgentIoLoop&) = delete;
  AgentIoLoop& operator=(const AgentIoLoop&) = delete;

  net::io_context& Context() { return ioc_; }
  // Runs f on the loop; dropped once the loop is stopped. A handler left in
  // a context whose thread has gone would hold its connection, and the
  // connection holds the loop: neither would ever be freed.
  template <class F>
  void Post(F&& f) {
    std::lock_guard lock(mu_);
    if (!stopped_) net::post(ioc_, std::forward<F>(f));
  }
  void Add(const std::shared_ptr<WebsocketConn>& conn);
  void Remove(const WebsocketConn* conn) {
    std::lock_guard lock(mu_);
    conns_.erase(conn);
  }
  // Closes what connections are left (their pending operations end at
  // once) and joins the thread.
  void Stop();

 private:
  void Run() {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {  // a handler's failure must not end every connection of the loop
        log_->Error("agent websocket I/O loop: handler failed", "error", e.what());
      } catch (...) {
        log_->Error("agent websocket I/O loop: handler failed", "error", "unknown exception");
      }
    }
  }

  // Before the context: destroying the context destroys what waits in it,
  // connections among them, which leave this registry as they go.
  std::mutex mu_;
  std::unordered_map<const WebsocketConn*, std::weak_ptr<WebsocketConn>> conns_;
  bool stopping_ = false;  // Stop was called
  bool stopped_ = false;   // its connections are closed: nothing more is posted
  const std::string name_;
  shared::logger::LoggerPtr log_;
  net::io_context ioc_{1};
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread thread_;
};

namespace {

class Conn final : public WebsocketConn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<AgentIoLoop> loop, beast::tcp_stream stream, Limits limits, std::weak_ptr<Workers> workers)
      : loop_(std::move(loop)),
        ws_(std::move(stream)),
        ping_timer_(ws_.get_executor()),
        deadline_timer_(ws_.get_executor()),
        limits_(limits),
        workers_(std::move(workers)) {}

  ~Conn() override { loop_->Remove(this); }

  // On the loop's thread.
  void Accept(bhttp::request<bhttp::empty_body> req, AcceptHandlers handlers) {
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                   /*keep_alive_pings=*/false});
    ws_.read_message_max(limits_.read_limit);
    ws_.auto_fragment(false);
    ws_.text(true);
    // Deadlines are ours: a handshake that stalls ends at the read deadline.
    read_deadline_ = Clock::now() + limits_.pong_wait;
    ArmDeadline();
    req_ = std::move(req);
    ws_.async_accept(req_, [self = shared_from_this(), handlers = std::move(handlers)](beast::error_code ec) mutable {
      // Answered: its headers would otherwise stay with every connection
      // for its whole life (about a kilobyte per agent).
      self->req_ = {};
      if (ec) {
        self->CloseNetworkOnLoop();
        if (handlers.on_fail) handlers.on_fail(ec.message());
        return;
      }
      self->PostToWorker([self, on_open = std::move(handlers.on_open)] {
        if (on_open) on_open(self);
      });
    });
  }

  void Start(std::shared_ptr<application::agenthub::SendQueue<std::string>> queue, Hooks hooks) override {
    loop_->Post([self = shared_from_this(), queue = std::move(queue), hooks = std::move(hooks)]() {
      self->StartOnLoop(queue, hooks);
    });
  }

  void CloseNetwork() override {
    loop_->Post([self = shared_from_this()] { self->CloseNetworkOnLoop(); });
  }

  // Marked here, before the hub closes the queue, not on the loop: a write
  // that completes in between runs the writer, which would otherwise find
  // the queue closed without the mark and send a plain close, whose Beast
  // reading drops what the agent sent before its answer.
  void GoAway() override {
    going_away_.store(true);
    loop_->Post([self = shared_from_this()] { self->Pump(); });
  }

 private:
  void StartOnLoop(const std::shared_ptr<application::agenthub::SendQueue<std::string>>& queue, const Hooks& hooks) {
    if (started_) return;
    started_ = true;
    queue_ = queue;
    hooks_ = hooks;
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) read_deadline_ = Clock::now() + limits_.pong_wait;
      if (kind == websocket::frame_type::close) OnPeerClose();
    });
    read_deadline_ = Clock::now() + limits_.pong_wait;
    std::weak_ptr<Conn> weak = weak_from_this();
    queue_->SetWaker([weak] {
      if (auto self = weak.lock()) self->loop_->Post([self] { self->Pump(); });
    });
    SchedulePing();
    Pump();  // whatever was queued before the writer existed
    DoRead();
  }

  // ---- reader

  void DoRead() {
    ws_.async_read(read_buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      ReadEnd end;
      end.error = ec.message();
      // After our own "going away" the answer ends the read with the failed
      // echo (see OnPeerClose), not with "closed".
      if (ec == websocket::error::closed || peer_close_seen_) {
        end.peer_closed = true;
        const int code = static_cast<int>(ws_.reason().code);
        end.close_code = code == 0 ? kNoStatusReceived : code;
      }
      const bool posted = PostToWorker([self = shared_from_this(), end] {
        if (self->hooks_.on_read_end) self->hooks_.on_read_end(end);
        // The last hook has run: let go of what the hooks hold.
        self->loop_->Post([self] { self->hooks_ = {}; });
      });
      // With the endpoint stopped no hook runs again, and no handler is
      // running (a read follows its message's handler): let go of the
      // hooks here, or the hub's record and this connection would hold
      // each other for good.
      if (!posted) hooks_ = {};
      return;
    }
    // The previous message has been handled (the read follows its
    // handler), so one taken here keeps the arrival order.
    if (hooks_.on_message_inline) {
      const auto data = read_buf_.cdata();
      bool taken = false;
      try {
        taken = hooks_.on_message_inline(std::string_view(static_cast<const char*>(data.data()), data.size()));
      } catch (...) {  // as on a worker: handlers log their own failures
        taken = true;
      }
      if (taken) {
        read_buf_.consume(read_buf_.size());
        DoRead();
        return;
      }
    }
    std::string payload = beast::buffers_to_string(read_buf_.data());
    read_buf_.consume(read_buf_.size());
    const bool posted = PostToWorker([self = shared_from_this(), payload = std::move(payload)]() mutable {
      if (self->hooks_.on_message) {
        try {
          self->hooks_.on_message(std::move(payload));
        } catch (...) {  // handlers log their own failures; the reader goes on
        }
      }
      self->loop_->Post([self] { self->DoRead(); });
    });
    // The endpoint is stopped: the reader ends here, and so do the hooks.
    if (!posted) hooks_ = {};
  }

  // The pool belongs to the endpoint; a connection that outlives it (at
  // process exit) drops what it reads. Holding it weakly also keeps the
  // pool's last owner off its own threads.
  bool PostToWorker(std::function<void()> task) {
    auto workers = workers_.lock();
    return workers && workers->Post(std::move(task));
  }

  // ---- writer

  void SchedulePing() {
    ping_timer_.expires_after(limits_.ping_period);
    ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->writer_done_) return;
      self->ping_due_ = true;
      self->Pump();
      if (!self->writer_done_) self->SchedulePing();
    });
  }

  void Pump() {
    if (!started_ || writing_ || writer_done_) return;
    if (net_closed_) {
      FinishWriter();
      return;
    }
    if (ping_due_) {
      ping_due_ = false;
      BeginWrite();
      ws_.async_ping({}, [self = shared_from_this()](beast::error_code ec) { self->OnWritten(ec, /*ping=*/true); });
      return;
    }
    // One frame at a time: what waits stays in the bounded queue, so a
    // stalled agent fills it and senders learn so.
    if (!queue_closed_ && queue_->TryPop(current_, queue_closed_)) {
      BeginWrite();
      ws_.async_write(net::buffer(current_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->OnWritten(ec, /*ping=*/false);
      });
      return;
    }
    if (going_away_) {
      WriteGoingAway();
      return;
    }
    if (queue_closed_) {
      BeginWrite();
      ws_.async_close(websocket::close_code::none, [self = shared_from_this()](beast::error_code) {
        self->writing_ = false;
        self->FinishWriter();
      });
    }
  }

  // The shutdown's close. Beast's own close reads and discards every frame
  // until the agent's answer, but what the agent sent before it saw our
  // close (traffic reports among it) must still be handled: so the frame is
  // written straight to the socket and the reader goes on as before until
  // the answer arrives (OnPeerClose). It goes to the socket itself, not
  // through the TCP stream, which allows one write at a time and may be
  // writing Beast's own frame. Only this writer writes frames; the
  // one write Beast may make on its own meanwhile is the pong to an agent's
  // ping, a few bytes, which the socket takes whole unless its send buffer
  // is full, and then the agent is not reading and its close answer will
  // not come either (the shutdown's deadline cuts it).
  void WriteGoingAway() {
    if (peer_close_seen_) {
      // The agent closed first; Beast answers it.
      EndWriter();
      return;
    }
    BeginWrite();
    close_sent_ = true;
    net::async_write(beast::get_lowest_layer(ws_).socket(), net::buffer(kGoingAwayFrame),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->writing_ = false;
                       self->write_deadline_.reset();
                       if (ec) {
                         self->FinishWriter();
                         return;
                       }
                       self->EndWriter();
                     });
  }

  // On the I/O thread, when the agent's close frame has been read, before Beast
  // answers it. After our own close the handshake is complete: our side of
  // the TCP connection ends here, so Beast's answer (a second close frame
  // from us) never goes out; the read then ends and the connection closes.
  void OnPeerClose() {
    peer_close_seen_ = true;
    if (!close_sent_) return;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  }

  void BeginWrite() {
    writing_ = true;
    write_deadline_ = Clock::now() + limits_.write_wait;
    if (write_deadline_ < deadline_at_) ArmDeadline();
  }

  void OnWritten(beast::error_code ec, bool ping) {
    writing_ = false;
    write_deadline_.reset();
    current_.clear();
    if (ec) {
      if (!ping && !net_closed_ && hooks_.on_write_error) hooks_.on_write_error(ec.message());
      FinishWriter();
      return;
    }
    Pump();
  }

  // The writer stops for good: no frame, no ping; the reader goes on.
  void EndWriter() {
    if (writer_done_) return;
    writer_done_ = true;
    ping_timer_.cancel();
    // The queue's owner (the hub's record) holds this connection.
    if (queue_) {
      queue_->SetWaker(nullptr);
      queue_.reset();
    }
  }

  void FinishWriter() {
    EndWriter();
    CloseNetworkOnLoop();
  }

  // ---- deadlines

  Clock::time_point EarliestDeadline() const {
    Clock::time_point at = read_deadline_;
    if (write_deadline_) at = std::min(at, *write_deadline_);
    return at;
  }

  void ArmDeadline() {
    if (net_closed_) return;
    deadline_at_ = EarliestDeadline();
    deadline_timer_.expires_at(deadline_at_);
    deadline_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;  // re-armed or closed
      self->OnDeadline();
    });
  }

  void OnDeadline() {
    const auto now = Clock::now();
    if (now >= read_deadline_ || (write_deadline_ && now >= *write_deadline_)) {
      CloseNetworkOnLoop();
      return;
    }
    ArmDeadline();
  }

  void CloseNetworkOnLoop() {
    if (net_closed_) return;
    net_closed_ = true;
    ping_timer_.cancel();
    deadline_timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    // The writer may be idle: let it see the end.
    if (started_ && !writing_) FinishWriter();
  }

  // First, so that it outlives the socket and timers that run on it.
  std::shared_ptr<AgentIoLoop> loop_;
  websocket::stream<ReadAheadStream> ws_;
  net::steady_timer ping_timer_;
  net::steady_timer deadline_timer_;
  Limits limits_;
  std::weak_ptr<Workers> workers_;
  bhttp::request<bhttp::empty_body> req_;

  Hooks hooks_;
  std::shared_ptr<application::agenthub::SendQueue<std::string>> queue_;
  bool started_ = false;

  beast::flat_buffer read_buf_;

  std::string current_;
  bool writing_ = false;
  bool ping_due_ = false;
  bool queue_closed_ = false;
  bool writer_done_ = false;
  bool net_closed_ = false;
  // Shutdown asked for "going away" (set on the caller's thread, read by
  // the writer); our close frame is out; the agent's close frame has
  // arrived.
  std::atomic<bool> going_away_{false};
  bool close_sent_ = false;
  bool peer_close_seen_ = false;

  Clock::time_point read_deadline_{};
  std::optional<Clock::time_point> write_deadline_;
  Clock::time_point deadline_at_ = Clock::time_point::max();
};

}  // namespace

void AgentIoLoop::Add(const std::shared_ptr<WebsocketConn>& conn) {
  std::lock_guard lock(mu_);
  conns_.emplace(conn.get(), conn);
}

void AgentIoLoop::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  // Closing ends every pending read, write and wait: their handlers run,
  // and then the context runs out of work and its thread leaves.
  net::post(ioc_, [this] {
    std::vector<std::shared_ptr<WebsocketConn>> open;
    {
      std::lock_guard lock(mu_);
      for (auto& [ptr, weak] : conns_) {
        if (auto conn = weak.lock()) open.push_back(std::move(conn));
      }
    }
    for (auto& conn : open) conn->CloseNetwork();
    // What the closes posted still runs; what is posted from here on would
    // find the thread gone.
    std::lock_guard lock(mu_);
    stopped_ = true;
  });
  work_.reset();
  // Always off the loop's own thread: the endpoint's owner stops the
  // workers (and so every loop) before it lets them go, so no connection
  // on a loop is ever a loop's last owner while its thread runs.
  if (thread_.joinable()) thread_.join();
}

struct Workers::Impl {
  Impl(const std::string& kind, std::size_t threads, const shared::logger::LoggerPtr& log)
      : pool(kind + "-ws", threads, log) {
    for (std::size_t i = 0; i < LoopCount(); ++i)
      loops.push_back(std::make_shared<AgentIoLoop>(shared::utils::PoolThreadName(kind + "-io", i), log));
  }
  // How many loops the agents' connections share: one per four cores, at
  // least two and at most four.
  static std::size_t LoopCount() { return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 2, 4); }
  ~Impl() { StopLoops(); }

  void Start() {
    pool.Start();
    for (auto& loop : loops) loop->Start();
    started.store(true, std::memory_order_release);
  }
  std::shared_ptr<AgentIoLoop> NextLoop() { return loops[next.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }
  void StopLoops() {
    for (auto& loop : loops) loop->Stop();
  }

  shared::utils::KeyedExecutor pool;
  std::vector<std::shared_ptr<AgentIoLoop>> loops;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> started{false};
};

Workers::Workers(const std::string& kind, std::size_t threads, shared::logger::LoggerPtr log) {
  if (!log) throw std::invalid_argument("ws::Workers: no logger");
  impl_ = std::make_unique<Impl>(kind, threads, log);
}

std::size_t Workers::ThreadsFor(std::size_t requested) {
  if (requested > 0) return requested;
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() * 2, 4, 32);
}

Workers::~Workers() = default;

void Workers::Start() { impl_->Start(); }

bool Workers::Post(std::function<void()> task) { return impl_->pool.Post(std::move(task)); }

void Workers::Stop() {
  impl_->pool.Stop();
  impl_->StopLoops();
}

UpgradeFunc AcceptWebsocket(Limits limits, std::shared_ptr<Workers> workers, AcceptHandlers handlers) {
  return
      [limits, workers = std::move(workers), handlers = std::move(handlers)](void* transport, const Request& request) {
        auto* t = static_cast<server::UpgradeTransport*>(transport);
        // No loop would ever run the connection: refused, and the failure
        // is the composition's, said once where it is answered.
        if (!workers->impl_->started.load(std::memory_order_acquire)) {
          if (handlers.on_fail) handlers.on_fail("agent websocket workers used before they were started");
          return;
        }
        // The socket leaves the HTTP server's context for one of the agents'
        // loops.
        auto loop = workers->impl_->NextLoop();
        net::ip::tcp::socket& socket = t->stream.socket();
        beast::error_code ec;
        const auto protocol = socket.local_endpoint(ec).protocol();
        const int fd = ec ? -1 : socket.release(ec);
        net::ip::tcp::socket moved(loop->Context());
        if (!ec) moved.assign(protocol, fd, ec);
        if (ec) {
          if (fd >= 0 && !moved.is_open()) ::close(fd);
          if (handlers.on_fail) handlers.on_fail(ec.message());
          return;
        }
        auto conn =
            std::make_shared<Conn>(loop, beast::tcp_stream(std::move(moved)), limits, std::weak_ptr<Workers>(workers));
        loop->Add(conn);
        loop->Post([conn, req = ToBeastRequest(request), handlers]() mutable {
          conn->Accept(std::move(req), std::move(handlers));
        });
      };
}

}  // namespace tavok::interfaces::http::ws
