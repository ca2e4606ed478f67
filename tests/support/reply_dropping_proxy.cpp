/*
 * Relays TCP connections between clients and an upstream server, and breaks chosen ones. One
 * thread accepts, and each connection then has its own thread in Relay, which can drop a request
 * before the upstream sees it, or pass it on and lose the reply. mu_ guards the markers, budgets,
 * sockets and relay threads.
 */
#include "tests/support/reply_dropping_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

#include "tests/support/socket_io.hpp"

namespace tavok::testing {

ReplyDroppingProxy::ReplyDroppingProxy(std::string upstream_host, std::uint16_t upstream_port)
    : upstream_host_(std::move(upstream_host)), upstream_port_(upstream_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("proxy: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener_, 64) != 0) {
    throw std::runtime_error("proxy: bind");
  }
  socklen_t len = sizeof(addr);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ReplyDroppingProxy::~ReplyDroppingProxy() {
  stopping_.store(true);
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> relays;
  {
    // The accept thread has ended, so no relay can be added now. The shutdowns wake the relays,
    // which are swapped out and joined without the lock because Relay takes mu_ itself.
    std::lock_guard lock(mu_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    relays.swap(relays_);
  }
  for (auto& t : relays) t.join();
  // Closed only after the joins: a relay still running could otherwise use a descriptor number
  // already given to another socket.
  for (int fd : sockets_) ::close(fd);
}

void ReplyDroppingProxy::AcceptLoop() {
  while (!stopping_.load()) {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(upstream_port_);
    ::inet_pton(AF_INET, upstream_host_.c_str(), &addr.sin_addr);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(server);
      ::close(client);
      continue;
    }
    std::lock_guard lock(mu_);
    sockets_.push_back(client);
    sockets_.push_back(server);
    relays_.emplace_back([this, client, server] { Relay(client, server); });
  }
}

void ReplyDroppingProxy::Relay(int client, int server) {
  char buf[16384];
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  bool armed = false;  // the next answer is to be lost
  while (!stopping_.load()) {
    if (::poll(fds, 2, 200) < 0) break;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(client, buf, sizeof(buf), 0);
      if (n <= 0) break;
      bool cut = false;
      {
        std::lock_guard lock(mu_);
        const std::string_view sent(buf, static_cast<std::size_t>(n));
        // A budget of 0 loses nothing and a negative one is never counted down. With 2, the first
        // match leaves 1; the second leaves 0 and clears the marker.
        if (!marker_.empty() && sent.find(marker_) != std::string_view::npos && drop_budget_ != 0) {
          armed = true;
          if (drop_budget_ > 0 && --drop_budget_ == 0) marker_.clear();
        }
        if (cut_budget_ > 0 && sent.find(cut_marker_) != std::string_view::npos) {
          --cut_budget_;
          cut = true;
        }
      }
      if (cut) {
        cut_.fetch_add(1);
        break;
      }
      if (!SendAll(server, std::string_view(buf, static_cast<std::size_t>(n)))) break;
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(server, buf, sizeof(buf), 0);
      if (n <= 0) break;
      // The request has already gone to the upstream, so its work may be done although the client
      // sees only a closed connection.
      if (armed) {
        dropped_.fetch_add(1);
        break;
      }
      if (!SendAll(client, std::string_view(buf, static_cast<std::size_t>(n)))) break;
    }
  }
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
}

}  // namespace tavok::testing
