#include "internal/infrastructure/services/subscription_traffic_committer.hpp"

#include <map>
#include <utility>

#include "internal/application/traffic/subscription_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/random.hpp"
#include "internal/shared/utils/safe_int.hpp"
#include "internal/shared/utils/thread_name.hpp"

namespace tavok::infrastructure::services {

using shared::utils::SaturatingAdd;

namespace {

// Only a write that never left (no connection) or that Redis answered with
// an error surely changed nothing.
bool MayHaveBeenApplied(const std::exception_ptr& failure) {
  return !shared::errors::FindError<cache::RedisUnreachable>(failure) &&
         !shared::errors::FindError<cache::RedisError>(failure);
}

}  // namespace

SubscriptionTrafficCommitter::SubscriptionTrafficCommitter(
    std::shared_ptr<application::traffic::SubscriptionTrafficGroupWriter> staging, shared::logger::LoggerPtr logger,
    Options options)
    : staging_(std::move(staging)),
      logger_(std::move(logger)),
      options_(std::move(options)),
      writer_id_(options_.writer_id.empty() ? shared::utils::RandomHex(8) : options_.writer_id) {}

SubscriptionTrafficCommitter::~SubscriptionTrafficCommitter() { Stop(); }

void SubscriptionTrafficCommitter::Start() {
  std::lock_guard lock(mu_);
  if (running_ || stopping_) return;
  running_ = true;
  loop_ = shared::utils::NamedThread("traffic-commit", [this] { Loop(); });
}

void SubscriptionTrafficCommitter::Stage(std::uint64_t node_id, const std::vector<Item>& items) {
  Request request{node_id, &items, false, nullptr};
  std::unique_lock lock(mu_);
  if (!running_ || stopping_) throw shared::errors::Error("subscription traffic staging is not running");
  queue_.push_back(&request);
  queued_.notify_one();
  answered_.wait(lock, [&] { return request.done; });
  if (request.failure) std::rethrow_exception(request.failure);
}

void SubscriptionTrafficCommitter::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  queued_.notify_all();
  if (loop_.joinable()) loop_.join();
}

void SubscriptionTrafficCommitter::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    if (!stopping_ && options_.window.count() > 0) {
      // Reports that come in a moment later share the write.
      queued_.wait_for(lock, options_.window, [this] { return stopping_; });
    }
    std::vector<Request*> group = TakeGroup();
    lock.unlock();
    Commit(group);
    lock.lock();
    for (Request* r : group) r->done = true;
    answered_.notify_all();
  }
}

std::vector<SubscriptionTrafficCommitter::Request*> SubscriptionTrafficCommitter::TakeGroup() {
  std::vector<Request*> group;
  std::size_t pairs = 0;
  while (!queue_.empty()) {
    Request* r = queue_.front();
    if (!group.empty() && pairs + r->items->size() > options_.max_pairs) break;
    pairs += r->items->size();
    group.push_back(r);
    queue_.pop_front();
  }
  return group;
}

void SubscriptionTrafficCommitter::Commit(const std::vector<Request*>& group) {
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<std::int64_t, std::int64_t>> sums;
  for (const Request* r : group) {
    for (const Item& item : *r->items) {
      if (item.Upload == 0 && item.Download == 0) continue;
      auto& sum = sums[{r->node_id, item.SubscriptionID}];
      sum.first = SaturatingAdd(sum.first, item.Upload);
      sum.second = SaturatingAdd(sum.second, item.Download);
    }
  }
  if (sums.empty()) return;
  std::vector<application::traffic::StagingWrite> writes;
  writes.reserve(sums.size());
  for (const auto& [key, sum] : sums) writes.push_back({key.first, key.second, sum.first, sum.second, {}});
  const application::traffic::StagingWriteID id{writer_id_, next_sequence_.fetch_add(1) + 1};

  const auto first_attempt = std::chrono::steady_clock::now();
  bool in_doubt = false;
  std::exception_ptr failure;
  for (std::size_t attempt = 0;; ++attempt) {
    failure = shared::errors::Capture(
        [&] { staging_->IncrementSubscriptionTrafficGroup(shared::Context::Background(), writes, id); });
    if (!failure) break;
    in_doubt = in_doubt || MayHaveBeenApplied(failure);
    std::chrono::milliseconds pause;
    if (attempt < options_.retry_pauses.size()) {
      pause = options_.retry_pauses[attempt];
    } else if (in_doubt && !options_.retry_pauses.empty() &&
               std::chrono::steady_clock::now() + options_.retry_pauses.back() <
                   first_attempt + options_.settle_within) {
      pause = options_.retry_pauses.back();
    } else {
      break;
    }
    std::this_thread::sleep_for(pause);
  }
  if (failure) {
    logger_->Error("failed to stage subscription traffic, reports refused", "reports", group.size(), "pairs",
                   writes.size(), "may_be_staged", in_doubt, "error", failure);
    for (Request* r : group) r->failure = failure;
    return;
  }
  logger_->Debug("subscription traffic staged", "reports", group.size(), "pairs", writes.size());
}

}  // namespace tavok::infrastructure::services
