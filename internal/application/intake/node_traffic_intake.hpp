#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/application/common/dto/reported_traffic.hpp"
#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/application/intake/agent_traffic_queue.hpp"
#include "internal/application/intake/ports.hpp"
#include "internal/application/node/usecases/agent_ports.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::subscription {
class TrafficLimitCheck;
}

namespace tavok::application::intake {

// The one way node agents' traffic comes in, through either door: the REST
// report (Execute) and the websocket's traffic events (Accept). Each item
// is judged by the same rules, in this order:
//   0. what one report (REST) or one event (websocket, judged as it is
//      accepted, before the queue merges it with others) carries for one
//      subscription, summed over its items, is held to kMaxBytesPerReport
//      in each direction: over it, every item of that subscription in the
//      report is rejected (recorded at most once a minute per node, with a
//      count); traffic released from the held memory was judged when it
//      came and is not judged again;
//   1. an id that cannot name a subscription (not "sub_...", longer than a
//      public id can be) is skipped;
//   2. a negative count is rejected; an item of 0 and 0 is skipped
//      silently;
//   3. the subscription must be one the node serves (the served
//      subscriptions' memory, which outlives a stalled store); one it does
//      not is skipped;
//   4. what is left is summed per subscription, staged through the one
//      staging port, and each subscription charged is handed to the quota
//      check (off the caller).
//
// Where the doors differ, by design of the agents' protocol:
//   - the REST door is acknowledged: the caller waits until the traffic is
//     staged and answers the agent with the subscriptions charged, so a
//     subscription nobody can tell about while the store is away refuses
//     the whole report (shared::db::StoreUnavailable, nothing staged: the
//     agent keeps its counts and reports them again), and so does a
//     staging Redis does not answer for by the report's deadline;
//   - the websocket door is not: events are taken at once and handled off
//     the connection's reader, in order per node (AgentTrafficQueue), their
//     traffic buffered (staged within milliseconds; the quota check waits
//     at most `staged_wait` for it), and what nobody can tell about is held
//     (bounded) and staged once the store answers.
class NodeTrafficIntake final : public ReportSubscriptionUsageExecutor {
 public:
  // The most one report or event may carry for one subscription, summed
  // over its items, per direction: both doors.
  static constexpr std::int64_t kMaxBytesPerReport = std::int64_t{1} << 40;

  struct Options {
    AgentTrafficQueue::Options Queue;
    // How long a websocket pass waits for its traffic to be staged before
    // the quota check; not at all while the staging is known to fail (see
    // SubscriptionUsageRecorder::WaitBufferStaged), so that a full Redis
    // never slows the passes: a flood's traffic then waits in the buffer
    // (two sums per pair), not in the queue.
    std::chrono::milliseconds staged_wait{200};
    // Limits the warnings of traffic of subscriptions the node does not
    // serve, of traffic over the cap or unfit, which a misconfigured agent
    // sets off with every report, and of traffic dropped by the queue.
    // Required.
    std::shared_ptr<common::AgentRecordLimit> Records;
  };

  NodeTrafficIntake(std::shared_ptr<node::ServedSubscriptions> served,
                    std::shared_ptr<SubscriptionUsageRecorder> staging,
                    std::shared_ptr<const subscription::TrafficLimitCheck> quota_check, shared::logger::LoggerPtr log,
                    std::shared_ptr<shared::utils::TaskLane> passes, Options options);
  ~NodeTrafficIntake() override;
  NodeTrafficIntake(const NodeTrafficIntake&) = delete;
  NodeTrafficIntake& operator=(const NodeTrafficIntake&) = delete;

  // The REST door: returns once the charged traffic is staged, by the
  // context's deadline; throws when it is not (nothing staged, but for a
  // write Redis may have run without answering, which the staging logs).
  // The served subscriptions' memory waits for the store until
  // `store_deadline`.
  ReportSubscriptionUsageResult Execute(const shared::Context& ctx, std::uint64_t node_id,
                                        const std::vector<ReportedTraffic>& items,
                                        std::chrono::steady_clock::time_point store_deadline) override;

  // The websocket door: one traffic event; returns at once.
  void Accept(std::uint64_t node_id, std::vector<ReportedTraffic> items);
  // Tries the held traffic again, off the caller (a timer calls it).
  void RetryHeld();
  // At shutdown, once the readers have handed over what they read: see
  // AgentTrafficQueue::Close.
  void Close();
  // Returns once everything accepted so far has been handled (tests).
  void WaitIdle();

 private:
  struct Judged;
  // The items without those of each subscription whose items sum to more
  // than kMaxBytesPerReport in either direction.
  std::vector<ReportedTraffic> WithinCap(std::uint64_t node_id, std::vector<ReportedTraffic> items) const;
  Judged Judge(const shared::Context& ctx, std::uint64_t node_id, const std::vector<ReportedTraffic>& items,
               const std::map<std::string, HeldTraffic>& held) const;
  void Pass(TrafficPass& pass);
  void CheckQuotas(const std::map<std::uint64_t, SubscriptionUsageItem>& charged) const;

  std::shared_ptr<node::ServedSubscriptions> served_;
  std::shared_ptr<SubscriptionUsageRecorder> staging_;
  std::shared_ptr<const subscription::TrafficLimitCheck> quota_check_;
  shared::logger::LoggerPtr log_;
  Options options_;
  AgentTrafficQueue queue_;
};

}  // namespace tavok::application::intake
