#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/infrastructure/scheduler/periodic_task.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared {
class Context;
}

namespace tavok::infrastructure::scheduler {

// How often staged traffic (node agents' and forward rules') is moved into
// the stored counters.
inline constexpr std::chrono::seconds kStagingFlushInterval{120};

// Moves staged traffic into the stored counters every interval (the
// staging's FlushToDatabase), on a thread of its own. A failed flush is
// logged with `failure` as its message and the next one tries again (a
// flush moves each counter's bytes in one step, so nothing moves twice).
// Stop ends the thread and waits for a flush under way; the last flush at
// shutdown is the router's, once the buffer in front has stopped.
class StagingFlush {
 public:
  using Flush = std::function<void(const shared::Context& ctx)>;

  // `thread` names its thread (at most 15 characters).
  StagingFlush(std::string thread, Flush flush, std::string failure, shared::logger::LoggerPtr log,
               std::chrono::milliseconds interval = kStagingFlushInterval);
  StagingFlush(const StagingFlush&) = delete;
  StagingFlush& operator=(const StagingFlush&) = delete;

  void Start();
  void Stop();

 private:
  void Run();

  const Flush flush_;
  const std::string failure_;
  shared::logger::LoggerPtr log_;
  PeriodicTask task_;
};

}  // namespace tavok::infrastructure::scheduler
