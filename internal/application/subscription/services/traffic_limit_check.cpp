/*
 * Screens reported traffic against the cached quota and hands a subscription that has reached its
 * limit to enforcement. NodeTrafficLimitCheck takes the quota from the cache or loads it, compares
 * the use, marks the entry and passes the full check to a task runner. DeferredTrafficLimitCheck
 * wraps another check and spaces out its runs for the same subscription and direction. Its slots,
 * guarded by mu_, record what is posted and what is due; due checks wait for RunDue or Stop.
 */
#include "internal/application/subscription/services/traffic_limit_check.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::subscription {

NodeTrafficLimitCheck::NodeTrafficLimitCheck(std::shared_ptr<SubscriptionQuotaCache> cache,
                                             std::shared_ptr<QuotaService> quotas,
                                             std::shared_ptr<QuotaCacheSyncService> loader,
                                             std::shared_ptr<TrafficLimitEnforcementService> enforcer,
                                             shared::logger::LoggerPtr log,
                                             std::shared_ptr<shared::logger::RecordLimit> records, TaskRunner run_task)
    : cache_(std::move(cache)),
      quotas_(std::move(quotas)),
      loader_(std::move(loader)),
      enforcer_(std::move(enforcer)),
      log_(shared::logger::Required(std::move(log), "NodeTrafficLimitCheck")),
      records_(std::move(records)),
      run_task_(std::move(run_task)) {
  if (!cache_) throw std::invalid_argument("NodeTrafficLimitCheck: no quota cache");
  if (!quotas_) throw std::invalid_argument("NodeTrafficLimitCheck: no quota service");
  if (!loader_) throw std::invalid_argument("NodeTrafficLimitCheck: no quota loader");
  if (!enforcer_) throw std::invalid_argument("NodeTrafficLimitCheck: no enforcement");
  if (!run_task_) throw std::invalid_argument("NodeTrafficLimitCheck: no background tasks");
  if (!records_) throw std::invalid_argument("NodeTrafficLimitCheck: no record limit");
}

void NodeTrafficLimitCheck::CheckAndEnforceTrafficLimit(const shared::Context& ctx,
                                                        std::uint64_t subscription_id) const {
  Check(ctx, subscription_id, false);
}

void NodeTrafficLimitCheck::CheckAndEnforceForwardTrafficLimit(const shared::Context& ctx,
                                                               std::uint64_t subscription_id) const {
  Check(ctx, subscription_id, true);
}

// A failure to get the quota or the use is logged and ends the check without throwing, so it leads
// to no suspension and a later report tries again.
void NodeTrafficLimitCheck::Check(const shared::Context& ctx, std::uint64_t subscription_id, bool forward) const {
  std::optional<CachedQuota> quota;
  if (auto failure = shared::errors::Capture([&] { quota = cache_->GetQuota(ctx, subscription_id); })) {
    constexpr const char* kCacheFailed = "failed to get quota cache for traffic limit check";
    if (records_->Admit(shared::logger::Level::Warn, kCacheFailed, {}, [&](shared::logger::Tally& t) {
          t.Last("subscription_id", subscription_id);
          t.Last("error", shared::logger::ToValue(failure));
        })) {
      log_->Warn(kCacheFailed, "subscription_id", subscription_id, "error", failure);
    }
    return;
  }
  if (!quota) {
    if (auto failure = shared::errors::Capture([&] { quota = loader_->LoadQuotaByID(ctx, subscription_id); })) {
      log_->Warn("failed to load quota from database", "subscription_id", subscription_id, "error", failure);
      return;
    }
    if (!quota) return;
  }
  if (quota->Suspended) return;
  if (quota->PlanType != (forward ? "forward" : "node") && quota->PlanType != "hybrid") return;

  // The use of the types the plan covers, as the authoritative check counts
  // it: a node plan's forwarding traffic must not mark it here.
  std::int64_t usage = 0;
  if (auto failure = shared::errors::Capture([&] {
        usage =
            quotas_->GetCurrentPeriodUsage(ctx, subscription_id, quota->PeriodStart, quota->PeriodEnd, quota->PlanType);
      })) {
    log_->Warn(forward ? "failed to get forward subscription usage for traffic limit check"
                       : "failed to get node subscription usage for traffic limit check",
               "subscription_id", subscription_id, "error", failure);
    return;
  }
  // With a limit of 100, a use of 99 returns and 100 goes on, the same boundary as IsExceeded in
  // QuotaService. A limit of 0 is unlimited.
  if (quota->Limit <= 0 || usage < quota->Limit) return;
  log_->Info(forward ? "forward subscription exceeded traffic limit, triggering enforcement"
                     : "node subscription exceeded traffic limit, triggering enforcement",
             "subscription_id", subscription_id, "usage", usage, "limit", quota->Limit);

  // Marked before the task is handed over, so reports arriving meanwhile stop at the Suspended
  // test. In the other order, enforcement could release the entry first and this mark would then
  // shut the quick check out again. A failed mark does not hold back enforcement.
  if (auto failure = shared::errors::Capture([&] { cache_->MarkSuspended(ctx, subscription_id); })) {
    log_->Warn("failed to mark subscription as suspended in cache", "subscription_id", subscription_id, "error",
               failure);
  }
  // The task holds its own shared pointers rather than this, so it can outlive the object, and it
  // takes a background context because ctx belongs to the caller. Failures end in the log here
  // instead of reaching the task runner.
  run_task_([enforcer = enforcer_, log = log_, subscription_id, forward] {
    if (auto failure = shared::errors::Capture([&] {
          if (forward) {
            enforcer->CheckAndEnforceLimitForForward(shared::Context::Background(), subscription_id);
          } else {
            enforcer->CheckAndEnforceLimitForNode(shared::Context::Background(), subscription_id);
          }
        })) {
      log->Warn(forward ? "failed to enforce forward traffic limit" : "failed to enforce node traffic limit",
                "subscription_id", subscription_id, "error", failure);
    }
  });
}

DeferredTrafficLimitCheck::DeferredTrafficLimitCheck(std::shared_ptr<const TrafficLimitCheck> inner,
                                                     std::shared_ptr<shared::utils::TaskLane> checks,
                                                     std::chrono::milliseconds interval)
    : inner_(std::move(inner)), checks_(std::move(checks)), interval_(interval) {
  if (!inner_) throw std::invalid_argument("DeferredTrafficLimitCheck: no check to run");
  if (!checks_) throw std::invalid_argument("DeferredTrafficLimitCheck: no lane for its checks");
}

DeferredTrafficLimitCheck::~DeferredTrafficLimitCheck() { Stop(); }

// Posts the due checks without waiting out their interval, and does so before the lane is stopped.
// The lock is let go first, since the posted tasks take mu_ themselves. Post clears the due flags,
// so a repeated call, as from the destructor, does not post them again.
void DeferredTrafficLimitCheck::Stop() {
  {
    std::lock_guard lock(mu_);
    for (auto& [key, slot] : slots_) {
      if (slot.due) Post(key, slot);
    }
  }
  checks_->Stop();
}

void DeferredTrafficLimitCheck::CheckAndEnforceTrafficLimit(const shared::Context&,
                                                            std::uint64_t subscription_id) const {
  Defer(subscription_id, false);
}

void DeferredTrafficLimitCheck::CheckAndEnforceForwardTrafficLimit(const shared::Context&,
                                                                   std::uint64_t subscription_id) const {
  Defer(subscription_id, true);
}

// With an interval of 10 s and a check started at 0 s, a report at 3 s only sets due, one at 5 s
// changes nothing, and the first RunDue from 10 s on posts the check. Node and forward reports
// have separate slots.
void DeferredTrafficLimitCheck::Defer(std::uint64_t subscription_id, bool forward) const {
  std::lock_guard lock(mu_);
  const Key key{subscription_id, forward};
  Slot& slot = slots_[key];
  // A check that has not started yet reads what this report staged.
  if (slot.posted || slot.due) return;
  if (std::chrono::steady_clock::now() - slot.started < interval_) {
    slot.due = true;
    return;
  }
  Post(key, slot);
}

// Must be called repeatedly, as a held-back check is otherwise posted only by Stop. A posted slot
// is kept even when old: without it, the next report would post a second check.
void DeferredTrafficLimitCheck::RunDue() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  for (auto it = slots_.begin(); it != slots_.end();) {
    Slot& slot = it->second;
    if (slot.posted || now - slot.started < interval_) {
      ++it;
    } else if (slot.due) {
      Post(it->first, slot);
      ++it;
    } else {
      // Checked longer ago than the interval: its next report is checked at once.
      it = slots_.erase(it);
    }
  }
}

// Callers hold mu_, and the task takes it as its first step, so a task that starts at once cannot
// clear posted before it is set here. If Post yields false, both flags are clear and a later
// report can try again.
void DeferredTrafficLimitCheck::Post(const Key& key, Slot& slot) const {
  slot.due = false;
  slot.posted = checks_->Post(std::to_string(key.first), [this, key] {
    {
      // Reports from here on need a check of their own.
      std::lock_guard lock(mu_);
      Slot& started = slots_[key];
      // Cleared before the inner check reads the use; if it were cleared afterwards, Defer would
      // drop a report that came in mid-check.
      started.posted = false;
      started.started = std::chrono::steady_clock::now();
    }
    const auto ctx = shared::Context::Background();
    if (key.second) {
      inner_->CheckAndEnforceForwardTrafficLimit(ctx, key.first);
    } else {
      inner_->CheckAndEnforceTrafficLimit(ctx, key.first);
    }
  });
}

}  // namespace tavok::application::subscription
