#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "internal/application/invalidation/invalidation.hpp"
#include "internal/application/node/usecases/agent_ports.hpp"

namespace tavok::application::node {

// What changed lately in which subscriptions the nodes serve, in this
// process's own order: the subscriptions activated (here, or heard of on
// the change channel) in the last `ttl`, the nodes whose groups an
// administrator changed, and the moments when anything may have changed
// unseen (a plan's or a resource group's change, a lost channel).
//
// Each of these gets a mark from one counter. A read of a node's served
// list that starts at Mark() m sees every change marked up to m: an
// activation is noted after it is stored, and a read started after the
// note reads it. So a list read at m can lack a subscription it should
// hold only when Since(node, sid) > m, and one read more settles it.
//
// Marks older than `ttl` are forgotten: a served list is read again at
// that age anyway. Memory: one entry per change within `ttl`.
class RecentActivations final : public ActivationNotices, public invalidation::InvalidationListener {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // clock: steady_clock::now when empty.
  explicit RecentActivations(std::chrono::milliseconds ttl = std::chrono::seconds(30), Clock clock = {});

  void Activated(std::string_view subscription_sid) override;
  void ChangesMissed() override;

  // A node's groups (node "created" or "updated") make its list stale;
  // a plan's or group's change, or anything, every list (which nodes a
  // group's plan reaches is not known here, and such changes are rare).
  void OnInvalidation(const invalidation::InvalidationEvent& event) override;
  // Back after a gap: the changes of the gap went unseen.
  void OnChannelState(bool up) override;

  // The mark of the latest change so far.
  std::uint64_t Mark() const;
  // The mark of the latest change within `ttl` that a list of the node
  // read before it may not show for this subscription; 0 when none.
  std::uint64_t Since(std::uint64_t node_id, std::string_view subscription_sid) const;

 private:
  struct Noted {
    std::uint64_t mark = 0;
    std::chrono::steady_clock::time_point at;
  };
  using Key = std::variant<std::string, std::uint64_t>;

  std::chrono::steady_clock::time_point Now() const;
  // Under mu_.
  void NoteLocked(const Key& key);
  void EverythingLocked();
  std::uint64_t LiveLocked(const Noted& n) const;

  const std::chrono::milliseconds ttl_;
  const Clock clock_;
  mutable std::mutex mu_;
  std::uint64_t mark_ = 0;
  std::map<std::string, Noted, std::less<>> subscriptions_;
  std::map<std::uint64_t, Noted> nodes_;
  Noted everything_;
  // In the order noted, to forget them once past ttl.
  std::deque<std::pair<Key, Noted>> order_;
};

}  // namespace tavok::application::node
