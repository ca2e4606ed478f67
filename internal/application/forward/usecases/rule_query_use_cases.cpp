/*
 * Turns stored forward rules into what callers read: single records, pages of records, and a
 * per-agent status breakdown. The get and list paths convert loaded rules to DTOs and pass them to
 * a shared filler, which adds related ids, addresses and status in place. The status path walks
 * one rule's agents itself, but uses the same aggregation and health helpers. Order matters in the
 * filler: the check of targets comes last, because it needs the nodes fetched earlier and
 * overrides the reported status.
 */
#include "internal/application/forward/usecases/rule_query_use_cases.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "internal/application/forward/rule_targets.hpp"
#include "internal/application/forward/usecases/forward_common.hpp"
#include "internal/domain/node/node.hpp"
#include "internal/domain/node/repository.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::application::forward {

namespace errors = shared::errors;
using shared::logger::MakeFields;

namespace {

constexpr int kDefaultPageSize = 20;
constexpr int kMaxPageSize = 100;

bool AnyIs(const std::vector<std::string>& values, std::string_view wanted) {
  return std::find(values.begin(), values.end(), wanted) != values.end();
}

bool Healthy(std::string_view sync, std::string_view run, bool has_error) {
  return sync == "synced" && run == "running" && !has_error;
}

// The first item of the report about the rule, if any.
const RuleSyncStatusItem* ItemFor(const RuleSyncStatusQueryResult& report, const std::string& rule_sid) {
  // Returns a pointer into the report itself, usable only while that report lives; null means the
  // agent reported nothing about this rule.
  for (const auto& item : report.Rules) {
    if (item.RuleID == rule_sid) return &item;
  }
  return nullptr;
}

}  // namespace

// An empty list falls through to "synced", so callers pass one entry per agent, with "pending" for
// a silent one.
std::string AggregateSyncStatus(const std::vector<std::string>& statuses) {
  if (AnyIs(statuses, "failed")) return "failed";
  if (AnyIs(statuses, "pending")) return "pending";
  return "synced";
}

std::string AggregateRunStatus(const std::vector<std::string>& statuses) {
  // The order of this list is the ranking: {"running", "starting", "stopped"} gives "stopped",
  // since it is tried before "starting". Texts not listed here, or an empty list, end in
  // "running".
  for (const char* s : {"error", "stopped", "starting", "unknown"}) {
    if (AnyIs(statuses, s)) return s;
  }
  return "running";
}

RulePage NormalizeRulePage(int page, int page_size) {
  RulePage p;
  p.Page = page < 1 ? 1 : page;
  p.PageSize = page_size < 1 ? kDefaultPageSize : std::min(page_size, kMaxPageSize);
  return p;
}

int PageCount(std::int64_t total, int page_size) {
  if (page_size <= 0 || total <= 0) return 0;
  // Adding page_size - 1 rounds the division up: 41 rows at 20 per page give 60 / 20 = 3, and 40
  // rows give 59 / 20 = 2. The guard above prevents division by zero.
  return static_cast<int>((total + page_size - 1) / page_size);
}

// ---- filling in

RuleViewFiller::RuleViewFiller(std::shared_ptr<domain::forward::AgentRepository> agents,
                               std::shared_ptr<domain::node::NodeRepository> nodes,
                               std::shared_ptr<ResourceGroupLookup> groups,
                               std::shared_ptr<RuleSyncStatusBatchQuerier> reports, shared::logger::LoggerPtr log)
    : agents_(std::move(agents)),
      nodes_(std::move(nodes)),
      groups_(std::move(groups)),
      reports_(std::move(reports)),
      log_(shared::logger::Required(std::move(log), "RuleViewFiller")) {
  if (!reports_) throw std::invalid_argument("RuleViewFiller: no rule status reports");
}

// Each lookup is one batch call for the whole list, wrapped in Capture so that a failure costs
// only the fields it would have filled and the later steps still run.
void RuleViewFiller::Fill(const Context& ctx, std::vector<dto::ForwardRuleDTO>& records, bool with_groups,
                          bool with_status) const {
  const std::vector<std::uint64_t> agent_ids = dto::CollectAgentIDs(records);
  if (!agent_ids.empty()) {
    dto::AgentSIDMap sids;
    if (auto failure = errors::Capture([&] { sids = agents_->GetSIDsByIDs(ctx, agent_ids); })) {
      log_->Warn("failed to fetch agent short IDs", "error", failure);
    } else {
      for (auto& r : records) r.PopulateAgentInfo(sids);
    }
  }

  const std::vector<std::uint64_t> node_ids = dto::CollectTargetNodeIDs(records);
  // Declared outside the lookup because the target check at the end needs the nodes too; it stays
  // empty if the lookup fails.
  std::map<std::uint64_t, domain::node::NodePtr> nodes_by_id;
  if (!node_ids.empty()) {
    std::vector<domain::node::NodePtr> nodes;
    if (auto failure = errors::Capture([&] { nodes = nodes_->GetByIDs(ctx, node_ids); })) {
      if (records.size() == 1) {
        log_->Warn("failed to fetch target node", "node_id", node_ids.front(), "error", failure);
      } else {
        log_->Warn("failed to fetch target nodes", "node_count", node_ids.size(), "error", failure);
      }
    } else {
      dto::NodeSIDMap sids;
      for (const auto& n : nodes) {
        if (!n) continue;
        sids[n->ID()] = n->SID();
        nodes_by_id[n->ID()] = n;
      }
      for (auto& r : records) {
        // A missing node id and an id of 0 are treated alike, as no node target. The test also
        // ensures that the dereference below has a value.
        if (r.InternalTargetNodeID().value_or(0) == 0) continue;
        r.PopulateTargetNodeSID(sids);
        if (auto it = nodes_by_id.find(*r.InternalTargetNodeID()); it != nodes_by_id.end()) {
          r.PopulateTargetNodeInfo(
              dto::TargetNodeInfo{it->second->ServerAddress(), it->second->PublicIPv4(), it->second->PublicIPv6()});
        }
      }
    }
  }

  if (with_groups) {
    const std::vector<std::uint64_t> group_ids = dto::CollectGroupIDs(records);
    if (!group_ids.empty() && groups_) {
      dto::GroupSIDMap sids;
      if (auto failure = errors::Capture([&] { sids = groups_->GetSIDsByIDs(ctx, group_ids); })) {
        log_->Warn("failed to fetch resource group SIDs", "error", failure);
      } else {
        for (auto& r : records) r.PopulateGroupSIDs(sids);
      }
    }
  }

  // Must come before the loop below, which replaces the reported status of refused rules; in the
  // other order the agents' last reports would win.
  if (with_status && !records.empty()) FillStatus(ctx, records, agent_ids);

  // An enabled rule that the agents are not given says so, whatever they
  // last reported.
  for (auto& r : records) {
    // Runs whether or not with_status is set, so a single rule read without a summary still shows
    // a refused target.
    if (r.Status != "enabled" || !r.TargetJudged()) continue;
    std::optional<shared::errors::AppError> refusal;
    // A plain target is judged by its stored address, a node target by the address resolved for
    // the rule's IP version. If the node is not in the map there is nothing to judge, and the
    // status stays as it was.
    if (r.InternalTargetNodeID().value_or(0) == 0) {
      refusal = TargetRefusal(r.TargetAddress, false);
    } else if (auto it = nodes_by_id.find(*r.InternalTargetNodeID()); it != nodes_by_id.end()) {
      refusal = TargetRefusal(ResolveNodeAddress(TargetNodeOf(*it->second), r.IPVersion), true);
    }
    if (!refusal) continue;
    r.SyncStatus = "failed";
    r.RunStatus = "stopped";
    r.StatusMessage = refusal->Message() + ": " + refusal->Details();
  }
}

// Folds the state of each agent on a rule's path into one summary. agent_ids has to cover the
// agents on those paths, because one that was not asked for looks the same as one that never
// reported.
void RuleViewFiller::FillStatus(const Context& ctx, std::vector<dto::ForwardRuleDTO>& records,
                                const std::vector<std::uint64_t>& agent_ids) const {
  std::map<std::uint64_t, RuleSyncStatusQueryResult> reports;
  if (auto failure = errors::Capture([&] { reports = reports_->GetMultipleRuleStatus(ctx, agent_ids); })) {
    log_->Warn("failed to fetch rule sync statuses", "error", failure, "agent_count", agent_ids.size());
    // Going on without reports would make the rules look pending, so their status fields are left
    // alone instead.
    return;
  }
  const auto paths = dto::CollectAllAgentIDsForRules(records);
  for (auto& r : records) {
    if (r.Status == "disabled") continue;
    // at() throws std::out_of_range for a missing key, so the collected paths need an entry for
    // each rule that reaches this line.
    const auto& path = paths.at(r.ID);
    std::vector<std::string> syncs;
    std::vector<std::string> runs;
    int healthy = 0;
    std::int64_t newest = 0;
    for (const std::uint64_t agent : path) {
      // These defaults stand for an agent with no report, or a report without this rule. With one
      // agent synced and running and a second one silent, the summary is "pending", "unknown", 2
      // agents, 1 healthy.
      std::string sync = "pending";
      std::string run = "unknown";
      bool has_error = false;
      if (auto it = reports.find(agent); it != reports.end()) {
        newest = std::max(newest, it->second.UpdatedAt);
        if (const RuleSyncStatusItem* item = ItemFor(it->second, r.ID)) {
          sync = item->SyncStatus;
          run = item->RunStatus;
          has_error = !item->ErrorMessage.empty();
        }
      }
      if (Healthy(sync, run, has_error)) ++healthy;
      syncs.push_back(std::move(sync));
      runs.push_back(std::move(run));
    }
    if (newest == 0) newest = shared::biztime::NowUnix();
    r.PopulateSyncStatus(dto::RuleSyncStatusInfo{AggregateSyncStatus(syncs), AggregateRunStatus(runs),
                                                 static_cast<int>(path.size()), healthy, newest});
  }
}

// ---- get and list

GetForwardRuleUseCase::GetForwardRuleUseCase(std::shared_ptr<domain::forward::Repository> rules,
                                             std::shared_ptr<RuleViewFiller> filler, shared::logger::LoggerPtr log)
    : rules_(std::move(rules)),
      filler_(std::move(filler)),
      log_(shared::logger::Required(std::move(log), "GetForwardRuleUseCase")) {}

dto::ForwardRuleDTO GetForwardRuleUseCase::Execute(const Context& ctx, const std::string& short_id) const {
  if (short_id.empty()) throw errors::NewValidationError("short_id is required");
  log_->Info("executing get forward rule use case", "short_id", ::tavok::shared::utils::Echo(short_id));
  const ForwardRule rule = LoadRuleBySID(ctx, *rules_, short_id, log_);
  // Fill works on a list, so the single record travels in a vector of one. Group ids are filled
  // in, reported status is not.
  std::vector<dto::ForwardRuleDTO> records{dto::ToForwardRuleDTO(rule)};
  filler_->Fill(ctx, records, true, false);
  return std::move(records.front());
}

ListForwardRulesUseCase::ListForwardRulesUseCase(std::shared_ptr<domain::forward::Repository> rules,
                                                 std::shared_ptr<RuleViewFiller> filler, shared::logger::LoggerPtr log)
    : rules_(std::move(rules)),
      filler_(std::move(filler)),
      log_(shared::logger::Required(std::move(log), "ListForwardRulesUseCase")) {}

ListForwardRulesResult ListForwardRulesUseCase::Execute(const Context& ctx, const ListForwardRulesQuery& q) const {
  log_->Info("executing list forward rules use case", "page", q.Page, "page_size", q.PageSize);
  // The corrected values serve the filter, the returned page and the page count, so these agree. A
  // query left at its defaults, 0 and 0, reads page 1 with 20 rows.
  const RulePage page = NormalizeRulePage(q.Page, q.PageSize);
  domain::forward::ListFilter f;
  f.Page = page.Page;
  f.PageSize = page.PageSize;
  f.Name = q.Name;
  f.Protocol = q.Protocol;
  f.Status = q.Status;
  f.OrderBy = q.OrderBy;
  f.Order = q.Order;
  f.IncludeUserRules = q.IncludeUserRules;
  const domain::forward::ListResult listed = StoreStep(
      log_, "failed to list forward rules", {}, "failed to list forward rules", [&] { return rules_->List(ctx, f); });
  ListForwardRulesResult out;
  out.Rules = dto::ToForwardRuleDTOs(listed.Rules);
  filler_->Fill(ctx, out.Rules, true, true);
  out.Total = listed.Total;
  // The page is not limited to the last one: page 7 of an empty list comes back as Page 7 with
  // Pages 0.
  out.Page = page.Page;
  out.Pages = PageCount(listed.Total, page.PageSize);
  return out;
}

// ---- overall status

void to_json(nlohmann::ordered_json& j, const RuleOverallStatusResponse& r) {
  // Starting from an array makes an empty list come out as [] and not null.
  nlohmann::ordered_json agents = nlohmann::ordered_json::array();
  for (const auto& a : r.AgentStatuses) {
    agents.push_back({{"agent_id", a.AgentID},
                      {"agent_name", a.AgentName},
                      {"position", a.Position},
                      {"sync_status", a.SyncStatus},
                      {"run_status", a.RunStatus},
                      {"listen_port", a.ListenPort},
                      {"connections", a.Connections},
                      {"error_message", a.ErrorMessage},
                      {"synced_at", a.SyncedAt}});
  }
  j = nlohmann::ordered_json{{"rule_id", r.RuleID},
                             {"overall_sync_status", r.OverallSyncStatus},
                             {"overall_run_status", r.OverallRunStatus},
                             {"total_agents", r.TotalAgents},
                             {"healthy_agents", r.HealthyAgents},
                             {"agent_statuses", std::move(agents)},
                             {"updated_at", r.UpdatedAt}};
}

GetRuleOverallStatusUseCase::GetRuleOverallStatusUseCase(std::shared_ptr<domain::forward::Repository> rules,
                                                         std::shared_ptr<domain::forward::AgentRepository> agents,
                                                         std::shared_ptr<RuleSyncStatusBatchQuerier> reports,
                                                         shared::logger::LoggerPtr log)
    : rules_(std::move(rules)),
      agents_(std::move(agents)),
      reports_(std::move(reports)),
      log_(shared::logger::Required(std::move(log), "GetRuleOverallStatusUseCase")) {
  if (!reports_) throw std::invalid_argument("GetRuleOverallStatusUseCase: no rule status reports");
}

// Fetches reports and agents for the whole path in one call each, then makes one row per path
// position. Since rows follow the path and not the results, a missing or silent agent still
// appears and counts in the total.
RuleOverallStatusResponse GetRuleOverallStatusUseCase::Execute(const Context& ctx, const std::string& rule_sid) const {
  if (rule_sid.empty()) throw errors::Error("rule_sid is required");
  log_->Info("executing get rule overall status use case", "rule_sid", ::tavok::shared::utils::Echo(rule_sid));
  const auto rule = StoreStep(log_, "failed to get rule", MakeFields("rule_sid", rule_sid), "failed to get rule",
                              [&] { return rules_->GetBySID(ctx, rule_sid); });
  if (!rule) throw errors::NewNotFoundError("forward rule", ::tavok::shared::utils::Echo(rule_sid));

  // The path starts with the rule's own agent. An entry rule adds its exit agent if one is set, a
  // chain type adds its chain agents in order, and other types stay at one. Agent 5 with chain 7,
  // 9 gives 5, 7, 9 at positions 0, 1, 2.
  std::vector<std::uint64_t> path{rule->AgentID()};
  if (rule->RuleType().IsEntry()) {
    if (rule->ExitAgentID() != 0) path.push_back(rule->ExitAgentID());
  } else if (rule->RuleType().RequiresChainAgents()) {
    path.insert(path.end(), rule->ChainAgentIDs().begin(), rule->ChainAgentIDs().end());
  }

  const auto reports =
      StoreStep(log_, "failed to get multiple rule statuses", MakeFields("agent_count", path.size()),
                "failed to get agent statuses", [&] { return reports_->GetMultipleRuleStatus(ctx, path); });
  const auto agents =
      StoreStep(log_, "failed to get agents", {}, "failed to get agents", [&] { return agents_->GetByIDs(ctx, path); });

  RuleOverallStatusResponse out;
  out.RuleID = rule->SID();
  std::vector<std::string> syncs;
  std::vector<std::string> runs;
  for (std::size_t position = 0; position < path.size(); ++position) {
    AgentRuleSyncStatus s;
    s.Position = static_cast<int>(position);
    if (auto it = agents.find(path[position]); it != agents.end()) {
      s.AgentID = it->second.SID();
      s.AgentName = it->second.Name();
    }
    if (auto it = reports.find(path[position]); it != reports.end()) {
      if (const RuleSyncStatusItem* item = ItemFor(it->second, rule->SID())) {
        s.SyncStatus = item->SyncStatus;
        s.RunStatus = item->RunStatus;
        s.ListenPort = item->ListenPort;
        s.Connections = item->Connections;
        s.ErrorMessage = item->ErrorMessage;
        s.SyncedAt = item->SyncedAt;
      }
    }
    // Has to be evaluated before the row is moved into the result below.
    if (Healthy(s.SyncStatus, s.RunStatus, !s.ErrorMessage.empty())) ++out.HealthyAgents;
    syncs.push_back(s.SyncStatus);
    runs.push_back(s.RunStatus);
    out.AgentStatuses.push_back(std::move(s));
  }
  out.OverallSyncStatus = AggregateSyncStatus(syncs);
  out.OverallRunStatus = AggregateRunStatus(runs);
  out.TotalAgents = static_cast<int>(path.size());
  // Takes the newest time over all returned reports, including those that do not mention this
  // rule.
  for (const auto& [id, report] : reports) out.UpdatedAt = std::max(out.UpdatedAt, report.UpdatedAt);
  if (out.UpdatedAt == 0) out.UpdatedAt = shared::biztime::NowUnix();
  log_->Info("rule overall status retrieved successfully", "rule_sid", rule_sid, "total_agents", out.TotalAgents,
             "healthy_agents", out.HealthyAgents, "sync_status", out.OverallSyncStatus, "run_status",
             out.OverallRunStatus);
  return out;
}

}  // namespace tavok::application::forward
