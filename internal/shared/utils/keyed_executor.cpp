#include "internal/shared/utils/keyed_executor.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "internal/shared/utils/start_pass.hpp"
#include "internal/shared/utils/thread_name.hpp"

namespace tavok::shared::utils {

// Shared with the threads, so that a thread the pool leaves detached (Stop
// called from one of its tasks) can finish with it after the pool is gone.
struct KeyedExecutor::State {
  State(std::string n, logger::LoggerPtr l) : name(std::move(n)), log(std::move(l)) {}

  const std::string name;
  const logger::LoggerPtr log;
  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable idle_cv;
  // Tasks waiting per key; a key is present while it has tasks queued or
  // one running.
  std::unordered_map<std::string, std::deque<std::function<void()>>> pending;
  // Keys whose next task may start now (none of theirs is running).
  std::deque<std::string> ready;
  std::deque<std::function<void()>> free;
  std::size_t running = 0;
  std::atomic<bool> started{false};  // written under mu
  bool stopping = false;

  bool Idle() const { return pending.empty() && free.empty() && running == 0; }

  // `key` is empty for a task posted without one.
  void RunTask(std::function<void()>& task, const std::string& key) {
    try {
      task();
    } catch (...) {
      // What the task did not answer itself; the thread must live on for
      // the tasks behind it.
      try {
        log->Error("background task failed", "pool", name, "key", key, "error", std::current_exception());
      } catch (...) {  // a failing log sink must not end the thread either
      }
    }
    task = nullptr;
  }

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      work_cv.wait(lock, [this] { return stopping || !ready.empty() || !free.empty(); });
      if (!ready.empty()) {
        std::string key = std::move(ready.front());
        ready.pop_front();
        auto it = pending.find(key);
        std::function<void()> task = std::move(it->second.front());
        it->second.pop_front();
        ++running;
        lock.unlock();
        RunTask(task, key);
        lock.lock();
        --running;
        it = pending.find(key);
        if (it->second.empty()) {
          pending.erase(it);
        } else {
          // Behind the other ready keys, so one busy key cannot starve them.
          ready.push_back(std::move(key));
          work_cv.notify_one();
        }
      } else if (!free.empty()) {
        std::function<void()> task = std::move(free.front());
        free.pop_front();
        ++running;
        lock.unlock();
        RunTask(task, std::string());
        lock.lock();
        --running;
      } else {
        return;  // stopping with nothing left to start
      }
      if (Idle()) idle_cv.notify_all();
    }
  }
};

KeyedExecutor::KeyedExecutor(std::string name, std::size_t threads, logger::LoggerPtr log)
    : thread_count_(std::max<std::size_t>(threads, 1)) {
  if (name.empty()) throw std::invalid_argument("KeyedExecutor: no pool name");
  state_ = std::make_shared<State>(std::move(name), logger::Required(std::move(log), "KeyedExecutor"));
}

void KeyedExecutor::Start() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->started || state_->stopping) return;
    state_->started = true;
  }
  threads_.reserve(thread_count_);
  for (std::size_t i = 0; i < thread_count_; ++i)
    threads_.push_back(NamedThread(PoolThreadName(state_->name, i), [state = state_] { state->Run(); }));
}

bool KeyedExecutor::Started() const { return state_->started.load(std::memory_order_acquire); }

namespace {

[[noreturn]] void ThrowNotStarted(const std::string& name) { throw NotStarted("pool " + name); }

}  // namespace

void KeyedExecutor::RequireStarted() const {
  if (!Started()) ThrowNotStarted(state_->name);
}

KeyedExecutor::~KeyedExecutor() { Stop(); }

// Both Posts hold the state through a local copy: once the task is queued,
// it may run and destroy this executor (a task that owns it) before the
// poster's notify, which then must not reach through `this`.
bool KeyedExecutor::Post(const std::string& key, std::function<void()> task) {
  const std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mu);
    if (state->stopping) return false;
    if (!state->started) ThrowNotStarted(state->name);
    auto [it, fresh] = state->pending.try_emplace(key);
    it->second.push_back(std::move(task));
    // A key already present has a task queued or running; its runner picks
    // this one up when it gets there.
    if (!fresh) return true;
    state->ready.push_back(key);
  }
  state->work_cv.notify_one();
  return true;
}

bool KeyedExecutor::Post(std::function<void()> task) {
  const std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mu);
    if (state->stopping) return false;
    if (!state->started) ThrowNotStarted(state->name);
    state->free.push_back(std::move(task));
  }
  state->work_cv.notify_one();
  return true;
}

void KeyedExecutor::WaitIdle() {
  std::unique_lock lock(state_->mu);
  state_->idle_cv.wait(lock, [this] { return state_->Idle(); });
}

void KeyedExecutor::Stop() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->stopping = true;
  }
  state_->work_cv.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == self) {
      t.detach();  // finishes its task and the queue, then leaves
    } else {
      t.join();
    }
  }
}

}  // namespace tavok::shared::utils
