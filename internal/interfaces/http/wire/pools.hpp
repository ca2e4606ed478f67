#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::utils {
class KeyedExecutor;
class StartPass;
class TaskLane;
}  // namespace tavok::shared::utils

namespace tavok::interfaces::http::wire {

// Threads of each pool; what each may wait on is why they are apart.
inline constexpr std::size_t kStorePoolThreads = 16;
inline constexpr std::size_t kIntakePoolThreads = 4;
inline constexpr std::size_t kTokensPoolThreads = 12;
inline constexpr std::size_t kStatusPoolThreads = 1;
inline constexpr std::size_t kPushPoolThreads = 4;

// The pools that work outside a request runs on. The router builds them
// once and each owner that posts work gets a lane on one of them (its own
// key prefix, drain and stop; capped at the threads it had to itself), so
// that a stalled database, which holds every thread of `Store`, delays no
// status write, token check, agent push or traffic intake. A pool is
// joined when its last lane lets go of it.
struct TaskPools {
  // May wait on the database for as long as it takes: the router's
  // background tasks, the hub's online and offline handling, the node
  // hub's side effects, the subscription pushes and change handlers, the
  // quota checks of reports and the reads of the served lists.
  std::shared_ptr<shared::utils::KeyedExecutor> Store;
  // The two traffic intakes' passes: Redis, and the store only through
  // bounded lookups on `Tokens`.
  std::shared_ptr<shared::utils::KeyedExecutor> Intake;
  // Store lookups whose callers wait for them at most a bound (the agents'
  // token checks, their handlers' store calls, the forward intake's rule
  // lookups): a lookup that outlives its bound still holds its thread, so
  // these share no thread with what must go on during a stall.
  std::shared_ptr<shared::utils::KeyedExecutor> Tokens;
  // The node agents' status writes: Redis only.
  std::shared_ptr<shared::utils::KeyedExecutor> Status;
  // The pushes a channel notice asks for: Redis and this process's agent
  // sockets only.
  std::shared_ptr<shared::utils::KeyedExecutor> Push;

  // A lane on `pool` under `prefix`, holding at most `cap` of its threads.
  static std::shared_ptr<shared::utils::TaskLane> Lane(const std::shared_ptr<shared::utils::KeyedExecutor>& pool,
                                                       std::string prefix, std::size_t cap);
};

TaskPools NewTaskPools(const shared::logger::LoggerPtr& logger);
// Adds the five pools to the start pass, before any part whose lane posts
// to them.
void AddStarts(shared::utils::StartPass& starts, const TaskPools& pools);

}  // namespace tavok::interfaces::http::wire
