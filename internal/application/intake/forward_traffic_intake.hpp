#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/application/common/dto/reported_traffic.hpp"
#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/application/common/services/agent_token_checks.hpp"
#include "internal/application/forward/agents/agent_ports.hpp"
#include "internal/application/intake/agent_traffic_queue.hpp"
#include "internal/domain/forward/forward_rule.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::subscription {
class TrafficLimitCheck;
}

namespace tavok::application::intake {

// Rules by public id, as stored; ids of no rule are absent. Throws when
// the store fails.
class ForwardRuleLookup {
 public:
  virtual ~ForwardRuleLookup() = default;
  virtual std::map<std::string, domain::forward::ForwardRule> GetBySIDs(const shared::Context& ctx,
                                                                        const std::vector<std::string>& sids) = 0;
};

// Where a rule's raw counts go, with the share of the rule's subscription
// when it has one (none: a rule of no subscription), the one way in for
// both of a forward agent's doors; each rule's counts and its share are
// written in one step, both or neither. A REST report's items go at once
// into the rule traffic staging and the subscriptions' hour buckets in
// Redis, all in one step, by the context's deadline: StageRuleTraffic
// answers per item whether it was written (an item is refused alone only
// when its rule's counters or its share cannot take its bytes), and throws
// when none was written because Redis did not take the report, and then
// none ever will be, but for a write Redis may have run without answering,
// which the staging logs. The websocket's items go into the rule traffic
// buffer (returns at once; the buffer writes them within milliseconds, and
// again until Redis takes them). The flush moves the staging into the
// rules' stored counters exactly once.
class RuleTrafficCounters {
 public:
  virtual ~RuleTrafficCounters() = default;
  virtual std::vector<bool> StageRuleTraffic(const shared::Context& ctx,
                                             const std::vector<forward::RuleCount>& items) = 0;
  virtual void BufferRuleTraffic(std::uint64_t rule_id, std::int64_t upload, std::int64_t download,
                                 const std::optional<forward::RuleShare>& share) = 0;
  // Waits, at most `within`, until what was buffered so far is written (or
  // kept for a retry); false when the time ran out, and false at once while
  // the writes are known to fail (from a write answered failed until one
  // goes through).
  virtual bool WaitBufferStaged(std::chrono::milliseconds within) = 0;
};

// What a REST traffic report did, item by item.
struct ForwardTrafficReportResult {
  int Updated = 0;
  int Failed = 0;
  int Denied = 0;
};

// The one way forward agents' rule traffic comes in, through either door:
// the REST report (Report) and the websocket's traffic events (Accept).
// Each item is judged by the same rules:
//   1. the rule must exist and the agent take part in it (its own agent,
//      the exit agent of an "entry" rule, a chain agent of an enabled
//      "chain" or "direct_chain" rule: forward::AgentMayReportRule);
//      otherwise it is denied;
//   2. a negative count is rejected; what one report or event carries for
//      one rule, summed over its items (raw bytes), is held to the door's
//      cap in each direction: over it, every item of that rule in the
//      report is rejected (recorded at most once a minute per agent, with a
//      count); an item of 0 and 0 is skipped (the REST door judges 1
//      first, since it answers each item; the websocket door 2, as each
//      event is accepted, before the queue merges it with others, so that
//      nothing is looked up for an item it could never count; traffic
//      released from the held memory is not judged again);
//   3. the raw counts go to the rule's counters and the subscription's
//      share (the counts times the rule's effective multiplier,
//      forward::ChargedBytes) to its hour bucket, both in one write through
//      the one counters port; and a subscription charged is handed to the
//      quota check (off the caller; over the websocket once the buffer
//      wrote it, waiting at most `staged_wait`).
//
// Where the doors differ, by design of the agents' protocol:
//   - the REST door is acknowledged: the caller waits and answers the agent
//     item by item (updated, failed, denied); the rules are read from the
//     store for the report until the caller's deadline, and from memory
//     when the store does not answer by then (a rule neither can tell
//     about fails the whole report, nothing staged, so that the agent's
//     resend is not counted twice), the raw counts and the shares of all
//     its items are written at once, in one step, by the report's deadline
//     (the context's: when Redis does not take them by then, every item
//     that would have counted is answered failed, none counted then nor
//     later, so that the agent sends the report again and no part of it
//     counts twice; only an item whose rule's counters or share cannot
//     take its bytes fails alone), and its cap is 10 TiB;
//   - the websocket door is not: events are taken at once and handled off
//     the connection's reader, in order per agent (AgentTrafficQueue); the
//     rules come from memory (`cache_size` rules, `cache_ttl` each), a rule
//     it lacks is read from the store with a bounded wait (`lookup_bound`),
//     and while the store cannot tell, the items of such rules are held
//     (bounded) and counted once it answers; the raw counts and the share
//     are buffered; its cap is 1 TiB.
class ForwardTrafficIntake {
 public:
  // The most one report (event) may carry for one rule, summed over its
  // items, per direction.
  static constexpr std::int64_t kMaxRESTBytesPerReport = std::int64_t{10} << 40;
  static constexpr std::int64_t kMaxWebsocketBytesPerReport = std::int64_t{1} << 40;

  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    AgentTrafficQueue::Options Queue;
    std::size_t cache_size = 10000;
    std::chrono::seconds cache_ttl{300};
    std::chrono::milliseconds lookup_bound{1000};
    // How long a websocket pass waits for the buffer to write what it
    // charged before the quota check reads it.
    std::chrono::milliseconds staged_wait{200};
    Clock clock;  // steady_clock::now when empty
    // The process's record limit, through which a report whose counts could
    // not be staged (every report fails while Redis does not answer) and
    // traffic over the cap (a misconfigured agent sets it off with every
    // report) are written: the first of a minute at once, the rest
    // counted. Required; the queue's own records go through it too.
    std::shared_ptr<common::AgentRecordLimit> Records;
  };

  ForwardTrafficIntake(std::shared_ptr<ForwardRuleLookup> rules, std::shared_ptr<RuleTrafficCounters> counters,
                       std::shared_ptr<const subscription::TrafficLimitCheck> quota_check,
                       shared::logger::LoggerPtr log, std::shared_ptr<shared::utils::TaskLane> passes,
                       std::shared_ptr<shared::utils::TaskLane> lookups, Options options);
  ~ForwardTrafficIntake();
  ForwardTrafficIntake(const ForwardTrafficIntake&) = delete;
  ForwardTrafficIntake& operator=(const ForwardTrafficIntake&) = delete;

  // The REST door; `client_ip` is the address the report came from, for
  // the log; the store is asked for the rules until `store_deadline` (one
  // already past: only memory); the report is answered by the context's
  // deadline, its items' writes to Redis included. Throws
  // shared::db::StoreUnavailable when a rule it names can be told about
  // neither by the store nor by memory (nothing staged).
  ForwardTrafficReportResult Report(const shared::Context& ctx, std::uint64_t agent_id,
                                    const std::vector<ReportedTraffic>& items, const std::string& client_ip,
                                    std::chrono::steady_clock::time_point store_deadline);

  // The websocket door: one traffic event; returns at once.
  void Accept(std::uint64_t agent_id, std::vector<ReportedTraffic> items);
  // Tries the held traffic again, off the caller (a timer calls it).
  void RetryHeld();
  // At shutdown, once the readers have handed over what they read: see
  // AgentTrafficQueue::Close.
  void Close();
  // Returns once everything accepted so far has been handled (tests).
  void WaitIdle();

 private:
  using RulePtr = std::shared_ptr<const domain::forward::ForwardRule>;
  // What is known of the rules a pass names: found, or not (absent), or in
  // doubt while the store cannot tell.
  struct Known {
    std::map<std::string, RulePtr> rules;
    std::vector<std::string> in_doubt;
  };
  enum class Door { REST, Websocket };

  std::chrono::steady_clock::time_point Now() const;
  // The rules from memory; those it lacks from the store (bounded) when
  // `ask_store`, else in doubt.
  Known FromMemory(std::uint64_t agent_id, const std::vector<std::string>& sids, bool ask_store);
  void Remember(const std::map<std::string, domain::forward::ForwardRule>& rules, Known& known);
  void OverCapRecord(Door door, std::uint64_t agent_id, const std::string& sid, const ReportedSum& sum) const;
  void Pass(TrafficPass& pass);
  // One item whose rule the agent takes part in, as it is counted, with
  // its subscription's share.
  static forward::RuleCount CountOf(const domain::forward::ForwardRule& rule, const ReportedTraffic& item);
  // Writes a REST report's countable items in one step; per item, whether
  // it was written.
  std::vector<bool> StageReport(const shared::Context& ctx, std::uint64_t agent_id,
                                const std::vector<forward::RuleCount>& counts,
                                const std::vector<const ReportedTraffic*>& items);

  std::shared_ptr<ForwardRuleLookup> rules_;
  std::shared_ptr<RuleTrafficCounters> counters_;
  std::shared_ptr<const subscription::TrafficLimitCheck> quota_check_;
  shared::logger::LoggerPtr log_;
  Options options_;
  common::BoundedLookups lookups_;

  // The rules' memory, least recently used last.
  struct CachedRule {
    RulePtr rule;
    std::chrono::steady_clock::time_point cached_at;
    std::list<std::string>::iterator position;
  };
  std::mutex cache_mu_;
  std::list<std::string> lru_;
  std::unordered_map<std::string, CachedRule> cache_;

  AgentTrafficQueue queue_;
};

}  // namespace tavok::application::intake
