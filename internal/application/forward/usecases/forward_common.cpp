/*
 * Shared steps for loading rules and agents by public id and for telling agents about a changed
 * rule. The loaders run each store call through StoreStep and turn an empty result into a
 * not-found error outside it, so a missing row isn't logged here as a store failure. For a push,
 * RuleAgentNotices works out the recipients, NotifyAfterCommit holds them until the commit and
 * hands them to the task runner, and Send delivers each one.
 */
#include "internal/application/forward/usecases/forward_common.hpp"

#include <chrono>

#include "internal/shared/db/transaction.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::application::forward {

namespace errors = shared::errors;

namespace {

void Send(ConfigSyncNotifier& notifier, const LoggerPtr& log, const std::string& rule_sid,
          const RuleAgentNotice& notice) {
  // Built from Background because the request's own context may have ended by now; each notice
  // gets its own ten seconds, not a share of one limit.
  const Context ctx = Context::Background().WithTimeout(kNotifyTimeout);
  // The failure is captured, not thrown, so in the single-task loop one unreachable agent doesn't
  // keep the later ones from being told.
  if (auto failure =
          errors::Capture([&] { notifier.NotifyRuleChange(ctx, notice.AgentID, rule_sid, notice.ChangeType); })) {
    log->Debug(notice.SkipMessage, "rule_id", rule_sid, "agent_id", notice.AgentID, "reason", errors::Message(failure));
  }
}

}  // namespace

// With "fa_x9" the first "_" is at 2 and "fa" is compared, so the prefix is passed without its
// underscore; "fa_" would never match. An id without "_" matches nothing.
bool HasIDPrefix(std::string_view id, std::string_view prefix) {
  const auto sep = id.find('_');
  return sep != std::string_view::npos && id.substr(0, sep) == prefix;
}

ForwardRule LoadRuleBySID(const Context& ctx, domain::forward::Repository& rules, const std::string& sid,
                          const LoggerPtr& log) {
  if (sid.empty()) throw errors::NewValidationError("short_id is required");
  auto rule = StoreStep(log, "failed to get forward rule", shared::logger::MakeFields("short_id", sid),
                        "failed to get forward rule", [&] { return rules.GetBySID(ctx, sid); });
  if (!rule) throw errors::NewNotFoundError("forward rule", ::tavok::shared::utils::Echo(sid));
  return std::move(*rule);
}

std::optional<ForwardAgent> FindAgent(const Context& ctx, domain::forward::AgentRepository& agents,
                                      const std::string& sid, const LoggerPtr& log, const char* log_message,
                                      const char* key, const std::string& wrap) {
  // Only the logged id goes through Echo; the lookup uses it exactly as given.
  return StoreStep(log, log_message, shared::logger::MakeFields(key, ::tavok::shared::utils::Echo(sid)), wrap,
                   [&] { return agents.GetBySID(ctx, sid); });
}

ForwardAgent RequireAgent(const Context& ctx, domain::forward::AgentRepository& agents, const std::string& sid,
                          const LoggerPtr& log, const char* log_message, const char* key, const std::string& wrap,
                          const char* not_found) {
  auto agent = FindAgent(ctx, agents, sid, log, log_message, key, wrap);
  if (!agent) throw errors::NewNotFoundError(not_found, ::tavok::shared::utils::Echo(sid));
  return std::move(*agent);
}

ForwardAgent LoadAgentBySID(const Context& ctx, domain::forward::AgentRepository& agents, const std::string& sid,
                            const LoggerPtr& log) {
  if (sid.empty()) throw errors::NewValidationError("short_id is required");
  return RequireAgent(ctx, agents, sid, log, "failed to get forward agent", "short_id", "failed to get forward agent",
                      "forward agent");
}

std::string AllowedRangesText(const ForwardAgent& agent) {
  return agent.AllowedPortRange() ? agent.AllowedPortRange()->String() : std::string();
}

// The change type is kept as a view and read later on another task, so its text must outlive the
// request, as a string literal does. Repeated agents are not merged: entry 5 with chain 7, 9 gives
// 5, 7, 9.
std::vector<RuleAgentNotice> RuleAgentNotices(const ForwardRule& rule, std::string_view change_type) {
  std::vector<RuleAgentNotice> out;
  out.push_back({rule.AgentID(), change_type, "config sync notification skipped for entry agent"});
  if (rule.RuleType().IsEntry()) {
    // Zero means the rule has no exit agent, so only the entry agent is told.
    if (rule.ExitAgentID() != 0) {
      out.push_back({rule.ExitAgentID(), change_type, "config sync notification skipped for exit agent"});
    }
  } else if (rule.RuleType().RequiresChainAgents()) {
    for (const std::uint64_t id : rule.ChainAgentIDs()) {
      out.push_back({id, change_type, "config sync notification skipped for chain agent"});
    }
  }
  return out;
}

void NotifyAfterCommit(const Context& ctx, std::shared_ptr<ConfigSyncNotifier> notifier, const TaskRunner& run,
                       const LoggerPtr& log, const std::string& rule_sid, std::vector<RuleAgentNotice> notices,
                       bool one_task_each) {
  if (!notifier || notices.empty()) return;
  // Everything is captured by value, since the caller's references may be gone when the commit
  // hook runs.
  shared::db::AfterCommit(ctx, [notifier, run, log, rule_sid, notices = std::move(notices), one_task_each] {
    if (one_task_each) {
      for (const auto& notice : notices) {
        run([notifier, log, rule_sid, notice] { Send(*notifier, log, rule_sid, notice); });
      }
      return;
    }
    // The task takes its own copy of the list because it may run after the hook and its captures
    // are destroyed.
    run([notifier, log, rule_sid, notices] {
      for (const auto& notice : notices) Send(*notifier, log, rule_sid, notice);
    });
  });
}

}  // namespace tavok::application::forward
