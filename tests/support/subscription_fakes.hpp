#pragma once

// Recording stand-ins for the ports through which subscription changes
// reach the node agents and the quota cache.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/application/subscription/usecases/ports.hpp"
#include "internal/domain/subscription/subscription.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::testing {

// Records every call, in order, as "<kind> <public id>" ("activation
// sub_x", "deactivation sub_x", "update sub_x"), a change of plan with the
// plan it left ("plan change sub_x from 3").
class RecordingNotifier : public application::subscription::SubscriptionChangeNotifier {
 public:
  void NotifySubscriptionActivation(const shared::Context&, const domain::subscription::Subscription& s) override {
    Add("activation " + s.SID());
  }
  void NotifySubscriptionDeactivation(const shared::Context&, const domain::subscription::Subscription& s) override {
    Add("deactivation " + s.SID());
  }
  void NotifySubscriptionUpdate(const shared::Context&, const domain::subscription::Subscription& s) override {
    Add("update " + s.SID());
  }
  void NotifySubscriptionPlanChange(const shared::Context&, const domain::subscription::Subscription& s,
                                    std::uint64_t left_plan_id) override {
    Add("plan change " + s.SID() + " from " + std::to_string(left_plan_id));
  }
  std::vector<std::string> Pushes() {
    std::lock_guard lock(mu_);
    return pushes_;
  }
  // The pushes since the last call.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(pushes_, {});
  }

 protected:
  void Add(std::string p) {
    std::lock_guard lock(mu_);
    pushes_.push_back(std::move(p));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> pushes_;
};

// Records each quota cache call as "invalidate <id>" or "sync <public id>".
class RecordingQuotaCache : public application::subscription::SubscriptionQuotaCache,
                            public application::subscription::QuotaCacheSyncer {
 public:
  void InvalidateQuota(const shared::Context&, std::uint64_t subscription_id) override {
    Add("invalidate " + std::to_string(subscription_id));
  }
  void SyncQuotaFromSubscription(const shared::Context&, const domain::subscription::Subscription& s) override {
    Add("sync " + s.SID());
  }
  // The traffic paths' side of the cache is not used by these tests.
  std::optional<application::subscription::CachedQuota> GetQuota(const shared::Context&, std::uint64_t) override {
    return std::nullopt;
  }
  bool IsSuspended(const shared::Context&, std::uint64_t) override { return false; }
  void MarkSuspended(const shared::Context&, std::uint64_t) override {}
  void SetQuota(const shared::Context&, std::uint64_t, const application::subscription::CachedQuota&) override {}
  // The calls since the last call.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  void Add(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace tavok::testing
