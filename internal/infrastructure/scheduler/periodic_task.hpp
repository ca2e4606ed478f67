#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tavok::infrastructure::scheduler {

// Runs a function every interval on a thread of its own until stopped. The
// first run comes one interval after Start; a run that outlasts the
// interval delays the next one, and missed ticks are not made up.
class PeriodicTask {
 public:
  PeriodicTask(std::chrono::milliseconds interval, std::function<void()> run);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  void Start();
  // Ends the loop and waits for it; a run in progress finishes first. Once
  // Stop has returned, the function is not running and never runs again.
  void Stop();

 private:
  void Loop();

  const std::chrono::milliseconds interval_;
  const std::function<void()> run_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tavok::infrastructure::scheduler
