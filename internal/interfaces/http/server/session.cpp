#include "internal/interfaces/http/server/session.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/middleware/redact.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/interfaces/http/server/conn_stream.hpp"
#include "internal/interfaces/http/server/response_head.hpp"
#include "internal/interfaces/http/server/upgrade_transport.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::interfaces::http::server::detail {

constexpr std::size_t kReadChunk = 16 * 1024;
// After refusing a request it has not read in full, the server stops sending
// and reads (and drops) what the client still sends for a short while before
// closing: closing with unread bytes makes the kernel reset the connection,
// and the client may lose the answer (a 413 sent while the body streams in).
constexpr std::chrono::seconds kLingerTime{1};
constexpr std::size_t kLingerBytes = 256 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A letter, then letters, digits, "+", "-" or "." (RFC 3986, section 3.1).
bool IsURIScheme(std::string_view s) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !letter(s.front())) return false;
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; });
}

void SplitTarget(const std::string& target, std::string& path, std::string& query) {
  std::string_view t = target;
  std::size_t q = t.find('?');
  std::string_view p = q == std::string_view::npos ? t : t.substr(0, q);
  if (q != std::string_view::npos) query.assign(t.substr(q + 1));
  // absolute-form ("http://host/path"): keep the path part. Any other
  // target that is not origin-form stays as sent, and the engine refuses
  // it.
  if (!p.empty() && p.front() != '/') {
    const std::size_t scheme = p.find("://");
    if (scheme != std::string_view::npos && IsURIScheme(p.substr(0, scheme))) {
      const std::size_t slash = p.find('/', scheme + 3);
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

Session::Session(ServerCore& srv, tcp::socket socket) : srv_(srv), stream_(std::move(socket)) {
  exec_ = stream_.get_executor();
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) {
    peer_ip_ = ep.address().to_string();
    peer_port_ = ep.port();
  }
}

void Session::Close() {
  if (state_ == State::Closed || state_ == State::Upgraded) return;
  state_ = State::Closed;
  ClearDeadline();
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
  if (stream_writer_) stream_writer_->PeerGone();
}

void Session::DoRead() {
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

void Session::BeginRequest() {
  state_ = State::Reading;
  read_deadline_ = Clock::now() + srv_.opts.read_timeout;
}

void Session::ReadMore() {
  if (state_ == State::Idle) {
    SetDeadline(Clock::now() + (first_request_ ? srv_.opts.read_timeout : srv_.opts.idle_timeout));
  } else {
    SetDeadline(read_deadline_);
  }
  stream_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->OnRead(ec, n); });
}

void Session::OnRead(beast::error_code ec, std::size_t n) {
  if (state_ == State::Closed) return;
  if (ec) {  // end of stream, time-out, reset: nothing to answer
    Close();
    return;
  }
  buffer_.commit(n);
  if (state_ == State::Idle) BeginRequest();
  ParseBuffered();
}

void Session::ParseBuffered() {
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

bool Session::SendContinueIfAsked() {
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

void Session::AnswerParseError(beast::error_code ec) {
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

void Session::Refuse(std::string answer) {
  parser_.reset();
  linger_after_write_ = true;
  WriteResponse(std::move(answer), {}, true);
}

void Session::Dispatch() {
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
  net::post(srv_.workers->Context(),
            [self = shared_from_this(), c = std::move(c), cancel = std::move(cancel), keep_alive]() mutable {
              self->RunHandler(std::move(c), std::move(cancel), keep_alive, /*on_strand=*/false);
            });
}

void Session::RunHandler(std::unique_ptr<Context> owned, shared::Context::Canceller cancel, bool keep_alive,
                         bool on_strand) {
  Context& c = *owned;
  const bool head = c.Method() == "HEAD";
  const int version = c.Req().version;
  auto self = shared_from_this();
  c.SetStreamFactory([self, cancel](Context& cc) { return self->StartStream(cc, cancel); });
  try {
    srv_.engine->Handle(c);
  } catch (...) {
    srv_.log->Error("http: panic serving request", "peer", peer_ip_, "path", middleware::RedactPath(c.Path()), "error",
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
    net::post(exec_,
              [self, upgrade = c.UpgradeHandler(), request = c.Req()]() mutable { self->HandOver(upgrade, request); });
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

void Session::WriteResponse(std::string head, std::string body, bool close) {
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

void Session::OnWrite(beast::error_code ec) {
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

void Session::LingerAndClose() {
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

void Session::Drain() {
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

std::shared_ptr<StreamWriter> Session::StartStream(Context& c, const shared::Context::Canceller& cancel) {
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
  auto writer = std::make_shared<ConnStream>(weak_from_this(), limit, srv_.opts.stream_byte_limit, chunked, cancel);
  writer->Prime(std::move(head));
  net::post(exec_, [self = shared_from_this(), writer] { self->BeginStream(writer); });
  return writer;
}

void Session::BeginStream(const std::shared_ptr<ConnStream>& writer) {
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

void Session::WatchPeer() {
  stream_.async_read_some(net::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (self->state_ == State::Closed) return;
    if (ec) {
      self->Close();
      return;
    }
    self->WatchPeer();
  });
}

void Session::FlushStream() {
  if (state_ != State::Streaming || !stream_writer_) return;
  std::size_t written = 0;
  for (const auto& piece : batch_) written += piece.Size();
  if (written > 0) stream_writer_->Sent(written);
  batch_.clear();
  bool finished = false;
  stream_writer_->TakeBatch(batch_, finished);
  if (batch_.empty()) {
    stream_writing_ = false;
    ArmStreamDeadline();
    if (finished) Close();  // the last chunk is out: the response is complete
    return;
  }
  batch_bufs_.clear();
  for (const auto& piece : batch_) {
    if (!piece.head.empty()) batch_bufs_.emplace_back(piece.head.data(), piece.head.size());
    if (piece.shared) batch_bufs_.emplace_back(piece.shared->data(), piece.shared->size());
    if (!piece.tail.empty()) batch_bufs_.emplace_back(piece.tail.data(), piece.tail.size());
  }
  stream_writing_ = true;
  stream_progress_ = Clock::now();
  stream_unsent_ = UnsentBytes();
  ArmStreamDeadline();
  // The condition runs on the strand between the pieces the write is made
  // of (64 KiB each, as the default one writes): each piece out is progress.
  net::async_write(
      stream_, batch_bufs_,
      [self = shared_from_this(), sent = std::size_t{0}](const beast::error_code& ec, std::size_t n) mutable {
        if (ec) return std::size_t{0};
        if (n > sent) {
          sent = n;
          self->StreamProgress();
        }
        return std::size_t{65536};
      },
      [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (self->state_ == State::Closed) return;
        if (ec) {
          self->Close();
          return;
        }
        self->FlushStream();
      });
}

void Session::StreamProgress() {
  stream_progress_ = Clock::now();
  stream_unsent_ = UnsentBytes();
  ArmStreamDeadline();
}

void Session::ArmStreamDeadline() {
  Clock::time_point at = stream_end_by_;
  if (stream_writing_) at = std::min(at, stream_progress_ + srv_.opts.stream_stall_timeout);
  if (at == Clock::time_point::max()) {
    ClearDeadline();
  } else {
    SetDeadline(at);
  }
}

std::size_t Session::UnsentBytes() {
  int unsent = 0;
  if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &unsent) != 0 || unsent < 0) return 0;
  return static_cast<std::size_t>(unsent);
}

void Session::CloseIfExpired() {
  if (!Expired(NowNs())) return;
  if (state_ == State::Streaming && stream_writing_ && Clock::now() < stream_end_by_) {
    // The write waits for room in the socket, which a slow reader frees a
    // little at a time, less than the kernel waits for before it lets the
    // write on: bytes that left since the last look are progress too.
    const std::size_t unsent = UnsentBytes();
    if (unsent < stream_unsent_) {
      stream_unsent_ = unsent;
      stream_progress_ = Clock::now();
      ArmStreamDeadline();
      return;
    }
    srv_.log->Info("http: event stream stalled, connection closed", "peer", peer_ip_, "port", peer_port_,
                   "unsent_bytes", unsent, "stalled_ms",
                   std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stream_progress_).count());
  }
  Close();
}

void Session::HandOver(const UpgradeFunc& upgrade, const Request& request) {
  if (state_ == State::Closed) return;
  state_ = State::Upgraded;
  srv_.Unregister(this);
  ClearDeadline();
  UpgradeTransport transport{std::move(stream_), std::move(buffer_)};
  try {
    upgrade(&transport, request);
  } catch (...) {
    srv_.log->Error("http: connection upgrade failed", "path", middleware::RedactPath(request.path), "error",
                    std::current_exception());
  }
}

}  // namespace tavok::interfaces::http::server::detail
