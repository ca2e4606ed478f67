#include "internal/infrastructure/services/subscription_traffic_buffer.hpp"

#include <utility>
#include <vector>

#include "internal/application/traffic/subscription_traffic_cache.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/random.hpp"
#include "internal/shared/utils/safe_int.hpp"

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
  loop_ = std::thread([this] { Loop(); });
  logger_->Info("subscription traffic buffer started", "shards", kShardCount, "flush_interval",
                std::to_string(options_.flush_interval.count() / 1000) + "s");
}

void SubscriptionTrafficBuffer::Loop() {
  std::unique_lock lock(stop_mu_);
  auto next = std::chrono::steady_clock::now() + options_.flush_interval;
  for (;;) {
    if (stop_cv_.wait_until(lock, next, [this] { return stopping_; })) return;
    lock.unlock();
    Flush();
    lock.lock();
    // A flush that outlasts the interval delays the next one; missed ticks
    // are not made up.
    next += options_.flush_interval;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + options_.flush_interval;
  }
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

bool SubscriptionTrafficBuffer::Write(const Key& key, Attempt& attempt, Counts& counts) {
  const application::traffic::StagingWriteID id{writer_id_, attempt.sequence};
  auto failure = shared::errors::Capture([&] {
    cache_->IncrementSubscriptionTraffic(shared::Context::Background(), key.node_id, key.subscription_id,
                                         attempt.upload, attempt.download, id);
  });
  if (!failure) {
    ++counts.flushed;
    return true;
  }
  ++attempt.retry_count;
  if (attempt.retry_count < kMaxRetries) {
    logger_->Warn("failed to flush subscription traffic to redis, will retry", "node_id", key.node_id,
                  "subscription_id", key.subscription_id, "upload", attempt.upload, "download", attempt.download,
                  "retry_count", attempt.retry_count, "error", failure);
    ++counts.failed;
  } else {
    logger_->Error("subscription traffic data dropped after max retries", "node_id", key.node_id, "subscription_id",
                   key.subscription_id, "upload", attempt.upload, "download", attempt.download, "retry_count",
                   attempt.retry_count, "error", failure);
    ++counts.dropped;
  }
  return false;
}

void SubscriptionTrafficBuffer::Flush() {
  Counts counts;
  for (Shard& shard : shards_) {
    std::unordered_map<Key, Entry, KeyHash> taken;
    {
      std::lock_guard lock(shard.mu);
      taken.swap(shard.entries);
    }
    for (auto& [key, entry] : taken) {
      if (entry.pending) {
        if (!Write(key, *entry.pending, counts)) {
          if (entry.pending->retry_count < kMaxRetries) {
            // The pair's newer traffic waits until this write is through.
            PutBack(key, std::move(entry));
            continue;
          }
        }
        entry.pending.reset();
      }
      if (entry.upload <= 0 && entry.download <= 0) continue;
      Attempt attempt{next_sequence_.fetch_add(1) + 1, entry.upload, entry.download, 0};
      entry.upload = 0;
      entry.download = 0;
      if (!Write(key, attempt, counts)) {
        entry.pending = attempt;
        PutBack(key, std::move(entry));
      }
    }
  }
  if (counts.flushed + counts.failed + counts.dropped > 0) {
    logger_->Debug("subscription traffic buffer flushed to redis", "flushed_count", counts.flushed, "failed_count",
                   counts.failed, "dropped_count", counts.dropped);
  }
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
  logger_->Info("subscription traffic buffer stopped");
}

}  // namespace tavok::infrastructure::services
