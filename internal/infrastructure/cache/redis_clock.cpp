#include "internal/infrastructure/cache/redis_clock.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/thread_name.hpp"

namespace tavok::infrastructure::cache {

namespace {

constexpr std::chrono::seconds kMeasureTimeout{2};

std::int64_t LocalMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t SteadyMicros(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

}  // namespace

RedisClock::RedisClock(std::shared_ptr<RedisClient> client, shared::logger::LoggerPtr logger)
    : client_(std::move(client)), log_(shared::logger::Required(std::move(logger), "RedisClock")) {
  if (!client_) throw std::invalid_argument("RedisClock: no Redis client");
}

RedisClock::~RedisClock() { Stop(); }

void RedisClock::Measure(const shared::Context& ctx) {
  const auto steady_before = std::chrono::steady_clock::now();
  const std::int64_t before = LocalMicros();
  const auto reply = client_->Do(ctx, {"TIME"});
  const std::int64_t after = LocalMicros();
  const auto steady_after = std::chrono::steady_clock::now();
  const auto& parts = reply.AsArray();
  if (parts.size() != 2) throw std::runtime_error("redis TIME: unexpected reply");
  const std::int64_t redis = std::stoll(parts[0].AsString()) * 1000000 + std::stoll(parts[1].AsString());
  offset_us_.store(redis - (before + (after - before) / 2));

  const std::int64_t half_trip = (SteadyMicros(steady_after) - SteadyMicros(steady_before)) / 2;
  const std::int64_t kept = steady_error_us_.load();
  if (kept < 0 || half_trip <= std::chrono::microseconds(kMaxDeadlineError).count() || half_trip <= kept) {
    steady_offset_us_.store(redis - (SteadyMicros(steady_before) + half_trip));
    steady_error_us_.store(half_trip);
  } else {
    log_->Warn("Redis clock read too slowly for write deadlines; keeping the last reading", "round_trip_us",
               2 * half_trip);
  }
}

void RedisClock::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = shared::utils::NamedThread("redis-clock", [this] {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, kMeasureEvery, [this] { return stopping_; })) {
      lock.unlock();
      if (auto failure =
              shared::errors::Capture([&] { Measure(shared::Context::Background().WithTimeout(kMeasureTimeout)); })) {
        log_->Warn("failed to read the Redis clock; keeping the last offset", "offset_us", offset_us_.load(), "error",
                   failure);
      }
      lock.lock();
    }
  });
}

void RedisClock::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::int64_t RedisClock::NowMillis() const { return (LocalMicros() + offset_us_.load()) / 1000; }

std::int64_t RedisClock::MillisAt(std::chrono::steady_clock::time_point at) const {
  return (SteadyMicros(at) + steady_offset_us_.load()) / 1000;
}

}  // namespace tavok::infrastructure::cache
