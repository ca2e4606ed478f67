#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tavok::testing {

// A loopback TCP relay in front of a real server (MariaDB, Redis), for tests
// of what the server does when that service fails. It starts forwarding both
// ways; Stall makes it stop moving bytes while every connection stays open
// (a service that no longer answers), Refuse closes every connection and
// refuses new ones (a service that is down), and Forward relays again.
class TcpProxy {
 public:
  TcpProxy(std::string target_host, std::uint16_t target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  // The port the relay listens on, on 127.0.0.1.
  std::uint16_t Port() const;

  void Forward();
  void Stall();
  void Refuse();
  // Stalls only the connections that the process `pid` opened (found by
  // their sockets in /proc), now and later; the others go on. Processes
  // that must name their database alike (the deployment scope of their
  // channels) can so share one relay while one of them loses its database.
  void StallClientsOf(int pid);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavok::testing
