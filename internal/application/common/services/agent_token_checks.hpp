#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "internal/application/invalidation/invalidation.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/keyed_executor.hpp"

namespace tavok::application::common {

// The store could not tell whether an agent's token is good: it failed, or
// it was slower than the bound. The agent routes answer 503 "service
// unavailable" then, never 401: the agent keeps its token and comes back.
class StoreUnavailable : public shared::errors::Error {
 public:
  using shared::errors::Error::Error;
};

// How long an agent's token check may wait for the store.
inline constexpr std::chrono::milliseconds kTokenLookupBound{2000};
// How long a validated token may be accepted from memory while the store
// cannot answer.
inline constexpr std::chrono::minutes kValidatedTokenMaxAge{10};

// Runs store lookups on a small pool of its own and waits for each at most
// the bound, so a stalled database costs a request the bound, not the
// request's thread. A lookup that outlives its caller still runs to its
// end (its answer is dropped); one that has not started by then is skipped.
// What a lookup captures must therefore be owned by it (copies).
class BoundedLookups {
 public:
  BoundedLookups(std::size_t threads, std::chrono::milliseconds bound) : pool_(threads), bound_(bound) {}
  ~BoundedLookups() { pool_.Stop(); }
  BoundedLookups(const BoundedLookups&) = delete;
  BoundedLookups& operator=(const BoundedLookups&) = delete;

  // fn's result or exception; StoreUnavailable when it took longer.
  template <typename Fn>
  std::invoke_result_t<Fn> Call(Fn fn) {
    using Result = std::invoke_result_t<Fn>;
    // The caller takes the answer out under the lock, so the lookup's
    // thread never holds the last reference to a result or exception the
    // caller is still using.
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      bool abandoned = false;
      bool finished = false;
      std::optional<Result> value;
      std::exception_ptr error;
    };
    auto shared = std::make_shared<Shared>();
    pool_.Post([shared, fn = std::move(fn)]() mutable {
      {
        std::lock_guard lock(shared->mu);
        if (shared->abandoned) return;
      }
      std::optional<Result> value;
      std::exception_ptr error;
      try {
        value.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(shared->mu);
      if (shared->abandoned) return;
      shared->value = std::move(value);
      shared->error = std::move(error);
      shared->finished = true;
      shared->cv.notify_all();
    });
    std::unique_lock lock(shared->mu);
    if (!shared->cv.wait_for(lock, bound_, [&] { return shared->finished; })) {
      shared->abandoned = true;
      throw StoreUnavailable("the store did not answer in time");
    }
    if (shared->error) std::rethrow_exception(std::exchange(shared->error, nullptr));
    return std::move(*std::exchange(shared->value, std::nullopt));
  }

 private:
  shared::utils::KeyedExecutor pool_;
  std::chrono::milliseconds bound_;
};

// Tokens recently found good by the store, keyed by the token's hash (the
// token itself is never kept), each with the id of the agent it names. Only
// read when the store cannot answer; an entry older than the max age is
// never used, nor any while they are not trusted (the invalidation channel
// is down). Bounded: when full, the oldest entry goes.
template <typename Agent>
class ValidatedTokens {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ValidatedTokens(std::chrono::steady_clock::duration max_age = kValidatedTokenMaxAge,
                           std::size_t capacity = 100000)
      : max_age_(max_age), capacity_(capacity) {}

  void Put(const std::string& hash, std::uint64_t owner, Agent agent) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= capacity_ && !entries_.contains(hash)) DropOldestLocked();
    entries_.insert_or_assign(hash, Entry{owner, std::move(agent), Clock::now()});
  }
  std::optional<Agent> Get(const std::string& hash) const {
    std::lock_guard lock(mu_);
    if (!trusted_) return std::nullopt;
    auto it = entries_.find(hash);
    if (it == entries_.end() || Clock::now() - it->second.validated > max_age_) return std::nullopt;
    return it->second.agent;
  }
  // The store says the token is no good.
  void ForgetToken(const std::string& hash) {
    std::lock_guard lock(mu_);
    entries_.erase(hash);
  }
  // The agent's token was regenerated, or the agent disabled or deleted.
  void ForgetAgent(std::uint64_t owner) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [owner](const auto& e) { return e.second.owner == owner; });
  }
  // Everything (what revoked tokens may have been missed).
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }
  void SetTrusted(bool trusted) {
    std::lock_guard lock(mu_);
    trusted_ = trusted;
  }

 private:
  struct Entry {
    std::uint64_t owner;
    Agent agent;
    Clock::time_point validated;
  };
  void DropOldestLocked() {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.validated < oldest->second.validated) oldest = it;
    }
    if (oldest != entries_.end()) entries_.erase(oldest);
  }

  const Clock::duration max_age_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  bool trusted_ = true;
};

// Keeps remembered tokens true to the invalidation channel: a change of an
// agent of `kind` (its token regenerated, the agent disabled or deleted, in
// any process) forgets what is remembered for it; the channel going down or
// coming back forgets everything, and while it is down nothing remembered
// is trusted (a revocation elsewhere could go unseen).
template <typename Agent>
class ValidatedTokensInvalidation final : public invalidation::InvalidationListener {
 public:
  ValidatedTokensInvalidation(std::shared_ptr<ValidatedTokens<Agent>> tokens, std::string_view kind)
      : tokens_(std::move(tokens)), kind_(kind) {
    tokens_->SetTrusted(false);  // until the channel says it is up
  }
  void OnInvalidation(const invalidation::InvalidationEvent& event) override {
    if (event.Kind == invalidation::kKindAll || (event.Kind == kind_ && event.IDs.empty())) {
      tokens_->Clear();
      return;
    }
    if (event.Kind != kind_) return;
    for (const std::uint64_t id : event.IDs) tokens_->ForgetAgent(id);
  }
  void OnChannelState(bool up) override {
    tokens_->Clear();
    tokens_->SetTrusted(up);
  }

 private:
  std::shared_ptr<ValidatedTokens<Agent>> tokens_;
  std::string kind_;
};

}  // namespace tavok::application::common
