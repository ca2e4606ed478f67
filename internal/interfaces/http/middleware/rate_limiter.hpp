#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/interfaces/http/request_context.hpp"

namespace tavok::interfaces::http::middleware {

// Whom the limiter counts a request against. An IPv4 client (IPv4-mapped
// IPv6 included) by its address; an IPv6 client by its /64, the smallest
// network a provider hands out, so that a host cycling through the
// addresses of its own prefix is one client. A text that is not an
// address (never a resolved client address) is keyed by itself.
struct RateLimitKey {
  enum class Kind : std::uint8_t { kIPv4, kIPv6Prefix, kText };
  Kind kind = Kind::kText;
  std::uint64_t bits = 0;  // the address, the /64, or a hash of the text

  bool operator==(const RateLimitKey&) const = default;
};

RateLimitKey RateLimitKeyOf(std::string_view client_ip);

// A fixed-window request budget per client (RateLimitKey), in memory, in
// shards with a lock each. Windows are measured on a monotonic clock, so a
// change of the wall clock neither opens nor stretches one.
//
// Memory has a bound: at most max_entries clients have an entry of their
// own. A new client whose shard is full is counted in one of the shard's
// shared budgets instead (picked by a hash under a per-process secret):
// nobody's entry is evicted, so a flood of new addresses can neither reset
// an honest client's window nor buy itself a fresh one, and a client in a
// shared budget never gets more than the limit (it may get less, sharing).
class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds kCleanupInterval{60};
  static constexpr std::size_t kShardCount = 16;
  // Clients with an entry of their own: about 7 MiB at the full count.
  static constexpr std::size_t kMaxEntries = 131072;
  // Shared budgets per shard for the clients beyond the cap.
  static constexpr std::size_t kSharedBudgetsPerShard = 4096;

  // clock: where "now" comes from (steady_clock::now unless given).
  // cleanup_thread: once started, run the clean-up on its own thread, one
  // shard at a time, so that every shard is visited every 60 s.
  // max_entries: the cap on clients with an entry of their own (split
  // evenly over the shards, at least one each).
  RateLimiter(int limit, std::chrono::steady_clock::duration window, Clock clock = nullptr, bool cleanup_thread = true,
              std::size_t max_entries = kMaxEntries);
  ~RateLimiter();

  // Starts the clean-up thread (where there is one); once. A request
  // counted before is refused (NotStarted): without the clean-up the
  // entries of every address that ever called would stay until the cap.
  void Start();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // The middleware; it refers to this limiter, which must outlive the routes
  // that use it (the process keeps its one limiter for its whole life).
  HandlerFunc Limit();

  // Counts one request of the client address: true when admitted. A
  // refused request is not counted and does not move the window.
  bool Allow(std::string_view client_ip);

  // Drops every entry whose window ended before now, shard by shard.
  void Cleanup();

  // Stops and joins the clean-up thread; the destructor does it too.
  void Stop();

  // Clients with an entry of their own.
  std::size_t Size() const;

 private:
  // A window not begun yet reads as ended long ago.
  struct Window {
    int count = 0;
    std::chrono::steady_clock::time_point reset_time = std::chrono::steady_clock::time_point::min();
  };
  struct KeyHash {
    std::uint64_t seed;
    std::size_t operator()(const RateLimitKey& key) const noexcept;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<RateLimitKey, Window, KeyHash> entries;
    std::vector<Window> shared;  // kSharedBudgetsPerShard
    Shard(std::uint64_t seed, std::size_t reserve);
  };

  std::chrono::steady_clock::time_point Now() const;
  // Counts one request in the window: false when it is used up.
  bool Count(Window& w, std::chrono::steady_clock::time_point now) const;
  void CleanShard(Shard& shard);
  void CleanupLoop();

  const int limit_;
  const std::chrono::steady_clock::duration window_;
  const Clock clock_;
  const bool cleanup_thread_wanted_;
  const std::size_t shard_cap_;
  const KeyHash hash_;
  std::array<std::unique_ptr<Shard>, kShardCount> shards_;
  std::atomic<bool> started_{false};

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread cleanup_thread_;
};

// The process's limiter: `limit` requests per `window` per client, with its
// clean-up task (which Start starts).
std::shared_ptr<RateLimiter> NewRateLimiter(int limit, std::chrono::steady_clock::duration window);

inline constexpr std::string_view kRateLimitMessage = "rate limit exceeded, please try again later";

}  // namespace tavok::interfaces::http::middleware
