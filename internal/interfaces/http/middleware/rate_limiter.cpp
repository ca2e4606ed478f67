#include "internal/interfaces/http/middleware/rate_limiter.hpp"

#include <utility>

#include "internal/interfaces/http/response.hpp"
#include "internal/shared/utils/start_pass.hpp"
#include "internal/shared/utils/thread_name.hpp"

namespace tavok::interfaces::http::middleware {

RateLimiter::RateLimiter(int limit, std::chrono::steady_clock::duration window, Clock clock, bool cleanup_thread)
    : limit_(limit), window_(window), clock_(std::move(clock)), cleanup_thread_wanted_(cleanup_thread) {}

void RateLimiter::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
  }
  std::lock_guard lock(stop_mu_);
  if (cleanup_thread_wanted_ && !stopping_) {
    cleanup_thread_ = shared::utils::NamedThread("rate-cleanup", [this] { CleanupLoop(); });
  }
}

RateLimiter::~RateLimiter() { Stop(); }

std::chrono::steady_clock::time_point RateLimiter::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool RateLimiter::Allow(const std::string& key) {
  std::lock_guard lock(mu_);
  if (!started_) throw shared::utils::NotStarted("rate limiter");
  const auto now = Now();
  auto it = entries_.find(key);
  if (it == entries_.end() || now > it->second.reset_time) {
    entries_[key] = Entry{1, now + window_};
    return true;
  }
  if (it->second.count >= limit_) return false;
  ++it->second.count;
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

void RateLimiter::Cleanup() {
  std::lock_guard lock(mu_);
  const auto now = Now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.reset_time < now) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void RateLimiter::CleanupLoop() {
  std::unique_lock lock(stop_mu_);
  while (!stop_cv_.wait_for(lock, kCleanupInterval, [this] { return stopping_; })) {
    lock.unlock();
    Cleanup();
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
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::shared_ptr<RateLimiter> NewRateLimiter(int limit, std::chrono::steady_clock::duration window) {
  return std::make_shared<RateLimiter>(limit, window);
}

}  // namespace tavok::interfaces::http::middleware
