#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/application/traffic/subscription_traffic_cache.hpp"
#include "internal/infrastructure/pubsub/channel_seal.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared {
class Context;
}

namespace tavok::infrastructure::cache {

class RedisClient;

// Redis's clock as this process reads it: its own clock plus the offset to
// Redis's TIME, measured at start and every minute (half the round trip
// counted each way), so that every process sharing the Redis server stamps
// and checks the messages between them on one clock, however far the
// hosts' clocks are apart.
//
// The deadlines of acknowledged staging writes are read off this host's
// steady clock instead (MillisAt), so a step of this host's clock between
// two measurements does not move them; a measurement whose round trip was
// slower than twice kMaxDeadlineError leaves that reading as it was.
class RedisClock final : public pubsub::ChannelClock, public application::traffic::StagingClock {
 public:
  static constexpr std::chrono::seconds kMeasureEvery{60};
  static constexpr std::chrono::milliseconds kMaxDeadlineError{100};

  RedisClock(std::shared_ptr<RedisClient> client, shared::logger::LoggerPtr logger);
  // Stop().
  ~RedisClock() override;
  RedisClock(const RedisClock&) = delete;
  RedisClock& operator=(const RedisClock&) = delete;

  // Reads the offset now; throws when Redis fails.
  void Measure(const shared::Context& ctx);
  // Measures every kMeasureEvery on a thread of its own (a failure keeps
  // the last offset, logged).
  void Start();
  void Stop();

  std::int64_t NowMillis() const override;
  // Redis's clock less this host's, in microseconds.
  std::int64_t OffsetMicros() const { return offset_us_.load(); }
  std::int64_t MillisAt(std::chrono::steady_clock::time_point at) const override;

 private:
  std::shared_ptr<RedisClient> client_;
  shared::logger::LoggerPtr log_;
  std::atomic<std::int64_t> offset_us_{0};
  // Redis's clock less this host's steady clock, and half the round trip
  // of the measurement it came from (-1: none yet).
  std::atomic<std::int64_t> steady_offset_us_{0};
  std::atomic<std::int64_t> steady_error_us_{-1};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tavok::infrastructure::cache
