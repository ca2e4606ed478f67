#pragma once

#include <chrono>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::application::subscription {

// A day's hour buckets live 49 hours after their last write, so those of
// its first hour at least until 49 hours after the day began: until then
// the day can be read from them.
inline constexpr std::chrono::hours kDayRollUpWindow{49};
// From the start of the day after next, every read of use takes the day
// from its daily rows alone (UsageSplitPoint). A day still being tried has
// no rows, so its last try comes a quarter of an hour before that edge and
// writes what it can read: no read ever finds the day empty while it
// waits for its rows.
inline constexpr std::chrono::minutes kLastDayRollUpMargin{15};
inline shared::Instant LastDayRollUpTry(shared::Instant day) {
  // Noon of the day after next lies within it whatever a clock change did.
  return shared::biztime::StartOfDayUTC(day + std::chrono::hours(60)) - kLastDayRollUpMargin;
}

// What became of a day's roll-up.
enum class DayRollUp {
  Written,          // its rows are written: the whole day, or at its last try the hours that could be read
  NoTraffic,        // no hour (that could be read) had a bucket: nothing to write
  AlreadyRolledUp,  // it had daily rows: left as they are
  Unreadable,       // an hour could not be read: nothing written, to be tried again
};

// What the usage aggregation scheduler drives: the daily and monthly
// roll-ups and the clean-up of raw usage records.
class UsageAggregator {
 public:
  virtual ~UsageAggregator() = default;
  // Rolls up the business month that begins at `month` from its daily
  // rows, replacing its monthly rows.
  virtual void RollUpMonth(const shared::Context& ctx, shared::Instant month) = 0;
  virtual void CleanupOldUsageData(const shared::Context& ctx, int retention_days) = 0;
  // Rolls up the business day that begins at `day` unless it has daily
  // rows. A day is written whole or not at all, except at its last try
  // (`last_try`), which writes the hours it can read. Throws when the rows
  // cannot be checked or written (nothing written).
  virtual DayRollUp RollUpDay(const shared::Context& ctx, shared::Instant day, bool last_try) = 0;
  // Tells of the business day that begins at `day`, past rolling up, when
  // it has no daily rows: a warning when traffic can have flowed on it,
  // else once a day at info.
  virtual void TellOfDayPastRollingUp(const shared::Context& ctx, shared::Instant day) = 0;
};

}  // namespace tavok::application::subscription
