/*
 * Lets the first record of a kind through and turns its repeats into a count. Admit opens a window
 * per message, id key and agent, and answers false while that window stands. Flush has to be
 * called regularly to close the windows; AgentGone and FlushAll close them early. These three
 * gather counts under the lock and log after releasing it, so slow logging does not hold up Admit.
 */
#include "internal/application/common/services/agent_record_limit.hpp"

#include <stdexcept>
#include <vector>

namespace tavok::application::common {

AgentRecordLimit::AgentRecordLimit(shared::logger::LoggerPtr log) : AgentRecordLimit(std::move(log), Options{}) {}

AgentRecordLimit::AgentRecordLimit(shared::logger::LoggerPtr log, Options options)
    : log_(std::move(log)), options_(std::move(options)) {
  if (!log_) throw std::invalid_argument("AgentRecordLimit: no logger");
}

std::chrono::steady_clock::time_point AgentRecordLimit::Now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

bool AgentRecordLimit::Admit(std::string_view msg, std::string_view id_key, std::uint64_t agent) {
  const auto now = Now();
  std::lock_guard lock(mu_);
  Key key{std::string(msg), std::string(id_key), agent};
  const auto it = windows_.find(key);
  if (it == windows_.end()) {
    // When the table is full, a new key gets no window, so its records are all admitted until room
    // is made.
    if (windows_.size() < options_.max_windows) windows_.emplace(std::move(key), Window{now, 0});
    return true;
  }
  // A window the timer has not closed yet still counts: the record goes
  // into the count the timer writes.
  ++it->second.repeated;
  return false;
}

void AgentRecordLimit::Write(const std::vector<Count>& counts) {
  for (const auto& c : counts) {
    const auto& [msg, id_key, agent] = c.key;
    log_->Warn(msg, id_key, agent, "repeated", c.repeated, "within_seconds",
               std::chrono::duration_cast<std::chrono::seconds>(options_.window).count());
  }
}

void AgentRecordLimit::Flush() {
  const auto now = Now();
  std::vector<Count> counts;
  {
    std::lock_guard lock(mu_);
    for (auto it = windows_.begin(); it != windows_.end();) {
      // With a window of 60 s, one begun at 0 s is left alone at 59 s and handled at 60 s.
      if (now - it->second.started < options_.window) {
        ++it;
        continue;
      }
      // A window without repeats is dropped, so the agent's next such record is written at once.
      if (it->second.repeated == 0) {
        it = windows_.erase(it);
        continue;
      }
      // The count is written, and the next window begins at once: while
      // the agent goes on, one record a window, never the first again.
      counts.push_back({it->first, it->second.repeated});
      // The new window starts now, not at the old one's end: flushed at 75 s, it ends at 135 s.
      it->second = Window{now, 0};
      ++it;
    }
  }
  Write(counts);
}

void AgentRecordLimit::AgentGone(std::string_view id_key, std::uint64_t agent) {
  std::vector<Count> counts;
  {
    std::lock_guard lock(mu_);
    for (auto it = windows_.begin(); it != windows_.end();) {
      const auto& [msg, key, id] = it->first;
      if (id != agent || key != id_key) {
        ++it;
        continue;
      }
      // With no repeats there is nothing to add to the record already admitted.
      if (it->second.repeated > 0) counts.push_back({it->first, it->second.repeated});
      it = windows_.erase(it);
    }
  }
  Write(counts);
}

void AgentRecordLimit::FlushAll() {
  std::vector<Count> counts;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, window] : windows_) {
      if (window.repeated > 0) counts.push_back({key, window.repeated});
    }
    windows_.clear();
  }
  Write(counts);
}

}  // namespace tavok::application::common
