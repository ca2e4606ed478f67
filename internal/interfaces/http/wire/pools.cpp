/*
 * Creates the process's five thread pools, registers them with the start pass and cuts lanes from
 * them. Creation and starting are separate steps: NewTaskPools only constructs the executors, and
 * AddStarts hands the same instances to the start pass.
 */
#include "internal/interfaces/http/wire/pools.hpp"

#include <utility>

#include "internal/shared/utils/keyed_executor.hpp"
#include "internal/shared/utils/start_pass.hpp"
#include "internal/shared/utils/task_lane.hpp"

namespace tavok::interfaces::http::wire {

std::shared_ptr<shared::utils::TaskLane> TaskPools::Lane(const std::shared_ptr<shared::utils::KeyedExecutor>& pool,
                                                         std::string prefix, std::size_t cap) {
  return std::make_shared<shared::utils::TaskLane>(pool, std::move(prefix), cap);
}

TaskPools NewTaskPools(const shared::logger::LoggerPtr& logger) {
  // Captures the logger by reference, which is enough because the lambda is used only within this
  // function.
  const auto pool = [&](const char* name, std::size_t threads) {
    return std::make_shared<shared::utils::KeyedExecutor>(name, threads, logger);
  };
  TaskPools p;
  p.Store = pool("store", kStorePoolThreads);
  p.Intake = pool("intake", kIntakePoolThreads);
  p.Tokens = pool("tokens", kTokensPoolThreads);
  p.Status = pool("status", kStatusPoolThreads);
  p.Push = pool("push", kPushPoolThreads);
  return p;
}

// A pool added to TaskPools needs a line here too, or the start pass won't know of it.
void AddStarts(shared::utils::StartPass& starts, const TaskPools& pools) {
  starts.Add("store pool", pools.Store);
  starts.Add("intake pool", pools.Intake);
  starts.Add("tokens pool", pools.Tokens);
  starts.Add("status pool", pools.Status);
  starts.Add("push pool", pools.Push);
}

}  // namespace tavok::interfaces::http::wire
