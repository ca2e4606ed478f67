#include "internal/application/node/services/served_subscription_cache.hpp"

#include <utility>

namespace tavok::application::node {

ServedSubscriptionCache::ServedSubscriptionCache(std::shared_ptr<NodeSubscriberSource> source,
                                                 shared::logger::LoggerPtr logger)
    : ServedSubscriptionCache(std::move(source), std::move(logger), Options{}) {}

ServedSubscriptionCache::ServedSubscriptionCache(std::shared_ptr<NodeSubscriberSource> source,
                                                 shared::logger::LoggerPtr logger, Options options)
    : source_(std::move(source)), logger_(std::move(logger)), options_(std::move(options)) {}

std::chrono::steady_clock::time_point ServedSubscriptionCache::Now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void ServedSubscriptionCache::Load(const shared::Context& ctx, std::uint64_t node_id, Entry& entry) {
  std::map<std::string, std::uint64_t, std::less<>> ids;
  for (const auto& s : source_->GetActiveSubscriptionsByNodeID(ctx, node_id)) ids.emplace(s.SID, s.ID);
  entry.ids = std::move(ids);
  entry.loaded = true;
  entry.loaded_at = Now();
  logger_->Debug("node served subscriptions loaded", "node_id", node_id, "subscription_count", entry.ids.size());
}

std::map<std::string, std::uint64_t> ServedSubscriptionCache::Resolve(const shared::Context& ctx, std::uint64_t node_id,
                                                                      const std::vector<std::string>& sids) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[node_id];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
  }
  std::lock_guard lock(entry->mu);
  const auto now = Now();
  if (!entry->loaded || now - entry->loaded_at >= options_.ttl) {
    Load(ctx, node_id, *entry);
  } else if (now - entry->loaded_at >= options_.miss_refresh) {
    for (const auto& sid : sids) {
      if (entry->ids.find(sid) == entry->ids.end()) {
        Load(ctx, node_id, *entry);
        break;
      }
    }
  }
  std::map<std::string, std::uint64_t> out;
  for (const auto& sid : sids) {
    if (auto it = entry->ids.find(sid); it != entry->ids.end()) out.emplace(sid, it->second);
  }
  return out;
}

}  // namespace tavok::application::node
