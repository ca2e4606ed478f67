/*
 * Takes rule change notices by logging them and appending them to a list in memory; no agent is
 * contacted. Pushes() hands the list back in recording order, and one mutex guards both sides.
 */
#include "internal/application/forward/recorded_config_sync.hpp"

#include <utility>

namespace tavok::application::forward {

// A null logger is replaced by a new one, so log_ can be used unchecked.
RecordedConfigSync::RecordedConfigSync(shared::logger::LoggerPtr log)
    : log_(log ? std::move(log) : shared::logger::NewLogger()) {}

void RecordedConfigSync::NotifyRuleChange(const Context&, std::uint64_t agent_id, const std::string& rule_sid,
                                          std::string_view change_type) {
  log_->Debug("forward rule change recorded for agent", "agent_id", agent_id, "rule_id", rule_sid, "change_type",
              std::string(change_type));
  std::lock_guard<std::mutex> lock(mu_);
  // The change type is copied because a string_view doesn't own its text.
  pushes_.push_back({agent_id, rule_sid, std::string(change_type)});
}

std::vector<RecordedConfigSync::Push> RecordedConfigSync::Pushes() const {
  // The copy is made under the lock, so later notices don't alter the caller's list.
  std::lock_guard<std::mutex> lock(mu_);
  return pushes_;
}

}  // namespace tavok::application::forward
