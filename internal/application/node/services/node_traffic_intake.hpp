#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/application/node/usecases/agent_ports.hpp"
#include "internal/application/node/usecases/report_subscription_usage_use_case.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/keyed_executor.hpp"

namespace tavok::application::subscription {
class TrafficLimitCheck;
}

namespace tavok::application::node {

// The traffic node agents report over their websocket (each report an item
// as a REST report carries it), taken from the connection's reader at once
// and handled on threads of its own, so that the reader (and the status
// reports behind a traffic event) never waits on a store. Per node, events
// are handled in arrival order, in batches of whatever arrived meanwhile.
//
// Each report is judged on its own: a subscription the node does not serve,
// negative counts and counts over 2^40 bytes are skipped (logged), empty
// ones silently; the rest go to the traffic buffer. Reports naming a
// subscription that the node's last known list lacks while the store
// cannot be asked are held, summed per node and subscription, and resolved
// and staged once the store answers (RetryHeld, which a timer calls, and
// every later event of the node try again). Held traffic is bounded: at most
// `held_per_node` subscriptions per node, each for at most `held_for`, and
// only names that could be a subscription's public id; what falls over the
// bound is dropped and logged at warn with its bytes. The
// subscriptions charged are handed to the quota check once the buffer has
// staged their bytes (or a short wait ran out).
class NodeTrafficIntake {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    std::size_t threads = 2;
    std::size_t held_per_node = 10000;
    std::chrono::milliseconds held_for{std::chrono::minutes(5)};
    // How long the quota check waits for the buffer to stage the bytes.
    std::chrono::milliseconds staged_wait{200};
    Clock clock;  // steady_clock::now when empty
  };

  NodeTrafficIntake(std::shared_ptr<ServedSubscriptions> served,
                    std::shared_ptr<SubscriptionTrafficBufferWriter> buffer,
                    std::shared_ptr<const subscription::TrafficLimitCheck> quota_check, shared::logger::LoggerPtr log);
  NodeTrafficIntake(std::shared_ptr<ServedSubscriptions> served,
                    std::shared_ptr<SubscriptionTrafficBufferWriter> buffer,
                    std::shared_ptr<const subscription::TrafficLimitCheck> quota_check, shared::logger::LoggerPtr log,
                    Options options);
  ~NodeTrafficIntake();
  NodeTrafficIntake(const NodeTrafficIntake&) = delete;
  NodeTrafficIntake& operator=(const NodeTrafficIntake&) = delete;

  // One traffic event of the node; returns at once. Refused (logged) once
  // closed.
  void Accept(std::uint64_t node_id, std::vector<SubscriptionUsageReportItem> reports);

  // Tries the held reports again, off the caller.
  void RetryHeld();

  // At shutdown, once the connections' readers have handed over what they
  // read: refuses new events, handles what is queued, tries the held
  // reports a last time, drops what is still held (logged at warn with its
  // bytes) and joins the threads; once.
  void Close();

  // Returns once everything accepted so far has been handled (tests).
  void WaitIdle();

 private:
  struct Held {
    std::int64_t upload = 0;
    std::int64_t download = 0;
    std::size_t reports = 0;
    std::chrono::steady_clock::time_point since;
  };
  struct NodeState {
    std::deque<std::vector<SubscriptionUsageReportItem>> pending;
    std::map<std::string, Held> held;
    bool draining = false;
  };
  // Reports dropped for one reason, logged once per pass.
  struct Dropped {
    std::size_t reports = 0;
    std::int64_t upload = 0;
    std::int64_t download = 0;
    void Add(std::int64_t up, std::int64_t down, std::size_t n = 1);
  };

  std::chrono::steady_clock::time_point Now() const;
  void Post(std::uint64_t node_id);
  void Drain(std::uint64_t node_id);
  void Handle(std::uint64_t node_id, std::vector<std::vector<SubscriptionUsageReportItem>> events,
              std::map<std::string, Held> held, bool last);
  void LogDropped(std::uint64_t node_id, const Dropped& dropped, const char* reason) const;

  std::shared_ptr<ServedSubscriptions> served_;
  std::shared_ptr<SubscriptionTrafficBufferWriter> buffer_;
  std::shared_ptr<const subscription::TrafficLimitCheck> quota_check_;
  shared::logger::LoggerPtr log_;
  Options options_;
  std::mutex mu_;
  std::map<std::uint64_t, NodeState> nodes_;
  bool closed_ = false;
  bool closing_ = false;  // the last pass: what is still unknown is dropped
  shared::utils::KeyedExecutor pool_;
};

}  // namespace tavok::application::node
