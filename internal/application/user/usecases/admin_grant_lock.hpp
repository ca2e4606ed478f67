#pragma once

#include <functional>

#include "internal/shared/context/context.hpp"

namespace tavok::application::user {

// Serialises the first-administrator decision across every process that
// shares the user store, so that sign-ups arriving together cannot each
// see "no administrator yet".
class AdminGrantLock {
 public:
  virtual ~AdminGrantLock() = default;

  // Runs fn while no other caller anywhere runs under the same lock; fn's
  // exception passes through after the lock is released. Throws when the
  // lock cannot be had in reasonable time.
  virtual void WithLock(const shared::Context& ctx, const std::function<void()>& fn) = 0;
};

}  // namespace tavok::application::user
