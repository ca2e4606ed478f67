#include "internal/interfaces/http/middleware/rate_limiter.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "internal/interfaces/http/middleware/client_ip.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/utils/random.hpp"
#include "internal/shared/utils/start_pass.hpp"
#include "internal/shared/utils/thread_name.hpp"

namespace tavok::interfaces::http::middleware {

namespace {

static_assert(RateLimiter::kShardCount == 16, "the shard is the hash's top four bits");

// The finaliser of MurmurHash3: every bit of the input reaches every bit of
// the output.
std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

std::uint64_t BigEndian(const std::uint8_t* bytes, std::size_t n) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out = (out << 8) | bytes[i];
  return out;
}

std::uint64_t RandomSeed() {
  const std::string bytes = shared::utils::RandomBytes(sizeof(std::uint64_t));
  std::uint64_t seed = 0;
  std::memcpy(&seed, bytes.data(), sizeof(seed));
  return seed;
}

}  // namespace

RateLimitKey RateLimitKeyOf(std::string_view client_ip) {
  const auto address = IPAddress::Parse(client_ip);
  if (!address) return {RateLimitKey::Kind::kText, std::hash<std::string_view>{}(client_ip)};
  if (address->v4) return {RateLimitKey::Kind::kIPv4, BigEndian(address->bytes.data() + 12, 4)};
  return {RateLimitKey::Kind::kIPv6Prefix, BigEndian(address->bytes.data(), 8)};
}

std::size_t RateLimiter::KeyHash::operator()(const RateLimitKey& key) const noexcept {
  // Under a secret seed, so that nobody can choose addresses that crowd
  // one shard, one bucket of its map or one shared budget.
  return Mix(Mix(key.bits ^ seed) + static_cast<std::uint64_t>(key.kind));
}

RateLimiter::Shard::Shard(std::uint64_t seed, std::size_t reserve)
    : entries(0, KeyHash{seed}), shared(kSharedBudgetsPerShard) {
  // The map never grows past the cap, so it never rehashes under the lock.
  entries.reserve(reserve);
}

RateLimiter::RateLimiter(int limit, std::chrono::steady_clock::duration window, Clock clock, bool cleanup_thread,
                         std::size_t max_entries)
    : limit_(limit),
      window_(window),
      clock_(std::move(clock)),
      cleanup_thread_wanted_(cleanup_thread),
      shard_cap_(std::max<std::size_t>(1, max_entries / kShardCount)),
      hash_{RandomSeed()} {
  for (auto& shard : shards_) shard = std::make_unique<Shard>(hash_.seed, shard_cap_);
}

void RateLimiter::Start() {
  if (started_.exchange(true)) return;
  std::lock_guard lock(stop_mu_);
  if (cleanup_thread_wanted_ && !stopping_) {
    cleanup_thread_ = shared::utils::NamedThread("rate-cleanup", [this] { CleanupLoop(); });
  }
}

RateLimiter::~RateLimiter() { Stop(); }

std::chrono::steady_clock::time_point RateLimiter::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool RateLimiter::Count(Window& w, std::chrono::steady_clock::time_point now) const {
  if (now > w.reset_time) {
    w = Window{1, now + window_};
    return true;
  }
  if (w.count >= limit_) return false;
  ++w.count;
  return true;
}

bool RateLimiter::Allow(std::string_view client_ip) {
  if (!started_.load()) throw shared::utils::NotStarted("rate limiter");
  const RateLimitKey key = RateLimitKeyOf(client_ip);
  const std::size_t hash = hash_(key);
  Shard& shard = *shards_[hash >> 60];
  std::lock_guard lock(shard.mu);
  const auto now = Now();
  if (auto it = shard.entries.find(key); it != shard.entries.end()) return Count(it->second, now);
  Window& shared = shard.shared[hash % kSharedBudgetsPerShard];
  if (shard.entries.size() >= shard_cap_) return Count(shared, now);
  // A client the shared budget counted while the shard was full keeps what
  // it used there: its own entry starts from that window while it lasts,
  // so a place freed in the shard never buys it a fresh budget.
  Window own = now <= shared.reset_time ? shared : Window{};
  if (!Count(own, now)) return false;
  shard.entries.emplace(key, own);
  return true;
}

HandlerFunc RateLimiter::Limit() {
  return [this](Context& c) {
    if (!Allow(c.ClientIP())) {
      ErrorResponse(c, 429, kRateLimitMessage);
      c.Abort();
      return;
    }
    c.Next();
  };
}

void RateLimiter::CleanShard(Shard& shard) {
  std::lock_guard lock(shard.mu);
  const auto now = Now();
  for (auto it = shard.entries.begin(); it != shard.entries.end();) {
    if (it->second.reset_time < now) {
      it = shard.entries.erase(it);
    } else {
      ++it;
    }
  }
}

void RateLimiter::Cleanup() {
  for (auto& shard : shards_) CleanShard(*shard);
}

void RateLimiter::CleanupLoop() {
  // One shard per step, so that a request waits at most for the scan of
  // one shard's entries, and never of them all.
  const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(kCleanupInterval) / kShardCount;
  std::size_t next = 0;
  std::unique_lock lock(stop_mu_);
  while (!stop_cv_.wait_for(lock, step, [this] { return stopping_; })) {
    lock.unlock();
    CleanShard(*shards_[next]);
    next = (next + 1) % kShardCount;
    lock.lock();
  }
}

void RateLimiter::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
}

std::size_t RateLimiter::Size() const {
  std::size_t total = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->mu);
    total += shard->entries.size();
  }
  return total;
}

std::shared_ptr<RateLimiter> NewRateLimiter(int limit, std::chrono::steady_clock::duration window) {
  return std::make_shared<RateLimiter>(limit, window);
}

}  // namespace tavok::interfaces::http::middleware
