#include "internal/infrastructure/services/subscription_traffic_buffer.hpp"

#include <utility>
#include <vector>

#include "internal/application/traffic/subscription_traffic_cache.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/random.hpp"
#include "internal/shared/utils/safe_int.hpp"
#include "internal/shared/utils/thread_name.hpp"

namespace tavok::infrastructure::services {

using shared::utils::SaturatingAdd;

SubscriptionTrafficBuffer::SubscriptionTrafficBuffer(
    std::shared_ptr<application::traffic::SubscriptionTrafficCacheWriter> cache, shared::logger::LoggerPtr logger)
    : SubscriptionTrafficBuffer(std::move(cache), std::move(logger), Options{}) {}

SubscriptionTrafficBuffer::SubscriptionTrafficBuffer(
    std::shared_ptr<application::traffic::SubscriptionTrafficCacheWriter> cache, shared::logger::LoggerPtr logger,
    Options options)
    : cache_(std::move(cache)),
      logger_(std::move(logger)),
      options_(std::move(options)),
      writer_id_(options_.writer_id.empty() ? shared::utils::RandomHex(8) : options_.writer_id) {}

SubscriptionTrafficBuffer::~SubscriptionTrafficBuffer() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (loop_.joinable()) loop_.join();
}

void SubscriptionTrafficBuffer::Start() {
  {
    std::lock_guard lock(stop_mu_);
    running_ = true;
  }
  // "subscription-buf" would be cut; "sub-buffer" and "rule-buffer" fit.
  loop_ = shared::utils::NamedThread((options_.name == "subscription" ? std::string("sub") : options_.name) + "-buffer",
                                     [this] { Loop(); });
  logger_->Info(Say("buffer started"), "shards", kShardCount, "flush_interval",
                std::to_string(options_.flush_interval.count() / 1000) + "s");
}

void SubscriptionTrafficBuffer::Loop() {
  std::unique_lock lock(stop_mu_);
  auto next = std::chrono::steady_clock::now() + options_.flush_interval;
  for (;;) {
    if (stop_cv_.wait_until(lock, next, [this] { return stopping_; })) break;
    ++flushes_begun_;
    lock.unlock();
    const bool clean = Flush();
    lock.lock();
    ++flushes_ended_;
    flushed_cv_.notify_all();
    // A flush that outlasts the interval delays the next one; missed ticks
    // are not made up. A failing Redis is given time before the next try.
    next += clean ? options_.flush_interval : options_.retry_interval;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + (clean ? options_.flush_interval : options_.retry_interval);
  }
  running_ = false;
  flushed_cv_.notify_all();
}

bool SubscriptionTrafficBuffer::WaitFlushed(std::chrono::milliseconds within) {
  std::unique_lock lock(stop_mu_);
  if (!running_) return false;
  // A flush under way may have taken the shards before the caller's add.
  const std::uint64_t target = flushes_begun_ + 1;
  return flushed_cv_.wait_for(lock, within, [&] { return flushes_ended_ >= target || !running_; }) &&
         flushes_ended_ >= target;
}

void SubscriptionTrafficBuffer::AddTraffic(std::uint64_t node_id, std::uint64_t subscription_id, std::int64_t upload,
                                           std::int64_t download) {
  if (upload == 0 && download == 0) return;
  Shard& shard = ShardFor(subscription_id);
  std::lock_guard lock(shard.mu);
  Entry& e = shard.entries[Key{node_id, subscription_id}];
  e.upload = SaturatingAdd(e.upload, upload);
  e.download = SaturatingAdd(e.download, download);
}

std::vector<bool> SubscriptionTrafficBuffer::Write(const std::vector<std::pair<Key, Attempt*>>& attempts,
                                                   Counts& counts) {
  std::vector<application::traffic::StagingWrite> writes;
  writes.reserve(attempts.size());
  for (const auto& [key, attempt] : attempts) {
    writes.push_back({key.node_id, key.subscription_id, attempt->upload, attempt->download,
                      application::traffic::StagingWriteID{writer_id_, attempt->sequence}});
  }
  std::vector<std::exception_ptr> failures;
  if (auto failure = shared::errors::Capture(
          [&] { failures = cache_->IncrementSubscriptionTrafficBatch(shared::Context::Background(), writes); })) {
    failures.assign(writes.size(), failure);
  }
  std::vector<bool> through(attempts.size(), false);
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    if (!failures[i]) {
      ++counts.flushed;
      through[i] = true;
      continue;
    }
    Attempt& attempt = *attempts[i].second;
    ++attempt.retry_count;
    const bool dropped = attempt.retry_count >= kMaxRetries;
    LogAttempt(dropped, attempts[i].first, attempt, failures[i]);
    ++(dropped ? counts.dropped : counts.failed);
  }
  return through;
}

void SubscriptionTrafficBuffer::LogAttempt(bool dropped, const Key& key, const Attempt& attempt,
                                           const std::exception_ptr& failure) {
  const std::string message =
      dropped ? Say("data dropped after max retries") : "failed to flush " + Say("to redis, will retry");
  const auto emit = [&](auto&&... key_fields) {
    if (dropped) {
      logger_->Error(message, key_fields..., "upload", attempt.upload, "download", attempt.download, "retry_count",
                     attempt.retry_count, "error", failure);
    } else {
      logger_->Warn(message, key_fields..., "upload", attempt.upload, "download", attempt.download, "retry_count",
                    attempt.retry_count, "error", failure);
    }
  };
  if (options_.name == "rule") {
    emit("rule_id", key.subscription_id);
  } else {
    emit("node_id", key.node_id, "subscription_id", key.subscription_id);
  }
}

bool SubscriptionTrafficBuffer::Flush() {
  Counts counts;
  std::vector<std::pair<Key, Entry>> taken;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (auto& kv : shard.entries) taken.emplace_back(kv.first, std::move(kv.second));
    shard.entries.clear();
  }
  // First the writes sent again; a pair's newer traffic goes only after its
  // old write is through, in the second round.
  std::vector<std::pair<Key, Attempt*>> resent;
  for (auto& [key, entry] : taken) {
    if (entry.pending) resent.emplace_back(key, &*entry.pending);
  }
  if (!resent.empty()) {
    const auto through = Write(resent, counts);
    for (std::size_t i = 0, k = 0; i < taken.size(); ++i) {
      Entry& entry = taken[i].second;
      if (!entry.pending) continue;
      if (through[k++] || entry.pending->retry_count >= kMaxRetries) entry.pending.reset();
    }
  }
  std::vector<std::pair<Key, Attempt*>> fresh;
  std::vector<Entry*> fresh_entries;
  for (auto& [key, entry] : taken) {
    // Sums with nothing positive are dropped here.
    if (entry.pending || (entry.upload <= 0 && entry.download <= 0)) continue;
    entry.pending = Attempt{next_sequence_.fetch_add(1) + 1, entry.upload, entry.download, 0};
    entry.upload = 0;
    entry.download = 0;
    fresh.emplace_back(key, &*entry.pending);
    fresh_entries.push_back(&entry);
  }
  if (!fresh.empty()) {
    const auto through = Write(fresh, counts);
    // A failed new write stays pending with one failure counted.
    for (std::size_t k = 0; k < fresh.size(); ++k) {
      if (through[k]) fresh_entries[k]->pending.reset();
    }
  }
  // What waits beside a pending write goes back; everything else is written.
  for (auto& [key, entry] : taken) {
    if (entry.pending) PutBack(key, std::move(entry));
  }
  if (counts.flushed + counts.failed + counts.dropped > 0) {
    logger_->Debug(Say("buffer flushed to redis"), "flushed_count", counts.flushed, "failed_count", counts.failed,
                   "dropped_count", counts.dropped);
  }
  return counts.failed + counts.dropped == 0;
}

void SubscriptionTrafficBuffer::PutBack(const Key& key, Entry entry) {
  Shard& shard = ShardFor(key.subscription_id);
  std::lock_guard lock(shard.mu);
  Entry& e = shard.entries[key];
  // Whatever arrived since the flush took the shard is newer traffic and
  // has no write yet.
  e.upload = SaturatingAdd(e.upload, entry.upload);
  e.download = SaturatingAdd(e.download, entry.download);
  e.pending = entry.pending;
}

std::size_t SubscriptionTrafficBuffer::PendingEntries() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.entries.size();
  }
  return n;
}

void SubscriptionTrafficBuffer::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    if (stopped_) return;
    stopping_ = true;
    stopped_ = true;
  }
  stop_cv_.notify_all();
  if (loop_.joinable()) loop_.join();

  Flush();
  // Writes that failed are tried again a little later, up to their limit,
  // so that a short outage at shutdown loses nothing.
  for (int round = 1; round < kMaxRetries && PendingEntries() > 0; ++round) {
    std::this_thread::sleep_for(options_.stop_retry_pause);
    Flush();
  }
  logger_->Info(Say("buffer stopped"));
}

}  // namespace tavok::infrastructure::services
