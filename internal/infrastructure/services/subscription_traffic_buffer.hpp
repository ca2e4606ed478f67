#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"

namespace tavok::shared {
class Context;
}
namespace tavok::application::traffic {
class SubscriptionTrafficCacheWriter;
struct StagingWrite;
struct WriteOutcome;
}  // namespace tavok::application::traffic
namespace tavok::application::forward {
class RuleTrafficCacheWriter;
struct RuleTrafficWrite;
}  // namespace tavok::application::forward

namespace tavok::infrastructure::services {

// What a buffer sums under one key: the bytes, and what they charge a
// subscription besides (a rule's share of them; node traffic charges
// nothing besides).
struct TrafficSums {
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t charged_upload = 0;
  std::int64_t charged_download = 0;
  void Add(const TrafficSums& s);  // saturating at the int64 limits
  bool Empty() const { return upload == 0 && download == 0 && charged_upload == 0 && charged_download == 0; }
};

// Two ids into one hash.
inline std::size_t HashIds(std::uint64_t a, std::uint64_t b) noexcept {
  return std::hash<std::uint64_t>()(a * 0x9E3779B97F4A7C15ULL ^ b);
}

// The kinds of traffic a TrafficBuffer is made for. Each gives the key the
// buffer sums under, the staging it writes to and the write it sends
// there, the shard a key falls in, the key's fields in a record, and the
// word the log lines call the traffic ("subscription traffic ...").
//
// A node's traffic, per node and subscription, staged in the node staging.
struct NodeTraffic {
  struct Key {
    std::uint64_t node_id = 0;
    std::uint64_t subscription_id = 0;
    bool operator==(const Key&) const = default;
  };
  using Writer = application::traffic::SubscriptionTrafficCacheWriter;
  using Write = application::traffic::StagingWrite;
  static constexpr std::string_view kName = "subscription";
  // "subscription-buf" would be cut.
  static constexpr std::string_view kThreadName = "sub-buffer";
  static std::size_t Hash(const Key& k) noexcept { return HashIds(k.node_id, k.subscription_id); }
  static std::uint64_t Shard(const Key& k) { return k.subscription_id; }
  static shared::logger::Fields Fields(const Key& k);
  static Write MakeWrite(const Key& k, const TrafficSums& sums, const std::string& writer, std::uint64_t sequence);
  static std::vector<application::traffic::WriteOutcome> Send(Writer& w, const shared::Context& ctx,
                                                              const std::vector<Write>& writes);
};

// A forward rule's traffic, per rule and the subscription its share is
// charged to, staged in the rule staging.
struct RuleTraffic {
  struct Key {
    std::uint64_t rule_id = 0;
    std::uint64_t charged_subscription_id = 0;  // 0: none
    bool operator==(const Key&) const = default;
  };
  using Writer = application::forward::RuleTrafficCacheWriter;
  using Write = application::forward::RuleTrafficWrite;
  static constexpr std::string_view kName = "rule";
  static constexpr std::string_view kThreadName = "rule-buffer";
  static std::size_t Hash(const Key& k) noexcept { return HashIds(k.charged_subscription_id, k.rule_id); }
  static std::uint64_t Shard(const Key& k) { return k.rule_id; }
  // rule_id, and subscription_id when a subscription is charged.
  static shared::logger::Fields Fields(const Key& k);
  static Write MakeWrite(const Key& k, const TrafficSums& sums, const std::string& writer, std::uint64_t sequence);
  static std::vector<application::traffic::WriteOutcome> Send(Writer& w, const shared::Context& ctx,
                                                              const std::vector<Write>& writes);
};

// Sums traffic reports in memory per key (a node and a subscription, or a
// rule and the subscription charged: NodeTraffic, RuleTraffic) and writes the
// sums to the Redis staging every flush interval (5 seconds unless set;
// the node agents' websocket reports and the forward agents' use a few
// milliseconds), so Redis sees at most one write per pair per interval
// however often agents report. The writes of one flush go in one round
// trip where the store allows it.
//
// Nothing Redis did not take is dropped. Every write carries this buffer's
// writer id and a sequence number. A write that fails may still have been
// applied (a lost reply, a restart of Redis), so it is kept as it was and
// sent again, unchanged, before any newer traffic of its pair, until Redis
// takes it; the staging applies each sequence once. The pair's newer
// traffic is summed beside it (two sums per pair, whatever the outage
// lasts) and written once the old write is through. A failed write is sent
// again once every retry interval (5 seconds), while the pairs whose
// writes go through keep their pace; when no write goes through (Redis
// away, or full), the whole buffer waits the retry interval between
// flushes.
//
// A write in doubt (sent, never answered) is safe to send again only while
// the staging remembers the writer's sequences (its guard, `guard_ttl`, an
// hour after it last applied a write of the writer): while one waits, each
// flush that sends it first asks the staging to keep the guard a full
// lifetime (KeepWriterGuard, which a full Redis still takes). Such a write
// is sent again only until `guard_margin` before the guard's end, counted
// from the later of its first unanswered send and the last time Redis
// answered a keep; past that (Redis answered nothing at all for about 50
// minutes) it is given up with one error record, its bytes possibly staged
// or lost, never sent again to be counted twice. A guard the staging
// found holding another kind of value (set by hand, or by another program)
// is written anew, as one that was lost: the writes then in doubt are
// logged "traffic possibly staged" with their bytes, and sent again.
//
// Records of waiting traffic go through the process's record limit (one
// cause per buffer: the first at once, then a count per minute) with the
// pairs and bytes waiting. ("Pair" below: a key of either kind.)
//
// Threads: AddTraffic from any thread (one shard lock, briefly); the flush
// runs on the buffer's own thread, or on the caller of Stop after that
// thread has ended, so two flushes never overlap. Writes to Redis happen
// without any lock held.
template <class Traffic>
class TrafficBuffer {
 public:
  using Key = typename Traffic::Key;
  using Writer = typename Traffic::Writer;
  static constexpr std::size_t kShardCount = 16;
  static constexpr std::chrono::seconds kFlushInterval{5};
  static constexpr std::chrono::seconds kRetryInterval{5};
  // Flushes Stop runs at most while writes keep failing.
  static constexpr int kStopRounds = 10;

  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    std::chrono::milliseconds flush_interval = kFlushInterval;
    // The wait before a failed write is sent again, and between flushes
    // while no write goes through.
    std::chrono::milliseconds retry_interval = kRetryInterval;
    // Pause between the extra rounds Stop runs while writes keep failing.
    std::chrono::milliseconds stop_retry_pause{1000};
    // Names this buffer's writes in the staging; a random one when empty.
    std::string writer_id;
    // How long the staging keeps the writer's guard after it last applied
    // a write of the writer or kept it, and how long before its end a
    // write in doubt is last sent.
    std::chrono::seconds guard_ttl = std::chrono::hours(1);
    std::chrono::seconds guard_margin = std::chrono::minutes(10);
    // The process's record limit (required).
    std::shared_ptr<shared::logger::RecordLimit> records;
    Clock clock;  // steady_clock::now when empty
  };

  TrafficBuffer(std::shared_ptr<Writer> cache, shared::logger::LoggerPtr logger, Options options);
  ~TrafficBuffer();
  TrafficBuffer(const TrafficBuffer&) = delete;
  TrafficBuffer& operator=(const TrafficBuffer&) = delete;

  // Starts the flush thread; once.
  void Start();

  // Adds a report; 0 and 0 is ignored. Sums saturate at the int64 limits.
  void AddTraffic(const Key& key, std::int64_t upload, std::int64_t download) { Add(key, {upload, download}); }

  // Ends the flush thread, then flushes (every failed write sent again at
  // once) until everything is written or kStopRounds flushes have run (a
  // short Redis outage at shutdown costs nothing); what is still not
  // written then is lost with the process, written as one error record
  // with its pairs and bytes. Then logs "subscription traffic buffer
  // stopped" (or "rule ..."). Once.
  void Stop();

  // One flush, now: the failed writes whose retry time has come, then the
  // newer traffic of every pair without a write waiting. False when writes
  // failed and none went through. The flush thread calls it; tests too
  // (never while the thread runs).
  bool Flush();

  // Waits, at most `within`, until what was added before the call has been
  // through a flush of the flush thread (written, or kept for a retry); so
  // a quota check that follows reads it in the staging. False when the
  // time ran out or the thread is not running; false at once, without
  // waiting, while the staging is known to fail (from a flush whose writes
  // all failed until a write goes through): nothing added can be staged
  // before Redis takes writes again, and a caller that waited would hold
  // its thread for nothing (the agents' traffic passes).
  bool WaitFlushed(std::chrono::milliseconds within);

  // Pairs with traffic not yet written, failed writes included.
  std::size_t PendingEntries() const;

 protected:
  // Adds `sums` under the key, unless its bytes are 0 and 0.
  void Add(const Key& key, const TrafficSums& sums);

 private:
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept { return Traffic::Hash(k); }
  };
  using Sums = TrafficSums;
  // A write that failed and is sent again as it was.
  struct Attempt {
    std::uint64_t sequence = 0;
    Sums sums;
    int failures = 0;
    // Not sent again before.
    std::chrono::steady_clock::time_point next_try;
    // When the first copy sent that may have been applied without an
    // answer left; none while every failure said it was not applied.
    std::optional<std::chrono::steady_clock::time_point> in_doubt_since;
  };
  struct Entry {
    Sums fresh;  // traffic not yet in any write
    std::optional<Attempt> pending;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<Key, Entry, KeyHash> entries;
  };
  struct Round;

  Shard& ShardFor(const Key& key) { return shards_[Traffic::Shard(key) % kShardCount]; }
  std::chrono::steady_clock::time_point Now() const;
  // One flush; `all`: every failed write is due (Stop).
  bool FlushRound(bool all);
  // Sends the attempts in one batch; per attempt, true when it went
  // through. Failures are counted in the round.
  std::vector<bool> Write(const std::vector<std::pair<Key, Attempt*>>& attempts, Round& round);
  // Keeps the guard alive for the writes in doubt; gives up those whose
  // guard may end before a copy sent now arrives.
  void MindTheGuard(std::vector<std::pair<Key, Entry>>& taken, Round& round);
  // When the round's last batch was answered with the writer's guard
  // written anew, logs the writes then in doubt as "traffic possibly
  // staged".
  void MindReplacedGuard(const std::vector<std::pair<Key, Entry>>& taken, const Round& round);
  void PutBack(const Key& key, Entry entry);
  void Loop();
  static std::string Say(std::string_view what) {
    return std::string(Traffic::kName) + " traffic " + std::string(what);
  }
  // Through the record limit, when there is one.
  void Record(shared::logger::Level level, shared::logger::Msg message, shared::logger::Fields fields,
              const shared::logger::RecordLimit::TallyFn& tally);

  std::shared_ptr<Writer> cache_;
  shared::logger::LoggerPtr logger_;
  Options options_;
  std::string writer_id_;
  std::array<Shard, kShardCount> shards_;
  std::atomic<std::uint64_t> next_sequence_{0};
  // When the last keep of the guard that Redis answered was sent (the
  // flush's own).
  std::optional<std::chrono::steady_clock::time_point> guard_kept_at_;
  // Set by a flush whose writes all failed, cleared by one whose write went
  // through; a flush with nothing to write leaves it.
  std::atomic<bool> failing_{false};

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  std::condition_variable flushed_cv_;
  bool stopping_ = false;
  bool stopped_ = false;
  bool running_ = false;
  // Flushes of the flush thread begun and ended.
  std::uint64_t flushes_begun_ = 0;
  std::uint64_t flushes_ended_ = 0;
  std::thread loop_;
};

extern template class TrafficBuffer<NodeTraffic>;
extern template class TrafficBuffer<RuleTraffic>;

// The node agents' traffic.
class SubscriptionTrafficBuffer final : public TrafficBuffer<NodeTraffic> {
 public:
  using TrafficBuffer::AddTraffic;
  using TrafficBuffer::TrafficBuffer;
  void AddTraffic(std::uint64_t node_id, std::uint64_t subscription_id, std::int64_t upload, std::int64_t download) {
    AddTraffic(Key{node_id, subscription_id}, upload, download);
  }
};

// The forward agents' traffic.
class RuleTrafficBuffer final : public TrafficBuffer<RuleTraffic> {
 public:
  using TrafficBuffer::TrafficBuffer;
  // Adds a report of the rule's bytes and what they charge the key's
  // subscription besides (its share), summed alike; 0 and 0 bytes is
  // ignored.
  void AddTraffic(const Key& key, std::int64_t upload, std::int64_t download, std::int64_t charged_upload = 0,
                  std::int64_t charged_download = 0) {
    Add(key, {upload, download, charged_upload, charged_download});
  }
};

}  // namespace tavok::infrastructure::services
