#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

namespace tavok::application::traffic {
class SubscriptionTrafficCacheWriter;
}

namespace tavok::infrastructure::services {

// Sums traffic reports in memory per node and subscription and writes the
// sums to the Redis staging every flush interval (5 seconds unless set;
// the node agents' websocket reports use a few milliseconds), so Redis sees
// at most one write per pair per interval however often agents report. The
// writes of one flush go in one round trip where the store allows it.
//
// Every write carries this buffer's writer id and a sequence number. A
// write that fails may still have been applied (a lost reply, a restart of
// Redis), so it is kept as it was and sent again, unchanged, before any
// newer traffic of its pair; the staging applies each sequence once. After
// 10 failed attempts a write is dropped and logged. Newer traffic of the
// pair waits beside it and is never dropped with it. After a flush with a
// failed write the next one waits the retry interval (5 seconds), so a
// write is dropped only after Redis failed it for about 50 seconds.
//
// Threads: AddTraffic from any thread (one shard lock, briefly); the flush
// runs on the buffer's own thread, or on the caller of Stop after that
// thread has ended, so two flushes never overlap. Writes to Redis happen
// without any lock held.
class SubscriptionTrafficBuffer {
 public:
  static constexpr std::size_t kShardCount = 16;
  static constexpr int kMaxRetries = 10;
  static constexpr std::chrono::seconds kFlushInterval{5};
  static constexpr std::chrono::seconds kRetryInterval{5};

  struct Options {
    std::chrono::milliseconds flush_interval = kFlushInterval;
    // The wait after a flush in which a write failed.
    std::chrono::milliseconds retry_interval = kRetryInterval;
    // Pause between the extra rounds Stop runs while writes keep failing.
    std::chrono::milliseconds stop_retry_pause{1000};
    // Names this buffer's writes in the staging; a random one when empty.
    std::string writer_id;
    // What the log lines call the traffic ("subscription", "rule"). A
    // "rule" buffer keys its entries by rule id alone (node id 0) and logs
    // it as rule_id.
    std::string name = "subscription";
  };

  SubscriptionTrafficBuffer(std::shared_ptr<application::traffic::SubscriptionTrafficCacheWriter> cache,
                            shared::logger::LoggerPtr logger);
  SubscriptionTrafficBuffer(std::shared_ptr<application::traffic::SubscriptionTrafficCacheWriter> cache,
                            shared::logger::LoggerPtr logger, Options options);
  ~SubscriptionTrafficBuffer();
  SubscriptionTrafficBuffer(const SubscriptionTrafficBuffer&) = delete;
  SubscriptionTrafficBuffer& operator=(const SubscriptionTrafficBuffer&) = delete;

  // Starts the flush thread; once.
  void Start();

  // Adds a report; 0 and 0 is ignored. Sums saturate at the int64 limits.
  void AddTraffic(std::uint64_t node_id, std::uint64_t subscription_id, std::int64_t upload, std::int64_t download);

  // Ends the flush thread, then flushes until everything is written or every
  // write left has failed 10 times (a short Redis outage at shutdown costs
  // nothing), then logs "subscription traffic buffer stopped". Once.
  void Stop();

  // One flush, now; true when every write went through. The flush thread
  // calls it; tests too (never while the thread runs).
  bool Flush();

  // Waits, at most `within`, until what was added before the call has been
  // through a flush of the flush thread (written, or kept for a retry); so
  // a quota check that follows reads it in the staging. False when the
  // time ran out or the thread is not running.
  bool WaitFlushed(std::chrono::milliseconds within);

  // Reports not yet written, pending writes included.
  std::size_t PendingEntries() const;

 private:
  struct Key {
    std::uint64_t node_id;
    std::uint64_t subscription_id;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::uint64_t>()(k.node_id * 0x9E3779B97F4A7C15ULL ^ k.subscription_id);
    }
  };
  // A write that failed and is sent again as it was.
  struct Attempt {
    std::uint64_t sequence = 0;
    std::int64_t upload = 0;
    std::int64_t download = 0;
    int retry_count = 0;
  };
  struct Entry {
    std::int64_t upload = 0;  // traffic not yet in any write
    std::int64_t download = 0;
    std::optional<Attempt> pending;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<Key, Entry, KeyHash> entries;
  };
  struct Counts {
    std::size_t flushed = 0, failed = 0, dropped = 0;
  };

  Shard& ShardFor(std::uint64_t subscription_id) { return shards_[subscription_id % kShardCount]; }
  // Sends the attempts in one batch; per attempt, true when it went through.
  std::vector<bool> Write(const std::vector<std::pair<Key, Attempt*>>& attempts, Counts& counts);
  void PutBack(const Key& key, Entry entry);
  void Loop();
  std::string Say(std::string_view what) const { return options_.name + " traffic " + std::string(what); }
  void LogAttempt(bool dropped, const Key& key, const Attempt& attempt, const std::exception_ptr& failure);

  std::shared_ptr<application::traffic::SubscriptionTrafficCacheWriter> cache_;
  shared::logger::LoggerPtr logger_;
  Options options_;
  std::string writer_id_;
  std::array<Shard, kShardCount> shards_;
  std::atomic<std::uint64_t> next_sequence_{0};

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

}  // namespace tavok::infrastructure::services
