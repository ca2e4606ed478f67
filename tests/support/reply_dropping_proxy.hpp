#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavok::testing {

// A TCP relay on 127.0.0.1 in front of a server (Redis) that can lose the
// server's answers: while DropReplies is on, the first bytes the server
// sends back on a connection are thrown away and the connection is cut, so
// the client sees a failure for a command the server did run. That is what
// a crash, a restart or a network cut after the command leaves behind.
class ReplyDroppingProxy {
 public:
  ReplyDroppingProxy(std::string upstream_host, std::uint16_t upstream_port);
  ~ReplyDroppingProxy();
  ReplyDroppingProxy(const ReplyDroppingProxy&) = delete;
  ReplyDroppingProxy& operator=(const ReplyDroppingProxy&) = delete;

  std::uint16_t Port() const { return port_; }
  // "EVALSHA" loses the answers to scripts; an empty marker loses nothing.
  // With `times`, only that many answers are lost.
  void DropRepliesTo(std::string marker, int times = -1) {
    std::lock_guard lock(mu_);
    marker_ = std::move(marker);
    drop_budget_ = times;
  }
  // Replies thrown away so far.
  int Dropped() const { return dropped_.load(); }
  // The next `times` requests that hold the marker never reach the server:
  // the connection is cut as they are sent, so the client sees a failure
  // for a command that did not run.
  void CutRequestsTo(std::string marker, int times) {
    std::lock_guard lock(mu_);
    cut_marker_ = std::move(marker);
    cut_budget_ = times;
  }
  // Requests cut so far.
  int Cut() const { return cut_.load(); }

 private:
  void AcceptLoop();
  void Relay(int client, int server);

  std::string upstream_host_;
  std::uint16_t upstream_port_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string marker_;
  int drop_budget_ = -1;
  std::atomic<int> dropped_{0};
  std::string cut_marker_;
  int cut_budget_ = 0;
  std::atomic<int> cut_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> relays_;
  std::vector<int> sockets_;
};

}  // namespace tavok::testing
