/*
 * Stamps incoming change notices with marks from one counter and answers which unexpired mark is
 * the highest for a node and subscription. Two maps hold the latest mark per subscription and per
 * node, while a queue of every such noting drives their expiry. Broad changes share a single slot
 * that counts for every pair. ServedSubscriptionCache takes a mark before reading a list and later
 * compares it with what Since returns.
 */
#include "internal/application/node/services/recent_activations.hpp"

#include <algorithm>
#include <utility>

namespace tavok::application::node {

RecentActivations::RecentActivations(std::chrono::milliseconds ttl, Clock clock)
    : ttl_(ttl), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point RecentActivations::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void RecentActivations::Activated(std::string_view subscription_sid) {
  if (subscription_sid.empty()) return;
  std::lock_guard lock(mu_);
  NoteLocked(std::string(subscription_sid));
}

void RecentActivations::ChangesMissed() {
  std::lock_guard lock(mu_);
  EverythingLocked();
}

void RecentActivations::OnInvalidation(const invalidation::InvalidationEvent& event) {
  namespace inv = invalidation;
  std::lock_guard lock(mu_);
  if (event.Kind == inv::kKindNode) {
    // Its public address, or its going, changes no list that could lack a
    // subscription.
    if (event.Change != "created" && event.Change != "updated") return;
    // Without ids the event could concern any node, so every list counts as stale.
    if (event.IDs.empty()) {
      EverythingLocked();
      return;
    }
    for (const std::uint64_t id : event.IDs) NoteLocked(id);
    return;
  }
  if (event.Kind == inv::kKindPlan || event.Kind == inv::kKindResourceGroup || event.Kind == inv::kKindAll) {
    EverythingLocked();
  }
}

void RecentActivations::OnChannelState(bool up) {
  // Marking waits for the return, so that lists read during the gap carry a lower mark.
  if (!up) return;
  std::lock_guard lock(mu_);
  EverythingLocked();
}

std::uint64_t RecentActivations::Mark() const {
  std::lock_guard lock(mu_);
  return mark_;
}

std::uint64_t RecentActivations::Since(std::uint64_t node_id, std::string_view subscription_sid) const {
  std::lock_guard lock(mu_);
  // With a broad mark 7, subscription mark 9 and an expired node mark 12, the result is 9.
  std::uint64_t since = LiveLocked(everything_);
  if (const auto it = subscriptions_.find(subscription_sid); it != subscriptions_.end()) {
    since = std::max(since, LiveLocked(it->second));
  }
  if (const auto it = nodes_.find(node_id); it != nodes_.end()) since = std::max(since, LiveLocked(it->second));
  return since;
}

std::uint64_t RecentActivations::LiveLocked(const Noted& n) const {
  // Marks start at 1, leaving 0 free to mean none; an entry aged exactly ttl_ has expired, as in
  // NoteLocked.
  return n.mark != 0 && Now() - n.at < ttl_ ? n.mark : 0;
}

void RecentActivations::NoteLocked(const Key& key) {
  const auto now = Now();
  while (!order_.empty() && now - order_.front().second.at >= ttl_) {
    const auto& [old_key, old] = order_.front();
    // Only when not noted again since.
    if (const auto* sid = std::get_if<std::string>(&old_key)) {
      // A subscription noted at 3 and again at 8 is queued twice; expiring 3 must leave 8 in the
      // map.
      if (auto it = subscriptions_.find(*sid); it != subscriptions_.end() && it->second.mark == old.mark) {
        subscriptions_.erase(it);
      }
    } else if (auto it = nodes_.find(std::get<std::uint64_t>(old_key));
               it != nodes_.end() && it->second.mark == old.mark) {
      nodes_.erase(it);
    }
    order_.pop_front();
  }
  const Noted n{++mark_, now};
  if (const auto* sid = std::get_if<std::string>(&key)) {
    subscriptions_.insert_or_assign(*sid, n);
  } else {
    nodes_.insert_or_assign(std::get<std::uint64_t>(key), n);
  }
  order_.emplace_back(key, n);
}

void RecentActivations::EverythingLocked() { everything_ = Noted{++mark_, Now()}; }

}  // namespace tavok::application::node
