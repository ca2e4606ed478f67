#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "internal/shared/context/context.hpp"

namespace tavok::shared::utils {

// Calls of one key at once share one call: the first caller makes it, and
// those that come while it runs wait for its result instead of making
// their own (a herd of requests for one subscriber sends one read).
//
// A failure is handed to every caller that waited for the call, as it
// would have met each of them, unless the request of the caller that made
// it had ended by then (cancelled, or past its deadline): the failure may
// be only that, so each waiter calls again under its own request, one of
// them making the call for the rest. One request's end never fails
// another's answer, and a store that fails is not asked once per waiter.
//
// Nothing is kept once a call ends: a caller that comes after it calls
// again (keeping results is the caller's business; a call may look for a
// result kept while it waited to lead). The call runs outside the lock.
// Thread-safe.
template <typename Key, typename Value, typename Hash = std::hash<Key>>
class SingleFlight {
 public:
  // `call()` gives the Value, or throws.
  template <typename Call>
  Value Do(const Context& ctx, const Key& key, Call&& call) {
    for (;;) {
      std::shared_ptr<Flight> flight;
      bool lead = false;
      {
        std::lock_guard lock(mu_);
        auto& slot = flights_[key];
        if (!slot) {
          slot = std::make_shared<Flight>();
          lead = true;
        } else {
          ++slot->waiters;
        }
        flight = slot;
      }
      if (lead) return Lead(ctx, key, *flight, call);
      try {
        return flight->result.get();
      } catch (...) {
        // Written before the failure was set: the future orders the two.
        if (!flight->leader_ended) throw;
      }
    }
  }

  // Calls under way (tests).
  std::size_t InFlight() const {
    std::lock_guard lock(mu_);
    return flights_.size();
  }
  // The callers that joined the call of `key` under way (tests).
  int Waiters(const Key& key) const {
    std::lock_guard lock(mu_);
    const auto it = flights_.find(key);
    return it == flights_.end() ? 0 : it->second->waiters;
  }

 private:
  struct Flight {
    std::promise<Value> promise;
    std::shared_future<Value> result = promise.get_future().share();
    bool leader_ended = false;
    int waiters = 0;  // under the lock
  };

  template <typename Call>
  Value Lead(const Context& ctx, const Key& key, Flight& flight, Call& call) {
    try {
      Value value = call();
      Land(key);
      flight.promise.set_value(value);
      return value;
    } catch (...) {
      flight.leader_ended = ctx.Done();
      Land(key);
      flight.promise.set_exception(std::current_exception());
      throw;
    }
  }

  // From here on a caller of the key makes a call of its own.
  void Land(const Key& key) {
    std::lock_guard lock(mu_);
    flights_.erase(key);
  }

  mutable std::mutex mu_;
  std::unordered_map<Key, std::shared_ptr<Flight>, Hash> flights_;
};

}  // namespace tavok::shared::utils
