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

// Tests only: `after` the clock's Start, once, the kept offset falls `by`
// behind Redis's clock (the state a step forward of the clock of Redis's
// host by `by` leaves until the next reading; a negative `by`, a step
// backward). None when `by` is 0.
struct RedisClockTestingStep {
  std::chrono::milliseconds after{0};
  std::chrono::milliseconds by{0};
};

// Redis's clock as this process reads it: this host's steady clock plus the
// offset to Redis's TIME, read at start and every minute (half the round
// trip counted each way), so that every process sharing the Redis server
// stamps and checks the messages between them, and carries the deadlines
// of its acknowledged staging writes, on one clock. A step of this host's
// wall clock moves none of them: the wall clock is never read.
//
// A step of the clock of Redis's host is seen at the next reading: the
// periodic one, or one that a write answered "expired" while this process
// still had time asks for (ReadAgain). A reading whose round trip was slower
// than twice kMaxDeadlineError (and slower than the kept one's) is thrown
// away, unless it disagrees with the kept offset by more than both
// readings' errors: then the kept one is surely wrong, and the new one is
// kept however slow it was.
class RedisClock final : public pubsub::ChannelClock, public application::traffic::StagingClock {
 public:
  static constexpr std::chrono::seconds kMeasureEvery{60};
  static constexpr std::chrono::milliseconds kMaxDeadlineError{100};

  using TestingStep = RedisClockTestingStep;

  RedisClock(std::shared_ptr<RedisClient> client, shared::logger::LoggerPtr logger, TestingStep step = {});
  // Stop().
  ~RedisClock() override;
  RedisClock(const RedisClock&) = delete;
  RedisClock& operator=(const RedisClock&) = delete;

  // Reads the offset now (after the reading in flight, if any); throws when
  // Redis fails.
  void Measure(const shared::Context& ctx);
  // Measures every kMeasureEvery on a thread of its own (a failure keeps
  // the last offset, logged).
  void Start();
  void Stop();

  std::int64_t NowMillis() const override;
  std::int64_t MillisAt(std::chrono::steady_clock::time_point at) const override;
  bool ReadAgain(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point by) override;

  // Tests only: the kept offset falls `by` behind Redis's clock now, as
  // TestingStep does.
  void StepForTesting(std::chrono::milliseconds by);

 private:
  // One reading of TIME (read_mu_ held); whether it was kept. Throws when
  // Redis fails.
  bool Read(const shared::Context& ctx);

  std::shared_ptr<RedisClient> client_;
  shared::logger::LoggerPtr log_;
  const TestingStep step_;
  // Redis's clock less this host's steady clock, and half the round trip
  // of the reading it came from (-1: none yet).
  std::atomic<std::int64_t> offset_us_{0};
  std::atomic<std::int64_t> error_us_{-1};
  // One reading at a time; when the last one began, and whether it was
  // kept.
  std::timed_mutex read_mu_;
  std::chrono::steady_clock::time_point last_began_{};
  bool last_kept_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tavok::infrastructure::cache
