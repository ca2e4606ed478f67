#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/shared/logger/logger.hpp"

namespace tavok::application::common {

// The warnings an agent's own input sets off on each message or report
// (a subscription the node does not serve, unfit texts in a status report,
// a rule it does not run), written at most once a window (a minute) per
// agent and record: the first at once, with its details; then, if the
// agent repeated it, one record with the count ("repeated") when the
// window ends or the agent disconnects. A misconfigured agent that repeats
// its mistake many times a second thus writes a line a minute, not one per
// report. Keyed by the record's text, the agent's id key ("node_id",
// "agent_id") and its id; at most `max_agents` windows are open at once
// (beyond them records are written as they come).
class AgentRecordLimit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    std::chrono::steady_clock::duration window = std::chrono::minutes(1);
    std::size_t max_windows = 100000;
    Clock clock;  // steady_clock::now when empty
  };

  explicit AgentRecordLimit(shared::logger::LoggerPtr log);
  AgentRecordLimit(shared::logger::LoggerPtr log, Options options);

  template <typename... Args>
  void Warn(shared::logger::Msg msg, std::string_view id_key, std::uint64_t agent, Args&&... args) {
    if (!log_->Enabled(shared::logger::Level::Warn)) return;
    if (Admit(msg.text, id_key, agent)) log_->Warn(msg, id_key, agent, std::forward<Args>(args)...);
  }

  // Writes the count of each record whose window ended and closes the
  // windows that saw nothing more (a timer calls it).
  void Flush();
  // The agent disconnected: the counts of its records now.
  void AgentGone(std::string_view id_key, std::uint64_t agent);
  // Every count now (at shutdown).
  void FlushAll();

 private:
  using Key = std::tuple<std::string, std::string, std::uint64_t>;  // record, id key, id
  struct Window {
    std::chrono::steady_clock::time_point started;
    std::uint64_t repeated = 0;
  };
  struct Count {
    Key key;
    std::uint64_t repeated;
  };

  std::chrono::steady_clock::time_point Now() const;
  bool Admit(std::string_view msg, std::string_view id_key, std::uint64_t agent);
  void Write(const std::vector<Count>& counts);

  shared::logger::LoggerPtr log_;
  Options options_;
  std::mutex mu_;
  std::map<Key, Window> windows_;
};

// Through `records` when there is one; without it every record is written.
template <typename... Args>
void WarnLimited(AgentRecordLimit* records, const shared::logger::LoggerPtr& log, shared::logger::Msg msg,
                 std::string_view id_key, std::uint64_t agent, Args&&... args) {
  if (records != nullptr) {
    records->Warn(msg, id_key, agent, std::forward<Args>(args)...);
  } else {
    log->Warn(msg, id_key, agent, std::forward<Args>(args)...);
  }
}

}  // namespace tavok::application::common
