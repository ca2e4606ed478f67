/*
 * Relays TCP between loopback clients and one target, with a single thread that owns the
 * connection pairs and polls them. The public methods do no socket work themselves: each hands a
 * mode, and perhaps a process id, to that thread under the mutex, wakes it through a pipe and
 * waits until the thread confirms. A test can therefore count on the new behaviour as soon as the
 * call returns. To stall one process only, the thread matches a client's port to a socket inode in
 * /proc and looks for that inode among the process's open descriptors.
 */
#include "tests/support/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/socket_io.hpp"

namespace tavok::testing {

namespace {

// Gives a connected IPv4 socket that the caller must close, or -1 on failure. Only the first
// address found is tried.
int Dial(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd >= 0) {
    // Turns off Nagle's delay, so small relayed requests go to the server at once.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  return fd;
}

// Moves what `from` has to `to`; false when either side is gone.
bool Pump(int from, int to) {
  // One call does one recv. What does not fit the buffer stays in the kernel, and the next poll
  // reports it again.
  char buf[64 * 1024];
  ssize_t n = ::recv(from, buf, sizeof(buf), 0);
  if (n < 0 && errno == EINTR) return true;
  // Zero means the peer ended its sending side. The caller then closes both sockets, so a
  // half-closed connection is not kept.
  if (n <= 0) return false;
  return SendAll(to, std::string_view(buf, static_cast<std::size_t>(n)));
}

// The socket inode of the loopback TCP connection from local port `from`
// to port `to` (the client's end of a relayed connection), 0 when none. A
// local port may repeat towards other ends, and closed connections linger
// without an inode: both ends are matched.
unsigned long SocketInode(std::uint16_t from, std::uint16_t to) {
  // Ports in /proc/net/tcp are hexadecimal after the colon: an address ending in ":1F90" gives
  // 8080.
  const auto port_of = [](const std::string& address) -> unsigned long {
    const auto colon = address.find(':');
    return colon == std::string::npos ? 0 : std::stoul(address.substr(colon + 1), nullptr, 16);
  };
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // The accepted side has a row too, with the two ports swapped, so the order of the comparison
    // picks the client's end.
    if (inode != 0 && port_of(local) == from && port_of(remote) == to) return inode;
  }
  return 0;
}

// Whether the process holds the socket.
bool ProcessHoldsSocket(int pid, unsigned long inode) {
  if (pid <= 0 || inode == 0) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  // With the error code, a process that is gone or whose descriptors cannot be listed gives an
  // empty walk and thus false, not an exception.
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec).string() == wanted) return true;
  }
  return false;
}

// Whether the connection `client`, accepted on `port`, was opened by the
// process.
bool OpenedBy(int client, std::uint16_t port, int pid) {
  if (pid <= 0) return false;
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  if (::getpeername(client, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  return ProcessHoldsSocket(pid, SocketInode(ntohs(peer.sin_port), port));
}

}  // namespace

struct TcpProxy::Impl {
  enum class Mode { Forward, Stall, Refuse };

  struct Pair {
    int client = -1;
    int server = -1;
    bool stalled = false;  // opened by the process whose connections stall

    // Resetting both to -1 makes a second Close harmless and marks the pair for removal in Run.
    void Close() {
      if (client >= 0) ::close(client);
      if (server >= 0) ::close(server);
      client = server = -1;
    }
  };

  std::string target_host;
  std::uint16_t target_port = 0;
  std::uint16_t port = 0;
  int listener = -1;
  int wake[2] = {-1, -1};

  std::mutex mu;
  std::condition_variable cv;
  Mode mode = Mode::Forward;
  int stalled_pid = 0;  // in Forward: this process's connections stall
  bool stop = false;
  // Number of the latest change asked for; `applied` is the latest one the relay thread has taken
  // up. Both start at 0.
  unsigned long requested = 0;
  unsigned long applied = 0;

  std::vector<Pair> pairs;  // the relay thread's own
  std::thread relay;

  // Returns once the relay thread works in the new mode.
  void Set(Mode m, int pid = 0) {
    std::unique_lock lock(mu);
    mode = m;
    stalled_pid = pid;
    // The first change gets number 1, and the wait ends when `applied` reaches 1. A later change
    // that overtakes this one also ends it, since the comparison is "at least".
    const unsigned long want = ++requested;
    const char byte = 1;
    (void)!::write(wake[1], &byte, 1);
    cv.wait(lock, [&] { return applied >= want || stop; });
  }

  void Run() {
    for (;;) {
      Mode current;
      int pid = 0;
      unsigned long generation = 0;
      {
        std::lock_guard lock(mu);
        if (stop) break;
        current = mode;
        pid = stalled_pid;
        generation = requested;
      }
      // Closing comes before `applied` is published, so open connections are already closed when
      // Refuse returns.
      if (current == Mode::Refuse) {
        for (Pair& p : pairs) p.Close();
        pairs.clear();
      }
      // Existing pairs are matched again only after a change. With pid 0 OpenedBy is false, which
      // releases those stalled before. Only this thread writes `applied`, so it may read it here
      // without the lock.
      if (generation != applied) {
        for (Pair& p : pairs) p.stalled = OpenedBy(p.client, port, pid);
      }
      {
        std::lock_guard lock(mu);
        applied = generation;
      }
      cv.notify_all();

      std::vector<pollfd> fds;
      std::vector<std::size_t> polled;  // the pairs behind fds[2...], two each
      fds.push_back({wake[0], POLLIN, 0});
      fds.push_back({listener, POLLIN, 0});
      // Stalled pairs are left out of the poll altogether: their unread bytes would otherwise wake
      // it again and again.
      if (current == Mode::Forward) {
        for (std::size_t i = 0; i < pairs.size(); ++i) {
          if (pairs[i].stalled) continue;
          fds.push_back({pairs[i].client, POLLIN, 0});
          fds.push_back({pairs[i].server, POLLIN, 0});
          polled.push_back(i);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;

      if (fds[0].revents != 0) {
        char drain[64];
        (void)!::read(wake[0], drain, sizeof(drain));
        continue;  // the mode may have changed
      }
      if (fds[1].revents & POLLIN) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client >= 0) {
          // The listener stays open even in Refuse, so a client may see its connect succeed and
          // then the connection close.
          if (current == Mode::Refuse) {
            ::close(client);
          } else if (const int server = Dial(target_host, target_port); server >= 0) {
            pairs.push_back({client, server, OpenedBy(client, port, pid)});
          } else {
            ::close(client);
          }
        }
      }
      if (current != Mode::Forward) continue;
      for (std::size_t i = 2; i + 1 < fds.size(); i += 2) {
        // Maps a descriptor index back to its pair: i = 2 gives polled[0], i = 4 gives polled[1].
        // A pair accepted in this round was appended, so the indexes still hold; removal waits
        // until after the loop.
        Pair& p = pairs[polled[(i - 2) / 2]];
        bool alive = true;
        if (fds[i].revents != 0) alive = Pump(p.client, p.server);
        if (alive && fds[i + 1].revents != 0) alive = Pump(p.server, p.client);
        if (!alive) p.Close();
      }
      std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
    }
    for (Pair& p : pairs) p.Close();
  }
};

TcpProxy::TcpProxy(std::string target_host, std::uint16_t target_port) : impl_(std::make_unique<Impl>()) {
  impl_->target_host = std::move(target_host);
  impl_->target_port = target_port;
  if (::pipe(impl_->wake) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  impl_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left at 0, so the kernel picks a free one, and getsockname reads it back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(impl_->listener, 128) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("proxy listen: ") + std::strerror(errno));
  }
  impl_->port = ntohs(addr.sin_port);
  // Started last, because the thread uses the listener, the pipe and the port without the lock.
  impl_->relay = std::thread([impl = impl_.get()] { impl->Run(); });
}

// Joins the relay thread before closing the listener and the pipe, which it polls until it sees
// `stop`. The thread closes the remaining pairs itself on its way out.
TcpProxy::~TcpProxy() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  const char byte = 1;
  (void)!::write(impl_->wake[1], &byte, 1);
  impl_->cv.notify_all();
  impl_->relay.join();
  ::close(impl_->listener);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

std::uint16_t TcpProxy::Port() const { return impl_->port; }

// Passes pid 0, so it also ends a stall set by StallClientsOf.
void TcpProxy::Forward() { impl_->Set(Impl::Mode::Forward); }
void TcpProxy::Stall() { impl_->Set(Impl::Mode::Stall); }
void TcpProxy::Refuse() { impl_->Set(Impl::Mode::Refuse); }
void TcpProxy::StallClientsOf(int pid) { impl_->Set(Impl::Mode::Forward, pid); }

}  // namespace tavok::testing
