/*
 * Connects token checks to the shared memory of validated tokens and keeps a local table of the
 * hashes checked in this process. A check calls Before, asks the store, and then calls Validated
 * with its ticket, Refused, or Recall when the store could not tell. These go through CallMemory,
 * so a failure in one of them holds off the others too. RevokeRememberedTokens calls the memory
 * directly, outside any hold-off, and lets the failure reach its caller. mu_ guards the local
 * table and is not held during a memory call.
 */
#include "internal/application/common/services/agent_token_checks.hpp"

#include <algorithm>
#include <stdexcept>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::common {

namespace {

// A memory call not made: an earlier one failed a moment ago, and that one
// was logged.
class MemoryHeldOff : public shared::db::StoreUnavailable {
 public:
  MemoryHeldOff() : StoreUnavailable("validated token memory held off after a failure") {}
};

// Tells a call that was skipped from one that was tried and failed, so that only the latter is
// logged above debug level.
bool HeldOff(const std::exception_ptr& failure) {
  return shared::errors::FindError<MemoryHeldOff>(failure).has_value();
}

}  // namespace

RevokeRememberedTokens::RevokeRememberedTokens(std::shared_ptr<ValidatedTokenStore> store, std::string_view kind)
    : store_(std::move(store)), kind_(kind) {
  if (!store_) throw std::invalid_argument("RevokeRememberedTokens: no memory of validated tokens");
}

void RevokeRememberedTokens::Revoke(const shared::Context& ctx, std::uint64_t agent_id) {
  shared::errors::WrapErrors("failed to forget the agent's remembered tokens",
                             [&] { store_->ForgetAgent(ctx, kind_, agent_id); });
}

RememberedTokens::RememberedTokens(std::shared_ptr<ValidatedTokenStore> store, std::string_view kind,
                                   shared::logger::LoggerPtr log, Options options)
    : store_(std::move(store)), kind_(kind), log_(std::move(log)), options_(std::move(options)) {
  if (!store_) throw std::invalid_argument("RememberedTokens: no memory of validated tokens");
  if (!options_.records) throw std::invalid_argument("RememberedTokens: no record limit");
}

std::chrono::steady_clock::time_point RememberedTokens::Now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

// Hands the failure back instead of throwing it, so a check can go on with the store's answer.
std::exception_ptr RememberedTokens::CallMemory(const shared::Context& ctx,
                                                const std::function<void(const shared::Context&)>& call) {
  using Ticks = std::chrono::steady_clock::rep;
  const Ticks now = Now().time_since_epoch().count();
  Ticks until = held_off_until_.load();
  if (until != 0) {
    // Held off; once that ends, the first call takes the next hold-off for
    // itself and tries, and the others stay off meanwhile.
    const Ticks next = now + options_.hold_off.count();
    // With a hold-off of 5 s, a failure at 100 s sets 105 s. A call at 103 s is turned away. Of
    // two calls at 105 s, one swaps in 110 s and tries the memory; the other's exchange fails and
    // it stays off.
    if (now < until || !held_off_until_.compare_exchange_strong(until, next)) {
      return std::make_exception_ptr(MemoryHeldOff());
    }
  }
  if (auto failure = shared::errors::Capture([&] { call(ctx.WithTimeout(options_.memory_bound)); })) {
    // The caller's own time running out says nothing of the memory.
    const auto caller = ctx.Deadline();
    // When the caller's time is up, the hold-off is left as it stands: 0 keeps the memory open,
    // and one claimed above runs on.
    if (!caller || std::chrono::steady_clock::now() < *caller) {
      held_off_until_.store(Now().time_since_epoch().count() + options_.hold_off.count());
    }
    return failure;
  }
  held_off_until_.store(0);
  return nullptr;
}

RememberedTokens::Ticket RememberedTokens::Before(const shared::Context& ctx, const std::string& hash) {
  {
    std::lock_guard lock(mu_);
    auto it = seen_.find(hash);
    // An empty ticket spares both the mark and the write. With rewrite_after at 1 minute, a token
    // written at 0 s is skipped at 40 s and written again at 60 s.
    if (it != seen_.end() && it->second.written && Now() - *it->second.written < options_.rewrite_after) return {};
  }
  Ticket ticket;
  // The mark must be read before the store lookup: a revocation during the lookup then falls at or
  // after it, and Remember refuses the outdated answer.
  if (auto failure =
          CallMemory(ctx, [&](const shared::Context& bounded) { ticket.mark = store_->CheckMark(bounded); })) {
    // Every check would say so while Redis is away; its users say it louder.
    log_->Debug("validated token memory unavailable", "kind", kind_, "error", failure);
    return {};
  }
  ticket.rewrite = true;
  return ticket;
}

void RememberedTokens::Validated(const shared::Context& ctx, const std::string& hash, const RememberedAgent& agent,
                                 const Ticket& ticket) {
  // Stays false when the write is skipped, fails, or is refused because the agent was revoked.
  bool written = false;
  if (ticket.rewrite) {
    if (auto failure = CallMemory(ctx, [&](const shared::Context& bounded) {
          written = store_->Remember(bounded, kind_, hash, agent, ticket.mark);
        })) {
      if (!HeldOff(failure)) {
        // A Redis that refuses writes fails every check's, once a hold-off
        // has passed.
        options_.records->WriteLast(shared::logger::Level::Warn, "failed to remember a validated agent token",
                                    shared::logger::MakeFields("kind", kind_), "agent_id", agent.ID, "error", failure);
      }
    }
  }
  // The table is updated even if the memory was not, so DueForRecheck still knows the token.
  std::lock_guard lock(mu_);
  const auto now = Now();
  auto it = seen_.find(hash);
  if (it == seen_.end()) {
    // Only a new hash can push another out. The one checked longest ago goes, found by a scan of
    // the whole table.
    if (seen_.size() >= options_.capacity) {
      auto oldest = std::min_element(seen_.begin(), seen_.end(),
                                     [](const auto& a, const auto& b) { return a.second.checked < b.second.checked; });
      seen_.erase(oldest);
    }
    it = seen_.emplace(hash, Seen{}).first;
  }
  it->second.agent = agent.ID;
  it->second.checked = now;
  // Otherwise the earlier time stays, so a later check is not kept from trying the write again.
  if (written) it->second.written = now;
}

void RememberedTokens::Refused(const shared::Context& ctx, const std::string& hash) {
  {
    std::lock_guard lock(mu_);
    // Dropped here first, so the background check stops offering the hash even if the memory call
    // below fails.
    seen_.erase(hash);
  }
  if (auto failure =
          CallMemory(ctx, [&](const shared::Context& bounded) { store_->ForgetToken(bounded, kind_, hash); })) {
    if (HeldOff(failure)) {
      log_->Debug("a refused agent token not forgotten: the memory is held off", "kind", kind_);
    } else {
      log_->Warn("failed to forget a refused agent token", "kind", kind_, "error", failure);
    }
  }
}

std::optional<RememberedAgent> RememberedTokens::Recall(const shared::Context& ctx, const std::string& hash) {
  std::optional<RememberedAgent> agent;
  // A failure and an unknown hash both end as nullopt; only the log tells them apart.
  if (auto failure =
          CallMemory(ctx, [&](const shared::Context& bounded) { agent = store_->Recall(bounded, kind_, hash); })) {
    if (HeldOff(failure)) {
      log_->Debug("validated token memory held off", "kind", kind_);
    } else {
      log_->Error("validated token memory unavailable", "kind", kind_, "error", failure);
    }
    return std::nullopt;
  }
  return agent;
}

std::vector<std::string> RememberedTokens::DueForRecheck(const std::function<bool(std::uint64_t)>& connected) {
  struct Candidate {
    std::string hash;
    std::uint64_t agent;
    std::chrono::steady_clock::time_point checked;
  };
  std::vector<Candidate> candidates;
  {
    std::lock_guard lock(mu_);
    const auto now = Now();
    for (const auto& [hash, seen] : seen_) {
      if (now - seen.checked >= options_.recheck_after) candidates.push_back({hash, seen.agent, seen.checked});
    }
  }
  // Asked outside the lock: the answer comes from the connections' registry.
  std::vector<std::string> due;
  std::vector<Candidate> gone;
  for (auto& c : candidates) {
    if (connected(c.agent)) {
      // The entry stays in the table, and is due again on later calls until Validated renews it or
      // Refused removes it.
      due.push_back(c.hash);
    } else if (Now() - c.checked >= kValidatedTokenMaxAge) {
      gone.push_back(std::move(c));
    }
  }
  std::lock_guard lock(mu_);
  for (const auto& c : gone) {
    auto it = seen_.find(c.hash);
    // The lock was released in between, so a new check may have renewed the entry; only one with
    // an unchanged check time is erased.
    if (it != seen_.end() && it->second.checked == c.checked) seen_.erase(it);
  }
  return due;
}

}  // namespace tavok::application::common
