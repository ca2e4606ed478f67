#pragma once

#include <chrono>
#include <memory>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::testing {

// Makes the business clock (biztime::NowUTC) read a time the test sets and
// moves, for as long as the object lives.
class ManualClock {
 public:
  explicit ManualClock(::tavok::shared::Instant start) : now_(std::make_shared<::tavok::shared::Instant>(start)) {
    auto now = now_;
    ::tavok::shared::biztime::testing::SetClock([now] { return *now; });
  }
  ~ManualClock() { ::tavok::shared::biztime::testing::ResetClock(); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  ::tavok::shared::Instant Now() const { return *now_; }
  void Set(::tavok::shared::Instant t) { *now_ = t; }
  template <typename Rep, typename Period>
  void Advance(std::chrono::duration<Rep, Period> d) {
    *now_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  }

 private:
  std::shared_ptr<::tavok::shared::Instant> now_;
};

}  // namespace tavok::testing
