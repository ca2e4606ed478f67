#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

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
class RedisClock final : public pubsub::ChannelClock {
 public:
  static constexpr std::chrono::seconds kMeasureEvery{60};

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

 private:
  std::shared_ptr<RedisClient> client_;
  shared::logger::LoggerPtr log_;
  std::atomic<std::int64_t> offset_us_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tavok::infrastructure::cache
