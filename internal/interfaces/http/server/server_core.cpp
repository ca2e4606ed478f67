#include "internal/interfaces/http/server/server_core.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>

#include "internal/interfaces/http/server/session.hpp"

namespace tavok::interfaces::http::server::detail {

// Accept failures such as running out of descriptors are retried after this.
constexpr std::chrono::milliseconds kAcceptRetry{50};
// Connections taken off the listen queue in one turn of the accept loop.
// One per turn put each accept behind every ready connection's handler: of
// 1,024 clients connecting at once the last waited about a second, its
// first request unread.
constexpr int kAcceptBatch = 256;

// Time-outs are deadlines that each connection updates as it moves from
// phase to phase (one relaxed store), and one server timer closes the
// connections whose deadline has passed. Arming a Beast/Asio timer for every
// read and write instead costs a locked timer-queue update and cancel per
// operation on a queue all io threads share: on the loopback benchmark that
// alone held GET /health to 0.6 of a bare Beast server's rate. The price is
// resolution: a time-out fires up to one sweep interval late.
std::chrono::milliseconds SweepInterval(const Options& o) {
  auto shortest = std::min({o.read_timeout, o.write_timeout, o.idle_timeout, o.stream_stall_timeout});
  return std::clamp(shortest / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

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

}  // namespace tavok::interfaces::http::server::detail
