#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/application/traffic/hourly_traffic_cache.hpp"
#include "internal/shared/context/context.hpp"

namespace tavok::application::traffic {

// Names one write to the staging so that sending it again (after a lost
// reply, a time-out or a server restart) cannot add it twice: the staging
// keeps, per writer and node/subscription pair, the last sequence number it
// applied, and skips a write whose number is not above it. A writer must
// therefore send the writes of one pair in increasing sequence order and
// resend a failed write unchanged before any later write of that pair.
// An empty Writer sends the write without that guard.
//
// A write whose caller answers for it (an acknowledged report) also carries
// a Deadline on the staging's own clock: the staging checks the guard first
// (a sequence it applied is "already applied" whenever it comes again) and
// then refuses a write that comes after its deadline ("expired", nothing
// written, no guard left). A resend of a sequence after a failure carries
// the deadline of the attempt before it; one after an "expired" answer that
// came while the caller still had time (its reading of the staging's clock
// was stale) carries the same instant read again, never a later one than
// the caller can wait for. Writes without a deadline (0) are applied
// whenever they come.
struct StagingWriteID {
  std::string Writer;
  std::uint64_t Sequence = 0;
  std::int64_t Deadline = 0;  // Unix milliseconds on the staging's clock; 0: none
};

// What the staging answered for a guarded write.
enum class StagingOutcome {
  Applied,
  AlreadyApplied,  // this sequence was applied before (a resend after a lost reply)
  Expired,         // it came after its deadline: nothing written, and no copy of it ever will be
  Refused,         // its counters could not take its bytes: nothing written, no guard left (a copy is judged again)
};

// The clock the staging checks write deadlines on (Redis's), as this
// process reads it.
class StagingClock {
 public:
  virtual ~StagingClock() = default;
  // The instant `at` of this host's steady clock on the staging's clock, in
  // Unix milliseconds.
  virtual std::int64_t MillisAt(std::chrono::steady_clock::time_point at) const = 0;
  // A write sent at `since` was answered "expired" before its deadline on
  // this host's clock: the reading is stale. Reads the staging's clock again
  // (one reading at a time per process: a caller that finds one under way
  // waits for it, and takes one that began after `since` as its own), by
  // `by` at the latest. Returns whether a reading that began after `since`
  // was kept.
  virtual bool ReadAgain(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point by) = 0;
};

// An acknowledged write is sent only before its caller's deadline less this
// margin, carries that instant (on the staging's clock) as its deadline, and
// is waited for until the caller's deadline. When the caller then answers
// "failed", a copy of the write still queued in a stalled Redis finds itself
// expired whenever it runs, as long as this process reads Redis's clock to
// within the margin: the error of its reading, and a step back of the clock
// of Redis's host since (seen at the next reading; a copy queued before
// then may run up to the step's size after the answer). The one write that
// is answered "failed" and may be staged is one Redis ran before its
// deadline and could not answer for.
inline constexpr std::chrono::milliseconds kAcknowledgedWriteMargin{500};
// What a caller without a deadline of its own gives an acknowledged write.
inline constexpr std::chrono::milliseconds kAcknowledgedWriteBudget{3000};

// One pair's write among several.
struct StagingWrite {
  std::uint64_t NodeID = 0;
  std::uint64_t SubscriptionID = 0;
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
  StagingWriteID ID;  // unused by StageGroup
};

// What the staging answered for one write of a batch.
struct WriteOutcome {
  // Null when the staging answered the write (applied, already applied,
  // or refused for its counters' range, which the staging records);
  // otherwise why it may not have been applied (sending it again with the
  // same id is then safe).
  std::exception_ptr Failure;
  // The staging found the write's writer's guard holding another kind of
  // value (or a guard that was no sequence) and wrote it anew: a write of
  // that writer's in doubt then may be applied again when sent again, as
  // after a guard that was lost.
  bool GuardReplaced = false;
};

// What the subscription traffic buffer writes through.
//
// The staging remembers each writer's applied sequences (its guard) for a
// while after the writer's last applied write (kStagingWriterTTL, an hour,
// for the node staging); a write that may have been applied without an
// answer is safe to send again only while the guard lives, which
// KeepWriterGuard extends.
class SubscriptionTrafficCacheWriter {
 public:
  virtual ~SubscriptionTrafficCacheWriter() = default;
  // Adds to the pair's staged counters (values of 0 or less add nothing).
  // Throws when the write may not have been applied; resending it with the
  // same id is then safe.
  virtual void IncrementSubscriptionTraffic(const ::tavok::shared::Context& ctx, std::uint64_t node_id,
                                            std::uint64_t subscription_id, std::int64_t upload, std::int64_t download,
                                            const StagingWriteID& id) = 0;
  // Several writes, each applied or not on its own, in as few round trips
  // as the store can; per write, what the staging answered.
  virtual std::vector<WriteOutcome> IncrementSubscriptionTrafficBatch(const ::tavok::shared::Context& ctx,
                                                                      const std::vector<StagingWrite>& writes) = 0;
  // The writer's guard lives a full lifetime from now on, whether or not a
  // write is applied meanwhile (a Redis that refuses writes for want of
  // memory still takes this). Throws when the staging did not answer.
  virtual void KeepWriterGuard(const ::tavok::shared::Context& ctx, const std::string& writer) = 0;
};

// What the staging answered for a group: its outcome, the positions (in
// the group's writes) of the pairs it refused alone when it applied the
// others (a pair whose counters could not take its bytes: nothing of it
// written, and no guard of it left, so that a copy sent again is judged
// again and applied at most once), and whether it found the
// writer's guard holding another kind of value and wrote it anew (a copy
// of the group applied before, its answer lost, is then applied again).
struct GroupStaging {
  StagingOutcome Outcome = StagingOutcome::Applied;
  std::vector<std::size_t> Refused;
  bool GuardReplaced = false;
};

// Stages a group of writes in one step, all of them or none: what a report
// that is acknowledged only once staged goes through (but for the pairs
// the staging refuses alone). The group's id guards each of its pairs, so
// a group resent with the same id after a failure is applied once, and its
// deadline holds for all of them. Throws when the staging did not answer
// (the group may or may not have been applied).
class SubscriptionTrafficGroupWriter {
 public:
  virtual ~SubscriptionTrafficGroupWriter() = default;
  virtual GroupStaging StageGroup(const ::tavok::shared::Context& ctx, const std::vector<StagingWrite>& writes,
                                  const StagingWriteID& id) = 0;
  // The group's outcome alone.
  StagingOutcome IncrementSubscriptionTrafficGroup(const ::tavok::shared::Context& ctx,
                                                   const std::vector<StagingWrite>& writes, const StagingWriteID& id) {
    return StageGroup(ctx, writes, id).Outcome;
  }
};

// The node traffic staged and not yet moved into the hour buckets, per
// subscription over every node, read on its own. (The quota checks read it
// with the buckets in one step: HourlyTrafficCache::GetSubscriptionTraffic.)
class StagedTrafficReader {
 public:
  virtual ~StagedTrafficReader() = default;
  // Throws when the staging cannot be read.
  virtual TrafficSummary StagedTraffic(const ::tavok::shared::Context& ctx, std::uint64_t subscription_id) = 0;
};

// Node traffic staged per node and subscription, and its move into the
// hourly buckets.
class SubscriptionTrafficCache : public SubscriptionTrafficCacheWriter,
                                 public SubscriptionTrafficGroupWriter,
                                 public StagedTrafficReader {
 public:
  // Moves what every staged pair gained since its last move into the hour
  // bucket of the current hour, resource type "node". Each pair moves in one
  // atomic step on the server, so a failure anywhere, a repeated flush or
  // flushes of several processes at once never move the same bytes twice.
  // Throws only when the set of active pairs cannot be read.
  virtual void FlushToDatabase(const ::tavok::shared::Context& ctx) = 0;

  struct Staged {
    std::int64_t Upload = 0;
    std::int64_t Download = 0;
  };
  // The raw counters of one pair; nothing when absent or unreadable. No
  // caller.
  virtual std::optional<Staged> GetSubscriptionTraffic(const ::tavok::shared::Context& ctx, std::uint64_t node_id,
                                                       std::uint64_t subscription_id) = 0;
};

}  // namespace tavok::application::traffic
