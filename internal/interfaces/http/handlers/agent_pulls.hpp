#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/application/common/services/agent_answer_memory.hpp"
#include "internal/application/common/services/agent_requests.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::interfaces::http::handlers {

// What the agents' handlers share to answer within the request's budget:
// the store calls and the answers last given.
struct AgentAnswering {
  std::shared_ptr<application::common::AgentStoreCalls> Calls;
  std::shared_ptr<application::common::AgentAnswerMemory> Answers;
};

// An answer read from the stores, and the date past which it must not be
// given again from memory (the earliest start or end among what it lists).
struct PulledAnswer {
  nlohmann::ordered_json Data;
  std::optional<shared::Instant> Until;
};

// The data of an agent's pull: `read` runs within the request's budget
// (on the store calls' pool: it must own what it captures) and its answer
// is remembered; when the store does not answer in time, the answer last
// given to this agent for the same question; otherwise the failure goes on
// (shared::db::StoreUnavailable when nothing is remembered, which the
// agents' routes answer 503). A not-found refusal forgets what was kept.
nlohmann::ordered_json AnswerPull(const Context& c, const AgentAnswering& answering,
                                  application::common::AgentQuestion question, std::uint64_t agent,
                                  const std::string& variant, std::function<PulledAnswer()> read,
                                  const shared::logger::LoggerPtr& log);

}  // namespace tavok::interfaces::http::handlers
