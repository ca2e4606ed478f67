#pragma once

#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/application/common/services/agent_token_checks.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/agenthub/handlers.hpp"
#include "internal/application/forward/agents/agent_ports.hpp"
#include "internal/application/forward/agents/rule_view_for_agent.hpp"
#include "internal/application/forward/dto/forward_rule_dto.hpp"
#include "internal/domain/forward/agent_token_generator.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/instant.hpp"

// What forward agents themselves call: their rule pull and the refresh of
// one rule (in the REST record form), their status and rule reports, and
// the token check in front of all of it.
namespace tavok::application::forward {

// Turns rules into ForwardRuleDTO records as one agent must run them: the
// rule view plus the agent's share of the path (RuleViewForAgent) and the
// target resolved from a node. Never fails: a failed lookup is logged and
// leaves its fields as they were.
class AgentRuleConverter {
 public:
  AgentRuleConverter(std::shared_ptr<domain::forward::AgentRepository> agents, std::shared_ptr<TargetNodeReader> nodes,
                     std::shared_ptr<AgentStatusQuerier> statuses,
                     std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens,
                     shared::logger::LoggerPtr logger);

  std::vector<dto::ForwardRuleDTO> ConvertBatch(const Context& ctx,
                                                const std::vector<domain::forward::ForwardRule>& rules,
                                                std::uint64_t agent_id) const;
  dto::ForwardRuleDTO ConvertForAgent(const Context& ctx, const domain::forward::ForwardRule& rule,
                                      std::uint64_t agent_id) const;
  // The agent's own token, "" when it has none.
  std::string ClientToken(const domain::forward::ForwardAgent& agent) const;
  const RulePathReader& Paths() const { return paths_; }

 private:
  void FillRole(const Context& ctx, const domain::forward::ForwardRule& rule, std::uint64_t agent_id,
                dto::ForwardRuleDTO& d) const;

  RulePathReader paths_;
};

struct GetEnabledRulesForAgentResult {
  std::vector<dto::ForwardRuleDTO> Rules;
  std::string ClientToken;
  // The earliest end date among the subscriptions of the rules listed: the
  // list changes then without any stored change.
  std::optional<shared::Instant> Until;
};

// The pull of an agent's enabled rules. Rules of subscriptions that give
// no service now are left out, as the push leaves them out. Throws plain
// errors ("agent_id is required", "failed to retrieve enabled ... rules:
// ...").
class GetEnabledRulesForAgentUseCase {
 public:
  GetEnabledRulesForAgentUseCase(std::shared_ptr<domain::forward::Repository> rules,
                                 std::shared_ptr<domain::forward::AgentRepository> agents,
                                 std::shared_ptr<AgentRuleConverter> converter,
                                 std::shared_ptr<SubscriptionStatusChecker> checker, shared::logger::LoggerPtr logger);
  GetEnabledRulesForAgentResult Execute(const Context& ctx, std::uint64_t agent_id) const;

 private:
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<AgentRuleConverter> converter_;
  std::shared_ptr<SubscriptionStatusChecker> checker_;
  shared::logger::LoggerPtr log_;
};

// Whether the agent takes part in the rule at all (any status): its own
// agent, the exit agent of an "entry" rule, a chain agent of a chain rule.
bool AgentTakesPart(const domain::forward::ForwardRule& rule, std::uint64_t agent_id);

// One rule in the agent's form, for an agent that takes part in it (any
// status). A rule that does not exist, in which the agent takes no part or
// that is held back from its agents is the not-found AppError "rule not
// found"; a failed read is the plain "failed to get rule: ...".
class RefreshRuleForAgentUseCase {
 public:
  RefreshRuleForAgentUseCase(std::shared_ptr<domain::forward::Repository> rules,
                             std::shared_ptr<AgentRuleConverter> converter, shared::logger::LoggerPtr logger);
  dto::ForwardRuleDTO Execute(const Context& ctx, std::uint64_t agent_id, const std::string& rule_sid) const;

 private:
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<AgentRuleConverter> converter_;
  shared::logger::LoggerPtr log_;
};

// Stores an agent's status report; tells its predecessors when a tunnel
// port changed; records a changed version, platform or architecture at
// once; writes last-seen at most every 120 s per agent. `records` limits
// the warning of unfit texts an agent sends in every report.
class ReportAgentStatusUseCase {
 public:
  static constexpr std::chrono::seconds kLastSeenInterval{120};

  ReportAgentStatusUseCase(std::shared_ptr<domain::forward::AgentRepository> agents,
                           std::shared_ptr<AgentStatusUpdater> updater, std::shared_ptr<AgentStatusQuerier> querier,
                           std::shared_ptr<ExitPortChangeNotifier> notifier, shared::logger::LoggerPtr logger,
                           std::shared_ptr<common::AgentRecordLimit> records);
  // The agent checked in the store, then StoreStatus and FollowUp.
  void Execute(const Context& ctx, std::uint64_t agent_id, const AgentStatus& status);
  // Execute in two steps, for a caller whose token check has vouched for
  // the agent and that cannot wait on the database: the status stored
  // (throws when it is not; gives the status it replaced), then what the
  // report changes in the database (never throws; what fails is tried
  // again with a later report).
  std::optional<AgentStatus> StoreStatus(const Context& ctx, std::uint64_t agent_id, const AgentStatus& status);
  void FollowUp(const Context& ctx, std::uint64_t agent_id, const AgentStatus& status,
                const std::optional<AgentStatus>& old);

 private:
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<AgentStatusUpdater> updater_;
  std::shared_ptr<AgentStatusQuerier> querier_;
  std::shared_ptr<ExitPortChangeNotifier> notifier_;
  shared::logger::LoggerPtr log_;
  std::shared_ptr<common::AgentRecordLimit> records_;
  std::shared_mutex mu_;
  std::map<std::uint64_t, shared::Instant> last_seen_;
};

// Stores an agent's per-rule report, keeping only rules the agent takes
// part in and at most kMaxItems of them. `records` limits the warnings of
// what an agent's report held that was dropped.
class ReportRuleSyncStatusUseCase final : public agenthub::MessageHandler {
 public:
  static constexpr std::size_t kMaxItems = 1000;

  ReportRuleSyncStatusUseCase(std::shared_ptr<domain::forward::AgentRepository> agents,
                              std::shared_ptr<RuleSyncStatusUpdater> updater,
                              std::shared_ptr<domain::forward::Repository> rules, shared::logger::LoggerPtr logger,
                              std::shared_ptr<common::AgentRecordLimit> records);
  // Returns the items stored.
  std::size_t Execute(const Context& ctx, std::uint64_t agent_id, std::vector<RuleSyncStatusItem> items);
  // The hub message handler: "rule_sync_status" only.
  bool HandleMessage(std::uint64_t agent_id, const std::string& type, const nlohmann::json& data) override;
  std::string String() const override { return "ReportRuleSyncStatusUseCase"; }

 private:
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<RuleSyncStatusUpdater> updater_;
  std::shared_ptr<domain::forward::Repository> rules_;
  shared::logger::LoggerPtr log_;
  std::shared_ptr<common::AgentRecordLimit> records_;
};

// Reads {"rules": [...]} items; throws std::invalid_argument when the shape
// is wrong. `require_rules`: a missing "rules" key is an error.
std::vector<RuleSyncStatusItem> ParseRuleSyncStatusItems(const nlohmann::json& body, bool require_rules);

struct ValidatedAgent {
  std::uint64_t AgentID = 0;
  std::string AgentSID;
  std::string AgentName;
  // Admitted from the memory of validated tokens: the store did not answer
  // in time, so the request should not wait on it again.
  bool StoreUnavailable = false;
};

// The agent a presented token belongs to: found by the token's hash,
// compared in constant time, enabled. Plain errors "invalid token", "token
// verification failed", "agent is not enabled". When the store does not
// answer (shared::db::IsUnavailable) or takes longer than the bound (2 s),
// an agent the store validated within the last 10 minutes, in any server
// process, is accepted from the shared memory of validated tokens, and any
// other throws shared::db::StoreUnavailable (503, not 401). A store that
// answers with an agent it cannot read (a status outside its set:
// shared::db::UnreadableRow) is no outage: "invalid token" (401), with one
// error record naming the agent and the column.
class ValidateForwardAgentTokenUseCase {
 public:
  ValidateForwardAgentTokenUseCase(std::shared_ptr<domain::forward::AgentRepository> agents,
                                   std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens,
                                   std::shared_ptr<common::ValidatedTokenStore> remembered,
                                   shared::logger::LoggerPtr logger, std::shared_ptr<shared::utils::TaskLane> lookups,
                                   std::chrono::milliseconds bound, common::RememberedTokens::Options memory);
  ValidatedAgent Execute(const Context& ctx, const std::string& plain_token, const std::string& ip) const;

  // Checks again, with the store, the tokens of the agents connected to
  // this process (`connected`) that no request has checked for a few
  // minutes (see ValidateNodeTokenUseCase::RecheckConnected).
  void RecheckConnected(const std::function<bool(std::uint64_t)>& connected) const;

 private:
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens_;
  shared::logger::LoggerPtr log_;
  mutable common::BoundedLookups lookups_;
  mutable common::RememberedTokens remembered_;
};

}  // namespace tavok::application::forward
