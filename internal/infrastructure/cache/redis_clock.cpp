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

}  // namespace

RedisClock::RedisClock(std::shared_ptr<RedisClient> client, shared::logger::LoggerPtr logger)
    : client_(std::move(client)), log_(shared::logger::Required(std::move(logger), "RedisClock")) {
  if (!client_) throw std::invalid_argument("RedisClock: no Redis client");
}

RedisClock::~RedisClock() { Stop(); }

void RedisClock::Measure(const shared::Context& ctx) {
  const std::int64_t before = LocalMicros();
  const auto reply = client_->Do(ctx, {"TIME"});
  const std::int64_t after = LocalMicros();
  const auto& parts = reply.AsArray();
  if (parts.size() != 2) throw std::runtime_error("redis TIME: unexpected reply");
  const std::int64_t redis = std::stoll(parts[0].AsString()) * 1000000 + std::stoll(parts[1].AsString());
  offset_us_.store(redis - (before + (after - before) / 2));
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

}  // namespace tavok::infrastructure::cache
