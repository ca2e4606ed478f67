#pragma once

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::domain::subscription {

// The instant the aggregates of this context keep for a change. The store
// keeps microseconds; stamping at that precision makes the answer to a
// change equal what a later read returns.
inline ::tavok::shared::Instant StampNow() {
  return ::tavok::shared::utils::TruncateToMicroseconds(::tavok::shared::biztime::NowUTC());
}

}  // namespace tavok::domain::subscription
