#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::utils {

// A small pool of threads that runs tasks in the background, in posting
// order per key and concurrently across keys: two tasks posted with the
// same key never overlap and run first-posted first, whatever the other
// keys do. Side effects that must not overtake each other (the online and
// offline handling of one agent, the events of one subscription) post under
// one key and still leave the poster free at once. Tasks without a key run
// in any order.
//
// Post never blocks on a running task. A task answers its own failures; one
// that escapes it anyway is logged here once ("background task failed",
// with the pool's name and the task's key) and the pool runs on. The pool
// may be stopped (or destroyed) from one of its own tasks.
//
// The threads are named "<name>-<index>" (see thread_name.hpp) and start
// in Start, not in the constructor; a task posted before that is a
// composition fault (NotStarted, naming the pool), as is a missing logger or
// an empty name (std::invalid_argument).
class KeyedExecutor {
 public:
  KeyedExecutor(std::string name, std::size_t threads, logger::LoggerPtr log);
  // Stop(): finishes what was posted, then joins.
  ~KeyedExecutor();
  KeyedExecutor(const KeyedExecutor&) = delete;
  KeyedExecutor& operator=(const KeyedExecutor&) = delete;

  // Starts the threads; once (a later call, or one after Stop, does
  // nothing).
  void Start();
  bool Started() const;
  // Throws NotStarted naming the pool unless it was started (an atomic
  // load): for what posts to it through a queue of its own.
  void RequireStarted() const;

  // Queues the task behind the other tasks of its key. After Stop, tasks are
  // dropped; the result says whether this one was taken. Before Start,
  // throws NotStarted.
  bool Post(const std::string& key, std::function<void()> task);
  // A task with no order to keep.
  bool Post(std::function<void()> task);

  // Returns once every task posted so far (and every task those post) has
  // run.
  void WaitIdle();

  // Runs what is queued, refuses new tasks and joins the threads; once.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::size_t thread_count_;
  std::vector<std::thread> threads_;
};

}  // namespace tavok::shared::utils
