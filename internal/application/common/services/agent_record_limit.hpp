#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"

namespace tavok::application::common {

// The warnings an agent's own input sets off on each message or report
// (a subscription the node does not serve, unfit texts in a status report,
// a rule it does not run), written at most once a window (a minute) per
// agent and record through the process's record limit: the first at once,
// with its details; then, if the agent repeated it, one record with the
// count ("repeated") when the window ends or the agent disconnects. A
// misconfigured agent that repeats its mistake many times a second thus
// writes a line a minute, not one per report. Keyed by the record's text,
// the agent's id key ("node_id", "agent_id") and its id. The same limit
// takes the process's other causes (shared::logger::RecordLimit).
class AgentRecordLimit : public shared::logger::RecordLimit {
 public:
  using RecordLimit::RecordLimit;

  template <typename... Args>
  void Warn(shared::logger::Msg msg, std::string_view id_key, std::uint64_t agent, Args&&... args) {
    if (Admit(shared::logger::Level::Warn, msg, shared::logger::MakeFields(id_key, agent))) {
      Log()->Warn(msg, id_key, agent, std::forward<Args>(args)...);
    }
  }

  // The agent disconnected: the counts of its records now.
  void AgentGone(std::string_view id_key, std::uint64_t agent) { Gone(shared::logger::MakeFields(id_key, agent)); }
};

}  // namespace tavok::application::common
