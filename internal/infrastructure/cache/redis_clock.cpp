/*
 * Turns this host's steady time into Redis's time by an offset taken from TIME replies. Measure,
 * ReadAgain and the thread begun by Start all reach Read, which runs under read_mu_ and decides
 * whether a reading replaces the kept offset. MillisAt loads that offset without a lock, so a slow
 * reading does not hold up a caller who needs the time. Until a first reading is kept the offset
 * is 0, so Measure has to succeed before the results follow Redis's clock.
 */
#include "internal/infrastructure/cache/redis_clock.hpp"

#include <algorithm>
#include <cstdlib>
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

std::int64_t SteadyMicros(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

std::int64_t Micros(std::chrono::milliseconds d) { return std::chrono::microseconds(d).count(); }

}  // namespace

RedisClock::RedisClock(std::shared_ptr<RedisClient> client, shared::logger::LoggerPtr logger, TestingStep step)
    : client_(std::move(client)), log_(shared::logger::Required(std::move(logger), "RedisClock")), step_(step) {
  if (!client_) throw std::invalid_argument("RedisClock: no Redis client");
}

RedisClock::~RedisClock() { Stop(); }

bool RedisClock::Read(const shared::Context& ctx) {
  const auto before = std::chrono::steady_clock::now();
  const auto reply = client_->Do(ctx, {"TIME"});
  const auto after = std::chrono::steady_clock::now();
  const auto& parts = reply.AsArray();
  if (parts.size() != 2) throw std::runtime_error("redis TIME: unexpected reply");
  const std::int64_t redis = std::stoll(parts[0].AsString()) * 1000000 + std::stoll(parts[1].AsString());
  // TIME is taken as answered midway. Sent at 1000 us and answered at 5000, the reading has a
  // half_trip of 2000 and is set against steady time 3000, at most 2000 us off.
  const std::int64_t half_trip = (SteadyMicros(after) - SteadyMicros(before)) / 2;
  const std::int64_t offset = redis - (SteadyMicros(before) + half_trip);
  // Recorded even for a reading thrown away below, so that ReadAgain can share its result; a
  // failed request throws earlier and leaves both last_ fields as they were.
  last_began_ = before;

  const std::int64_t kept_error = error_us_.load();
  const std::int64_t moved = offset - offset_us_.load();
  // Each reading puts Redis's clock within its error of the truth: two
  // that disagree by more than both errors say the kept one is wrong.
  const bool disagrees = kept_error >= 0 && std::llabs(moved) > half_trip + kept_error;
  // With a kept error of 5000 us, a new half_trip of 150000 is over the limit and slower, so it is
  // kept only if the offset moved by more than 155000 us.
  if (kept_error < 0 || half_trip <= Micros(kMaxDeadlineError) || half_trip <= kept_error || disagrees) {
    offset_us_.store(offset);
    error_us_.store(half_trip);
    if (kept_error >= 0 && std::llabs(moved) > Micros(kMaxDeadlineError)) {
      log_->Warn("Redis's clock stepped against this host's; read again", "moved_ms", moved / 1000, "round_trip_us",
                 2 * half_trip);
    }
    last_kept_ = true;
    return true;
  }
  log_->Warn("Redis clock read too slowly for write deadlines; keeping the last reading", "round_trip_us",
             2 * half_trip);
  last_kept_ = false;
  return false;
}

void RedisClock::Measure(const shared::Context& ctx) {
  std::lock_guard lock(read_mu_);
  Read(ctx);
}

bool RedisClock::ReadAgain(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point by) {
  std::unique_lock lock(read_mu_, std::defer_lock);
  // The wait for a reading in flight counts against `by`.
  if (!lock.try_lock_until(by)) return false;
  // A reading that began after the write was sent came while this caller
  // waited: it is this caller's too.
  if (last_began_ > since) return last_kept_;
  bool kept = false;
  if (auto failure = shared::errors::Capture([&] { kept = Read(shared::Context::Background().WithDeadline(by)); })) {
    log_->Warn("failed to read the Redis clock again; keeping the last offset", "error", failure);
  }
  return kept;
}

void RedisClock::StepForTesting(std::chrono::milliseconds by) {
  // error_us_ stays as it was, so the next reading is judged against the shifted offset as if that
  // were a real one.
  offset_us_.fetch_sub(Micros(by));
  log_->Warn("Redis clock reading stepped (testing)", "step_ms", by.count());
}

void RedisClock::Start() {
  std::lock_guard lock(mu_);
  // stopping_ is never reset, so a stopped clock cannot be started again.
  if (thread_.joinable() || stopping_) return;
  thread_ = shared::utils::NamedThread("redis-clock", [this] {
    using Clock = std::chrono::steady_clock;
    const bool step = step_.by.count() != 0;
    const auto step_at = Clock::now() + step_.after;
    bool stepped = false;
    auto next = Clock::now() + kMeasureEvery;
    std::unique_lock lock(mu_);
    for (;;) {
      const auto wake = step && !stepped ? std::min(next, step_at) : next;
      if (cv_.wait_until(lock, wake, [this] { return stopping_; })) return;
      // Unlocked during the reading, so that Stop can set stopping_ at once; its join then waits
      // for the reading to end.
      lock.unlock();
      if (step && !stepped && Clock::now() >= step_at) {
        stepped = true;
        StepForTesting(step_.by);
      }
      if (Clock::now() >= next) {
        next = Clock::now() + kMeasureEvery;
        if (auto failure =
                shared::errors::Capture([&] { Measure(shared::Context::Background().WithTimeout(kMeasureTimeout)); })) {
          log_->Warn("failed to read the Redis clock; keeping the last offset", "error", failure);
        }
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
  // Joined with mu_ released: the thread needs mu_ to see stopping_ and return.
  if (thread_.joinable()) thread_.join();
}

std::int64_t RedisClock::NowMillis() const { return MillisAt(std::chrono::steady_clock::now()); }

std::int64_t RedisClock::MillisAt(std::chrono::steady_clock::time_point at) const {
  return (SteadyMicros(at) + offset_us_.load()) / 1000;
}

}  // namespace tavok::infrastructure::cache
