#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tavok::testing {

// Polls the condition until it holds or the time is up; returns its last
// value. For effects that happen on other threads (callbacks, sockets).
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds within = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tavok::testing
