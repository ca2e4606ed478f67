#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/application/forward/agents/agent_ports.hpp"
#include "internal/application/forward/ports.hpp"
#include "internal/application/traffic/subscription_traffic_cache.hpp"
#include "internal/infrastructure/cache/traffic_keys.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"

namespace tavok::application::common {
class AgentRecordLimit;
}

namespace tavok::infrastructure::cache {

class TrafficLedger;
struct TrafficAnswer;
class RedisClient;
class RedisClaims;
struct Reply;

// The keys of the rule traffic staging: traffic_keys.hpp.

// How long a flush holds its lease at most.
inline constexpr std::chrono::milliseconds kRuleTrafficFlushLeaseTime = std::chrono::minutes(10);

// The rule traffic staging and its move into the rules' counters. A write
// of a rule of a subscription carries the subscription's share of its
// bytes, which the same script adds to the subscription's hour bucket of
// the rule and its day's sums (traffic_keys.hpp): the
// rule's counters and the share are written in one step, or neither.
//
// Exactly once, twice over. A buffer write carries its writer and a
// sequence, applied once per rule by a server-side script, so resending a
// write whose reply was lost adds nothing. The flush holds a lease so that
// one process flushes at a time, and each rule's move is idempotent
// whatever the lease does (ForwardTrafficMover): the database remembers the
// counter values it took in, so a move repeated after a failure between
// the database and the recording in Redis, or by a second process whose
// lease ran out, adds nothing. A rule's counters never leave the signed
// 64-bit range: a rule's write they cannot take is refused whole, alone
// (nothing of it written; recorded at warn, at most once a minute per rule
// with a count; an acknowledged report answers its items not staged).
class RedisForwardTrafficCache final : public application::forward::RuleTrafficCacheWriter,
                                       public application::forward::ForwardTrafficCache {
 public:
  // ledger: the process's one, over the same client, shared by its traffic
  // caches; lease: how long a flush holds the flush lease.
  RedisForwardTrafficCache(std::shared_ptr<RedisClient> client, std::shared_ptr<RedisClaims> claims,
                           std::shared_ptr<application::forward::ForwardTrafficMover> mover,
                           std::shared_ptr<application::traffic::StagingClock> clock, shared::logger::LoggerPtr logger,
                           std::shared_ptr<application::common::AgentRecordLimit> records,
                           std::shared_ptr<TrafficLedger> ledger,
                           std::chrono::milliseconds lease = kRuleTrafficFlushLeaseTime);

  // The buffer's writes, in one pipeline; they carry no deadline. A write
  // without a writer is sent without the guard.
  std::vector<application::traffic::WriteOutcome> IncrementRuleTrafficBatch(
      const shared::Context& ctx, const std::vector<application::forward::RuleTrafficWrite>& writes) override;
  // EXPIRE of the writer hash (a command a full Redis still runs).
  void KeepWriterGuard(const shared::Context& ctx, const std::string& writer) override;
  // A REST report's items, acknowledged, answered by the context's deadline
  // (kAcknowledgedWriteBudget from now without one): summed per rule and
  // written in one step, each rule's counters with its share, under this
  // process's own writer id with one sequence for the report, after every
  // earlier report of its rules (so the staging's guard sees each rule's
  // sequences in order), as an acknowledged write (SendAcknowledged): with
  // a deadline on Redis's clock, sent again unchanged while it fails (a
  // write whose reply was lost to a restart of Redis is applied once).
  // Returns per item whether it was staged: false for the items of a rule
  // whose counters or share could not take their bytes (refused alone, the
  // others staged). Throws shared::db::StoreUnavailable when none is
  // staged, also when its time to be sent ran out while an earlier write of
  // one of its rules waited; a write Redis may have run without answering
  // is logged "traffic possibly staged" per rule with its bytes, through
  // the record limit: per rule the first of a minute at once, the rest
  // summed (bytes, range of sequences) when the minute ends; so is one
  // staged after a failed attempt that may have been applied, when the
  // staging had to write this writer's guard anew (a key of another kind
  // in its place): the guard no longer told the attempts apart.
  std::vector<bool> StageAcknowledged(const shared::Context& ctx,
                                      const std::vector<application::forward::RuleCount>& items);
  // One write of the staging's script for `writes` (one per rule; their
  // own writer and sequence unused), under `id` (deadline 0: none),
  // guarded per rule; what StageAcknowledged sends. `not_staged`, when
  // given, receives the positions of the writes not staged: refused, or
  // (already applied) past the deadline and not applied before;
  // `guard_replaced`, whether the staging wrote the writer's guard anew.
  application::traffic::StagingOutcome IncrementRuleTrafficGroup(
      const shared::Context& ctx, const std::vector<application::forward::RuleTrafficWrite>& writes,
      const application::traffic::StagingWriteID& id, std::vector<std::size_t>* not_staged = nullptr,
      bool* guard_replaced = nullptr);
  // Moves what each active rule gained into its counters. Returns false
  // when another process holds the lease (nothing done). Throws only when
  // the lease or the active set cannot be read.
  bool FlushToDatabase(const shared::Context& ctx);
  void CleanupRuleCache(const shared::Context& ctx, std::uint64_t rule_id) override;

 private:
  void FlushRule(const shared::Context& ctx, const std::string& member, std::size_t& flushed, std::size_t& skipped,
                 std::size_t& errors);
  // What a call of the staging's script for `writes` under `writer`
  // answered beyond its outcome: the writes refused for their range and
  // the keys written anew (each recorded), sums held at their maximum.
  // Returns the positions of the writes not staged; `guard_replaced`, when
  // given, whether the writer's guard was among the keys.
  std::vector<std::size_t> Answered(const TrafficAnswer& answer,
                                    const std::vector<application::forward::RuleTrafficWrite>& writes,
                                    const std::string& hour, const std::string& writer, bool* guard_replaced);
  // The writes logged "traffic possibly staged", per rule.
  void PossiblyStaged(const std::vector<application::forward::RuleTrafficWrite>& writes, std::uint64_t sequence);

  std::shared_ptr<RedisClient> client_;
  std::shared_ptr<RedisClaims> claims_;
  std::shared_ptr<application::forward::ForwardTrafficMover> mover_;
  std::shared_ptr<application::traffic::StagingClock> clock_;
  shared::logger::LoggerPtr log_;
  // The process's record limit: writes in doubt, and writes refused
  // because a rule's counters could not take them.
  std::shared_ptr<application::common::AgentRecordLimit> records_;
  std::chrono::milliseconds lease_;
  // The acknowledged writes' writer id, sequence, and per-rule order: a
  // report holds the stripes of all its rules, taken in order, while it is
  // written (enough of them that reports of different agents seldom
  // share one).
  std::string ack_writer_;
  std::atomic<std::uint64_t> ack_sequence_{0};
  std::array<std::timed_mutex, 1024> ack_rule_locks_;
  // The scripts' runs, with the restore of the hour sets a share's day is
  // built from.
  std::shared_ptr<TrafficLedger> ledger_;
};

}  // namespace tavok::infrastructure::cache
