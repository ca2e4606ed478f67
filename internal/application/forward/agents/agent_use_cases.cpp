/*
 * Serves what forward agents ask and report: pulling their rules, refreshing one rule, status and
 * rule sync reports, and token checks. A pull gathers rules from the repository, drops those
 * without a usable subscription or with a held-back target, and converts the rest into records
 * that fit the asking agent's place on the rule's path. Reports are stored through the updaters
 * only after the agent is known to exist, and a status report is then compared with the one stored
 * before it. Token checks go to the agent store through a time-bounded lane, with remembered
 * validations to fall back on while the store is unavailable. State kept between calls is the
 * last-seen map, guarded by mu_, and the remembered tokens.
 */
#include "internal/application/forward/agents/agent_use_cases.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/agenthub/unreadable_messages.hpp"
#include "internal/application/forward/agents/config_sync.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::forward {

namespace {

using domain::forward::ForwardAgent;
using domain::forward::ForwardRule;
using nlohmann::json;
namespace errors = shared::errors;

// The agent a report comes from; plain errors "get agent: ..." and "agent
// not found: <id>".
void RequireReportingAgent(domain::forward::AgentRepository& agents, const Context& ctx, std::uint64_t agent_id,
                           const shared::logger::LoggerPtr& log) {
  const auto agent = errors::WrapErrors(
      "get agent", [&] { return agents.GetByID(ctx, agent_id); },
      shared::logger::OnFailure(log, "failed to get agent", "agent_id", agent_id));
  if (!agent) throw errors::Error("agent not found: " + std::to_string(agent_id));
}

// Ids as the log writes lists.
std::vector<std::string> IdTexts(const std::vector<std::uint64_t>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const std::uint64_t id : ids) out.push_back(std::to_string(id));
  return out;
}

}  // namespace

// Decides by rule type after the owner test: an "entry" rule adds its exit agent, a chain type
// adds its listed agents, and any other type has its owner alone. With owner 5 and chain 7, 9,
// agents 5, 7 and 9 take part and 8 does not. The rule's enabled state plays no part here.
bool AgentTakesPart(const ForwardRule& rule, std::uint64_t agent_id) {
  if (rule.AgentID() == agent_id) return true;
  const auto& type = rule.RuleType();
  if (type.IsEntry()) return rule.ExitAgentID() == agent_id;
  if (type.IsChain() || type.IsDirectChain()) {
    const auto& chain = rule.ChainAgentIDs();
    return std::find(chain.begin(), chain.end(), agent_id) != chain.end();
  }
  return false;
}

// ------------------------------------------------------------------ converter

AgentRuleConverter::AgentRuleConverter(std::shared_ptr<domain::forward::AgentRepository> agents,
                                       std::shared_ptr<TargetNodeReader> nodes,
                                       std::shared_ptr<AgentStatusQuerier> statuses,
                                       std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens,
                                       shared::logger::LoggerPtr logger)
    : paths_(std::move(agents), std::move(nodes), std::move(statuses), std::move(tokens), std::move(logger)) {}

std::string AgentRuleConverter::ClientToken(const ForwardAgent& agent) const { return paths_.Token(agent); }

// Gives one record per rule in the order of the input; records[i] is filled from rules[i]
// throughout, so neither list may be reordered or filtered in between.
std::vector<dto::ForwardRuleDTO> AgentRuleConverter::ConvertBatch(const Context& ctx,
                                                                  const std::vector<ForwardRule>& rules,
                                                                  std::uint64_t agent_id) const {
  if (rules.empty()) return {};
  auto records = dto::ToForwardRuleDTOs(rules);
  // The agents of all rules are gathered first, so one query finds the short ids for the whole
  // batch instead of one query per rule.
  const auto ids = dto::CollectAgentIDs(records);
  dto::AgentSIDMap sids;
  if (!ids.empty()) {
    // Short ids are no reason to withhold rules: when the query fails, the batch goes on with an
    // empty map.
    if (auto failure = errors::Capture([&] { sids = paths_.Agents().GetSIDsByIDs(ctx, ids); })) {
      paths_.Log()->Warn("failed to get agent short IDs", "agent_ids", IdTexts(ids), "error", failure);
      sids.clear();
    }
  }
  for (std::size_t i = 0; i < rules.size(); ++i) {
    records[i].PopulateAgentInfo(sids);
    const ForwardRule& r = rules[i];
    // The target must be put in before FillRole runs, because FillRole clears it again for an
    // agent that passes traffic on within a chain. In the other order that agent would get the
    // target back. Nothing is caught here, so an exception from resolving one target ends the
    // whole batch.
    if (r.HasTargetNode()) std::tie(records[i].TargetAddress, records[i].TargetPort) = paths_.Target(ctx, r);
    FillRole(ctx, r, agent_id, records[i]);
  }
  return records;
}

dto::ForwardRuleDTO AgentRuleConverter::ConvertForAgent(const Context& ctx, const ForwardRule& rule,
                                                        std::uint64_t agent_id) const {
  // A batch of one, so that a refreshed rule and a pulled rule are built by the same steps.
  // front() has a record to return because a batch gives one for each rule passed in.
  return ConvertBatch(ctx, {rule}, agent_id).front();
}

// The pulled record keeps the whole rule view and adds this agent's share:
// its target stays wherever no further agent follows, and the exit agent of
// an "entry" rule is not told its own id as the exit.
void AgentRuleConverter::FillRole(const Context& ctx, const ForwardRule& r, std::uint64_t a,
                                  dto::ForwardRuleDTO& d) const {
  const auto& type = r.RuleType();
  // The agent's place in the rule is worked out once, and the branches below only copy from this
  // view or look up the next agent it names.
  const RuleViewForAgent v = RuleViewForAgent::Of(r, a);
  const auto& log = paths_.Log();
  // Reads the agent that follows and turns a failure into a warning and an empty result. One
  // unreadable agent thus costs its record the next hop, not the agent its whole pull. The log key
  // follows the rule type, since an "entry" rule's next agent is its exit.
  const auto next = [&](const char* failed) -> std::optional<ForwardAgent> {
    try {
      return paths_.Agent(ctx, v.NextAgentID);
    } catch (...) {
      log->Warn(failed, "rule_id", r.SID(), type.IsEntry() ? "exit_agent_id" : "next_hop_agent_id", v.NextAgentID,
                "error", std::current_exception());
      return std::nullopt;
    }
  };
  // A direct rule has no further agent, so the role is all that is added; the target and listen
  // port stay as they were filled.
  if (type.IsDirect()) {
    d.Role = v.Role;
    return;
  }
  if (type.IsEntry()) {
    d.Role = v.Role;
    if (v.Role == "exit") d.ExitAgentID.clear();
    // With no agent after this one there is nothing to look up, and the record leaves with its
    // role and no next hop.
    if (v.NextAgentID == 0) return;
    if (auto exit = next("failed to get exit agent for entry rule")) {
      static constexpr TunnelStatusWords kExitAgentStatus{"failed to get exit agent status for entry rule",
                                                          "exit agent has no tunnel port configured or is offline",
                                                          "exit_agent_id"};
      PutNextHop(d, paths_.NextHop(ctx, r, v, *exit, kExitAgentStatus));
    }
    return;
  }
  if (!type.IsChain() && !type.IsDirectChain()) return;
  // The two chain types part here: off the path of a "direct_chain" rule, the agent gets neither a
  // role nor path data, while for a "chain" rule it goes on below.
  if (type.IsDirectChain() && v.OffPath()) {
    log->Error("agent not found in direct_chain rule", "agent_id", a, "rule_id", r.SID(), "entry_agent_id", r.AgentID(),
               "chain_agent_ids", IdTexts(r.ChainAgentIDs()));
    return;
  }
  // Must come before the listen port is set below, so that for an agent off the path the rule's
  // own port is the value that remains.
  PutPath(d, v);
  // An agent off a chain's path keeps the rule's own listen port here.
  if (v.OffPath()) d.ListenPort = r.ListenPort();
  // The agent that delivers leaves before the clearing at the end, which is how it keeps the
  // target filled in by ConvertBatch.
  if (v.DeliversToTarget) return;
  // A next hop that could not be worked out is logged, not thrown: the record still goes out,
  // without a next hop, and the other rules of the batch are unaffected.
  if (v.NextHopError) {
    log->Error("failed to get next hop for direct_chain rule", "rule_id", r.SID(), "agent_id", a, "error",
               v.NextHopError);
  } else if (v.NextAgentID != 0) {
    if (auto n = next(type.IsChain() ? "failed to get next hop agent for chain rule"
                                     : "failed to get next hop agent for direct_chain rule")) {
      PutNextHop(d, paths_.NextHop(ctx, r, v, *n));
    }
  }
  // Reached by each chain agent that does not deliver, also when its next hop was not found. Such
  // a record then names neither a next hop nor a target, so the agent is not pointed past the rest
  // of the path.
  d.TargetAddress.clear();
  d.TargetPort = 0;
}

// ------------------------------------------------------------------ pull

GetEnabledRulesForAgentUseCase::GetEnabledRulesForAgentUseCase(std::shared_ptr<domain::forward::Repository> rules,
                                                               std::shared_ptr<domain::forward::AgentRepository> agents,
                                                               std::shared_ptr<AgentRuleConverter> converter,
                                                               std::shared_ptr<SubscriptionStatusChecker> checker,
                                                               shared::logger::LoggerPtr logger)
    : rules_(std::move(rules)),
      agents_(std::move(agents)),
      converter_(std::move(converter)),
      checker_(std::move(checker)),
      log_(std::move(logger)) {}

// Collects, filters, then converts, so rules the agent will not get cost no conversion. A failure
// to list rules ends the pull with an error, while a failure to make the client token is only
// logged.
GetEnabledRulesForAgentResult GetEnabledRulesForAgentUseCase::Execute(const Context& ctx,
                                                                      std::uint64_t agent_id) const {
  if (agent_id == 0) throw errors::Error("agent_id is required");
  // Builds one text for both the log and the error, for example "failed to retrieve enabled exit
  // rules" for "exit". The failure is passed on, because a list missing one kind of rule could not
  // be told from a complete one.
  const auto list = [&](const char* what, auto fn) {
    const std::string failed = std::string("failed to retrieve enabled ") + what + " rules";
    return errors::WrapErrors(failed, fn, shared::logger::OnFailure(log_, failed, "agent_id", agent_id));
  };
  std::vector<ForwardRule> all;
  // A rule can turn up in more than one of the three queries, and the agent must get it once. The
  // first find wins and order is kept: entry rules 1, 2, exit rules 2, 3 and chain rules 3, 4 give
  // 1, 2, 3, 4.
  std::set<std::uint64_t> seen;
  const auto add = [&](std::vector<ForwardRule> more) {
    for (auto& r : more) {
      if (seen.insert(r.ID()).second) all.push_back(std::move(r));
    }
  };
  add(list("entry", [&] { return rules_->ListEnabledByAgentID(ctx, agent_id); }));
  add(list("exit", [&] { return rules_->ListEnabledByExitAgentID(ctx, agent_id); }));
  add(list("chain", [&] { return rules_->ListEnabledByChainAgentID(ctx, agent_id); }));
  GetEnabledRulesForAgentResult out;
  // The inner call runs first, so the held-back check looks only at rules that passed the
  // subscription filter. The filter also gets a pointer to out.Until, which is why the result is
  // declared before this step.
  all = LeaveOutHeldBack(FilterUsableSubscriptions(std::move(all), checker_.get(), ctx, agent_id, log_, &out.Until),
                         converter_->Paths(), ctx, agent_id);
  log_->Debug("enabled forward rules retrieved", "total_rules", all.size(), "agent_id", agent_id);

  out.Rules = converter_->ConvertBatch(ctx, all, agent_id);
  try {
    // The rules are already in the result, so they are returned even when the token cannot be
    // made. An agent that is not found leaves ClientToken at its default without a log line.
    if (auto agent = agents_->GetByID(ctx, agent_id)) {
      out.ClientToken = converter_->ClientToken(*agent);
      log_->Info("generated client token for agent", "agent_id", agent_id, "short_id", agent->SID());
    }
  } catch (...) {
    log_->Warn("failed to get requesting agent for token", "agent_id", agent_id, "error", std::current_exception());
  }
  return out;
}

RefreshRuleForAgentUseCase::RefreshRuleForAgentUseCase(std::shared_ptr<domain::forward::Repository> rules,
                                                       std::shared_ptr<AgentRuleConverter> converter,
                                                       shared::logger::LoggerPtr logger)
    : rules_(std::move(rules)), converter_(std::move(converter)), log_(std::move(logger)) {}

// Refuses in the order missing, not taking part, held back, and converts only a rule that passes
// all three. The log tells these cases apart although the answer does not.
dto::ForwardRuleDTO RefreshRuleForAgentUseCase::Execute(const Context& ctx, std::uint64_t agent_id,
                                                        const std::string& rule_sid) const {
  if (agent_id == 0) throw errors::Error("agent_id is required");
  if (rule_sid.empty()) throw errors::Error("rule_short_id is required");
  // A failed read keeps its own error and is not turned into "rule not found", which would tell
  // the agent that the rule is gone when the store merely did not answer.
  const auto rule = errors::WrapErrors(
      "failed to get rule", [&] { return rules_->GetBySID(ctx, rule_sid); },
      shared::logger::OnFailure(log_, shared::logger::Level::Warn, "failed to get rule by SID", "rule_short_id",
                                rule_sid, "agent_id", agent_id));
  // Whether the rule is missing, another agent's or held back, the agent
  // is told the same: there is no such rule for it (its asking is no fault
  // of the server's).
  if (!rule) {
    log_->Debug("rule not found", "rule_short_id", rule_sid, "agent_id", agent_id);
    throw errors::NewNotFoundError("rule not found");
  }
  if (!AgentTakesPart(*rule, agent_id)) {
    log_->Warn("agent does not have access to rule", "rule_short_id", rule_sid, "agent_id", agent_id, "rule_agent_id",
               rule->AgentID(), "rule_type", rule->RuleType().String());
    throw errors::NewNotFoundError("rule not found");
  }
  if (auto refusal = converter_->Paths().HeldBack(ctx, *rule)) {
    log_->Warn("forward rule kept from agent: target is not public", "rule_id", rule_sid, "agent_id", agent_id,
               "target", refusal->Details());
    throw errors::NewNotFoundError("rule not found");
  }
  auto record = converter_->ConvertForAgent(ctx, *rule, agent_id);
  log_->Info("rule refresh successful", "rule_short_id", rule_sid, "agent_id", agent_id, "rule_type",
             rule->RuleType().String(), "role", record.Role);
  return record;
}

// ------------------------------------------------------------------ reports

ReportAgentStatusUseCase::ReportAgentStatusUseCase(std::shared_ptr<domain::forward::AgentRepository> agents,
                                                   std::shared_ptr<AgentStatusUpdater> updater,
                                                   std::shared_ptr<AgentStatusQuerier> querier,
                                                   std::shared_ptr<ExitPortChangeNotifier> notifier,
                                                   shared::logger::LoggerPtr logger,
                                                   std::shared_ptr<common::AgentRecordLimit> records)
    : agents_(std::move(agents)),
      updater_(std::move(updater)),
      querier_(std::move(querier)),
      notifier_(std::move(notifier)),
      log_(std::move(logger)),
      records_(std::move(records)) {
  // The record limit is used later without a null test, so its absence must stop construction. The
  // querier and the notifier, by contrast, may be null and are tested where they are used.
  if (!records_) throw std::invalid_argument("ReportAgentStatusUseCase: no record limit");
}

// StoreStatus hands back the status that was stored before this one, and FollowUp needs it to see
// what changed. If storing throws, no follow-up runs.
void ReportAgentStatusUseCase::Execute(const Context& ctx, std::uint64_t agent_id, const AgentStatus& status) {
  RequireReportingAgent(*agents_, ctx, agent_id, log_);
  const auto old = StoreStatus(ctx, agent_id, status);
  FollowUp(ctx, agent_id, status, old);
}

std::optional<AgentStatus> ReportAgentStatusUseCase::StoreStatus(const Context& ctx, std::uint64_t agent_id,
                                                                 const AgentStatus& status) {
  // Dropped values do not reject the report; what is left of it is stored as usual.
  if (!status.Dropped.empty()) {
    records_->Warn("unfit values dropped from agent status report", "agent_id", agent_id, "fields", status.Dropped);
  }

  // Must be read before UpdateStatus replaces it, or the report would be compared with itself and
  // no change would ever show. When there is no querier or the read fails, it stays empty and the
  // report is stored all the same.
  std::optional<AgentStatus> old;
  if (querier_) {
    // While Redis is away every report fails this read alike.
    if (auto failure = errors::Capture([&] { old = querier_->GetStatus(ctx, agent_id); })) {
      records_->WriteLast(shared::logger::Level::Warn, "failed to get old status for change detection", {}, "agent_id",
                          agent_id, "error", failure);
    }
  }
  // Recorded where the report is answered (the REST route, the websocket's
  // handler), once.
  errors::WrapErrors("update status", [&] { updater_->UpdateStatus(ctx, agent_id, status); });
  return old;
}

// Runs three independent steps: port change, agent info, last seen. A failure in one is logged and
// the next still runs, because the status itself is already stored. Without an old status no port
// counts as changed, while each non-empty info value does.
void ReportAgentStatusUseCase::FollowUp(const Context& ctx, std::uint64_t agent_id, const AgentStatus& status,
                                        const std::optional<AgentStatus>& old) {
  if (notifier_) {
    const std::uint16_t old_ws = old ? old->WsListenPort : 0;
    const std::uint16_t old_tls = old ? old->TlsListenPort : 0;
    // Port 0 means none known, so only a move between two real ports counts. From 8443 to 9443
    // notifies; from 0 to 8443, as on a first report, or from 8443 to 0 does not. Either tunnel
    // type is enough, and both changing together still give one notification.
    const bool ws = old_ws != 0 && status.WsListenPort != 0 && old_ws != status.WsListenPort;
    const bool tls = old_tls != 0 && status.TlsListenPort != 0 && old_tls != status.TlsListenPort;
    if (ws || tls) {
      log_->Info("exit agent tunnel port changed, notifying entry agents", "agent_id", agent_id, "old_ws_port", old_ws,
                 "new_ws_port", status.WsListenPort, "old_tls_port", old_tls, "new_tls_port", status.TlsListenPort);
      if (auto failure = errors::Capture([&] { notifier_->NotifyExitPortChange(ctx, agent_id); })) {
        log_->Info("port change notification skipped", "agent_id", agent_id, "reason", errors::Message(failure));
      }
    }
  }

  // An empty value is no change, so an agent that leaves a field out does not cause a write: "1.2"
  // after "1.1" counts, "" after "1.1" does not.
  const auto changed = [](const std::string& now, const std::string& before) { return !now.empty() && now != before; };
  const std::string ov = old ? old->AgentVersion : "", op = old ? old->Platform : "", oa = old ? old->Arch : "";
  if (changed(status.AgentVersion, ov) || changed(status.Platform, op) || changed(status.Arch, oa)) {
    log_->Info("agent info changed, updating immediately", "agent_id", agent_id, "old_version", ov, "new_version",
               status.AgentVersion, "old_platform", op, "new_platform", status.Platform, "old_arch", oa, "new_arch",
               status.Arch);
    // One changed field is enough to send all three values of the report.
    if (auto failure = errors::Capture(
            [&] { agents_->UpdateAgentInfo(ctx, agent_id, status.AgentVersion, status.Platform, status.Arch); })) {
      log_->Warn("failed to update agent info", "agent_id", agent_id, "error", failure);
    }
  }

  const shared::Instant now = shared::biztime::NowUTC();
  bool write = false;
  {
    // Reports for different agents may look at the map side by side. The lock ends with this
    // block, so it is not held during the repository write; two reports of one agent arriving
    // together may therefore both find the write due.
    std::shared_lock lock(mu_);
    auto it = last_seen_.find(agent_id);
    // Limits writes of the last-seen time: due when this object has not yet recorded one for the
    // agent, or when exactly kLastSeenInterval or more has passed since.
    write = it == last_seen_.end() || now - it->second >= kLastSeenInterval;
  }
  if (write) {
    if (auto failure = errors::Capture([&] { agents_->UpdateLastSeen(ctx, agent_id); })) {
      log_->Warn("failed to update last_seen_at", "agent_id", agent_id, "error", failure);
    } else {
      // The time is noted only after a successful write, so a failed one is tried again at the
      // next report instead of after a full interval.
      std::unique_lock lock(mu_);
      last_seen_[agent_id] = now;
    }
  }
  log_->Debug("agent status reported", "agent_id", agent_id, "active_rules", status.ActiveRules);
}

ReportRuleSyncStatusUseCase::ReportRuleSyncStatusUseCase(std::shared_ptr<domain::forward::AgentRepository> agents,
                                                         std::shared_ptr<RuleSyncStatusUpdater> updater,
                                                         std::shared_ptr<domain::forward::Repository> rules,
                                                         shared::logger::LoggerPtr logger,
                                                         std::shared_ptr<common::AgentRecordLimit> records)
    : agents_(std::move(agents)),
      updater_(std::move(updater)),
      rules_(std::move(rules)),
      log_(std::move(logger)),
      records_(std::move(records)) {
  if (!records_) throw std::invalid_argument("ReportRuleSyncStatusUseCase: no record limit");
}

// Returns how many items were stored, not how many were sent: three items of which one is for a
// foreign rule give 2. If nothing is left, the empty list is still written and replaces the
// agent's earlier report.
std::size_t ReportRuleSyncStatusUseCase::Execute(const Context& ctx, std::uint64_t agent_id,
                                                 std::vector<RuleSyncStatusItem> items) {
  RequireReportingAgent(*agents_, ctx, agent_id, log_);

  // The report is shown as the rule's state on this agent: an agent may
  // speak only for rules it runs, and only for so many.
  if (items.size() > kMaxItems) {
    // The first kMaxItems items are kept and the rest dropped. Cutting before the rule lookup also
    // bounds the size of that query.
    records_->Warn("rule sync status report truncated", "agent_id", agent_id, "rules_count", items.size(), "max",
                   kMaxItems);
    items.resize(kMaxItems);
  }
  std::vector<std::string> sids;
  for (const auto& it : items) sids.push_back(it.RuleID);
  std::map<std::string, ForwardRule> rules;
  // One query covers the whole report, and an empty report asks nothing. A failure here ends the
  // report before anything is stored, since without the rules no item can be matched to the agent.
  if (!sids.empty()) rules = errors::WrapErrors("update rule status", [&] { return rules_->GetBySIDs(ctx, sids); });
  std::vector<RuleSyncStatusItem> kept;
  std::vector<std::string> foreign;
  for (auto& it : items) {
    auto r = rules.find(it.RuleID);
    // An unknown id and a rule the agent takes no part in are handled alike: the item is dropped,
    // the others stay. An id sent twice is kept twice.
    if (r == rules.end() || !AgentTakesPart(r->second, agent_id)) {
      foreign.push_back(it.RuleID);
      continue;
    }
    kept.push_back(std::move(it));
  }
  // The ids are gathered so that one report makes one record, however many of its items were
  // dropped.
  if (!foreign.empty()) {
    records_->Warn("rule sync status for a rule the agent does not run dropped", "agent_id", agent_id, "rule_ids",
                   foreign);
  }
  errors::WrapErrors(
      "update rule status", [&] { updater_->UpdateRuleStatus(ctx, agent_id, kept); },
      shared::logger::OnFailure(log_, "failed to update rule sync status", "agent_id", agent_id));
  log_->Debug("rule sync status reported", "agent_id", agent_id, "rules_count", kept.size());
  return kept.size();
}

// False leaves the message to other handlers; true means it was taken, even when processing it
// failed. The type is compared before the data is touched, so foreign data is never parsed here.
bool ReportRuleSyncStatusUseCase::HandleMessage(std::uint64_t agent_id, const std::string& type, const json& data) {
  if (type != "rule_sync_status") return false;
  std::vector<RuleSyncStatusItem> items;
  try {
    // Null data counts as a report with no items and is processed like one, which clears what was
    // stored for the agent.
    items = data.is_null() ? std::vector<RuleSyncStatusItem>{} : ParseRuleSyncStatusItems(data, false);
  } catch (const std::exception& e) {
    throw agenthub::UnreadableMessage("failed to unmarshal rule sync status data", e.what());
  }
  // Unlike unreadable data, which throws, a failure to process ends in the log. The call runs
  // under the background context, as the message brings none of its own.
  if (auto failure = errors::Capture([&] { Execute(shared::Context::Background(), agent_id, std::move(items)); })) {
    log_->Warn("failed to process rule sync status via websocket", "agent_id", agent_id, "error", failure);
  }
  return true;
}

// ------------------------------------------------------------------ token

ValidateForwardAgentTokenUseCase::ValidateForwardAgentTokenUseCase(
    std::shared_ptr<domain::forward::AgentRepository> agents,
    std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens,
    std::shared_ptr<common::ValidatedTokenStore> remembered, shared::logger::LoggerPtr logger,
    std::shared_ptr<shared::utils::TaskLane> lookups, std::chrono::milliseconds bound,
    common::RememberedTokens::Options memory)
    : agents_(std::move(agents)),
      tokens_(std::move(tokens)),
      log_(std::move(logger)),
      lookups_(std::move(lookups), bound),
      remembered_(std::move(remembered), common::kForwardAgents, log_, std::move(memory)) {}

// Ends in one of four ways: the agent freshly validated, a refusal, the agent from an earlier
// validation, or StoreUnavailable. The last two are possible only when the store did not answer;
// any answer it gives, even an error, decides the token.
ValidatedAgent ValidateForwardAgentTokenUseCase::Execute(const Context& ctx, const std::string& plain_token,
                                                         const std::string& ip) const {
  // The lookup and the remembered tokens work with the hash; the plain token is needed again only
  // for VerifyAPIToken.
  const std::string hash = tokens_->HashToken(plain_token);
  // Has to be taken before the lookup, as it goes back to Validated together with what that lookup
  // found. RecheckConnected keeps the same order.
  const auto ticket = remembered_.Before(ctx, hash);
  std::optional<ForwardAgent> agent;
  if (auto failure = errors::Capture([&] {
        // The lambda holds its own copies of the repository pointer, context and hash. The wait
        // for it is bounded, so it must not depend on locals of a call that may have given up
        // waiting.
        agent = lookups_.Call([agents = agents_, ctx, hash] { return agents->GetByTokenHash(ctx, hash); });
      })) {
    if (!shared::db::IsUnavailable(failure)) {
      // The store answered, with an agent it cannot read: no outage to ride
      // out. Refused as a token that fails, the row named for the operator,
      // once a minute per agent (it asks on and on).
      remembered_.Refused(ctx, hash);
      // A row that was found but cannot be read is logged with its ids and the field at fault;
      // other failures have no agent to name. The caller gets the same "invalid token" for both.
      if (const auto row = errors::FindError<shared::db::UnreadableRow>(failure)) {
        remembered_.Records().WriteLast(shared::logger::Level::Error, "forward agent cannot be read, its token refused",
                                        shared::logger::MakeFields("agent_id", row->SID()), "internal_id", row->ID(),
                                        "field", row->Field(), "ip", ip, "error", failure);
      } else {
        remembered_.Records().WriteLast(shared::logger::Level::Error,
                                        "forward agent token lookup failed, token refused", {}, "ip", ip, "error",
                                        failure);
      }
      throw errors::Error("invalid token");
    }
    // Every request of every agent while the database stalls: once a minute.
    if (auto known = remembered_.Recall(ctx, hash)) {
      remembered_.Records().WriteLast(shared::logger::Level::Warn,
                                      "forward agent token store unavailable, token accepted from recent validation",
                                      {}, "agent_id", known->SID, "ip", ip, "error", failure);
      // The identity comes from the earlier validation, not from a row read now, and the final
      // true tells the caller so; a fresh validation returns false there.
      return ValidatedAgent{known->ID, known->SID, known->Name, true};
    }
    remembered_.Records().WriteLast(shared::logger::Level::Error, "forward agent token store unavailable", {}, "error",
                                    failure, "ip", ip);
    // The token is not marked as refused on this path: an outage says nothing about it, and the
    // agent can simply ask again.
    throw shared::db::StoreUnavailable("service unavailable");
  }
  // A refusal is recorded where it is answered (the token middleware),
  // once, with the reason given here.
  if (!agent) {
    // Each refusal is passed to the remembered tokens before the throw, so that they learn of it
    // as they do of a success.
    remembered_.Refused(ctx, hash);
    throw errors::Error("invalid token");
  }
  if (!agent->VerifyAPIToken(plain_token)) {
    remembered_.Refused(ctx, hash);
    throw errors::Error("token verification failed");
  }
  // Asked only after the token has been verified, so this reason is given only to a caller who
  // holds the agent's token.
  if (!agent->IsEnabled()) {
    remembered_.Refused(ctx, hash);
    throw errors::Error("agent is not enabled");
  }
  log_->Debug("forward agent token validated successfully", "agent_id", agent->SID(), "agent_name", agent->Name(), "ip",
              ip);
  // Reached only when the agent was found, verified and enabled, so no weaker result is remembered
  // for use in an outage.
  remembered_.Validated(ctx, hash, {agent->ID(), agent->SID(), agent->Name()}, ticket);
  return ValidatedAgent{agent->ID(), agent->SID(), agent->Name(), false};
}

// Looks up again the tokens of connected agents that are due, as an open connection brings no new
// token check by itself. It returns nothing: the outcome lies in the Refused and Validated calls.
void ValidateForwardAgentTokenUseCase::RecheckConnected(const std::function<bool(std::uint64_t)>& connected) const {
  const auto ctx = Context::Background();
  for (const std::string& hash : remembered_.DueForRecheck(connected)) {
    const auto ticket = remembered_.Before(ctx, hash);
    std::optional<ForwardAgent> agent;
    if (auto failure = errors::Capture([&] {
          agent = lookups_.Call([agents = agents_, ctx, hash] { return agents->GetByTokenHash(ctx, hash); });
        })) {
      if (!shared::db::IsUnavailable(failure)) {
        // An answer that is an error settles this token only, and the loop goes on. An unavailable
        // store ends the round instead: if the fourth of ten lookups meets it, three are settled
        // and seven are left untouched.
        remembered_.Refused(ctx, hash);
        continue;
      }
      // The store does not answer: the rest wait for the next round.
      log_->Debug("connected forward agents' tokens not checked again: store unavailable", "error", failure);
      return;
    }
    // Found by its hash, the token is the agent's current one.
    if (!agent || !agent->IsEnabled()) {
      // A missing and a disabled agent are treated alike, and nothing is thrown, because no
      // request is waiting and the remaining tokens still need their turn.
      remembered_.Refused(ctx, hash);
      continue;
    }
    // Renews the remembered entry with the id, short id and name as just read, so a renamed agent
    // is remembered under its current name.
    remembered_.Validated(ctx, hash, {agent->ID(), agent->SID(), agent->Name()}, ticket);
  }
}

}  // namespace tavok::application::forward
