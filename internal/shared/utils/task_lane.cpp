#include "internal/shared/utils/task_lane.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tavok::shared::utils {

namespace {

// The lane whose task this thread runs, so that the lane's Stop called from
// it does not wait for itself.
thread_local const void* running_lane = nullptr;

}  // namespace

// Shared with the lane's tasks, which count themselves out and hand the
// lane's next waiting task to the pool even when the lane is gone (its
// owner destroyed from one of them).
struct TaskLane::State {
  State(std::shared_ptr<KeyedExecutor> p, std::string pre, std::size_t cap)
      : pool(std::move(p)), prefix(std::move(pre)), max_in_pool(cap) {}

  struct Waiting {
    std::optional<std::string> key;
    std::function<void()> task;
  };

  const std::shared_ptr<KeyedExecutor> pool;
  const std::string prefix;
  const std::size_t max_in_pool;
  std::mutex mu;
  std::condition_variable idle_cv;
  // Taken and not yet finished: waiting here, queued in the pool or running.
  std::size_t outstanding = 0;
  // Handed to the pool and not yet finished.
  std::size_t in_pool = 0;
  // Beyond the cap, in posting order.
  std::deque<Waiting> waiting;
  bool stopping = false;

  // Called with `mu` held.
  bool HasRoom() const { return max_in_pool == 0 || in_pool < max_in_pool; }

  void Done() {
    std::lock_guard lock(mu);
    if (--outstanding == 0) idle_cv.notify_all();
  }

  // Hands one task to the pool (`in_pool` already counts it); one the pool
  // refuses (stopped) is dropped and the next waiting one tried in its
  // room. Says whether the pool took the first.
  static bool Forward(const std::shared_ptr<State>& state, std::optional<std::string> key, std::function<void()> task) {
    bool took_first = false;
    for (bool first = true;; first = false) {
      auto wrapped = [state, task = std::move(task)]() mutable {
        const Ending ending{state};
        const Running running(*state);
        // Moved out so that what the task captured is released before the
        // task counts as done: a Stop that returned has nothing of it left
        // running.
        auto run = std::move(task);
        run();
      };
      const bool taken = key ? state->pool->Post(state->prefix + "/" + *key, std::move(wrapped))
                             : state->pool->Post(std::move(wrapped));
      if (first) took_first = taken;
      if (taken) return took_first;
      std::lock_guard lock(state->mu);
      if (--state->outstanding == 0) state->idle_cv.notify_all();
      if (state->waiting.empty()) {
        --state->in_pool;
        return took_first;
      }
      key = std::move(state->waiting.front().key);
      task = std::move(state->waiting.front().task);
      state->waiting.pop_front();
    }
  }

  // A task of the lane ended (it ran, or threw and the pool logged it): its
  // room in the pool goes to the next waiting task, then it counts out.
  static void Finished(const std::shared_ptr<State>& state) {
    std::optional<Waiting> next;
    {
      std::lock_guard lock(state->mu);
      if (!state->waiting.empty()) {
        next = std::move(state->waiting.front());
        state->waiting.pop_front();
      } else {
        --state->in_pool;
      }
    }
    if (next) Forward(state, std::move(next->key), std::move(next->task));
    state->Done();
  }

  // Counts the task out however it ends: an escaped exception goes on to
  // the pool, which logs it.
  struct Ending {
    std::shared_ptr<State> state;
    ~Ending() { Finished(state); }
  };

  // Marks the thread as running one of the lane's tasks while it runs.
  struct Running {
    explicit Running(State& s) : outer(running_lane) { running_lane = &s; }
    ~Running() { running_lane = outer; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    const void* outer;
  };
};

TaskLane::TaskLane(std::shared_ptr<KeyedExecutor> pool, std::string prefix, std::size_t max_in_pool)
    : prefix_(std::move(prefix)) {
  if (!pool) throw std::invalid_argument("TaskLane: no pool");
  if (prefix_.empty() || prefix_.find('/') != std::string::npos) {
    throw std::invalid_argument("TaskLane: the prefix must be non-empty and without '/': " + prefix_);
  }
  state_ = std::make_shared<State>(std::move(pool), prefix_, max_in_pool);
}

std::shared_ptr<TaskLane> TaskLane::OnOwnPool(const std::string& name, std::size_t threads, logger::LoggerPtr log) {
  auto pool = std::make_shared<KeyedExecutor>(name, threads, std::move(log));
  pool->Start();
  return std::make_shared<TaskLane>(std::move(pool), name);
}

TaskLane::~TaskLane() { Stop(); }

bool TaskLane::Post(const std::string& key, std::function<void()> task) { return Queue(key, std::move(task)); }

bool TaskLane::Post(std::function<void()> task) { return Queue(std::nullopt, std::move(task)); }

bool TaskLane::Queue(std::optional<std::string> key, std::function<void()> task) {
  const std::shared_ptr<State> state = state_;
  // Refused before it is counted: a task the pool cannot take yet would
  // otherwise stay counted and hold the lane's Stop for good.
  state->pool->RequireStarted();
  {
    std::lock_guard lock(state->mu);
    if (state->stopping) return false;
    ++state->outstanding;
    if (!state->HasRoom()) {
      state->waiting.push_back({std::move(key), std::move(task)});
      return true;
    }
    ++state->in_pool;
  }
  return State::Forward(state, std::move(key), std::move(task));
}

void TaskLane::WaitIdle() {
  std::unique_lock lock(state_->mu);
  state_->idle_cv.wait(lock, [this] { return state_->outstanding == 0; });
}

void TaskLane::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  if (running_lane == state_.get()) return;
  WaitIdle();
}

}  // namespace tavok::shared::utils
