#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::testing {

// Makes the business clock (biztime::NowUTC) read a time the test sets and
// moves, for as long as the object lives. Server threads may read it while
// the test moves it.
class ManualClock {
 public:
  using Rep = ::tavok::shared::Instant::rep;

  explicit ManualClock(::tavok::shared::Instant start)
      : now_(std::make_shared<std::atomic<Rep>>(start.time_since_epoch().count())) {
    auto now = now_;
    ::tavok::shared::biztime::testing::SetClock([now] { return ToInstant(now->load()); });
  }
  ~ManualClock() { ::tavok::shared::biztime::testing::ResetClock(); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  ::tavok::shared::Instant Now() const { return ToInstant(now_->load()); }
  void Set(::tavok::shared::Instant t) { now_->store(t.time_since_epoch().count()); }
  template <typename R, typename Period>
  void Advance(std::chrono::duration<R, Period> d) {
    now_->fetch_add(std::chrono::duration_cast<::tavok::shared::Instant::duration>(d).count());
  }

 private:
  static ::tavok::shared::Instant ToInstant(Rep ticks) {
    return ::tavok::shared::Instant(::tavok::shared::Instant::duration(ticks));
  }

  std::shared_ptr<std::atomic<Rep>> now_;
};

}  // namespace tavok::testing
