#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "internal/shared/logger/logger.hpp"

namespace tavok::infrastructure::scheduler {

// Runs a function every interval on a thread of its own until stopped. The
// first run comes one interval after Start; a run that outlasts the
// interval delays the next one, and missed ticks are not made up.
//
// The thread bears `name` (at most 15 characters). A run answers its own
// failures; one that escapes it anyway is logged once ("background task
// failed", with the name) and the next tick comes as usual.
class PeriodicTask {
 public:
  PeriodicTask(std::string name, std::chrono::milliseconds interval, std::function<void()> run,
               shared::logger::LoggerPtr log);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  void Start();
  // Ends the loop and waits for it; a run in progress finishes first. Once
  // Stop has returned, the function is not running and never runs again.
  void Stop();

 private:
  void Loop();

  const std::string name_;
  const std::chrono::milliseconds interval_;
  const std::function<void()> run_;
  const shared::logger::LoggerPtr log_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tavok::infrastructure::scheduler
