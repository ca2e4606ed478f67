/*
 * Gives tests an in-memory node store, subscriber store and address notifier, plus a traffic
 * intake whose ports do nothing. A test fills the stores through Add, sets their public fields to
 * make calls fail or stall, and afterwards reads the counters and lists they kept. Store and
 * notifier methods take the object's own mutex, so server threads can call them while the test
 * thread works; a test that touches the plain fields meanwhile has to hold mu too.
 */
#pragma once

// In-memory stand-ins for the node and subscription stores the node-agent
// side reads, for tests that exercise the agent routes without those
// tables.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/application/intake/node_traffic_intake.hpp"
#include "internal/application/intake/ports.hpp"
#include "internal/application/node/usecases/agent_ports.hpp"
#include "internal/application/subscription/services/traffic_limit_check.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "tests/support/logs.hpp"

namespace tavok::testing {

// One node table behind four ports, so a node added once is found by token, by ID and by SID. The
// failure switches are separate: a node listed in unreachable or unreadable still passes
// GetByTokenHash, which lets a test authenticate an agent and then fail its later read.
class FakeNodeStore final : public application::node::NodeTokenSource,
                            public application::node::NodeReader,
                            public application::node::NodeLastSeenUpdater,
                            public application::node::NodePublicIPQuerier {
 public:
  void Add(domain::node::NodePtr node) {
    std::lock_guard lock(mu);
    // A second node with the same ID replaces the first.
    nodes[node->ID()] = std::move(node);
  }

  application::node::NodeData GetByTokenHash(const shared::Context&, const std::string& token_hash) override {
    // Checked before the lock is taken, so a stalled lookup sleeps without holding mu and the
    // other methods keep answering.
    if (token_lookups == TokenLookups::Failing) {
      // As the driver reports a server that stopped answering.
      throw shared::db::DatabaseError("Lost connection to server during query", 2013);
    }
    if (token_lookups == TokenLookups::Stalled) std::this_thread::sleep_for(stall);
    std::lock_guard lock(mu);
    for (const auto& [id, n] : nodes) {
      // The scan runs in ascending ID order, so if two nodes share a hash the lower ID wins.
      if (n->TokenHash() == token_hash) return {n->ID(), n->SID(), n->Name(), n->TokenHash(), n->Status().String()};
    }
    throw shared::errors::NewNotFoundError("node not found");
  }
  domain::node::NodePtr GetByID(const shared::Context&, std::uint64_t id) override {
    std::lock_guard lock(mu);
    // Tested before the map, so an ID in this set gives the database error even if no such node
    // was added, or if it is in unreadable as well.
    if (unreachable.count(id) > 0) {
      // As the driver reports a server that stopped answering.
      throw shared::db::DatabaseError("Lost connection to server during query", 2013);
    }
    const auto it = nodes.find(id);
    if (it == nodes.end() || unreadable.count(id) > 0) throw shared::errors::NewNotFoundError("node not found");
    return it->second;
  }
  std::vector<domain::node::NodePtr> GetBySIDs(const shared::Context&, const std::vector<std::string>& sids) override {
    std::lock_guard lock(mu);
    std::vector<domain::node::NodePtr> out;
    for (const auto& [id, n] : nodes) {
      for (const auto& sid : sids) {
        // Results follow node ID order, not the order asked for. Unknown SIDs are skipped and a
        // SID asked for twice yields its node twice: with node 1 as "a" and node 2 as "b", asking
        // for b, a, b returns nodes 1, 2, 2.
        if (n->SID() == sid) out.push_back(n);
      }
    }
    return out;
  }
  void UpdateLastSeenAt(const shared::Context&, std::uint64_t node_id, const std::string& ipv4, const std::string& ipv6,
                        const std::string& version, const std::string& platform, const std::string& arch) override {
    std::lock_guard lock(mu);
    // A failing update records nothing, so last_seen holds just the updates that went through.
    if (fail_last_seen) throw std::runtime_error("database is away");
    // Seen is filled by position and its order differs from the parameters: version comes before
    // ipv6. Those fields are all strings, so a swap would still compile.
    last_seen.push_back({node_id, ipv4, version, ipv6, platform, arch});
  }
  application::node::NodePublicIPs GetPublicIPs(const shared::Context&, std::uint64_t node_id) override {
    std::lock_guard lock(mu);
    ++address_reads;
    // A node without stored addresses gets an empty entry here and a default value back, not an
    // error. UpdateLastSeenAt leaves this map alone, so a test sets the addresses itself.
    return stored_ips[node_id];
  }

  struct Seen {
    std::uint64_t node_id;
    std::string ipv4;
    std::string version;
    std::string ipv6;
    std::string platform;
    std::string arch;
  };
  std::mutex mu;
  std::map<std::uint64_t, domain::node::NodePtr> nodes;
  std::map<std::uint64_t, application::node::NodePublicIPs> stored_ips;
  std::vector<Seen> last_seen;
  int address_reads = 0;
  bool fail_last_seen = false;
  std::set<std::uint64_t> unreadable;   // GetByID finds no such node
  std::set<std::uint64_t> unreachable;  // GetByID meets a store that does not answer
  // How token lookups fare: a database that fails, or one that answers
  // only after `stall`.
  enum class TokenLookups { Up, Failing, Stalled };
  // Atomic because GetByTokenHash reads it without mu, so a test can switch it while requests run.
  std::atomic<TokenLookups> token_lookups{TokenLookups::Up};
  // Read without mu, so set it before switching token_lookups to Stalled.
  std::chrono::milliseconds stall{3000};
};

// Holds subscriptions in two indexes: by serving node for the active list, and by SID for ID
// look-ups. Stall and fail act on the active list alone; GetIDsBySIDs goes on answering.
class FakeSubscriberStore final : public application::node::NodeSubscriberSource,
                                  public application::node::SubscriptionIDResolver {
 public:
  // A subscription the node serves (served) or one that merely exists.
  void Add(application::node::NodeSubscriber s, std::vector<std::uint64_t> served_by) {
    std::lock_guard lock(mu);
    // An empty served_by leaves the subscription in `all` alone: its SID resolves to an ID, yet no
    // node lists it.
    for (std::uint64_t node : served_by) served[node].push_back(s);
    all[s.SID] = s;
  }

  std::vector<application::node::NodeSubscriber> GetActiveSubscriptionsByNodeID(const shared::Context&,
                                                                                std::uint64_t node_id) override {
    std::unique_lock lock(mu);
    // Counted before the wait, so a test can see that a read has arrived while it is still held.
    ++served_reads;
    // A stalled database: the read waits until the test lets it go.
    released.wait(lock, [&] { return !stalled; });
    // Looked at after the wait, so setting fail during a stall makes the held read throw once
    // released.
    if (fail) throw std::runtime_error("database is away");
    return served[node_id];
  }
  // The wait gives up mu, so Add and Release still get through, but it has no timeout: call
  // Release before joining a thread that may be reading.
  void Stall() {
    std::lock_guard lock(mu);
    stalled = true;
  }
  void Release() {
    std::lock_guard lock(mu);
    stalled = false;
    released.notify_all();
  }
  std::map<std::string, std::uint64_t> GetIDsBySIDs(const shared::Context&,
                                                    const std::vector<std::string>& sids) override {
    std::lock_guard lock(mu);
    std::map<std::string, std::uint64_t> out;
    for (const auto& sid : sids) {
      // Unknown SIDs are left out of the result instead of raising an error.
      if (auto it = all.find(sid); it != all.end()) out[sid] = it->second.ID;
    }
    return out;
  }

  std::mutex mu;
  std::condition_variable released;
  std::map<std::uint64_t, std::vector<application::node::NodeSubscriber>> served;
  std::map<std::string, application::node::NodeSubscriber> all;
  int served_reads = 0;
  bool fail = false;
  bool stalled = false;
};

class RecordingAddressNotifier final : public application::node::NodeAddressChangeNotifier {
 public:
  void NotifyNodeAddressChange(const shared::Context&, std::uint64_t node_id) override {
    std::lock_guard lock(mu);
    notified.push_back(node_id);
    cv.notify_all();
  }
  // Waits until n notices have arrived in total, counting those from before the call: after
  // waiting for one, the next wait needs n = 2. Returns false if the time runs out first.
  bool WaitFor(std::size_t n, std::chrono::milliseconds within) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, within, [&] { return notified.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint64_t> notified;
};

// A node traffic intake over stand-ins that serve, stage and check
// nothing, for tests of the node websocket that send no traffic.
inline std::shared_ptr<application::intake::NodeTrafficIntake> IdleNodeTrafficIntake(
    const shared::logger::LoggerPtr& logger) {
  struct ServesNobody final : application::node::ServedSubscriptions {
    application::node::ServedResolution Resolve(const shared::Context&, std::uint64_t,
                                                const std::vector<std::string>&) override {
      return {};
    }
  };
  struct StagesNothing final : application::intake::SubscriptionUsageRecorder {
    void RecordSubscriptionUsage(const shared::Context&, std::uint64_t, std::uint64_t, std::int64_t,
                                 std::int64_t) override {}
    std::size_t BatchRecordSubscriptionUsage(const shared::Context&, std::uint64_t,
                                             const std::vector<application::intake::SubscriptionUsageItem>&) override {
      return 0;
    }
    void BufferSubscriptionUsage(std::uint64_t,
                                 const std::vector<application::intake::SubscriptionUsageItem>&) override {}
    // Reports success at once, so a caller waiting for the buffer is not held up.
    bool WaitBufferStaged(std::chrono::milliseconds) override { return true; }
  };
  struct ChecksNothing final : application::subscription::TrafficLimitCheck {
    void CheckAndEnforceTrafficLimit(const shared::Context&, std::uint64_t) const override {}
    void CheckAndEnforceForwardTrafficLimit(const shared::Context&, std::uint64_t) const override {}
  };
  application::intake::NodeTrafficIntake::Options options;
  options.Records = UnlimitedAgentRecords(logger);
  return std::make_shared<application::intake::NodeTrafficIntake>(
      std::make_shared<ServesNobody>(), std::make_shared<StagesNothing>(), std::make_shared<ChecksNothing>(), logger,
      shared::utils::TaskLane::OnOwnPool("node-intake", 1, logger), options);
}

}  // namespace tavok::testing
