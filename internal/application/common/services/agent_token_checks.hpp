#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/shared/context/context.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"
#include "internal/shared/utils/task_lane.hpp"

namespace tavok::application::common {

// How long an agent's token check may wait for the store.
inline constexpr std::chrono::milliseconds kTokenLookupBound{2000};
// How long a validated token may be accepted from memory while the store
// cannot answer.
inline constexpr std::chrono::minutes kValidatedTokenMaxAge{10};
// How long a token check waits for each call to the memory of validated
// tokens (Redis, which answers in a millisecond when it answers at all),
// and how long after a call that failed the check makes none.
inline constexpr std::chrono::milliseconds kTokenMemoryBound{250};
inline constexpr std::chrono::seconds kTokenMemoryHoldOff{5};

// Runs store lookups on a lane of their own and waits for each at most
// the bound, so a stalled database costs a request the bound, not the
// request's thread. A lookup that outlives its caller still runs to its
// end (its answer is dropped); one that has not started by then is skipped.
// What a lookup captures must therefore be owned by it (copies).
class BoundedLookups {
 public:
  BoundedLookups(std::shared_ptr<shared::utils::TaskLane> lane, std::chrono::milliseconds bound)
      : lane_(std::move(lane)), bound_(bound) {
    if (!lane_) throw std::invalid_argument("BoundedLookups: no lane");
  }
  ~BoundedLookups() { lane_->Stop(); }
  BoundedLookups(const BoundedLookups&) = delete;
  BoundedLookups& operator=(const BoundedLookups&) = delete;

  // fn's result or exception; StoreUnavailable when it took longer.
  template <typename Fn>
  std::invoke_result_t<Fn> Call(Fn fn) {
    return CallUntil(std::chrono::steady_clock::now() + bound_, std::move(fn));
  }

  // The same with a deadline of the caller's instead of the bound; one
  // already past throws StoreUnavailable without starting anything.
  template <typename Fn>
  std::invoke_result_t<Fn> CallUntil(std::chrono::steady_clock::time_point deadline, Fn fn) {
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
    if (std::chrono::steady_clock::now() >= deadline) {
      throw shared::db::StoreUnavailable("no time left to ask the store");
    }
    auto shared = std::make_shared<Shared>();
    lane_->Post([shared, fn = std::move(fn)]() mutable {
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
    if (!shared->cv.wait_until(lock, deadline, [&] { return shared->finished; })) {
      shared->abandoned = true;
      throw shared::db::StoreUnavailable("the store did not answer in time");
    }
    if (shared->error) std::rethrow_exception(std::exchange(shared->error, nullptr));
    return std::move(*std::exchange(shared->value, std::nullopt));
  }

 private:
  std::shared_ptr<shared::utils::TaskLane> lane_;
  std::chrono::milliseconds bound_;
};

// The kinds of agent whose validated tokens are remembered.
inline constexpr std::string_view kNodeAgents = "node";
inline constexpr std::string_view kForwardAgents = "forward_agent";

// An agent as a validated token names it.
struct RememberedAgent {
  std::uint64_t ID = 0;
  std::string SID;
  std::string Name;
  bool operator==(const RememberedAgent&) const = default;
};

// The one memory of validated agent tokens that every server process
// shares: by kind and the token's hash (the token itself is never kept),
// the agent the store last found for it, kept for the max age from that
// check. A change that revokes tokens (a new token, the agent disabled or
// deleted) forgets the agent's entries and marks the agent revoked, so that
// a check which read the store before the change cannot write its answer
// back after it. Every operation throws when the memory cannot be reached.
class ValidatedTokenStore {
 public:
  virtual ~ValidatedTokenStore() = default;
  // The memory's own clock, read before a store check whose answer is to
  // be remembered.
  virtual std::string CheckMark(const shared::Context& ctx) = 0;
  // Remembers the agent for the hash, unless the agent was revoked at or
  // after `mark`: false then, and nothing is written.
  virtual bool Remember(const shared::Context& ctx, std::string_view kind, const std::string& hash,
                        const RememberedAgent& agent, const std::string& mark) = 0;
  // The agent remembered for the hash within the max age.
  virtual std::optional<RememberedAgent> Recall(const shared::Context& ctx, std::string_view kind,
                                                const std::string& hash) = 0;
  // The store refused this token.
  virtual void ForgetToken(const shared::Context& ctx, std::string_view kind, const std::string& hash) = 0;
  // Every token remembered for the agent; marks it revoked now.
  virtual void ForgetAgent(const shared::Context& ctx, std::string_view kind, std::uint64_t agent_id) = 0;
};

// What a change that revokes an agent's token (a new token, the agent
// disabled or deleted) calls once it is stored and before it is answered:
// no process admits the old token from memory afterwards. Throws when the
// memory cannot be reached (the change is stored, but the caller must not
// be told that the old token is gone).
class AgentTokenRevocation {
 public:
  virtual ~AgentTokenRevocation() = default;
  virtual void Revoke(const shared::Context& ctx, std::uint64_t agent_id) = 0;
};

// The revocation of one kind of agent over the shared memory.
class RevokeRememberedTokens final : public AgentTokenRevocation {
 public:
  RevokeRememberedTokens(std::shared_ptr<ValidatedTokenStore> store, std::string_view kind);
  void Revoke(const shared::Context& ctx, std::uint64_t agent_id) override;

 private:
  std::shared_ptr<ValidatedTokenStore> store_;
  std::string kind_;
};

// One token check's side of the shared memory, for one kind of agent. A
// check asks the store first (a revoked token stops at once); the memory is
// read only when the store cannot answer. Writes are spared: a token is
// remembered again at most once a minute (each entry still lasts the max
// age from the check that wrote it). Tokens of agents connected to this
// process are checked again in the background every few minutes while the
// store answers, so that their entries stay alive for as long as they are
// connected and a reconnection to any process during a stall is admitted.
// The hashes this process has seen are kept here (bounded; the oldest goes)
// for that.
//
// The memory is Redis, which may hang as the database may: each of its
// calls waits at most `memory_bound` (within the caller's own deadline), and
// one that fails holds every call of this check off for `hold_off`, after
// which one call tries it again for all. So a check spends at most the bound
// on the memory before it asks the store, whose lookup keeps its own
// budget, and while Redis hangs the checks that need only the store answer
// as usual: a token is then neither remembered nor recalled.
class RememberedTokens {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    // How often a token's entry is written again by its checks.
    std::chrono::steady_clock::duration rewrite_after = std::chrono::minutes(1);
    // How long a connected agent's token goes without a check before the
    // background check takes it.
    std::chrono::steady_clock::duration recheck_after = std::chrono::minutes(3);
    std::size_t capacity = 100000;
    std::chrono::milliseconds memory_bound = kTokenMemoryBound;
    std::chrono::steady_clock::duration hold_off = kTokenMemoryHoldOff;
    Clock clock;  // steady_clock::now when empty
    // The process's record limit (required): a memory that fails, a store
    // that stalls or answers with a row it cannot read sets a record off on
    // every check.
    std::shared_ptr<shared::logger::RecordLimit> records;
  };

  // What a check carries from before the store lookup to its answer.
  struct Ticket {
    bool rewrite = false;
    std::string mark;
  };

  RememberedTokens(std::shared_ptr<ValidatedTokenStore> store, std::string_view kind, shared::logger::LoggerPtr log,
                   Options options);

  // Before the store lookup.
  Ticket Before(const shared::Context& ctx, const std::string& hash);
  // The store found the token good.
  void Validated(const shared::Context& ctx, const std::string& hash, const RememberedAgent& agent,
                 const Ticket& ticket);
  // The store refused the token.
  void Refused(const shared::Context& ctx, const std::string& hash);
  // The store could not tell: the agent the memory holds for the hash, if
  // any (nothing too when the memory cannot be reached either).
  std::optional<RememberedAgent> Recall(const shared::Context& ctx, const std::string& hash);
  // The hashes of tokens whose agent is connected here (`connected`) and
  // that no check has seen for recheck_after; tokens of agents not
  // connected that no check has seen for the max age are let go (their
  // entries have ended anyway).
  std::vector<std::string> DueForRecheck(const std::function<bool(std::uint64_t)>& connected);

  // The record limit the checks' records of a stall or of an unreadable row
  // go through.
  shared::logger::RecordLimit& Records() const { return *options_.records; }

 private:
  struct Seen {
    std::uint64_t agent = 0;
    std::chrono::steady_clock::time_point checked;
    std::optional<std::chrono::steady_clock::time_point> written;
  };
  std::chrono::steady_clock::time_point Now() const;
  // Runs one call to the memory within its bound, unless calls are held
  // off; the failure (StoreUnavailable when held off), or null.
  std::exception_ptr CallMemory(const shared::Context& ctx, const std::function<void(const shared::Context&)>& call);

  std::shared_ptr<ValidatedTokenStore> store_;
  std::string kind_;
  shared::logger::LoggerPtr log_;
  Options options_;
  std::mutex mu_;
  std::unordered_map<std::string, Seen> seen_;
  // Until when memory calls are held off, in ticks of the clock; 0: not.
  std::atomic<std::chrono::steady_clock::rep> held_off_until_{0};
};

}  // namespace tavok::application::common
