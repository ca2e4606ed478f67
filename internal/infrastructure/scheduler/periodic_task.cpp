/*
 * Turns a timed wait on a condition variable into a periodic run: a timeout leads to the next run,
 * a stop request ends the loop without sitting out the interval.
 */
#include "internal/infrastructure/scheduler/periodic_task.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "internal/shared/utils/thread_name.hpp"

namespace tavok::infrastructure::scheduler {

PeriodicTask::PeriodicTask(std::string name, std::chrono::milliseconds interval, std::function<void()> run,
                           shared::logger::LoggerPtr log)
    : name_(std::move(name)),
      interval_(interval),
      run_(std::move(run)),
      log_(shared::logger::Required(std::move(log), "PeriodicTask")) {
  if (name_.empty() || name_.size() > shared::utils::kMaxThreadName)
    throw std::invalid_argument("PeriodicTask: name \"" + name_ + "\" does not fit a thread name");
}

PeriodicTask::~PeriodicTask() { Stop(); }

void PeriodicTask::Start() {
  // Call Start once: assigning over a thread that is still joinable terminates the process.
  thread_ = shared::utils::NamedThread(name_, [this] { Loop(); });
}

void PeriodicTask::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PeriodicTask::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (cv_.wait_for(lock, interval_, [this] { return stopping_; })) return;
    // Unlocked during the run so that Stop can set the flag meanwhile; the next wait_for tests it
    // before sleeping and returns at once.
    lock.unlock();
    try {
      run_();
    } catch (...) {
      log_->Error("background task failed", "pool", name_, "error", std::current_exception());
    }
    lock.lock();
  }
}

}  // namespace tavok::infrastructure::scheduler
