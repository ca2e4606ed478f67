#pragma once

// Parts that run threads start in the server's start pass, not when built;
// a test that builds one on its own starts it here.

#include <memory>
#include <string>
#include <utility>

#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/keyed_executor.hpp"

namespace tavok::testing {

// The part, started.
template <typename T>
std::shared_ptr<T> Started(std::shared_ptr<T> part) {
  part->Start();
  return part;
}

// A started pool of background tasks, as the router hands to use cases.
inline std::shared_ptr<shared::utils::KeyedExecutor> StartedTasks(std::string name, std::size_t threads,
                                                                  shared::logger::LoggerPtr log) {
  return Started(std::make_shared<shared::utils::KeyedExecutor>(std::move(name), threads, std::move(log)));
}

}  // namespace tavok::testing
