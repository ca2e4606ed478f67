#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/application/node/usecases/agent_ports.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::node {

// The subscriptions each node serves, kept briefly so that a traffic report
// costs no database read per item. A node's list is read again when it is
// older than the time to live, or when a report names a subscription the
// list lacks and the list is older than the miss interval (a subscription
// activated a moment ago is charged at once; a node naming strangers
// causes at most one read per interval). Reads of one node's list are not
// repeated by concurrent reports: they wait for the one in progress.
class ServedSubscriptionCache final : public ServedSubscriptions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    std::chrono::milliseconds ttl{30000};
    std::chrono::milliseconds miss_refresh{2000};
    Clock clock;  // steady_clock::now when empty
  };

  ServedSubscriptionCache(std::shared_ptr<NodeSubscriberSource> source, shared::logger::LoggerPtr logger);
  ServedSubscriptionCache(std::shared_ptr<NodeSubscriberSource> source, shared::logger::LoggerPtr logger,
                          Options options);

  // Throws when the node's list cannot be read.
  std::map<std::string, std::uint64_t> Resolve(const shared::Context& ctx, std::uint64_t node_id,
                                               const std::vector<std::string>& sids) override;

 private:
  struct Entry {
    std::mutex mu;
    bool loaded = false;
    std::chrono::steady_clock::time_point loaded_at;
    std::map<std::string, std::uint64_t, std::less<>> ids;
  };

  std::chrono::steady_clock::time_point Now() const;
  void Load(const shared::Context& ctx, std::uint64_t node_id, Entry& entry);

  std::shared_ptr<NodeSubscriberSource> source_;
  shared::logger::LoggerPtr logger_;
  Options options_;
  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Entry>> entries_;
};

}  // namespace tavok::application::node
