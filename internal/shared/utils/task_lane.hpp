#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/keyed_executor.hpp"

namespace tavok::shared::utils {

// One owner's share of a pool that several owners post to. The pool's
// threads are shared; the lane keeps what the owner needs of a pool of its
// own: its keys are its own ("<prefix>/<key>" in the pool, so two lanes with
// different prefixes never order each other's tasks), and its WaitIdle and
// Stop see only its own tasks, while the other lanes run on.
//
// Stop refuses the lane's new tasks and returns once its queued and running
// ones are done. Called from one of the lane's own tasks it waits for
// nothing (the task cannot wait for itself, nor for the tasks of its key
// behind it): the rest of the lane still runs, after it. The owner may be
// destroyed from one of its tasks, as with a pool of its own, so its tasks
// must own what they capture in that case.
//
// A lane may be capped: at most `max_in_pool` of its tasks are handed to
// the pool at once (the rest wait in the lane, in posting order), so that
// one owner whose tasks all hang cannot take every thread of a pool it
// shares; 0 is no cap.
//
// A task must never wait for another task of the same pool (its lane's or
// another lane's): every thread of the pool could be such a waiter.
//
// A missing pool or an empty prefix, or one with a '/', is a composition
// fault: std::invalid_argument.
class TaskLane {
 public:
  TaskLane(std::shared_ptr<KeyedExecutor> pool, std::string prefix, std::size_t max_in_pool = 0);
  // A lane on a pool of its own of `threads` threads named after `name`
  // (also the prefix), started: for an owner used on its own, as in tests,
  // where no start pass runs. The composition's pools start in its pass.
  static std::shared_ptr<TaskLane> OnOwnPool(const std::string& name, std::size_t threads, logger::LoggerPtr log);
  // Stop().
  ~TaskLane();
  TaskLane(const TaskLane&) = delete;
  TaskLane& operator=(const TaskLane&) = delete;

  // Queues the task behind this lane's other tasks of its key. After Stop
  // (the lane's or the pool's), tasks are dropped; the result says whether
  // this one was taken.
  bool Post(const std::string& key, std::function<void()> task);
  // A task with no order to keep.
  bool Post(std::function<void()> task);

  // Returns once every task posted to this lane so far (and every task
  // those post to it) has run. Never from one of the lane's tasks.
  void WaitIdle();

  void Stop();

  const std::string& Prefix() const { return prefix_; }

 private:
  struct State;
  bool Queue(std::optional<std::string> key, std::function<void()> task);

  std::string prefix_;
  std::shared_ptr<State> state_;
};

}  // namespace tavok::shared::utils
