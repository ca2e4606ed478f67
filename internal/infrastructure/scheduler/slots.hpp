#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/infrastructure/cache/redis_claims.hpp"
#include "internal/shared/logger/record_limit.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::infrastructure::scheduler {

// One run of a scheduled job: when it is due and the name every server
// process gives it (the business date of a daily job, the month of a
// monthly one, the due instant of a job that runs every few minutes).
struct Slot {
  std::string Name;
  shared::Instant Due{};
};

// When a job's slots are due.
class SlotSchedule {
 public:
  virtual ~SlotSchedule() = default;
  // The first slot due at or after t.
  virtual Slot FirstFrom(shared::Instant t) const = 0;
  // The last slot due at or before t.
  virtual Slot LastAt(shared::Instant t) const = 0;
  // About how far apart slots are (a month counts as 31 days).
  virtual std::chrono::milliseconds Period() const = 0;
};

// Every day at hour:00 in the business zone, named by the business date.
std::shared_ptr<const SlotSchedule> DailyAt(int hour);
// On the first day of every month at hour:00, named "YYYY-MM".
std::shared_ptr<const SlotSchedule> MonthlyAt(int hour);
// Every week on weekday (0 = Sunday) at hour:00, named by its date.
std::shared_ptr<const SlotSchedule> WeeklyAt(int weekday, int hour);
// Every period (at least a second) counted from the Unix epoch, named by
// the due instant in UTC ("2025-03-10T12:02:00Z").
std::shared_ptr<const SlotSchedule> Every(std::chrono::milliseconds period);

// Who runs which slot, agreed between every server process: a slot is
// taken by one process for a while, kept by taking it again before that
// runs out, and finished once it ran. A process that dies while running a
// slot stops keeping it, and another takes it once its hold has passed.
class SlotClaims {
 public:
  enum class Outcome {
    Taken,  // this process runs it (or keeps running it)
    Held,   // another process runs it now
    Done,   // it ran
  };
  virtual ~SlotClaims() = default;
  // Takes the job's slot for this process for `hold`, or keeps it. Throws
  // when the claims cannot be reached.
  virtual Outcome Take(const shared::Context& ctx, std::string_view job, std::string_view slot,
                       std::chrono::milliseconds hold) = 0;
  // The slot ran: nobody takes it again for `keep`.
  virtual void Finish(const shared::Context& ctx, std::string_view job, std::string_view slot,
                      std::chrono::milliseconds keep) = 0;
  // This process gives the slot up unfinished; another may take it at once.
  virtual void Release(const shared::Context& ctx, std::string_view job, std::string_view slot) = 0;
};

// The slots of every server process sharing one Redis:
// "scheduler:slot:<job>:<slot>", taken under this process's random name
// (RedisClaims::HoldFor) and closed when done.
class RedisSlotClaims final : public SlotClaims {
 public:
  explicit RedisSlotClaims(std::shared_ptr<cache::RedisClaims> claims);

  Outcome Take(const shared::Context& ctx, std::string_view job, std::string_view slot,
               std::chrono::milliseconds hold) override;
  void Finish(const shared::Context& ctx, std::string_view job, std::string_view slot,
              std::chrono::milliseconds keep) override;
  void Release(const shared::Context& ctx, std::string_view job, std::string_view slot) override;

 private:
  std::shared_ptr<cache::RedisClaims> claims_;
  std::string holder_;
};

// What every scheduler of once-per-slot jobs is built with.
struct SlotSource {
  std::shared_ptr<SlotClaims> Claims;
  // A slot whose process died is taken by another within Hold + Retry.
  cache::LeaseTiming Timing{std::chrono::seconds(60), std::chrono::seconds(30)};
  // Tests only (scheduler.test_slot_seconds): every job's slots come this
  // often instead of at their own times. Zero: the jobs' own schedules.
  std::chrono::milliseconds TestInterval{0};
  // The process's record limit: a claim that keeps failing (Redis away or
  // full) is written once a minute per job with a count, not on every
  // retry.
  std::shared_ptr<shared::logger::RecordLimit> Records;

  // The schedule a job runs on: its own, or the test interval.
  std::shared_ptr<const SlotSchedule> Schedule(std::shared_ptr<const SlotSchedule> own) const;
};

// The claims over `claims`; with a test interval (seconds, 0 = none) the
// claims are held for two intervals and asked again every half interval,
// so that a test sees a dead process's slot taken over in seconds.
SlotSource NewSlotSource(std::shared_ptr<cache::RedisClaims> claims, std::chrono::seconds test_interval,
                         std::shared_ptr<shared::logger::RecordLimit> records);

}  // namespace tavok::infrastructure::scheduler
