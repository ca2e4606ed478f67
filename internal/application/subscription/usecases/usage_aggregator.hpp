#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::application::subscription {

// A day's hour buckets live 49 hours after their last write, so those of
// its first hour at least until 49 hours after the day began: until then
// the day can be read from them, and never after (an expired bucket reads
// as empty, not as failed).
inline constexpr std::chrono::hours kDayRollUpWindow{49};
// From the start of the day after next, every read of use takes the day
// from its daily rows alone (UsageSplitPoint).
inline shared::Instant DayLeavesBuckets(shared::Instant day) {
  // Noon of the day after next lies within it whatever a clock change did.
  return shared::biztime::StartOfDayUTC(day + std::chrono::hours(60));
}
// A day still being tried has no rows, so its last try comes a quarter of
// an hour before that edge: no read ever finds the day empty while it waits
// for its rows.
inline constexpr std::chrono::minutes kLastDayRollUpMargin{15};
inline shared::Instant LastDayRollUpTry(shared::Instant day) { return DayLeavesBuckets(day) - kLastDayRollUpMargin; }
// The last try reads the hours it could not read again until this long
// before the day leaves the buckets, then writes: its rows land before
// every read takes the day from them.
inline constexpr std::chrono::minutes kLastTryWriteMargin{1};
// How often the last try reads those hours again (on the business clock).
inline constexpr std::chrono::seconds kLastTryReadAgain{10};

// Which try of a day's roll-up it is, by when it comes.
enum class DayTryKind {
  Whole,   // before its last try: the day is written whole or not at all
  Last,    // its last try: written once, before the day leaves the buckets,
           // with every hour it could read by then
  Fuller,  // after it, while its buckets live: written in place of rows that
           // hold fewer hours
};
// The try of the day that begins at `day` that comes at `now`; nothing
// once its buckets may have expired.
inline std::optional<DayTryKind> DayTryAt(shared::Instant day, shared::Instant now) {
  if (now >= day + kDayRollUpWindow) return std::nullopt;
  if (now < LastDayRollUpTry(day)) return DayTryKind::Whole;
  if (now < DayLeavesBuckets(day)) return DayTryKind::Last;
  return DayTryKind::Fuller;
}

struct DayTry {
  DayTry(DayTryKind kind, shared::Context stop = shared::Context::Background())  // NOLINT: a kind alone is a try
      : Kind(kind), Stop(std::move(stop)) {}

  DayTryKind Kind;
  // Cancelled when the process stops: the last try then stops reading hours
  // again and writes what it read (never cancelled: it reads them again
  // until its time is up).
  shared::Context Stop;
};

// What became of a day's roll-up.
enum class DayRollUp {
  Written,          // its rows are written, the whole day
  Short,            // its rows lack hours that could not be read (written by
                    // this try or an earlier one), or it has none while an
                    // hour could not be read at or after its last try: tried
                    // again while its buckets live
  NoTraffic,        // every hour read, none had a bucket: nothing to write
  AlreadyRolledUp,  // it had whole rows: left as they are
  Unreadable,       // before its last try, an hour could not be read:
                    // nothing written, to be tried again
};

// What the usage aggregation scheduler drives: the daily and monthly
// roll-ups and the clean-up of raw usage records.
class UsageAggregator {
 public:
  virtual ~UsageAggregator() = default;
  // Rolls up the business month that begins at `month` from its daily
  // rows, replacing its monthly rows, once a write of its last day under
  // way has ended.
  virtual void RollUpMonth(const shared::Context& ctx, shared::Instant month) = 0;
  virtual void CleanupOldUsageData(const shared::Context& ctx, int retention_days) = 0;
  // Rolls up the business day that begins at `day` unless its daily rows
  // are whole. A day is written whole or not at all before its last try;
  // from it, with the hours it can read, in place of rows read from fewer
  // (see DayTryKind). Throws when the rows cannot be checked or written
  // (nothing written).
  virtual DayRollUp RollUpDay(const shared::Context& ctx, shared::Instant day, const DayTry& attempt) = 0;
  // Tells of the business day that begins at `day`, past rolling up, when
  // it has no daily rows: a warning when traffic can have flowed on it,
  // else once a day at info.
  virtual void TellOfDayPastRollingUp(const shared::Context& ctx, shared::Instant day) = 0;
};

}  // namespace tavok::application::subscription
