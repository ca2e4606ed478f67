#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/application/node/services/recent_activations.hpp"
#include "internal/application/node/usecases/agent_ports.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/task_lane.hpp"

namespace tavok::application::node {

// The subscriptions each node serves, kept so that a traffic report costs no
// database read per item. A node's list is read again when it is older than
// the time to live, or when a report names a subscription the list lacks
// and either the list is older than the miss interval, or the list was read
// before a change that may have added it (RecentActivations: the
// subscription was activated, the node's or any plan's groups changed).
// A name lacking from a list read after every such change, or from a list
// read within the miss interval while no such change is known, is "not
// served". So a subscription the nodes were just told of is charged at
// once, a node naming strangers costs at most one read per interval, and
// one naming a subscription just activated elsewhere at most one read more
// per activation.
//
// The reads run on a lane of their own, never on the caller: a caller
// waits for a read at most the read bound, counted from the read's start
// (so while the store stalls only the first caller waits), and otherwise
// gets the last known list. A read that fails or runs late leaves the last
// known list in place; what it lacks is then Unknown rather than "not
// served", and the next read is tried after the miss interval (or at once
// for a change made after the failed read started).
//
// Memory: nodes of the same resource groups serve the same subscriptions,
// so a list read that equals one another node holds is kept once, shared
// (about 90 bytes a subscription: 5,000 nodes of one plan with 51
// subscriptions had held 23 MB of copies, and kept them after the agents
// left). What stays per node is its entry, about 200 bytes.
class ServedSubscriptionCache final : public ServedSubscriptions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    std::chrono::milliseconds ttl{30000};
    std::chrono::milliseconds miss_refresh{2000};
    std::chrono::milliseconds read_bound{1000};
    // The longest one read may wait on the store (its context's deadline).
    std::chrono::milliseconds read_timeout{30000};
    Clock clock;  // steady_clock::now when empty
  };

  // `reads`: where the store reads run, in order per node. `changes`: the
  // process's recent activations (the same clock as the options').
  ServedSubscriptionCache(std::shared_ptr<NodeSubscriberSource> source, shared::logger::LoggerPtr logger,
                          std::shared_ptr<shared::utils::TaskLane> reads,
                          std::shared_ptr<const RecentActivations> changes);
  ServedSubscriptionCache(std::shared_ptr<NodeSubscriberSource> source, shared::logger::LoggerPtr logger,
                          std::shared_ptr<shared::utils::TaskLane> reads,
                          std::shared_ptr<const RecentActivations> changes, Options options);
  ~ServedSubscriptionCache() override;
  ServedSubscriptionCache(const ServedSubscriptionCache&) = delete;
  ServedSubscriptionCache& operator=(const ServedSubscriptionCache&) = delete;

  ServedResolution Resolve(const shared::Context& ctx, std::uint64_t node_id,
                           const std::vector<std::string>& sids) override;

  // At shutdown, once nothing resolves any more: reads not yet started are
  // skipped, the running ones are waited for; once.
  void Stop();

 private:
  // Public id to internal id; never changed once read, only replaced.
  using IDs = std::map<std::string, std::uint64_t, std::less<>>;
  struct Entry {
    bool loaded = false;
    std::chrono::steady_clock::time_point loaded_at;
    // The changes' mark when the read that gave the list started.
    std::uint64_t listed_mark = 0;
    std::shared_ptr<const IDs> ids;
    bool reading = false;
    std::uint64_t read_mark = 0;  // the mark when the last read started
    bool failing = false;         // the last read failed
    std::chrono::steady_clock::time_point read_started;
    std::condition_variable read_done;
  };
  // What the reads share with the cache (they may end after a caller left).
  struct Shared {
    std::shared_ptr<NodeSubscriberSource> source;
    shared::logger::LoggerPtr logger;
    Options options;
    std::mutex mu;  // guards every entry, and the lists
    std::atomic<bool> stopping{false};
    // The lists the entries hold, by a hash of their content; one whose
    // last holder let go is dropped as it is met, or by a sweep now and
    // then.
    std::unordered_multimap<std::size_t, std::weak_ptr<const IDs>> lists;
    std::size_t lists_added = 0;
    std::chrono::steady_clock::time_point Now() const;
    // Under mu: the list held already when one with these ids is, else
    // these ids, now held.
    std::shared_ptr<const IDs> Keep(IDs ids);
  };

  static void Read(const std::shared_ptr<Shared>& shared, std::uint64_t node_id, const std::shared_ptr<Entry>& entry,
                   std::uint64_t mark);
  // The latest change that the node's list may not show, for the names it
  // lacks; 0 when none.
  std::uint64_t Owed(const Entry& entry, std::uint64_t node_id, const std::vector<std::string>& sids) const;

  std::shared_ptr<Shared> shared_;
  std::map<std::uint64_t, std::shared_ptr<Entry>> entries_;  // under shared_->mu
  std::shared_ptr<shared::utils::TaskLane> reads_;
  std::shared_ptr<const RecentActivations> changes_;
};

}  // namespace tavok::application::node
