#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/application/subscription/services/quota_service.hpp"
#include "internal/application/subscription/usecases/ports.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"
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
// counted. A quota cache that cannot be read (Redis does not answer, and
// every check fails) is written through the process's record limit: the
// first of a minute at once, the rest counted.
class NodeTrafficLimitCheck final : public TrafficLimitCheck {
 public:
  // Runs a task apart from the caller (the server's background tasks,
  // which shutdown drains).
  using TaskRunner = std::function<void(std::function<void()>)>;

  // Every argument is required (std::invalid_argument).
  NodeTrafficLimitCheck(std::shared_ptr<SubscriptionQuotaCache> cache, std::shared_ptr<QuotaService> quotas,
                        std::shared_ptr<QuotaCacheSyncService> loader,
                        std::shared_ptr<TrafficLimitEnforcementService> enforcer, shared::logger::LoggerPtr log,
                        std::shared_ptr<shared::logger::RecordLimit> records, TaskRunner run_task);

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
  std::shared_ptr<shared::logger::RecordLimit> records_;
  TaskRunner run_task_;
};

// Runs another check off the caller, on a lane of its own, each
// subscription (and kind) at most once per `interval` (a second in the
// server): a report while a check of its subscription waits on the lane is
// covered by that check, and one within the interval after a check started
// gets one check when the interval ends (RunDue, which the owner calls a
// few times a second); no report is left without a check that starts after
// it, so a limit is seen within about the interval of the report that
// crosses it. The paths that call it answer the agent without waiting for
// the quota reads.
class DeferredTrafficLimitCheck final : public TrafficLimitCheck {
 public:
  DeferredTrafficLimitCheck(std::shared_ptr<const TrafficLimitCheck> inner,
                            std::shared_ptr<shared::utils::TaskLane> checks,
                            std::chrono::milliseconds interval = std::chrono::seconds(1));
  ~DeferredTrafficLimitCheck() override;

  void CheckAndEnforceTrafficLimit(const shared::Context& ctx, std::uint64_t subscription_id) const override;
  void CheckAndEnforceForwardTrafficLimit(const shared::Context& ctx, std::uint64_t subscription_id) const override;

  // Hands the lane the checks whose interval has ended.
  void RunDue();
  // Runs the checks that wait, those of an interval not yet ended at once,
  // then refuses new ones; once.
  void Stop();

 private:
  using Key = std::pair<std::uint64_t, bool>;  // subscription, forward
  struct Slot {
    std::chrono::steady_clock::time_point started{};  // of its last check
    bool posted = false;                              // a check waits on the lane
    bool due = false;                                 // a check waits for the interval to end
  };
  void Defer(std::uint64_t subscription_id, bool forward) const;
  // Under mu_.
  void Post(const Key& key, Slot& slot) const;

  std::shared_ptr<const TrafficLimitCheck> inner_;
  std::shared_ptr<shared::utils::TaskLane> checks_;
  const std::chrono::steady_clock::duration interval_;
  mutable std::mutex mu_;
  // Subscriptions checked within the last interval or waiting for a check.
  mutable std::map<Key, Slot> slots_;
};

}  // namespace tavok::application::subscription
