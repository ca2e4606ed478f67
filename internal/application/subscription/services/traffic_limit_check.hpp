#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "internal/application/subscription/services/quota_service.hpp"
#include "internal/application/subscription/usecases/ports.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/task_lane.hpp"

namespace tavok::application::subscription {

// What a traffic path calls after each accepted report of a subscription.
class TrafficLimitCheck {
 public:
  virtual ~TrafficLimitCheck() = default;
  // After node traffic (node and hybrid plans).
  virtual void CheckAndEnforceTrafficLimit(const shared::Context& ctx, std::uint64_t subscription_id) const = 0;
  // After forward traffic (forward and hybrid plans).
  virtual void CheckAndEnforceForwardTrafficLimit(const shared::Context& ctx, std::uint64_t subscription_id) const = 0;
};

// The quick check a traffic path runs after each report of a subscription
// (the node agents' websocket calls it once per accepted report, after the
// report went to the traffic buffer). It reads the cached quota (filling it
// on a miss), compares the use of the types the plan covers with the limit
// and, at the limit, marks the entry suspended and hands the subscription to
// the authoritative check on a task of its own. Node and hybrid plans only:
// forward plans are left to the forwarding side, and a limit of 0 is no
// limit. Every failure is logged and ends the check; the report stays
// counted.
class NodeTrafficLimitCheck final : public TrafficLimitCheck {
 public:
  // Runs a task apart from the caller (the server's background tasks,
  // which shutdown drains).
  using TaskRunner = std::function<void(std::function<void()>)>;

  // Every argument is required (std::invalid_argument).
  NodeTrafficLimitCheck(std::shared_ptr<SubscriptionQuotaCache> cache, std::shared_ptr<QuotaService> quotas,
                        std::shared_ptr<QuotaCacheSyncService> loader,
                        std::shared_ptr<TrafficLimitEnforcementService> enforcer, shared::logger::LoggerPtr log,
                        TaskRunner run_task);

  void CheckAndEnforceTrafficLimit(const shared::Context& ctx, std::uint64_t subscription_id) const override;
  // The same check after forward traffic: forward and hybrid plans, handed
  // to the forwarding side's authoritative check.
  void CheckAndEnforceForwardTrafficLimit(const shared::Context& ctx, std::uint64_t subscription_id) const override;

 private:
  void Check(const shared::Context& ctx, std::uint64_t subscription_id, bool forward) const;

  std::shared_ptr<SubscriptionQuotaCache> cache_;
  std::shared_ptr<QuotaService> quotas_;
  std::shared_ptr<QuotaCacheSyncService> loader_;
  std::shared_ptr<TrafficLimitEnforcementService> enforcer_;
  shared::logger::LoggerPtr log_;
  TaskRunner run_task_;
};

// Runs another check off the caller, on a lane of its own, at most
// one waiting check per subscription: a subscription reported again while
// its check waits is checked once, after both reports. For the paths that
// answer the agent only once the traffic is staged (REST reports), so the
// answer never waits for the quota reads.
class DeferredTrafficLimitCheck final : public TrafficLimitCheck {
 public:
  DeferredTrafficLimitCheck(std::shared_ptr<const TrafficLimitCheck> inner,
                            std::shared_ptr<shared::utils::TaskLane> checks);
  ~DeferredTrafficLimitCheck() override;

  void CheckAndEnforceTrafficLimit(const shared::Context& ctx, std::uint64_t subscription_id) const override;
  void CheckAndEnforceForwardTrafficLimit(const shared::Context& ctx, std::uint64_t subscription_id) const override;

  // Runs the checks that wait, then refuses new ones; once.
  void Stop();

 private:
  void Defer(std::uint64_t subscription_id, bool forward) const;

  std::shared_ptr<const TrafficLimitCheck> inner_;
  mutable std::mutex mu_;
  mutable std::set<std::pair<std::uint64_t, bool>> waiting_;
  std::shared_ptr<shared::utils::TaskLane> checks_;
};

}  // namespace tavok::application::subscription
