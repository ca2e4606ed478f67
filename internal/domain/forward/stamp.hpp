#pragma once

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::domain::forward {

// The business clock at the store's precision (microseconds), so a rule or
// agent reads back exactly as it was written.
inline ::tavok::shared::Instant StampNow() {
  return ::tavok::shared::utils::TruncateToMicroseconds(::tavok::shared::biztime::NowUTC());
}

}  // namespace tavok::domain::forward
