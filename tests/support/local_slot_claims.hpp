#pragma once

// Slot claims in this process's memory, for scheduler tests that need no
// Redis: the same rules as the Redis claims (held until the business clock
// passes the hold, kept by the holder's own Take, done for good). Copies
// made with Another() share the slots under another holder's name, as a
// second server process would.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/infrastructure/scheduler/slots.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "tests/support/logs.hpp"

namespace tavok::testing {

class LocalSlotClaims final : public infrastructure::scheduler::SlotClaims {
 public:
  LocalSlotClaims() : shared_(std::make_shared<Shared>()), holder_("local-0") {}

  std::shared_ptr<LocalSlotClaims> Another() const {
    auto other = std::make_shared<LocalSlotClaims>();
    other->shared_ = shared_;
    std::lock_guard lock(shared_->mu);
    other->holder_ = "local-" + std::to_string(++shared_->holders);
    return other;
  }

  Outcome Take(const shared::Context&, std::string_view job, std::string_view slot,
               std::chrono::milliseconds hold) override {
    std::lock_guard lock(shared_->mu);
    auto& s = shared_->slots[Key(job, slot)];
    const auto now = shared::biztime::NowUTC();
    if (s.done) return Outcome::Done;
    if (!s.holder.empty() && s.holder != holder_ && s.until > now) return Outcome::Held;
    s.holder = holder_;
    s.until = now + hold;
    return Outcome::Taken;
  }
  void Finish(const shared::Context&, std::string_view job, std::string_view slot, std::chrono::milliseconds) override {
    std::lock_guard lock(shared_->mu);
    shared_->slots[Key(job, slot)].done = true;
  }
  void Release(const shared::Context&, std::string_view job, std::string_view slot) override {
    std::lock_guard lock(shared_->mu);
    auto& s = shared_->slots[Key(job, slot)];
    if (s.holder == holder_ && !s.done) s.holder.clear();
  }

  // Whether the job's slot was marked done.
  bool Done(std::string_view job, std::string_view slot) const {
    std::lock_guard lock(shared_->mu);
    auto it = shared_->slots.find(Key(job, slot));
    return it != shared_->slots.end() && it->second.done;
  }

 private:
  struct Held {
    std::string holder;
    shared::Instant until{};
    bool done = false;
  };
  struct Shared {
    mutable std::mutex mu;
    std::map<std::string, Held> slots;
    int holders = 0;
  };
  static std::string Key(std::string_view job, std::string_view slot) {
    return std::string(job) + ":" + std::string(slot);
  }

  std::shared_ptr<Shared> shared_;
  std::string holder_;
};

// A slot source over fresh local claims, every record written as it comes.
inline infrastructure::scheduler::SlotSource LocalSlots(
    std::shared_ptr<infrastructure::scheduler::SlotClaims> claims = std::make_shared<LocalSlotClaims>()) {
  infrastructure::scheduler::SlotSource source;
  source.Claims = std::move(claims);
  source.Records = UnlimitedRecords(QuietLogger());
  return source;
}

}  // namespace tavok::testing
