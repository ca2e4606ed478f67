/*
 * Turns Beast's asynchronous websocket stream into blocking calls by running a private io_context
 * on the caller's thread until a condition holds or a deadline passes. Handlers therefore run only
 * inside these calls. At most one read is outstanding; it survives a Read that timed out, and the
 * next Read takes it up again. Once closed is set, Send and Read return at once.
 */
#include "tests/support/ws_client.hpp"

#include <poll.h>

#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace tavok::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;

struct WsClient::Impl {
  // Declared before ws, which is built on it and has to be destroyed first.
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buf;
  bool reading = false;
  bool read_done = false;
  // Meaningful only while read_done is set.
  beast::error_code read_ec;
  bool closed = false;
  int close_code = 0;

  // Runs the io_context until `done` or the deadline.
  template <typename Pred>
  void RunUntil(Pred done, Clock::time_point deadline) {
    // An io_context that ran out of work stays stopped, and would run no further handler without a
    // restart.
    ioc.restart();
    while (!done() && Clock::now() < deadline) {
      if (ioc.run_one_until(deadline) == 0) {
        if (ioc.stopped()) ioc.restart();
      }
    }
  }
};

WsClient::WsClient(std::uint16_t port, const std::string& target) : impl_(std::make_unique<Impl>()) {
  net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  beast::get_lowest_layer(impl_->ws).connect(ep);
  websocket::response_type res;
  beast::error_code ec;
  // The response is kept so that a refusal can be reported with its HTTP status and body.
  impl_->ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  if (ec) {
    throw std::runtime_error("websocket handshake failed: status " + std::to_string(res.result_int()) + " " +
                             ec.message() + " body " + res.body());
  }
}

WsClient::~WsClient() {
  // The pending read's handler refers to Impl, so it has to run before Impl is freed.
  Abort();
  // Let a pending read see the close before the stream goes away.
  impl_->RunUntil([this] { return !impl_->reading; }, Clock::now() + std::chrono::seconds(1));
}

bool WsClient::Send(std::string_view text, bool binary) {
  if (impl_->closed) return false;
  beast::error_code ec;
  impl_->ws.binary(binary);
  // A failed write does not set closed; the next Read finds out.
  impl_->ws.write(net::buffer(text.data(), text.size()), ec);
  return !ec;
}

std::optional<WsClient::Message> WsClient::Read(std::chrono::milliseconds within) {
  auto& s = *impl_;
  if (s.closed) return std::nullopt;
  if (!s.reading) {
    s.reading = true;
    s.read_done = false;
    s.ws.async_read(s.buf, [&s](beast::error_code ec, std::size_t) {
      s.reading = false;
      s.read_done = true;
      s.read_ec = ec;
    });
  }
  s.RunUntil([&s] { return s.read_done; }, Clock::now() + within);
  if (!s.read_done) return std::nullopt;  // still pending; the next Read goes on with it
  s.read_done = false;
  if (s.read_ec) {
    s.closed = true;
    // Other errors, such as a dropped connection, leave the code at 0.
    if (s.read_ec == websocket::error::closed) s.close_code = static_cast<int>(s.ws.reason().code);
    return std::nullopt;
  }
  Message m{beast::buffers_to_string(s.buf.data()), s.ws.got_binary()};
  // Without this the next message would be appended to this one.
  s.buf.consume(s.buf.size());
  return m;
}

bool WsClient::WaitIncoming(std::chrono::milliseconds within) {
  // A pending read may already have moved bytes from the socket into the buffer, where poll cannot
  // see them.
  if (impl_->buf.size() > 0) return true;
  pollfd p{};
  p.fd = beast::get_lowest_layer(impl_->ws).socket().native_handle();
  p.events = POLLIN;
  return ::poll(&p, 1, static_cast<int>(within.count())) == 1 && (p.revents & POLLIN) != 0;
}

bool WsClient::Closed() const { return impl_->closed; }

int WsClient::CloseCode() const { return impl_->close_code; }

bool WsClient::WaitClosed(std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  while (!impl_->closed && Clock::now() < deadline) {
    // Messages that arrive meanwhile are thrown away.
    Read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  }
  return impl_->closed;
}

void WsClient::Close(int code) {
  auto& s = *impl_;
  if (s.closed) return;
  bool done = false;
  s.ws.async_close(static_cast<websocket::close_code>(code), [&done](beast::error_code) { done = true; });
  // Also waits for a pending read, whose handler ends once the connection closes.
  s.RunUntil([&] { return done && !s.reading; }, Clock::now() + std::chrono::seconds(2));
  s.closed = true;
}

void WsClient::Abort() {
  beast::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
  impl_->closed = true;
}

}  // namespace tavok::testing
