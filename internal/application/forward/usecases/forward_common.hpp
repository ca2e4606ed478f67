#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/application/forward/ports.hpp"
#include "internal/domain/forward/forward_rule.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/logger/logger.hpp"

// Steps the forward rule use cases share.
namespace tavok::application::forward {

using domain::forward::ForwardAgent;
using domain::forward::ForwardRule;
using shared::logger::LoggerPtr;

// Whether a public id splits at its first "_" into the given prefix and a
// rest (the rest may be empty). Nothing is looked up.
bool HasIDPrefix(std::string_view id, std::string_view prefix);

// Runs a store step; a failure is logged at error level under log_message
// with the fields and thrown as "<wrap>: <cause>" (an AppError inside still
// decides the answer). A refusal (a row that is not there) is the asker's
// mistake, left to the request's own record.
template <typename Fn>
decltype(auto) StoreStep(const LoggerPtr& log, const char* log_message, shared::logger::Fields fields,
                         const std::string& wrap, Fn&& fn) {
  // The fields join the logger only when there is something to write.
  return shared::errors::WrapErrors(wrap, std::forward<Fn>(fn), [&](const std::exception_ptr& failure) {
    if (!shared::errors::IsRefusal(failure)) log->WithFields(std::move(fields))->Error(log_message, "error", failure);
  });
}

// The rule by public id: "short_id is required" for an empty id, the store
// failure as "failed to get forward rule: <cause>", 404 "forward rule" (the
// id) for none.
ForwardRule LoadRuleBySID(const Context& ctx, domain::forward::Repository& rules, const std::string& sid,
                          const LoggerPtr& log);

// The agent by public id, nothing when none. A store failure is logged
// under log_message (key key) and thrown as "<wrap>: <cause>".
std::optional<ForwardAgent> FindAgent(const Context& ctx, domain::forward::AgentRepository& agents,
                                      const std::string& sid, const LoggerPtr& log, const char* log_message,
                                      const char* key, const std::string& wrap);

// The same, 404 with `not_found` as message and the id as details for none.
ForwardAgent RequireAgent(const Context& ctx, domain::forward::AgentRepository& agents, const std::string& sid,
                          const LoggerPtr& log, const char* log_message, const char* key, const std::string& wrap,
                          const char* not_found);

// The agent by public id: "short_id is required" for an empty id, the store
// failure as "failed to get forward agent: <cause>", 404 "forward agent"
// (the id) for none.
ForwardAgent LoadAgentBySID(const Context& ctx, domain::forward::AgentRepository& agents, const std::string& sid,
                            const LoggerPtr& log);

// The agent's allowed port ranges as the refusals quote them ("" when none).
std::string AllowedRangesText(const ForwardAgent& agent);

// Runs a change on an aggregate: a change the aggregate refuses is the
// client's mistake (a validation error with the aggregate's words).
template <typename Fn>
void Mutate(Fn&& fn) {
  try {
    std::forward<Fn>(fn)();
  } catch (const std::exception& e) {
    throw shared::errors::NewValidationError(e.what());
  }
}

// How long a push to the agents may take; it outlives the request.
inline constexpr std::chrono::seconds kNotifyTimeout{10};

// One agent a rule change must reach, with the words logged when the push
// fails.
struct RuleAgentNotice {
  std::uint64_t AgentID = 0;
  std::string_view ChangeType;
  std::string_view SkipMessage;
};

// The agents of a rule in path order, each with the change type: the entry
// agent; the exit agent of an "entry" rule (when set); every chain agent of
// a chain rule.
std::vector<RuleAgentNotice> RuleAgentNotices(const ForwardRule& rule, std::string_view change_type);

// Sends the notices once the context's transaction (if any) has committed.
// one_task_each: every notice on a task of its own; otherwise one task
// sends them in order. Each task uses a fresh context; a failed push is
// logged at debug level under its skip message.
void NotifyAfterCommit(const Context& ctx, std::shared_ptr<ConfigSyncNotifier> notifier, const TaskRunner& run,
                       const LoggerPtr& log, const std::string& rule_sid, std::vector<RuleAgentNotice> notices,
                       bool one_task_each);

}  // namespace tavok::application::forward
