#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "internal/interfaces/http/request_context.hpp"

namespace tavok::interfaces::http::middleware {

// A fixed-window request budget per client address, kept in memory behind
// one lock. Windows are measured on a monotonic clock, so a change of the
// wall clock neither opens nor stretches one.
class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds kCleanupInterval{60};

  // clock: where "now" comes from (steady_clock::now unless given).
  // cleanup_thread: once started, run the clean-up task on its own thread
  // every 60 s.
  RateLimiter(int limit, std::chrono::steady_clock::duration window, Clock clock = nullptr, bool cleanup_thread = true);
  ~RateLimiter();

  // Starts the clean-up thread (where there is one); once. A request
  // counted before is refused (NotStarted): without the clean-up the
  // entries of every address that ever called would stay for good.
  void Start();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // The middleware; it refers to this limiter, which must outlive the routes
  // that use it (the process keeps its one limiter for its whole life).
  HandlerFunc Limit();

  // Counts one request of the key: true when admitted. A refused request is
  // not counted and does not move the window.
  bool Allow(const std::string& key);

  // Drops every entry whose window ended before now.
  void Cleanup();

  // Stops and joins the clean-up thread; the destructor does it too.
  void Stop();

  std::size_t Size() const;

 private:
  struct Entry {
    int count = 0;
    std::chrono::steady_clock::time_point reset_time;
  };

  std::chrono::steady_clock::time_point Now() const;
  void CleanupLoop();

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  const int limit_;
  const std::chrono::steady_clock::duration window_;
  const Clock clock_;
  const bool cleanup_thread_wanted_;
  bool started_ = false;  // under mu_

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread cleanup_thread_;
};

// The process's limiter: `limit` requests per `window` per client address,
// with its clean-up task (which Start starts).
std::shared_ptr<RateLimiter> NewRateLimiter(int limit, std::chrono::steady_clock::duration window);

inline constexpr std::string_view kRateLimitMessage = "rate limit exceeded, please try again later";

}  // namespace tavok::interfaces::http::middleware
