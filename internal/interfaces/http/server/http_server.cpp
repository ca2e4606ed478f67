/*
 * Runs the server's life cycle: Listen parses the address and opens the acceptor, Serve lends the
 * calling thread and its helpers to the io_context, and Shutdown drains or cuts the sessions and
 * then stops that context. The steps share the listening and shut_down flags under state_mu, while
 * the session list has its own mutex and condition variable. Work on the acceptor or a session is
 * posted to its executor rather than done on the calling thread.
 */
#include "internal/interfaces/http/server/http_server.hpp"

#include <charconv>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "internal/interfaces/http/server/server_core.hpp"
#include "internal/interfaces/http/server/session.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/thread_name.hpp"

namespace tavok::interfaces::http::server {

namespace detail {

// After a forced shutdown, how long to give the closes to run.
constexpr std::chrono::milliseconds kForcedCloseGrace{200};

// Lowers the first letter only, so a system message reads on after a colon: "Address already in
// use" becomes "address already in use".
std::string Lowered(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace detail

using namespace detail;

struct HttpServer::Impl : ServerCore {
  using ServerCore::ServerCore;

  std::mutex state_mu;
  bool shut_down = false;
  bool forced = false;

  // Dropping the work guard alone would let run() finish its pending work first; stop() makes it
  // return without waiting for that. Both Shutdown and the destructor call this, so it has to bear
  // being repeated.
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
      // The deadline has already passed, so sessions still open are closed by force, with at most
      // the short grace period spent waiting.
      Shutdown(Clock::now());
    } catch (...) {  // a destructor reports nothing; the connections are closed either way
    }
  }
  impl_->StopIo();
  // Running handlers finish and post their completions into the stopped
  // io_context, which drops them when it is destroyed after this.
  impl_->workers->Join();
  impl_->workers.reset();
}

std::uint16_t HttpServer::Port() const { return impl_->port.load(); }

void HttpServer::Listen() {
  auto& s = *impl_;
  const std::string& address = s.opts.address;
  // The last colon splits host from port, so "[::1]:8080" gives "[::1]" and "8080"; the brackets
  // come off below, because make_address wants the bare address.
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    throw shared::errors::Error("listen tcp " + address + ": address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  unsigned port_number = 0;
  auto [end, pec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port_number);
  // The whole text must be digits: "80a" stops early and is refused, as are an empty port and
  // 65536.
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
      // Not a literal address, so the name is looked up, blocking the caller, and the first result
      // is used.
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
  // Closes the half-opened acceptor before building the error, so a failed step leaves no socket
  // behind.
  auto fail = [&](const char* op, const beast::error_code& ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return shared::errors::Error("listen tcp " + shown + ": " + op + ": " + Lowered(ec.message()));
  };

  beast::error_code ec;
  s.acceptor.open(endpoint.protocol(), ec);
  if (ec) throw fail("socket", ec);
  // Must precede bind; it lets a restarted server take the port while old connections linger in
  // TIME_WAIT.
  s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) throw fail("setsockopt", ec);
  s.acceptor.bind(endpoint, ec);
  if (ec) throw fail("bind", ec);
  s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw fail("listen", ec);
  s.acceptor.non_blocking(true, ec);  // the accept loop drains a burst without blocking
  if (ec) throw fail("fcntl", ec);
  // Read back from the socket, since a requested port 0 is replaced by the one the system chose.
  s.port = s.acceptor.local_endpoint().port();
  std::lock_guard lock(s.state_mu);
  s.listening = true;
}

void HttpServer::Serve() {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.state_mu);
    if (!s.listening) throw shared::errors::Error("http server: Serve called before Listen");
    // A Shutdown that finished first leaves nothing to serve.
    if (s.shut_down) return;
    // Without the guard, run() would return whenever no operation was pending.
    s.work.emplace(net::make_work_guard(s.ioc));
    // The request workers start with the server, not when it is built.
    s.workers->Start();
  }
  net::post(s.acceptor.get_executor(), [&s] {
    s.DoAccept();
    s.Sweep();
  });

  // An exception from a completion handler leaves run(), which may be entered again without a
  // restart; the loop logs it and keeps the thread serving.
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
  // The caller counts as one of the n threads, so n = 4 starts three more.
  threads.reserve(static_cast<std::size_t>(n - 1));
  for (int i = 1; i < n; ++i)
    threads.push_back(
        shared::utils::NamedThread(shared::utils::PoolThreadName("http-io", static_cast<std::size_t>(i)), run));
  // The caller is the first I/O thread.
  shared::utils::NameThisThread("http-io-0");
  run();
  for (auto& t : threads) t.join();
}

void HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.state_mu);
    if (s.shut_down) {
      // A repeated call reports the outcome of the first: the same error if it was forced,
      // otherwise nothing.
      if (s.forced) throw shared::errors::Error("context deadline exceeded");
      return;
    }
  }
  // Set before the snapshot is taken, so the flag is already visible while idle sessions are being
  // closed.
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
    // Waits on the session list itself; the result is false only if sessions remain at the
    // deadline.
    drained = s.cv.wait_until(lock, deadline, [&s] { return s.sessions.empty(); });
  }
  if (!drained) {
    // Contexts are cancelled ahead of the closes, so handlers waiting on them can begin to give
    // up.
    s.cancel_all();
    for (auto& session : s.Snapshot()) {
      net::post(session->Executor(), [session] { session->Close(); });
    }
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, kForcedCloseGrace, [&s] { return s.sessions.empty(); });
  }
  {
    // Recorded only after the drain, and before the io threads are released, so whoever sees Serve
    // return also finds the outcome set.
    std::lock_guard lock(s.state_mu);
    s.shut_down = true;
    s.forced = !drained;
  }
  s.StopIo();
  if (!drained) throw shared::errors::Error("context deadline exceeded");
}

}  // namespace tavok::interfaces::http::server
