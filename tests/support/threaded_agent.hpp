#pragma once

// An agent (node or forward) on a thread of its own, for tests of server
// processes: include from test programs only.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/ws_client.hpp"

namespace tavok::testing {

// One agent on a thread of its own: it keeps its websocket read (so pings
// are answered), sends its "status" now and then, answers every probe task
// with a success of 7 ms, and keeps everything the server sent.
class ThreadedAgent {
 public:
  ThreadedAgent(int port, const std::string& target, nlohmann::json status, std::chrono::milliseconds status_every)
      : ws_(static_cast<std::uint16_t>(port), target), status_(std::move(status)), every_(status_every) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ThreadedAgent() {
    stop_ = true;
    thread_.join();
  }

  // How many messages came so far.
  std::size_t Mark() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  // The messages from `from` on that match.
  std::vector<nlohmann::json> Since(std::size_t from, const std::function<bool(const nlohmann::json&)>& match) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (std::size_t i = from; i < frames_.size(); ++i) {
      if (match(frames_[i])) out.push_back(frames_[i]);
    }
    return out;
  }
  void Send(const nlohmann::json& message) {
    std::lock_guard lock(mu_);
    outgoing_.push_back(message.dump());
  }
  bool Closed() const { return closed_.load(); }
  // The close code the server sent (0: none, or a close frame without a
  // status), once Closed.
  int CloseCode() const { return close_code_.load(); }

 private:
  void Run() {
    auto next_status = std::chrono::steady_clock::now();
    while (!stop_) {
      if (!status_.is_null() && std::chrono::steady_clock::now() >= next_status) {
        ws_.Send(status_.dump());
        next_status = every_.count() > 0 ? std::chrono::steady_clock::now() + every_
                                         : std::chrono::steady_clock::time_point::max();
      }
      std::deque<std::string> out;
      {
        std::lock_guard lock(mu_);
        out.swap(outgoing_);
      }
      for (const auto& m : out) ws_.Send(m);
      auto m = ws_.Read(std::chrono::milliseconds(50));
      if (ws_.Closed()) {
        close_code_ = ws_.CloseCode();
        closed_ = true;
        return;
      }
      if (!m) continue;
      nlohmann::json j = nlohmann::json::parse(m->text, nullptr, false);
      if (j.is_object() && j.value("type", "") == "probe_task") {
        ws_.Send(nlohmann::json{{"type", "probe_result"},
                                {"data", {{"task_id", j["data"]["id"]}, {"success", true}, {"latency_ms", 7}}}}
                     .dump());
      }
      std::lock_guard lock(mu_);
      frames_.push_back(std::move(j));
    }
  }

  WsClient ws_;
  nlohmann::json status_;
  std::chrono::milliseconds every_;
  std::mutex mu_;
  std::vector<nlohmann::json> frames_;
  std::deque<std::string> outgoing_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::atomic<int> close_code_{0};
  std::thread thread_;
};

}  // namespace tavok::testing
