#include "internal/interfaces/http/server/http_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/interfaces/http/context.hpp"
#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/interfaces/http/server/upgrade_transport.hpp"
#include "internal/interfaces/http/status_text.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::interfaces::http::server {

// A named namespace, not an anonymous one: HttpServer::Impl derives from
// the server core, and a type with linkage may not be built on one that has
// none.
namespace detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16 * 1024;
// After refusing a request it has not read in full, the server stops sending
// and reads (and drops) what the client still sends for a short while before
// closing: closing with unread bytes makes the kernel reset the connection,
// and the client may lose the answer (a 413 sent while the body streams in).
constexpr std::chrono::seconds kLingerTime{1};
constexpr std::size_t kLingerBytes = 256 * 1024;
// Accept failures such as running out of descriptors are retried after this.
constexpr std::chrono::milliseconds kAcceptRetry{50};
// Connections taken off the listen queue in one turn of the accept loop.
// One per turn put each accept behind every ready connection's handler: of
// 1,024 clients connecting at once the last waited about a second, its
// first request unread.
constexpr int kAcceptBatch = 256;
// After a forced shutdown, how long to give the closes to run.
constexpr std::chrono::milliseconds kForcedCloseGrace{200};

// Time-outs are deadlines that each connection updates as it moves from
// phase to phase (one relaxed store), and one server timer closes the
// connections whose deadline has passed. Arming a Beast/Asio timer for every
// read and write instead costs a locked timer-queue update and cancel per
// operation on a queue all io threads share: on the loopback benchmark that
// alone held GET /health to 0.6 of a bare Beast server's rate. The price is
// resolution: a time-out fires up to one sweep interval late.
std::chrono::milliseconds SweepInterval(const Options& o) {
  auto shortest = std::min({o.read_timeout, o.write_timeout, o.idle_timeout});
  return std::clamp(shortest / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The Date header, formatted once per second per thread.
std::string_view HttpDate() {
  thread_local std::time_t last = 0;
  thread_local std::array<char, 64> buf{};
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last || len == 0) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {buf.data(), len};
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

void AppendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  std::array<char, 16> num{};
  auto [end, ec] = std::to_chars(num.data(), num.data() + num.size(), status);
  (void)ec;
  out.append(num.data(), end);
  out.push_back(' ');
  std::string_view text = StatusText(status);
  if (text.empty()) {
    out.append("status code ");
    out.append(num.data(), end);
  } else {
    out.append(text);
  }
  out.append("\r\n");
}

// Header values never carry line breaks onto the wire.
void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  for (char ch : name) out.push_back(ch == '\r' || ch == '\n' || ch == ':' ? ' ' : ch);
  out.append(": ");
  for (char ch : value) out.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
  out.append("\r\n");
}

// Headers the server writes itself from the framing it chose.
bool FramingHeader(std::string_view name) {
  return shared::utils::EqualFoldASCII(name, "Content-Length") ||
         shared::utils::EqualFoldASCII(name, "Transfer-Encoding") || shared::utils::EqualFoldASCII(name, "Connection");
}

void AppendUserHeaders(std::string& out, const Context& c, bool& has_date) {
  has_date = false;
  for (const auto& h : c.ResponseHeaders()) {
    if (FramingHeader(h.name)) continue;
    if (shared::utils::EqualFoldASCII(h.name, "Date")) has_date = true;
    AppendHeader(out, h.name, h.value);
  }
}

bool WantsClose(const Context& c) {
  for (const auto& h : c.ResponseHeaders()) {
    if (shared::utils::EqualFoldASCII(h.name, "Connection") && shared::utils::EqualFoldASCII(h.value, "close"))
      return true;
  }
  return false;
}

// The status line and headers of a response. The body, when one goes out,
// is left in the context and written as a second buffer (an answer of
// several kilobytes is not copied behind its head).
std::string SerializeHead(const Context& c, bool head, bool close, int request_version, bool& with_body) {
  int status = c.StatusCode();
  if (status < 100 || status > 999) status = 500;
  const std::string& body = c.ResponseBody();
  with_body = BodyAllowed(status);

  std::string out;
  out.reserve(192 + c.ResponseHeaders().size() * 48);
  AppendStatusLine(out, status);
  bool has_date = false;
  AppendUserHeaders(out, c, has_date);
  if (!has_date) AppendHeader(out, "Date", HttpDate());
  if (with_body) {
    std::array<char, 24> num{};
    auto [end, ec] = std::to_chars(num.data(), num.data() + num.size(), body.size());
    (void)ec;
    AppendHeader(out, "Content-Length", std::string_view(num.data(), static_cast<std::size_t>(end - num.data())));
  }
  if (close) {
    out.append("Connection: close\r\n");
  } else if (request_version == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  with_body = with_body && !head;
  return out;
}

// A plain-text answer the server gives on its own (bad requests).
std::string PlainAnswer(int status, std::string_view text) {
  std::string out;
  AppendStatusLine(out, status);
  AppendHeader(out, "Content-Type", "text/plain; charset=utf-8");
  AppendHeader(out, "Date", HttpDate());
  AppendHeader(out, "Content-Length", std::to_string(text.size()));
  out.append("Connection: close\r\n\r\n");
  out.append(text);
  return out;
}

void SplitTarget(const std::string& target, std::string& path, std::string& query) {
  std::string_view t = target;
  std::size_t q = t.find('?');
  std::string_view p = q == std::string_view::npos ? t : t.substr(0, q);
  if (q != std::string_view::npos) query.assign(t.substr(q + 1));
  // absolute-form ("http://host/path"): keep the path part
  if (!p.empty() && p.front() != '/') {
    std::size_t scheme = p.find("://");
    if (scheme != std::string_view::npos) {
      std::size_t slash = p.find('/', scheme + 3);
      p = slash == std::string_view::npos ? std::string_view("/") : p.substr(slash);
    }
  }
  path.assign(p);
}

// Requests whose framing the server cannot trust (RFC 9112, sections 3.2
// and 6.1 to 6.3). A Transfer-Encoding that does not end in "chunked" leaves
// the body's length unknown (the parser would read no body at all, and serve
// the body as the next request), and HTTP/1.0 knows no transfer codings; a
// request has exactly one Host, and an HTTP/1.1 one must have it.
bool FramingAcceptable(const bhttp::request<bhttp::string_body>& msg, bool chunked) {
  if (msg.find(bhttp::field::transfer_encoding) != msg.end() && (!chunked || msg.version() < 11)) return false;
  const std::size_t hosts = msg.count(bhttp::field::host);
  return hosts <= 1 && (hosts == 1 || msg.version() < 11);
}

std::string Lowered(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

class Session;

// What the sessions share with the server.
struct ServerCore {
  ServerCore(Options o, std::shared_ptr<const Engine> e)
      : opts(std::move(o)),
        engine(std::move(e)),
        ioc(IoThreads(opts)),
        acceptor(net::make_strand(ioc)),
        accept_timer(acceptor.get_executor()),
        sweep_timer(acceptor.get_executor()) {
    auto [ctx, cancel] = shared::Context::Background().WithCancel();
    base_ctx = ctx;
    cancel_all = cancel;
    log = opts.logger ? opts.logger : shared::logger::Get();
    workers = std::make_unique<net::thread_pool>(static_cast<std::size_t>(WorkerThreads(opts)));
  }

  static int IoThreads(const Options& o) {
    if (o.io_threads > 0) return o.io_threads;
    int hw = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(hw / 2, 1, 8);
  }
  static int WorkerThreads(const Options& o) {
    if (o.worker_threads > 0) return o.worker_threads;
    int hw = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(hw * 4, 16, 128);
  }

  void Register(const std::shared_ptr<Session>& s);
  void Unregister(const Session* s);
  std::vector<std::shared_ptr<Session>> Snapshot();
  void DoAccept();
  // Serves an accepted connection.
  void Admit(tcp::socket socket);
  void Sweep();

  Options opts;
  std::shared_ptr<const Engine> engine;
  shared::logger::LoggerPtr log;

  // The registry outlives the io_context: sessions that are still queued in
  // it unregister themselves while it is destroyed.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<const Session*, std::weak_ptr<Session>> sessions;

  shared::Context base_ctx;
  shared::Context::Canceller cancel_all;
  std::atomic<bool> shutting_down{false};

  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor;
  net::steady_timer accept_timer;
  net::steady_timer sweep_timer;
  std::atomic<std::uint16_t> port{0};
  bool listening = false;
  // Destroyed before the io_context: joining it lets running handlers post
  // their last completions while the io_context still exists.
  std::unique_ptr<net::thread_pool> workers;
};

// ------------------------------------------------------------------ streams

// The writer behind Context::Stream: a bounded queue drained by the
// connection's strand. Writers on any thread only queue and, when no flush
// is under way, post one through the session. It keeps nothing of the
// server's I/O loop itself (no executor copy): the last owner may drop it on
// any thread, the server's end included.
class ConnStream final : public StreamWriter {
 public:
  ConnStream(std::weak_ptr<Session> session, std::size_t limit, std::size_t byte_limit, bool chunked,
             shared::Context::Canceller cancel)
      : session_(std::move(session)),
        limit_(limit),
        byte_limit_(byte_limit),
        chunked_(chunked),
        cancel_(std::move(cancel)) {}

  bool Write(std::string data) override {
    std::lock_guard lock(mu_);
    if (closing_ || gone_) return false;
    if (queue_.size() >= limit_) return false;
    if (data.empty()) return true;  // an empty chunk would end the response
    if (held_ > 0 && held_ + data.size() > byte_limit_) return false;
    if (chunked_) {
      char hex[20];
      auto [end, ec] = std::to_chars(hex, hex + sizeof(hex), data.size(), 16);
      (void)ec;
      std::string framed;
      framed.reserve(data.size() + 24);
      framed.append(hex, end);
      framed.append("\r\n");
      framed.append(data);
      framed.append("\r\n");
      held_ += framed.size();
      queue_.push_back(std::move(framed));
    } else {
      held_ += data.size();
      queue_.push_back(std::move(data));
    }
    ScheduleLocked();
    return true;
  }

  void Close() override;

  bool Closed() const override {
    std::lock_guard lock(mu_);
    return closing_ || gone_;
  }

  void OnClose(std::function<void()> callback) override {
    bool now = false;
    {
      std::lock_guard lock(mu_);
      if (fired_) {
        now = true;
      } else {
        on_close_ = std::move(callback);
      }
    }
    if (now && callback) callback();
  }

  // The header block goes first; the first flush is started by the session.
  void Prime(std::string head) {
    std::lock_guard lock(mu_);
    queue_.push_front(std::move(head));
    writing_ = true;
  }

  // On the strand: a batch of `bytes` has been written.
  void Sent(std::size_t bytes) {
    std::lock_guard lock(mu_);
    held_ -= std::min(held_, bytes);
  }

  // On the strand: everything queued so far. `finished` is set when nothing
  // is left and the writer was closed; the flush then ends.
  void TakeBatch(std::vector<std::string>& out, bool& finished) {
    std::lock_guard lock(mu_);
    while (!queue_.empty()) {
      out.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    finished = false;
    if (out.empty()) {
      writing_ = false;
      finished = closing_;
    }
  }

  // The peer went away or the connection failed. The request's context is
  // cancelled before the close callback runs, so the callback sees it so.
  void PeerGone() {
    {
      std::lock_guard lock(mu_);
      gone_ = true;
      queue_.clear();
    }
    cancel_();
    Fire();
  }

 private:
  void ScheduleLocked();

  void Fire() {
    std::function<void()> cb;
    {
      std::lock_guard lock(mu_);
      if (fired_) return;
      fired_ = true;
      cb = std::move(on_close_);
    }
    if (cb) cb();
  }

  std::weak_ptr<Session> session_;
  std::size_t limit_;
  std::size_t byte_limit_;
  bool chunked_;
  shared::Context::Canceller cancel_;

  mutable std::mutex mu_;
  std::deque<std::string> queue_;
  std::size_t held_ = 0;  // bytes queued or being written (the head aside)
  bool closing_ = false;
  bool gone_ = false;
  bool writing_ = false;
  bool fired_ = false;
  std::function<void()> on_close_;
};

// ------------------------------------------------------------------ sessions

// One connection. Everything but RunHandler runs on the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore& srv, tcp::socket socket) : srv_(srv), stream_(std::move(socket)) {
    exec_ = stream_.get_executor();
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      peer_ip_ = ep.address().to_string();
      peer_port_ = ep.port();
    }
  }

  ~Session() { srv_.Unregister(this); }

  const net::any_io_executor& Executor() const { return exec_; }

  void Start() { DoRead(); }

  void CloseIfIdle() {
    if (state_ == State::Idle) Close();
  }

  void Close() {
    if (state_ == State::Closed || state_ == State::Upgraded) return;
    state_ = State::Closed;
    ClearDeadline();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    if (stream_writer_) stream_writer_->PeerGone();
  }

  void FlushStream();
  // On the strand, once the stream's writer is closed: what is left to send
  // gets as long as a response's write. A peer that has stopped reading
  // (the reason a stream is usually ended) would otherwise keep the
  // connection, and the bytes stuck in it, for as long as it stays.
  void EndStreamWithin() {
    if (state_ == State::Streaming) SetDeadline(Clock::now() + srv_.opts.write_timeout);
  }

  // For the sweeper (any thread): whether the current phase's deadline has
  // passed. 0 means no deadline.
  bool Expired(std::int64_t now_ns) const {
    std::int64_t d = deadline_ns_.load(std::memory_order_relaxed);
    return d != 0 && d <= now_ns;
  }

  // On the strand: the sweeper saw the deadline pass; the phase may have
  // moved on since.
  void CloseIfExpired() {
    if (Expired(NowNs())) Close();
  }

  static std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }

 private:
  void SetDeadline(Clock::time_point at) {
    deadline_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count(),
                       std::memory_order_relaxed);
  }
  void ClearDeadline() { deadline_ns_.store(0, std::memory_order_relaxed); }

  enum class State { Idle, Reading, Processing, Writing, Streaming, Closing, Upgraded, Closed };

  void DoRead() {
    state_ = State::Idle;
    continue_sent_ = false;
    head_checked_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(srv_.opts.header_limit, UINT32_MAX)));
    parser_->body_limit(srv_.opts.body_limit);
    parser_->eager(true);
    if (buffer_.size() > 0) {  // a pipelined request is already here
      BeginRequest();
      ParseBuffered();
      return;
    }
    if (srv_.shutting_down.load()) {
      Close();
      return;
    }
    ReadMore();
  }

  void BeginRequest() {
    state_ = State::Reading;
    read_deadline_ = Clock::now() + srv_.opts.read_timeout;
  }

  void ReadMore() {
    if (state_ == State::Idle) {
      SetDeadline(Clock::now() + (first_request_ ? srv_.opts.read_timeout : srv_.opts.idle_timeout));
    } else {
      SetDeadline(read_deadline_);
    }
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(beast::error_code ec, std::size_t n) {
    if (state_ == State::Closed) return;
    if (ec) {  // end of stream, time-out, reset: nothing to answer
      Close();
      return;
    }
    buffer_.commit(n);
    if (state_ == State::Idle) BeginRequest();
    ParseBuffered();
  }

  void ParseBuffered() {
    for (;;) {
      beast::error_code ec;
      std::size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        ec = bhttp::error::header_limit;  // a trailer field longer than any field may be
      }
      buffer_.consume(used);
      if ((!ec || ec == bhttp::error::need_more) && parser_->is_header_done()) {
        if (!head_checked_) {
          head_checked_ = true;
          if (!FramingAcceptable(parser_->get(), parser_->chunked())) {
            Refuse(PlainAnswer(400, "400 Bad Request"));
            return;
          }
        }
        // The parser holds a chunked body's trailer (and a chunk's size
        // line) back until all of it is here: it counts against the header
        // limit like the header section it is.
        if (ec == bhttp::error::need_more && buffer_.size() > srv_.opts.header_limit) ec = bhttp::error::header_limit;
      }
      if (ec == bhttp::error::need_more) {
        if (!SendContinueIfAsked()) ReadMore();
        return;
      }
      if (ec) {
        AnswerParseError(ec);
        return;
      }
      if (parser_->is_done()) {
        Dispatch();
        return;
      }
      if (SendContinueIfAsked()) return;
      if (buffer_.size() == 0 || used == 0) {
        ReadMore();
        return;
      }
    }
  }

  // A client that announced its body with "Expect: 100-continue" waits for
  // the go-ahead before sending it.
  bool SendContinueIfAsked() {
    if (continue_sent_ || !parser_->is_header_done() || parser_->is_done()) return false;
    const auto& msg = parser_->get();
    if (msg.version() < 11) return false;
    auto it = msg.find(bhttp::field::expect);
    if (it == msg.end() || !shared::utils::EqualFoldASCII(it->value(), "100-continue")) return false;
    continue_sent_ = true;
    SetDeadline(Clock::now() + srv_.opts.write_timeout);
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (self->state_ == State::Closed) return;
                       if (ec) {
                         self->Close();
                         return;
                       }
                       if (self->buffer_.size() > 0) {
                         self->ParseBuffered();
                       } else {
                         self->ReadMore();
                       }
                     });
    return true;
  }

  void AnswerParseError(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      Context c(Request{}, shared::Context::Background());
      ErrorResponse(c, 413, "request body too large");
      bool with_body = false;
      Refuse(SerializeHead(c, false, true, 11, with_body) + c.ResponseBody());
    } else if (ec == bhttp::error::header_limit) {
      Refuse(PlainAnswer(431, "431 Request Header Fields Too Large"));
    } else {
      Refuse(PlainAnswer(400, "400 Bad Request"));
    }
  }

  // Answers a request that is not read to its end and closes the connection:
  // whatever follows cannot be told apart from the request's own bytes.
  void Refuse(std::string answer) {
    parser_.reset();
    linger_after_write_ = true;
    WriteResponse(std::move(answer), {}, true);
  }

  void Dispatch() {
    auto& msg = parser_->get();
    Request req;
    req.method.assign(msg.method_string());
    req.target.assign(msg.target());
    SplitTarget(req.target, req.path, req.raw_query);
    req.version = msg.version() == 10 ? 10 : 11;
    req.headers.reserve(12);
    for (const auto& f : msg) req.headers.push_back(HeaderField{std::string(f.name_string()), std::string(f.value())});
    req.body = std::move(msg.body());
    req.peer_ip = peer_ip_;
    req.peer_port = peer_port_;
    bool keep_alive = msg.keep_alive();
    parser_.reset();
    first_request_ = false;
    state_ = State::Processing;
    ClearDeadline();  // a handler may take its time; the write has its own limit
    auto [ctx, cancel] = srv_.base_ctx.WithCancel();
    auto c = std::make_unique<Context>(std::move(req), ctx);
    // Handlers block on MySQL and Redis, so chains run on the worker pool,
    // never on an io thread. The hand-off costs two thread wake-ups per
    // request, which on the loopback benchmark cut GET /health to a third
    // of a bare Beast server's rate (the profile was all futex wake-ups);
    // routes registered as non-blocking, requests their route's probe finds
    // answerable from memory, and requests no route matches run right here
    // instead (see Engine::RunsInline).
    if (srv_.engine->RunsInline(*c)) {
      RunHandler(std::move(c), std::move(cancel), keep_alive, /*on_strand=*/true);
      return;
    }
    net::post(*srv_.workers,
              [self = shared_from_this(), c = std::move(c), cancel = std::move(cancel), keep_alive]() mutable {
                self->RunHandler(std::move(c), std::move(cancel), keep_alive, /*on_strand=*/false);
              });
  }

  // On a worker thread, or on the strand for chains that never block.
  void RunHandler(std::unique_ptr<Context> owned, shared::Context::Canceller cancel, bool keep_alive, bool on_strand) {
    Context& c = *owned;
    const bool head = c.Method() == "HEAD";
    const int version = c.Req().version;
    auto self = shared_from_this();
    c.SetStreamFactory([self, cancel](Context& cc) { return self->StartStream(cc, cancel); });
    try {
      srv_.engine->Handle(c);
    } catch (...) {
      srv_.log->Error("http: panic serving request", "peer", peer_ip_, "path", c.Path(), "error",
                      std::current_exception());
      cancel();
      if (!c.Streaming()) {
        if (on_strand) {
          Close();
        } else {
          net::post(exec_, [self] { self->Close(); });
        }
      }
      return;
    }
    if (c.Streaming()) return;  // the stream owns the connection from here
    cancel();
    if (c.UpgradeHandler() && !c.Written()) {
      net::post(exec_, [self, upgrade = c.UpgradeHandler(), request = c.Req()]() mutable {
        self->HandOver(upgrade, request);
      });
      return;
    }
    bool close = !keep_alive || srv_.shutting_down.load() || WantsClose(c);
    bool with_body = false;
    std::string out = SerializeHead(c, head, close, version, with_body);
    std::string body = with_body ? c.TakeResponseBody() : std::string();
    if (on_strand) {
      WriteResponse(std::move(out), std::move(body), close);
      return;
    }
    net::post(exec_, [self, out = std::move(out), body = std::move(body), close]() mutable {
      self->WriteResponse(std::move(out), std::move(body), close);
    });
  }

  // Head and body go out as two buffers of one gathered write.
  void WriteResponse(std::string head, std::string body, bool close) {
    if (state_ == State::Closed) return;
    state_ = State::Writing;
    out_ = std::move(head);
    out_body_ = std::move(body);
    close_after_write_ = close;
    SetDeadline(Clock::now() + srv_.opts.write_timeout);
    const std::array<net::const_buffer, 2> buffers{net::buffer(out_), net::buffer(out_body_)};
    net::async_write(stream_, buffers,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
  }

  void OnWrite(beast::error_code ec) {
    if (state_ == State::Closed) return;
    if (ec) {
      Close();
      return;
    }
    if (linger_after_write_) {
      LingerAndClose();
      return;
    }
    if (close_after_write_ || srv_.shutting_down.load()) {
      Close();
      return;
    }
    out_.clear();
    out_body_.clear();
    out_body_.shrink_to_fit();  // an idle connection keeps no answer's bytes
    DoRead();
  }

  void LingerAndClose() {
    state_ = State::Closing;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      Close();
      return;
    }
    lingered_ = 0;
    SetDeadline(Clock::now() + kLingerTime);
    Drain();
  }

  void Drain() {
    stream_.async_read_some(net::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (self->state_ == State::Closed) return;
      self->lingered_ += n;
      if (ec || self->lingered_ > kLingerBytes) {
        self->Close();
        return;
      }
      self->Drain();
    });
  }

  // ---- streams

  // On a worker thread, inside the handler.
  std::shared_ptr<StreamWriter> StartStream(Context& c, const shared::Context::Canceller& cancel) {
    const bool chunked = c.Req().version == 11;
    int status = c.StatusCode();
    if (status < 100 || status > 999) status = 200;
    std::string head;
    head.reserve(256);
    AppendStatusLine(head, status);
    bool has_date = false;
    AppendUserHeaders(head, c, has_date);
    if (!has_date) AppendHeader(head, "Date", HttpDate());
    head.append(chunked ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\n");
    head.append("\r\n");
    const std::size_t limit = c.StreamQueueLimit() > 0 ? c.StreamQueueLimit() : srv_.opts.stream_queue_limit;
    auto writer =
        std::make_shared<ConnStream>(weak_from_this(), limit, srv_.opts.stream_byte_limit, chunked, cancel);
    writer->Prime(std::move(head));
    net::post(exec_, [self = shared_from_this(), writer] { self->BeginStream(writer); });
    return writer;
  }

  void BeginStream(const std::shared_ptr<ConnStream>& writer) {
    stream_writer_ = writer;
    if (state_ == State::Closed) {
      writer->PeerGone();
      return;
    }
    state_ = State::Streaming;
    // A stream lasts as long as both ends want it: no read or write limit.
    ClearDeadline();
    WatchPeer();
    FlushStream();
  }

  // Reads (and drops) whatever arrives so that the peer's close is noticed.
  void WatchPeer() {
    stream_.async_read_some(net::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->state_ == State::Closed) return;
      if (ec) {
        self->Close();
        return;
      }
      self->WatchPeer();
    });
  }

  // ---- upgrade

  void HandOver(const UpgradeFunc& upgrade, const Request& request) {
    if (state_ == State::Closed) return;
    state_ = State::Upgraded;
    srv_.Unregister(this);
    ClearDeadline();
    UpgradeTransport transport{std::move(stream_), std::move(buffer_)};
    try {
      upgrade(&transport, request);
    } catch (...) {
      srv_.log->Error("http: connection upgrade failed", "path", request.path, "error", std::current_exception());
    }
  }

  ServerCore& srv_;
  beast::tcp_stream stream_;
  net::any_io_executor exec_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string peer_ip_;
  std::uint16_t peer_port_ = 0;
  State state_ = State::Idle;
  std::atomic<std::int64_t> deadline_ns_{0};
  bool first_request_ = true;
  bool continue_sent_ = false;
  bool head_checked_ = false;
  Clock::time_point read_deadline_{};
  std::string out_;
  std::string out_body_;
  bool close_after_write_ = false;
  // The request was refused before all of it was read.
  bool linger_after_write_ = false;
  std::array<char, 512> discard_{};
  std::size_t lingered_ = 0;

  std::shared_ptr<ConnStream> stream_writer_;
  std::vector<std::string> batch_;
  std::vector<net::const_buffer> batch_bufs_;
};

void ConnStream::Close() {
  {
    std::lock_guard lock(mu_);
    if (closing_ || gone_) return;
    closing_ = true;
    if (chunked_) queue_.emplace_back("0\r\n\r\n");
    ScheduleLocked();
  }
  if (auto s = session_.lock()) net::post(s->Executor(), [s] { s->EndStreamWithin(); });
  Fire();
}

void ConnStream::ScheduleLocked() {
  if (writing_ || gone_) return;
  auto s = session_.lock();
  if (!s) {
    gone_ = true;
    return;
  }
  writing_ = true;
  net::post(s->Executor(), [s] { s->FlushStream(); });
}

void Session::FlushStream() {
  if (state_ != State::Streaming || !stream_writer_) return;
  std::size_t written = 0;
  for (const auto& b : batch_) written += b.size();
  if (written > 0) stream_writer_->Sent(written);
  batch_.clear();
  bool finished = false;
  stream_writer_->TakeBatch(batch_, finished);
  if (batch_.empty()) {
    if (finished) Close();  // the last chunk is out: the response is complete
    return;
  }
  batch_bufs_.clear();
  for (const auto& b : batch_) batch_bufs_.emplace_back(b.data(), b.size());
  net::async_write(stream_, batch_bufs_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (self->state_ == State::Closed) return;
    if (ec) {
      self->Close();
      return;
    }
    self->FlushStream();
  });
}

// ------------------------------------------------------------------ core

void ServerCore::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu);
  sessions.emplace(s.get(), s);
}

void ServerCore::Unregister(const Session* s) {
  std::lock_guard lock(mu);
  if (sessions.erase(s) > 0 && sessions.empty()) cv.notify_all();
}

std::vector<std::shared_ptr<Session>> ServerCore::Snapshot() {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lock(mu);
  out.reserve(sessions.size());
  for (auto& [ptr, weak] : sessions) {
    if (auto s = weak.lock()) out.push_back(std::move(s));
  }
  return out;
}

void ServerCore::Sweep() {
  sweep_timer.expires_after(SweepInterval(opts));
  sweep_timer.async_wait([this](beast::error_code ec) {
    if (ec) return;  // cancelled: the server has stopped
    std::vector<std::shared_ptr<Session>> expired;
    const std::int64_t now = Session::NowNs();
    {
      // A session being destroyed waits for this lock before it leaves the
      // registry, so every pointer in it is safe to read here.
      std::lock_guard lock(mu);
      for (auto& [ptr, weak] : sessions) {
        if (!ptr->Expired(now)) continue;
        if (auto s = weak.lock()) expired.push_back(std::move(s));
      }
    }
    for (auto& s : expired) {
      net::post(s->Executor(), [s] { s->CloseIfExpired(); });
    }
    Sweep();
  });
}

void ServerCore::DoAccept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open() || ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or buffers: try again shortly rather than spin.
      accept_timer.expires_after(kAcceptRetry);
      accept_timer.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && acceptor.is_open()) DoAccept();
      });
      return;
    }
    if (shutting_down.load()) {
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
    Admit(std::move(socket));
    // The rest of a burst now, without waiting a turn each (the acceptor is
    // non-blocking: an empty queue ends the loop; another failure is left to
    // the next asynchronous accept, which reports it).
    for (int taken = 1; taken < kAcceptBatch && !shutting_down.load(); ++taken) {
      tcp::socket more(net::make_strand(ioc));
      beast::error_code more_ec;
      acceptor.accept(more, more_ec);
      if (more_ec) break;
      Admit(std::move(more));
    }
    DoAccept();
  });
}

void ServerCore::Admit(tcp::socket socket) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto s = std::make_shared<Session>(*this, std::move(socket));
  Register(s);
  net::post(s->Executor(), [s] { s->Start(); });
}

}  // namespace detail

using namespace detail;

struct HttpServer::Impl : ServerCore {
  using ServerCore::ServerCore;

  std::mutex state_mu;
  bool shut_down = false;
  bool forced = false;

  void StopIo() {
    work.reset();
    net::post(acceptor.get_executor(), [this] { sweep_timer.cancel(); });
    ioc.stop();
  }
};

HttpServer::HttpServer(Options options, std::shared_ptr<const Engine> engine)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(engine))) {}

HttpServer::~HttpServer() {
  bool need_shutdown = false;
  {
    std::lock_guard lock(impl_->state_mu);
    need_shutdown = impl_->listening && !impl_->shut_down;
  }
  if (need_shutdown) {
    try {
      Shutdown(Clock::now());
    } catch (...) {  // a destructor reports nothing; the connections are closed either way
    }
  }
  impl_->StopIo();
  // Running handlers finish and post their completions into the stopped
  // io_context, which drops them when it is destroyed after this.
  impl_->workers->join();
  impl_->workers.reset();
}


std::uint16_t HttpServer::Port() const { return impl_->port.load(); }

void HttpServer::Listen() {
  auto& s = *impl_;
  const std::string& address = s.opts.address;
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    throw shared::errors::Error("listen tcp " + address + ": address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  unsigned port_number = 0;
  auto [end, pec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port_number);
  if (pec != std::errc() || end != port_text.data() + port_text.size() || port_number > 65535) {
    throw shared::errors::Error("listen tcp: address " + port_text + ": invalid port");
  }

  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), static_cast<std::uint16_t>(port_number));
  } else {
    beast::error_code ec;
    auto ip = net::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(s.ioc);
      auto results = resolver.resolve(host, port_text, ec);
      if (ec || results.empty()) {
        throw shared::errors::Error("listen tcp: lookup " + host + ": " + Lowered(ec ? ec.message() : "no such host"));
      }
      endpoint = results.begin()->endpoint();
    } else {
      endpoint = tcp::endpoint(ip, static_cast<std::uint16_t>(port_number));
    }
  }

  std::string shown = address;
  if (host.empty()) shown = "0.0.0.0" + address.substr(colon);
  auto fail = [&](const char* op, const beast::error_code& ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return shared::errors::Error("listen tcp " + shown + ": " + op + ": " + Lowered(ec.message()));
  };

  beast::error_code ec;
  s.acceptor.open(endpoint.protocol(), ec);
  if (ec) throw fail("socket", ec);
  s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) throw fail("setsockopt", ec);
  s.acceptor.bind(endpoint, ec);
  if (ec) throw fail("bind", ec);
  s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw fail("listen", ec);
  s.acceptor.non_blocking(true, ec);  // the accept loop drains a burst without blocking
  if (ec) throw fail("fcntl", ec);
  s.port = s.acceptor.local_endpoint().port();
  std::lock_guard lock(s.state_mu);
  s.listening = true;
}

void HttpServer::Serve() {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.state_mu);
    if (!s.listening) throw shared::errors::Error("http server: Serve called before Listen");
    if (s.shut_down) return;
    s.work.emplace(net::make_work_guard(s.ioc));
  }
  net::post(s.acceptor.get_executor(), [&s] {
    s.DoAccept();
    s.Sweep();
  });

  auto run = [&s] {
    for (;;) {
      try {
        s.ioc.run();
        return;
      } catch (const std::exception& e) {
        s.log->Error("http server: io thread error", "error", e.what());
      }
    }
  };
  int n = ServerCore::IoThreads(s.opts);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n - 1));
  for (int i = 1; i < n; ++i) threads.emplace_back(run);
  run();
  for (auto& t : threads) t.join();
}

void HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.state_mu);
    if (s.shut_down) {
      if (s.forced) throw shared::errors::Error("context deadline exceeded");
      return;
    }
  }
  s.shutting_down.store(true);
  net::post(s.acceptor.get_executor(), [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.accept_timer.cancel();
  });
  for (auto& session : s.Snapshot()) {
    net::post(session->Executor(), [session] { session->CloseIfIdle(); });
  }

  bool drained = false;
  {
    std::unique_lock lock(s.mu);
    drained = s.cv.wait_until(lock, deadline, [&s] { return s.sessions.empty(); });
  }
  if (!drained) {
    s.cancel_all();
    for (auto& session : s.Snapshot()) {
      net::post(session->Executor(), [session] { session->Close(); });
    }
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, kForcedCloseGrace, [&s] { return s.sessions.empty(); });
  }
  {
    std::lock_guard lock(s.state_mu);
    s.shut_down = true;
    s.forced = !drained;
  }
  s.StopIo();
  if (!drained) throw shared::errors::Error("context deadline exceeded");
}

}  // namespace tavok::interfaces::http::server
