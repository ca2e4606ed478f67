#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/application/invalidation/invalidation.hpp"
#include "internal/application/node/usecases/generate_subscription_use_case.hpp"

namespace tavok::application::node {

// The subscription links' read model: rendered answers by link token,
// mode class and format, least recently used out past a byte budget, each
// subscription's usage figures for a few seconds, and each plan's node
// records (what every subscriber of the plan is shown alike), so that a
// subscriber's first fetch reads only what is its own. Everything in it follows
// the invalidation channel: a subscription's change drops its answers, any
// other change (plan, group, node, settings, forward rules or agents)
// drops everything, and while the channel is down nothing is served from
// it or stored in it (fetches read the database), since another process's
// change could go unseen. A fill started before a change is refused
// (Ticket), so a read that raced a change never lands.
class LinkAnswerCache final : public invalidation::InvalidationListener, public usecases::LinkAnswers {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::size_t max_bytes = std::size_t{64} << 20;
    // How long the usage figures of the usage header are reused.
    std::chrono::milliseconds usage_lag{5000};
  };

  LinkAnswerCache();
  explicit LinkAnswerCache(Options options);

  std::optional<std::uint64_t> Ticket() override;
  std::shared_ptr<const usecases::CachedLinkAnswer> Find(std::string_view token, std::string_view mode,
                                                         std::string_view format) override;
  void Store(std::uint64_t ticket, std::string_view token, std::string_view mode, std::string_view format,
             std::shared_ptr<const usecases::CachedLinkAnswer> answer) override;
  std::optional<usecases::SubscriptionTrafficUsage> RecentUsage(std::uint64_t subscription_id) override;
  void StoreUsage(std::uint64_t ticket, std::uint64_t subscription_id,
                  const usecases::SubscriptionTrafficUsage& usage) override;
  std::shared_ptr<const usecases::PlanNodes> FindPlanNodes(std::uint64_t plan_id) override;
  void StorePlanNodes(std::uint64_t ticket, std::uint64_t plan_id,
                      std::shared_ptr<const usecases::PlanNodes> nodes) override;

  void OnInvalidation(const invalidation::InvalidationEvent& event) override;
  void OnChannelState(bool up) override;

  // Held bytes (tests).
  std::size_t Bytes();

 private:
  struct Slot {
    std::string key;
    std::shared_ptr<const usecases::CachedLinkAnswer> answer;
    std::size_t bytes = 0;
  };
  struct Usage {
    usecases::SubscriptionTrafficUsage figures;
    Clock::time_point read_at;
  };

  static std::string Key(std::string_view token, std::string_view mode, std::string_view format);
  void DropAllLocked();
  void EraseLocked(std::list<Slot>::iterator it);

  Options options_;
  std::mutex mu_;
  bool up_ = false;
  std::uint64_t generation_ = 0;
  std::list<Slot> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Slot>::iterator> index_;
  std::size_t bytes_ = 0;
  std::unordered_map<std::uint64_t, Usage> usage_;
  // A plan's records do not depend on any subscription: only changes of
  // another kind than "subscription" drop them.
  std::unordered_map<std::uint64_t, std::shared_ptr<const usecases::PlanNodes>> plans_;
};

}  // namespace tavok::application::node
