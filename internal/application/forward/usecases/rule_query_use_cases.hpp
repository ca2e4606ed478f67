#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/forward/dto/forward_rule_dto.hpp"
#include "internal/application/forward/ports.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::domain::node {
class NodeRepository;
}

// Reading rules: one rule, the administrator list, and the status of one
// rule on its agents. Lookups of related data (agents, nodes, groups,
// agent reports) that fail are logged and leave their fields empty; only a
// failed rule lookup fails a read.
namespace tavok::application::forward {

// "failed" if any is "failed", else "pending" if any is "pending", else
// "synced". Other texts take no part.
std::string AggregateSyncStatus(const std::vector<std::string>& statuses);
// "error", then "stopped", "starting", "unknown"; else "running".
std::string AggregateRunStatus(const std::vector<std::string>& statuses);

// Page corrections of the rule lists: a page below 1 is 1; a page size
// below 1 is 20, above 100 is 100.
struct RulePage {
  int Page = 1;
  int PageSize = 20;
};
RulePage NormalizeRulePage(int page, int page_size);

// The smallest number of pages that holds total rows.
int PageCount(std::int64_t total, int page_size);

// Fills the looked-up fields of converted records: agent and node public
// ids and the target nodes' addresses, group public ids when with_groups,
// and the status summaries (enabled rules only) when reports is given.
class RuleViewFiller {
 public:
  RuleViewFiller(std::shared_ptr<domain::forward::AgentRepository> agents,
                 std::shared_ptr<domain::node::NodeRepository> nodes, std::shared_ptr<ResourceGroupLookup> groups,
                 std::shared_ptr<RuleSyncStatusBatchQuerier> reports, shared::logger::LoggerPtr log);

  void Fill(const Context& ctx, std::vector<dto::ForwardRuleDTO>& records, bool with_groups, bool with_status) const;

 private:
  void FillStatus(const Context& ctx, std::vector<dto::ForwardRuleDTO>& records,
                  const std::vector<std::uint64_t>& agent_ids) const;

  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<domain::node::NodeRepository> nodes_;
  std::shared_ptr<ResourceGroupLookup> groups_;
  std::shared_ptr<RuleSyncStatusBatchQuerier> reports_;
  shared::logger::LoggerPtr log_;
};

// One rule by public id, without status summary.
class GetForwardRuleUseCase {
 public:
  GetForwardRuleUseCase(std::shared_ptr<domain::forward::Repository> rules, std::shared_ptr<RuleViewFiller> filler,
                        shared::logger::LoggerPtr log);
  dto::ForwardRuleDTO Execute(const Context& ctx, const std::string& short_id) const;

 private:
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<RuleViewFiller> filler_;
  shared::logger::LoggerPtr log_;
};

struct ListForwardRulesQuery {
  int Page = 0;
  int PageSize = 0;
  std::string Name;
  std::string Protocol;
  std::string Status;
  std::string OrderBy;
  std::string Order;
  bool IncludeUserRules = false;  // false: system rules only
};

struct ListForwardRulesResult {
  std::vector<dto::ForwardRuleDTO> Rules;
  std::int64_t Total = 0;
  int Page = 1;
  int Pages = 0;
};

// The administrator list: system rules, or every rule with
// IncludeUserRules; group ids and status summaries filled in.
class ListForwardRulesUseCase {
 public:
  ListForwardRulesUseCase(std::shared_ptr<domain::forward::Repository> rules, std::shared_ptr<RuleViewFiller> filler,
                          shared::logger::LoggerPtr log);
  ListForwardRulesResult Execute(const Context& ctx, const ListForwardRulesQuery& query) const;

 private:
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<RuleViewFiller> filler_;
  shared::logger::LoggerPtr log_;
};

// One agent of a rule's path with what it last reported about the rule.
struct AgentRuleSyncStatus {
  std::string AgentID;  // "" when the agent no longer exists
  std::string AgentName;
  int Position = 0;
  std::string SyncStatus = "pending";
  std::string RunStatus = "unknown";
  std::uint16_t ListenPort = 0;
  std::int64_t Connections = 0;
  std::string ErrorMessage;
  std::int64_t SyncedAt = 0;
};

struct RuleOverallStatusResponse {
  std::string RuleID;
  std::string OverallSyncStatus;
  std::string OverallRunStatus;
  int TotalAgents = 0;
  int HealthyAgents = 0;
  std::vector<AgentRuleSyncStatus> AgentStatuses;
  std::int64_t UpdatedAt = 0;  // newest report, Unix seconds; now when none
};

void to_json(nlohmann::ordered_json& j, const RuleOverallStatusResponse& r);

// The state of one rule on each agent of its path, and one summary. The
// rule's own status is not consulted.
class GetRuleOverallStatusUseCase {
 public:
  GetRuleOverallStatusUseCase(std::shared_ptr<domain::forward::Repository> rules,
                              std::shared_ptr<domain::forward::AgentRepository> agents,
                              std::shared_ptr<RuleSyncStatusBatchQuerier> reports, shared::logger::LoggerPtr log);
  RuleOverallStatusResponse Execute(const Context& ctx, const std::string& rule_sid) const;

 private:
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<RuleSyncStatusBatchQuerier> reports_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::forward
