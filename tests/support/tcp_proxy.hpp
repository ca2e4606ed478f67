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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavok::testing
