/*
 * Keeps rendered link answers, usage figures and plan records in memory under one mutex. A caller
 * takes a ticket, reads its data, then stores the result with that ticket; each invalidation or
 * channel change advances the generation, so a ticket taken earlier no longer matches and the
 * store does nothing. Answers sit in a recency list with an index of iterators into it, and the
 * two must change together with the byte count. Until the channel is first reported up, lookups
 * find nothing.
 */
#include "internal/application/node/services/link_answer_cache.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tavok::application::node {

using usecases::CachedLinkAnswer;
using usecases::SubscriptionTrafficUsage;

namespace {

// Beyond this many subscriptions the usage figures start again from none.
constexpr std::size_t kMaxUsageEntries = 100000;
// Likewise for the plans' records (a deployment has a handful of plans).
constexpr std::size_t kMaxPlanEntries = 4096;

}  // namespace

LinkAnswerCache::LinkAnswerCache() : LinkAnswerCache(Options{}) {}
LinkAnswerCache::LinkAnswerCache(Options options) : options_(options) {}

std::string LinkAnswerCache::Key(std::string_view token, std::string_view mode, std::string_view format) {
  // Lengths first: no token or mode can make another's key.
  std::string key = std::to_string(token.size()) + ":" + std::to_string(format.size()) + ":";
  // The mode needs no length because it is whatever remains: token "ab", format "c", mode "m" give
  // "2:1:abcm", while token "a" with format "bc" gives "1:2:abcm".
  key.append(token).append(format).append(mode);
  return key;
}

std::optional<std::uint64_t> LinkAnswerCache::Ticket() {
  std::lock_guard lock(mu_);
  if (!up_) return std::nullopt;
  return generation_;
}

std::shared_ptr<const CachedLinkAnswer> LinkAnswerCache::Find(std::string_view token, std::string_view mode,
                                                              std::string_view format) {
  const std::string key = Key(token, mode, format);
  std::lock_guard lock(mu_);
  if (!up_) return nullptr;
  const auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // Splicing relinks the slot without invalidating iterators, so the index entry stays correct.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->answer;
}

void LinkAnswerCache::Store(std::uint64_t ticket, std::string_view token, std::string_view mode,
                            std::string_view format, std::shared_ptr<const CachedLinkAnswer> answer) {
  std::string key = Key(token, mode, format);
  const std::size_t bytes = key.size() + answer->Content.size() + answer->ContentType.size() +
                            answer->Subscription.SubscriptionUUID.size() + sizeof(CachedLinkAnswer);
  // An answer bigger than the whole budget would push out all the others and then itself.
  if (bytes > options_.max_bytes) return;
  std::lock_guard lock(mu_);
  if (!up_ || ticket != generation_) return;
  // The old slot goes first: emplace would not overwrite its index entry, and its bytes would be
  // counted twice.
  if (const auto it = index_.find(key); it != index_.end()) EraseLocked(it->second);
  lru_.push_front(Slot{key, std::move(answer), bytes});
  index_.emplace(std::move(key), lru_.begin());
  bytes_ += bytes;
  while (bytes_ > options_.max_bytes) EraseLocked(std::prev(lru_.end()));
}

std::optional<SubscriptionTrafficUsage> LinkAnswerCache::RecentUsage(std::uint64_t subscription_id) {
  std::lock_guard lock(mu_);
  if (!up_) return std::nullopt;
  const auto it = usage_.find(subscription_id);
  // A figure exactly usage_lag old already counts as stale.
  if (it == usage_.end() || Clock::now() - it->second.read_at >= options_.usage_lag) return std::nullopt;
  return it->second.figures;
}

void LinkAnswerCache::StoreUsage(std::uint64_t ticket, std::uint64_t subscription_id,
                                 const SubscriptionTrafficUsage& usage) {
  std::lock_guard lock(mu_);
  if (!up_ || ticket != generation_) return;
  if (usage_.size() >= kMaxUsageEntries) usage_.clear();
  usage_[subscription_id] = Usage{usage, Clock::now()};
}

std::shared_ptr<const usecases::PlanNodes> LinkAnswerCache::FindPlanNodes(std::uint64_t plan_id) {
  std::lock_guard lock(mu_);
  if (!up_) return nullptr;
  const auto it = plans_.find(plan_id);
  return it == plans_.end() ? nullptr : it->second;
}

void LinkAnswerCache::StorePlanNodes(std::uint64_t ticket, std::uint64_t plan_id,
                                     std::shared_ptr<const usecases::PlanNodes> nodes) {
  std::lock_guard lock(mu_);
  if (!up_ || ticket != generation_) return;
  if (plans_.size() >= kMaxPlanEntries) plans_.clear();
  plans_[plan_id] = std::move(nodes);
}

void LinkAnswerCache::OnInvalidation(const invalidation::InvalidationEvent& event) {
  std::lock_guard lock(mu_);
  // Advanced even when the event matches no held entry, since a fill still under way may have read
  // the old data.
  ++generation_;
  // A subscription event without ids does not say whose answers changed, so it is treated as
  // touching all of them.
  if (event.Kind != invalidation::kKindSubscription || event.IDs.empty()) {
    DropAllLocked();
    return;
  }
  for (auto it = lru_.begin(); it != lru_.end();) {
    const auto next = std::next(it);
    // The index is keyed by link, not by subscription, and one subscription can have several
    // answers (by mode and format), so the whole list is walked.
    if (std::find(event.IDs.begin(), event.IDs.end(), it->answer->Subscription.SubscriptionID) != event.IDs.end()) {
      EraseLocked(it);
    }
    it = next;
  }
  for (const std::uint64_t id : event.IDs) usage_.erase(id);
}

// Coming up clears as well as going down, and the new generation refuses tickets from before the
// outage, whose reads may have missed a change.
void LinkAnswerCache::OnChannelState(bool up) {
  std::lock_guard lock(mu_);
  ++generation_;
  up_ = up;
  DropAllLocked();
}

std::size_t LinkAnswerCache::Bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

void LinkAnswerCache::DropAllLocked() {
  lru_.clear();
  index_.clear();
  usage_.clear();
  plans_.clear();
  bytes_ = 0;
}

// The caller holds mu_. The slot is erased last because the index lookup uses the key stored in
// it.
void LinkAnswerCache::EraseLocked(std::list<Slot>::iterator it) {
  bytes_ -= it->bytes;
  index_.erase(it->key);
  lru_.erase(it);
}

}  // namespace tavok::application::node
