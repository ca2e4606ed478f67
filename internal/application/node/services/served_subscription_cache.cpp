#include "internal/application/node/services/served_subscription_cache.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::node {

std::chrono::steady_clock::time_point ServedSubscriptionCache::Shared::Now() const {
  return options.clock ? options.clock() : std::chrono::steady_clock::now();
}

std::shared_ptr<const ServedSubscriptionCache::IDs> ServedSubscriptionCache::Shared::Keep(IDs ids) {
  std::size_t hash = ids.size();
  for (const auto& [sid, id] : ids) {
    hash = (hash * 1000003U) ^ std::hash<std::string>{}(sid) ^ (id * 0x9e3779b97f4a7c15ULL);
  }
  const auto [first, last] = lists.equal_range(hash);
  for (auto it = first; it != last;) {
    auto held = it->second.lock();
    if (!held) {
      it = lists.erase(it);
      continue;
    }
    if (*held == ids) return held;
    ++it;
  }
  if (++lists_added % 1024 == 0) {
    std::erase_if(lists, [](const auto& kept) { return kept.second.expired(); });
  }
  // Not make_shared: the list's memory goes with its last holder, and only
  // the small count block stays until its link here is dropped.
  std::shared_ptr<const IDs> kept(new IDs(std::move(ids)));
  lists.emplace(hash, kept);
  return kept;
}

ServedSubscriptionCache::ServedSubscriptionCache(std::shared_ptr<NodeSubscriberSource> source,
                                                 shared::logger::LoggerPtr logger,
                                                 std::shared_ptr<shared::utils::TaskLane> reads,
                                                 std::shared_ptr<const RecentActivations> changes)
    : ServedSubscriptionCache(std::move(source), std::move(logger), std::move(reads), std::move(changes), Options{}) {}

ServedSubscriptionCache::ServedSubscriptionCache(std::shared_ptr<NodeSubscriberSource> source,
                                                 shared::logger::LoggerPtr logger,
                                                 std::shared_ptr<shared::utils::TaskLane> reads,
                                                 std::shared_ptr<const RecentActivations> changes, Options options)
    : shared_(std::make_shared<Shared>()), reads_(std::move(reads)), changes_(std::move(changes)) {
  if (!reads_) throw std::invalid_argument("ServedSubscriptionCache: no lane for its reads");
  if (!changes_) throw std::invalid_argument("ServedSubscriptionCache: no recent activations");
  shared_->source = std::move(source);
  shared_->logger = std::move(logger);
  shared_->options = std::move(options);
}

ServedSubscriptionCache::~ServedSubscriptionCache() { Stop(); }

void ServedSubscriptionCache::Stop() {
  shared_->stopping = true;
  reads_->Stop();
}

void ServedSubscriptionCache::Read(const std::shared_ptr<Shared>& shared, std::uint64_t node_id,
                                   const std::shared_ptr<Entry>& entry, std::uint64_t mark) {
  std::vector<NodeSubscriber> list;
  std::exception_ptr failure;
  if (shared->stopping) {
    failure = std::make_exception_ptr(shared::errors::Error("shutting down"));
  } else {
    failure = shared::errors::Capture([&] {
      list = shared->source->GetActiveSubscriptionsByNodeID(
          shared::Context::Background().WithTimeout(shared->options.read_timeout), node_id);
    });
  }
  std::lock_guard lock(shared->mu);
  entry->reading = false;
  if (failure) {
    if (!entry->failing && !shared->stopping) {
      shared->logger->Warn("failed to read the subscriptions a node serves, the last known list stands", "node_id",
                           node_id, "error", failure);
    }
    entry->failing = true;
  } else {
    IDs ids;
    for (const auto& s : list) ids.emplace(s.SID, s.ID);
    entry->ids = shared->Keep(std::move(ids));
    entry->loaded = true;
    entry->loaded_at = shared->Now();
    entry->listed_mark = mark;
    if (entry->failing) shared->logger->Info("the subscriptions a node serves read again", "node_id", node_id);
    entry->failing = false;
    shared->logger->Debug("node served subscriptions loaded", "node_id", node_id, "subscription_count",
                          entry->ids->size());
  }
  entry->read_done.notify_all();
}

std::uint64_t ServedSubscriptionCache::Owed(const Entry& entry, std::uint64_t node_id,
                                            const std::vector<std::string>& sids) const {
  std::uint64_t owed = 0;
  for (const auto& sid : sids) {
    if (entry.ids->find(sid) == entry.ids->end()) owed = std::max(owed, changes_->Since(node_id, sid));
  }
  return owed;
}

ServedResolution ServedSubscriptionCache::Resolve(const shared::Context& ctx, std::uint64_t node_id,
                                                  const std::vector<std::string>& sids) {
  const Options& o = shared_->options;
  std::unique_lock lock(shared_->mu);
  auto& slot = entries_[node_id];
  if (!slot) slot = std::make_shared<Entry>();
  const std::shared_ptr<Entry> entry = slot;

  if (!entry->ids) {
    static const auto none = std::make_shared<const IDs>();
    entry->ids = none;
  }
  // Twice at most: a read already running may have started before the
  // change a name is owed, and then one more is made once it ends.
  for (int round = 0; round < 2; ++round) {
    bool lacks = false;
    for (const auto& sid : sids) {
      if (entry->ids->find(sid) == entry->ids->end()) {
        lacks = true;
        break;
      }
    }
    const std::uint64_t owed = lacks ? Owed(*entry, node_id, sids) : 0;
    const auto now = shared_->Now();
    const bool wants_read = !entry->loaded || now - entry->loaded_at >= o.ttl ||
                            (lacks && now - entry->loaded_at >= o.miss_refresh) || owed > entry->listed_mark;
    if (!wants_read) break;
    // After a failed read the next one waits for the miss interval, unless
    // a change came after that read started: each change buys one read.
    if (!entry->reading && !shared_->stopping &&
        (owed > entry->read_mark || !entry->failing || now - entry->read_started >= o.miss_refresh)) {
      entry->reading = true;
      entry->read_started = now;
      entry->read_mark = changes_->Mark();
      reads_->Post("node:" + std::to_string(node_id),
                   [shared = shared_, node_id, entry, mark = entry->read_mark] { Read(shared, node_id, entry, mark); });
    }
    if (!entry->reading || now - entry->read_started >= o.read_bound) break;
    // The bound runs from the read's start, and the caller's deadline
    // (what is left of an agent request's budget) may end it sooner.
    auto until = std::chrono::steady_clock::now() + (o.read_bound - (now - entry->read_started));
    if (const auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
    if (!entry->read_done.wait_until(lock, until, [&] { return !entry->reading; })) break;
  }

  // A name the list lacks is "not served" only when the list is recent
  // enough that no read would be made for it, and was read after every
  // change that could have added it.
  const bool fresh = entry->loaded && shared_->Now() - entry->loaded_at < o.miss_refresh;
  ServedResolution out;
  for (const auto& sid : sids) {
    if (auto it = entry->ids->find(sid); it != entry->ids->end()) {
      out.IDs.emplace(sid, it->second);
    } else if (!fresh || changes_->Since(node_id, sid) > entry->listed_mark) {
      out.Unknown.push_back(sid);
    }
  }
  return out;
}

}  // namespace tavok::application::node
