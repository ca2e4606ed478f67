#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/application/common/dto/reported_traffic.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"
#include "internal/shared/utils/task_lane.hpp"

namespace tavok::application::intake {

using ReportedTraffic = common::dto::ReportedTraffic;

// Whether an id an agent sent could be a public id with the prefix ("sub",
// "fr"): not empty, the prefix, and no longer than any public id. What is
// not is never looked up nor held (held traffic is kept by the id's text).
bool CanBePublicID(std::string_view id, std::string_view prefix);

// What one report or event carries for each id whose items, summed, go
// over `cap` in either direction (items with a negative count are rejected
// on their own and add nothing); the ids within it are left out. An agent
// that splits its counts over many items of one id is held to the same cap
// as one that sends them in one.
struct ReportedSum {
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
  std::size_t Items = 0;
};
std::map<std::string, ReportedSum> OverCap(const std::vector<ReportedTraffic>& items, std::int64_t cap);
// The items without those of the given ids.
std::vector<ReportedTraffic> Without(std::vector<ReportedTraffic> items, const std::map<std::string, ReportedSum>& ids);

// Traffic an agent reported under one id while nobody could tell whether
// the agent may charge it (the store that says so could not be asked),
// summed over its reports.
struct HeldTraffic {
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
  std::size_t Reports = 0;
  std::chrono::steady_clock::time_point Since;
};

// One pass over what an agent reported since the last one: the handler
// charges what it can and says what stays held. Only the queue makes one.
class TrafficPass {
 public:
  std::uint64_t Agent() const { return agent_; }
  // Arrived since the last pass, in arrival order.
  const std::vector<ReportedTraffic>& Items() const { return items_; }
  // Held before this pass: each is charged (Released), let go (nothing to
  // call) or kept (KeepHeld) by the handler.
  const std::map<std::string, HeldTraffic>& Held() const { return held_; }

  // Traffic of an id nobody can tell about (`reports` items summed): held
  // with what is held of that id.
  void Hold(const std::string& id, std::int64_t upload, std::int64_t download, std::size_t reports = 1);
  void KeepHeld(const std::string& id);
  void Released(const std::string& id);

 private:
  friend class AgentTrafficQueue;
  struct Dropped {
    std::size_t reports = 0;
    std::int64_t upload = 0;
    std::int64_t download = 0;
    void Add(std::int64_t up, std::int64_t down, std::size_t n);
  };

  std::uint64_t agent_ = 0;
  std::vector<ReportedTraffic> items_;
  std::map<std::string, HeldTraffic> held_;
  std::chrono::steady_clock::time_point now_;
  std::size_t bound_ = 0;
  std::chrono::milliseconds held_for_{0};
  std::map<std::string, HeldTraffic> kept_;
  Dropped over_bound_, expired_, released_;
};

// Traffic events of one kind of agent, taken from the connections' readers
// at once and handled on a lane of its own, so that a reader (and the
// status reports behind an event) never waits on a store. Per agent, events
// are handled in arrival order, one pass at a time over whatever arrived
// meanwhile; an agent whose events keep coming takes its turn behind the
// other agents' passes, so none starves another. Everything here is
// bounded: what waits for a pass (at most `waiting_per_agent` items; an
// event over it is dropped), and what a handler holds (at most
// `held_per_agent` ids per agent, each for at most `held_for`); whatever
// falls over a bound, or is still held when the queue closes, is logged at
// warn with its bytes ("held traffic dropped", through `records` when set:
// once a minute per agent and reason, the rest of the minute summed).
class AgentTrafficQueue {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Handler = std::function<void(TrafficPass&)>;
  struct Options {
    std::size_t waiting_per_agent = 100000;
    std::size_t held_per_agent = 10000;
    std::chrono::milliseconds held_for{std::chrono::minutes(5)};
    Clock clock;  // steady_clock::now when empty
    // The process's record limit (required).
    std::shared_ptr<shared::logger::RecordLimit> records;
  };
  // How the log names an agent and what it holds: "node_id", "node",
  // "subscriptions" give "too many subscriptions held for the node".
  struct Names {
    const char* agent_key;
    const char* agent;
    const char* held;
  };

  // `passes`: where the passes run, in order per agent.
  AgentTrafficQueue(Names names, Handler handler, shared::logger::LoggerPtr log,
                    std::shared_ptr<shared::utils::TaskLane> passes, Options options);
  ~AgentTrafficQueue();
  AgentTrafficQueue(const AgentTrafficQueue&) = delete;
  AgentTrafficQueue& operator=(const AgentTrafficQueue&) = delete;

  // One event of the agent; returns at once. Refused (logged) once closed.
  void Accept(std::uint64_t agent, std::vector<ReportedTraffic> items);
  // A pass for every agent that holds traffic, off the caller.
  void RetryHeld();
  // Refuses new events, runs what is queued, gives what is held one last
  // pass, drops what is still held (logged) and joins the threads; once.
  void Close();
  // Returns once everything accepted so far has been handled (tests).
  void WaitIdle();

 private:
  struct AgentState {
    std::deque<std::vector<ReportedTraffic>> pending;
    std::size_t waiting = 0;  // items in pending
    std::map<std::string, HeldTraffic> held;
    bool draining = false;
  };

  std::chrono::steady_clock::time_point Now() const;
  void Post(std::uint64_t agent);
  void Drain(std::uint64_t agent);
  void RunPass(std::uint64_t agent, std::vector<ReportedTraffic> items, std::map<std::string, HeldTraffic> held,
               bool last);
  void LogDropped(std::uint64_t agent, const TrafficPass::Dropped& dropped, const std::string& reason) const;
  void PostHolders();

  Names names_;
  Handler handler_;
  shared::logger::LoggerPtr log_;
  Options options_;
  std::mutex mu_;
  std::map<std::uint64_t, AgentState> agents_;
  bool closed_ = false;
  bool closing_ = false;  // the last pass: what is still held is dropped
  std::shared_ptr<shared::utils::TaskLane> passes_;
};

}  // namespace tavok::application::intake
