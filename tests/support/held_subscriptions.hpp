/*
 * Lets a test force a chosen interleaving of two requests on the subscription store. A wrapper
 * forwards to the real store, but a load by id can be stopped around its read, or followed by a
 * write the test supplies. For a stop, the test arms the wrapper with a Checkpoint, starts the
 * request on another thread, waits for Reached, makes the competing change and calls Open.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/subscription/repository.hpp"

namespace tavok::testing {

// A point one thread stops at until the test lets it go.
class Checkpoint {
 public:
  // The stopping thread: waits (at most 30 s, so a test that fails never
  // hangs) until Open.
  void Reach() {
    std::unique_lock lock(mu_);
    reached_ = true;
    // Both sides wait on the same condition variable, so all waiters are woken and each tests its
    // own flag.
    cv_.notify_all();
    // The flag is kept, so an Open that came first is not lost and the wait ends at once. On a
    // time-out the thread goes on as if it had been let through.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
  }
  // The test: whether a thread stopped here within 10 s.
  bool Reached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reached_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool open_ = false;
};

// The subscription store, whose next load by id may stop at a checkpoint
// just before it reads or just after.
class HeldSubscriptions final : public ::tavok::domain::subscription::SubscriptionRepository {
 public:
  explicit HeldSubscriptions(std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> inner)
      : inner_(std::move(inner)) {}

  // The checkpoint is borrowed and must outlive the load it holds. Arming again before a load has
  // come replaces the earlier checkpoint.
  void HoldNextLoad(Checkpoint* at, bool before_read) {
    std::lock_guard lock(mu_);
    held_ = at;
    before_ = before_read;
  }
  // After each of the next `loads` loads by id, `write` runs: another
  // request's write between this one's read and its write.
  void WriteAfterLoads(int loads, std::function<void()> write) {
    std::lock_guard lock(mu_);
    writes_left_ = loads;
    write_ = std::move(write);
  }

  ::tavok::domain::subscription::SubscriptionPtr GetByID(const ::tavok::shared::Context& ctx,
                                                         std::uint64_t id) override {
    Checkpoint* at = nullptr;
    bool before = false;
    {
      std::lock_guard lock(mu_);
      // Taken and cleared in one step under the lock, so exactly one load stops even when several
      // run at once.
      at = std::exchange(held_, nullptr);
      before = before_;
    }
    // Waits without mu_, so other loads pass and the test can arm the next hold meanwhile. Stopped
    // here, the load still sees whatever is written before Open.
    if (at && before) at->Reach();
    auto s = inner_->GetByID(ctx, id);
    // Stopped here, the caller gets what was read before the competing change. If the inner load
    // throws, this point is not reached, though the hold is already spent.
    if (at && !before) at->Reach();
    std::function<void()> write;
    {
      std::lock_guard lock(mu_);
      // With WriteAfterLoads(2, w), the first load leaves 1 and runs w, the second leaves 0 and
      // runs w, and the third runs nothing.
      if (writes_left_ > 0) {
        --writes_left_;
        write = write_;
      }
    }
    // Runs unlocked, because the write may itself load through this wrapper and would deadlock on
    // mu_. Such a nested load uses up one of the remaining counts.
    if (write) write();
    return s;
  }

  // From here on calls go straight to the inner store: lookups by other keys neither stop at a
  // checkpoint nor use up a counted write.
  void Create(const ::tavok::shared::Context& ctx, ::tavok::domain::subscription::Subscription& s) override {
    inner_->Create(ctx, s);
  }
  ::tavok::domain::subscription::SubscriptionPtr GetBySID(const ::tavok::shared::Context& ctx,
                                                          std::string_view sid) override {
    return inner_->GetBySID(ctx, sid);
  }
  std::map<std::uint64_t, ::tavok::domain::subscription::SubscriptionPtr> GetByIDs(
      const ::tavok::shared::Context& ctx, const std::vector<std::uint64_t>& ids) override {
    return inner_->GetByIDs(ctx, ids);
  }
  std::vector<::tavok::domain::subscription::SubscriptionPtr> GetByUserID(const ::tavok::shared::Context& ctx,
                                                                          std::uint64_t user_id) override {
    return inner_->GetByUserID(ctx, user_id);
  }
  std::vector<::tavok::domain::subscription::SubscriptionPtr> GetActiveByUserID(const ::tavok::shared::Context& ctx,
                                                                                std::uint64_t user_id) override {
    return inner_->GetActiveByUserID(ctx, user_id);
  }
  std::vector<::tavok::domain::subscription::SubscriptionPtr> GetActiveSubscriptionsByNodeID(
      const ::tavok::shared::Context& ctx, std::uint64_t node_id) override {
    return inner_->GetActiveSubscriptionsByNodeID(ctx, node_id);
  }
  void Update(const ::tavok::shared::Context& ctx, ::tavok::domain::subscription::Subscription& s) override {
    inner_->Update(ctx, s);
  }
  bool Suspend(const ::tavok::shared::Context& ctx, std::uint64_t id, std::string_view reason,
               ::tavok::shared::Instant at) override {
    return inner_->Suspend(ctx, id, reason, at);
  }
  void Delete(const ::tavok::shared::Context& ctx, std::uint64_t id) override { inner_->Delete(ctx, id); }
  std::vector<::tavok::domain::subscription::SubscriptionPtr> FindExpiringSubscriptions(
      const ::tavok::shared::Context& ctx, int days) override {
    return inner_->FindExpiringSubscriptions(ctx, days);
  }
  std::vector<::tavok::domain::subscription::SubscriptionPtr> FindExpiredSubscriptions(
      const ::tavok::shared::Context& ctx) override {
    return inner_->FindExpiredSubscriptions(ctx);
  }
  std::vector<::tavok::domain::subscription::SubscriptionPtr> FindStartedBetween(
      const ::tavok::shared::Context& ctx, ::tavok::shared::Instant after, ::tavok::shared::Instant until) override {
    return inner_->FindStartedBetween(ctx, after, until);
  }
  ::tavok::domain::subscription::SubscriptionListResult List(
      const ::tavok::shared::Context& ctx, const ::tavok::domain::subscription::SubscriptionFilter& filter) override {
    return inner_->List(ctx, filter);
  }
  std::int64_t CountByPlanID(const ::tavok::shared::Context& ctx, std::uint64_t plan_id) override {
    return inner_->CountByPlanID(ctx, plan_id);
  }
  std::int64_t CountByStatus(const ::tavok::shared::Context& ctx, std::string_view status) override {
    return inner_->CountByStatus(ctx, status);
  }

 private:
  std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> inner_;
  // Guards the four fields below, and is never held while calling the inner store, a checkpoint or
  // the test's write.
  std::mutex mu_;
  Checkpoint* held_ = nullptr;
  bool before_ = false;
  int writes_left_ = 0;
  std::function<void()> write_;
};

}  // namespace tavok::testing
