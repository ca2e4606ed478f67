/*
 * Changes the state of stored forward rules: switching them on or off, deleting, reordering and
 * resetting traffic. Except for reordering, each path rejects an empty id, loads the rule by its
 * public id and writes the change; side effects such as agent notices come only after the write,
 * so a failed write announces nothing. Reordering handles many rules in one transaction and checks
 * them all before it writes.
 */
#include "internal/application/forward/usecases/rule_state_use_cases.hpp"

#include <map>
#include <stdexcept>

#include "internal/application/forward/rule_targets.hpp"
#include "internal/application/forward/usecases/forward_common.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::application::forward {

namespace errors = shared::errors;
using shared::logger::MakeFields;

// One class serves both directions, picked by enable. Disabling does not check the target, so null
// rule targets are accepted for it.
SetForwardRuleStatusUseCase::SetForwardRuleStatusUseCase(bool enable,
                                                         std::shared_ptr<domain::forward::Repository> rules,
                                                         std::shared_ptr<const RuleTargets> targets,
                                                         std::shared_ptr<ConfigSyncNotifier> notifier, TaskRunner run,
                                                         shared::logger::LoggerPtr log)
    : enable_(enable),
      rules_(std::move(rules)),
      targets_(std::move(targets)),
      notifier_(std::move(notifier)),
      run_(std::move(run)),
      log_(shared::logger::Required(std::move(log), "SetForwardRuleStatusUseCase")) {
  if (!run_) throw std::invalid_argument("SetForwardRuleStatusUseCase: no task runner");
  if (enable_ && !targets_) throw std::invalid_argument("enabling forward rules needs the rule targets");
}

void SetForwardRuleStatusUseCase::Execute(const Context& ctx, const std::string& short_id) const {
  const std::string verb = enable_ ? "enable" : "disable";
  if (short_id.empty()) throw errors::NewValidationError("short_id is required");
  log_->Info("executing " + verb + " forward rule use case", "short_id", short_id);
  ForwardRule rule = LoadRuleBySID(ctx, *rules_, short_id, log_);
  if (enable_) {
    // The check sees the rule as loaded and runs before Enable(), so a throw from it leaves the
    // stored rule as it was.
    targets_->CheckEnable(ctx, rule);
    rule.Enable();
  } else {
    rule.Disable();
  }
  try {
    rules_->Update(ctx, rule);
  } catch (...) {
    // A rule deleted or changed meanwhile is the asker's to retry.
    if (!errors::IsRefusal(std::current_exception())) {
      log_->Error("failed to " + verb + " forward rule", "short_id", ::tavok::shared::utils::Echo(short_id), "error",
                  std::current_exception());
    }
    // A not-found from the store is rebuilt with the caller's id. Everything else goes to Wrap,
    // which has to throw: the success log and the agent notices follow this block and must not run
    // after a failed update.
    if (errors::IsNotFoundError(std::current_exception()))
      throw errors::NewNotFoundError("forward rule", ::tavok::shared::utils::Echo(short_id));
    errors::Wrap("failed to " + verb + " forward rule");
  }
  log_->Info("forward rule " + verb + "d successfully", "short_id", short_id);
  // Agents see enabling as a rule being added and disabling as one being removed; the notices are
  // built from the rule as just changed.
  NotifyAfterCommit(ctx, notifier_, run_, log_, rule.SID(),
                    RuleAgentNotices(rule, enable_ ? kChangeAdded : kChangeRemoved), true);
}

DeleteForwardRuleUseCase::DeleteForwardRuleUseCase(std::shared_ptr<domain::forward::Repository> rules,
                                                   std::shared_ptr<ForwardTrafficCache> traffic,
                                                   std::shared_ptr<ConfigSyncNotifier> notifier, TaskRunner run,
                                                   shared::logger::LoggerPtr log)
    : rules_(std::move(rules)),
      traffic_(std::move(traffic)),
      notifier_(std::move(notifier)),
      run_(std::move(run)),
      log_(shared::logger::Required(std::move(log), "DeleteForwardRuleUseCase")) {
  if (!run_) throw std::invalid_argument("DeleteForwardRuleUseCase: no task runner");
  if (!traffic_) throw std::invalid_argument("DeleteForwardRuleUseCase: no traffic cache");
}

// The rule is loaded first because its internal id, its SID and the agents to notify all come from
// that copy, which still serves once the stored rule is gone.
void DeleteForwardRuleUseCase::Execute(const Context& ctx, const std::string& short_id) const {
  if (short_id.empty()) throw errors::NewValidationError("short_id is required");
  log_->Info("executing delete forward rule use case", "short_id", short_id);
  const ForwardRule rule = LoadRuleBySID(ctx, *rules_, short_id, log_);
  const bool was_enabled = rule.IsEnabled();

  StoreStep(log_, "failed to delete forward rule", MakeFields("short_id", short_id), "failed to delete forward rule",
            [&] { rules_->Delete(ctx, rule.ID()); });

  // Waits for the commit so that a rollback does not leave a kept rule without its cache. The
  // callback may run after Execute has returned, so it captures copies and uses a background
  // context instead of the caller's. A failed cleanup is only logged, since the deletion already
  // stands.
  shared::db::AfterCommit(ctx, [traffic = traffic_, log = log_, sid = rule.SID(), id = rule.ID()] {
    if (auto failure = errors::Capture([&] { traffic->CleanupRuleCache(Context::Background(), id); })) {
      log->Warn("failed to cleanup traffic cache for deleted rule", "short_id", sid, "rule_id", id, "error", failure);
    }
  });
  log_->Info("forward rule deleted successfully", "short_id", short_id);
  // A disabled rule runs nowhere: there is nobody to tell.
  if (was_enabled)
    NotifyAfterCommit(ctx, notifier_, run_, log_, rule.SID(), RuleAgentNotices(rule, kChangeRemoved), true);
}

ReorderForwardRulesUseCase::ReorderForwardRulesUseCase(std::shared_ptr<domain::forward::Repository> rules,
                                                       std::shared_ptr<shared::db::TransactionManager> tx,
                                                       shared::logger::LoggerPtr log)
    : rules_(std::move(rules)),
      tx_(std::move(tx)),
      log_(shared::logger::Required(std::move(log), "ReorderForwardRulesUseCase")) {}

// Empty ids are rejected before the transaction opens. Inside it, one unknown or foreign rule
// throws before the single write, so no position changes.
void ReorderForwardRulesUseCase::Execute(const Context& ctx, const ReorderForwardRulesCommand& cmd) const {
  if (cmd.RuleOrders.empty()) throw errors::NewValidationError("rule_orders is required");
  log_->Info("executing reorder forward rules use case", "count", cmd.RuleOrders.size());
  std::vector<std::string> sids;
  for (const auto& item : cmd.RuleOrders) {
    if (item.RuleSID.empty()) throw errors::NewValidationError("rule_id is required for each item");
    sids.push_back(item.RuleSID);
  }
  tx_->RunInTransaction(ctx, [&](const Context& tx) {
    const auto rules = StoreStep(log_, "failed to get rules by SIDs", MakeFields("count", sids.size()),
                                 "failed to get rules", [&] { return rules_->GetBySIDs(tx, sids); });
    // Keyed by internal id, so a rule listed twice keeps its last position: A to 1, B to 2, A to 3
    // saves A at 3 and B at 2.
    std::map<std::uint64_t, std::int64_t> orders;
    for (const auto& item : cmd.RuleOrders) {
      const auto it = rules.find(item.RuleSID);
      if (it == rules.end()) throw errors::NewNotFoundError("forward rule", ::tavok::shared::utils::Echo(item.RuleSID));
      const ForwardRule& rule = it->second;
      // Ownership is compared only when the command names a user; without one, rules of any user
      // pass. The subscription test below works the same way, and when both are set both must
      // match.
      if (cmd.UserID && rule.UserID() != cmd.UserID) {
        log_->Warn("user attempted to reorder rule they don't own", "user_id", *cmd.UserID, "rule_id", item.RuleSID);
        throw errors::NewForbiddenError("cannot reorder this rule");
      }
      if (cmd.SubscriptionID && rule.SubscriptionID() != cmd.SubscriptionID) {
        log_->Warn("user attempted to reorder rule from another subscription", "subscription_id", *cmd.SubscriptionID,
                   "rule_id", item.RuleSID);
        throw errors::NewForbiddenError("cannot reorder this rule");
      }
      orders[rule.ID()] = item.SortOrder;
    }
    StoreStep(log_, "failed to update sort orders", {}, "failed to update sort orders",
              [&] { rules_->UpdateSortOrders(tx, orders); });
    log_->Info("forward rules reordered successfully", "count", cmd.RuleOrders.size());
  });
}

ResetForwardRuleTrafficUseCase::ResetForwardRuleTrafficUseCase(std::shared_ptr<domain::forward::Repository> rules,
                                                               shared::logger::LoggerPtr log)
    : rules_(std::move(rules)), log_(shared::logger::Required(std::move(log), "ResetForwardRuleTrafficUseCase")) {}

void ResetForwardRuleTrafficUseCase::Execute(const Context& ctx, const std::string& short_id) const {
  if (short_id.empty()) throw errors::NewValidationError("short_id is required");
  log_->Info("executing reset forward rule traffic use case", "short_id", short_id);
  ForwardRule rule = LoadRuleBySID(ctx, *rules_, short_id, log_);
  rule.ResetTraffic();
  // UpdatedAt is read after ResetTraffic() has run on the loaded rule, so the store receives the
  // time the rule holds after the reset. Only the id and that time are handed over, not the whole
  // rule.
  StoreStep(log_, "failed to reset forward rule traffic", MakeFields("short_id", short_id),
            "failed to reset forward rule traffic", [&] { rules_->ResetTraffic(ctx, rule.ID(), rule.UpdatedAt()); });
  log_->Info("forward rule traffic reset successfully", "short_id", short_id);
}

}  // namespace tavok::application::forward
