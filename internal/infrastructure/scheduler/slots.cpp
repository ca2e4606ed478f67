/*
 * Works out when slots fall due and maps each slot to a claim held in Redis. The calendar
 * schedules share one search: take the anchor day of the period holding the given time, then move
 * one period if that slot lies on the wrong side. The interval schedule instead divides the time
 * since the epoch. A slot's name comes from its due instant, so processes that compute it
 * separately reach the same claim key. NewSlotSource bundles the claims, their timing and the
 * record limit for the jobs.
 */
#include "internal/infrastructure/scheduler/slots.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/utils/random.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::infrastructure::scheduler {

namespace {

namespace biztime = shared::biztime;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::local_days;
using std::chrono::local_time;
using std::chrono::nanoseconds;

// The hour is added in local time and converted afterwards, so the slot keeps its wall-clock hour
// whatever the zone's offset is that day.
shared::Instant AtLocalHour(local_days day, int hour) {
  return biztime::FromBizLocal(local_time<nanoseconds>(day) + hours(hour));
}

// A schedule on the business calendar: one slot per step of days (or per
// month) at a fixed hour, named by the due day in `layout`.
class CalendarSchedule : public SlotSchedule {
 public:
  CalendarSchedule(int hour, const char* layout) : hour_(hour), layout_(layout) {}

  // The anchor day is never after t's own day and the next anchor is always later than it, so one
  // step forward is enough. With a daily slot at 3, t = 10 March 03:00:00 gives 10 March itself,
  // and 03:00:01 gives 11 March.
  Slot FirstFrom(shared::Instant t) const override {
    const local_days anchor = Anchor(biztime::ToBizTimezone(t).LocalDays());
    const shared::Instant candidate = AtLocalHour(anchor, hour_);
    return Named(t <= candidate ? candidate : AtLocalHour(Step(anchor, 1), hour_));
  }
  // The mirror of FirstFrom: at 02:00 on 10 March a daily slot at 3 is still ahead, so 9 March's
  // is returned. A t exactly on a slot returns that slot; a caller who wants the one before must
  // pass an earlier instant.
  Slot LastAt(shared::Instant t) const override {
    const local_days anchor = Anchor(biztime::ToBizTimezone(t).LocalDays());
    const shared::Instant candidate = AtLocalHour(anchor, hour_);
    return Named(t >= candidate ? candidate : AtLocalHour(Step(anchor, -1), hour_));
  }

 protected:
  // The day of the period that holds `day` on which the slot falls.
  virtual local_days Anchor(local_days day) const = 0;
  // That day `n` periods later (or earlier).
  virtual local_days Step(local_days anchor, int n) const = 0;

 private:
  // The name is made from the due instant and not from the time asked about, so each t that leads
  // to this slot yields the same name. The layout must tell neighbouring slots apart.
  Slot Named(shared::Instant due) const { return Slot{biztime::FormatInBizTimezone(due, layout_), due}; }

  int hour_;
  // Only the pointer is kept, so the text must outlive the schedule; the subclasses pass string
  // literals.
  const char* layout_;
};

class DailySchedule final : public CalendarSchedule {
 public:
  explicit DailySchedule(int hour) : CalendarSchedule(hour, "%Y-%m-%d") {}
  std::chrono::milliseconds Period() const override { return days(1); }

 protected:
  local_days Anchor(local_days day) const override { return day; }
  local_days Step(local_days anchor, int n) const override { return anchor + days(n); }
};

class WeeklySchedule final : public CalendarSchedule {
 public:
  WeeklySchedule(int weekday, int hour) : CalendarSchedule(hour, "%Y-%m-%d"), weekday_(weekday) {}
  std::chrono::milliseconds Period() const override { return days(7); }

 protected:
  local_days Anchor(local_days day) const override {
    const int today = static_cast<int>(std::chrono::weekday{day}.c_encoding());
    // Days to go back to the latest weekday_, today included. For Monday (1), a Wednesday gives (3
    // - 1 + 7) % 7 = 2 and a Sunday (0 - 1 + 7) % 7 = 6; the + 7 keeps the remainder from going
    // negative.
    return day - days((today - weekday_ + 7) % 7);
  }
  local_days Step(local_days anchor, int n) const override { return anchor + days(7 * n); }

 private:
  int weekday_;
};

class MonthlySchedule final : public CalendarSchedule {
 public:
  explicit MonthlySchedule(int hour) : CalendarSchedule(hour, "%Y-%m") {}
  std::chrono::milliseconds Period() const override { return days(31); }

 protected:
  local_days Anchor(local_days day) const override {
    const std::chrono::year_month_day date{day};
    return local_days{date.year() / date.month() / 1};
  }
  local_days Step(local_days anchor, int n) const override {
    const std::chrono::year_month_day date{anchor};
    // Stepping whole months carries the year (2025-01 less one is 2024-12), and day 1 exists in
    // every month, so the result is a valid date.
    const std::chrono::year_month month = std::chrono::year_month{date.year(), date.month()} + std::chrono::months(n);
    return local_days{month / 1};
  }
};

class IntervalSchedule final : public SlotSchedule {
 public:
  explicit IntervalSchedule(std::chrono::milliseconds period) : period_(period) {}

  Slot FirstFrom(shared::Instant t) const override {
    const auto since = t.time_since_epoch();
    // The division truncates toward zero, so a t between slots must be rounded up: at 300 s with a
    // 120 s period n is 2, 240 < 300 makes it 3, and the slot is due at 360 s. On a boundary n
    // stays.
    auto n = since / period_;
    if (period_ * n < since) ++n;
    return At(n);
  }
  Slot LastAt(shared::Instant t) const override {
    const auto since = t.time_since_epoch();
    auto n = since / period_;
    // From the epoch on, truncation already rounds down. The correction matters before it: -300 s
    // / 120 s gives -2, and -240 > -300 makes it -3.
    if (period_ * n > since) --n;
    return At(n);
  }
  std::chrono::milliseconds Period() const override { return period_; }

 private:
  Slot At(std::int64_t n) const {
    const shared::Instant due{std::chrono::duration_cast<shared::Instant::duration>(period_ * n)};
    return Slot{shared::utils::FormatRFC3339Seconds(due), due};
  }

  std::chrono::milliseconds period_;
};

// Take, Finish and Release must all build their key here to meet on the same claim. The job is
// part of it, so two jobs due on one date do not collide: "scheduler:slot:usage-daily:2025-03-10".
std::string SlotKey(std::string_view job, std::string_view slot) {
  std::string key = "scheduler:slot:";
  key.append(job).append(":").append(slot);
  return key;
}

}  // namespace

std::shared_ptr<const SlotSchedule> DailyAt(int hour) { return std::make_shared<DailySchedule>(hour); }
std::shared_ptr<const SlotSchedule> MonthlyAt(int hour) { return std::make_shared<MonthlySchedule>(hour); }
std::shared_ptr<const SlotSchedule> WeeklyAt(int weekday, int hour) {
  return std::make_shared<WeeklySchedule>(weekday, hour);
}
// The lower bound also keeps out zero and negative periods, by which IntervalSchedule could not
// divide.
std::shared_ptr<const SlotSchedule> Every(std::chrono::milliseconds period) {
  // Slots are named by the second they are due.
  if (period < std::chrono::seconds(1)) throw std::invalid_argument("a slot period is at least a second");
  return std::make_shared<IntervalSchedule>(period);
}

RedisSlotClaims::RedisSlotClaims(std::shared_ptr<cache::RedisClaims> claims)
    : claims_(std::move(claims)), holder_(shared::utils::RandomHex(8)) {
  // The member is checked because the parameter has been moved from by now.
  if (!claims_) throw std::invalid_argument("slot claims need the Redis claims");
}

SlotClaims::Outcome RedisSlotClaims::Take(const shared::Context& ctx, std::string_view job, std::string_view slot,
                                          std::chrono::milliseconds hold) {
  switch (claims_->HoldFor(ctx, SlotKey(job, slot), holder_, biztime::NowUTC(), hold)) {
    case cache::RedisClaims::Held::ByCaller:
      return Outcome::Taken;
    case cache::RedisClaims::Held::Closed:
      return Outcome::Done;
    // Whatever else is answered counts as held elsewhere, so the caller waits instead of running
    // the slot.
    default:
      return Outcome::Held;
  }
}

// Unlike Release, this passes no holder along, so it is for the caller to finish a slot only once
// it ran.
void RedisSlotClaims::Finish(const shared::Context& ctx, std::string_view job, std::string_view slot,
                             std::chrono::milliseconds keep) {
  claims_->Close(ctx, SlotKey(job, slot), keep);
}

void RedisSlotClaims::Release(const shared::Context& ctx, std::string_view job, std::string_view slot) {
  claims_->ReleaseHeld(ctx, SlotKey(job, slot), holder_);
}

std::shared_ptr<const SlotSchedule> SlotSource::Schedule(std::shared_ptr<const SlotSchedule> own) const {
  return TestInterval.count() > 0 ? Every(TestInterval) : std::move(own);
}

SlotSource NewSlotSource(std::shared_ptr<cache::RedisClaims> claims, std::chrono::seconds test_interval,
                         std::shared_ptr<shared::logger::RecordLimit> records) {
  SlotSource source;
  source.Claims = std::make_shared<RedisSlotClaims>(std::move(claims));
  source.Records = std::move(records);
  if (test_interval.count() > 0) {
    source.TestInterval = test_interval;
    // The interval is in milliseconds by now, so halving loses nothing: 3 s is held for 6 s and
    // asked again every 1500 ms.
    source.Timing = {2 * source.TestInterval,
                     std::max<std::chrono::milliseconds>(source.TestInterval / 2, std::chrono::milliseconds(250))};
  }
  return source;
}

}  // namespace tavok::infrastructure::scheduler
