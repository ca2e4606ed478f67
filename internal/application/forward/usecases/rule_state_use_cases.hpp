#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/application/forward/ports.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
class TransactionManager;
}
namespace tavok::application::forward {
class RuleTargets;
}

// Whether a rule runs, its removal, its place among the owner's rules and
// its traffic counters. Ownership is settled before these run. Inside a
// caller's transaction, the pushes to agents and the traffic clean-up wait
// for its commit and are dropped with a rollback.
namespace tavok::application::forward {

// Enables (or, with enable false, disables) a rule and tells each of its
// agents ("added" / "removed") on a task of its own, also when the rule
// already had that status. A rule is switched on only while its target
// node exists and, for the rules of users and subscriptions, its target is
// public (RuleTargets::CheckEnable, 400 otherwise).
class SetForwardRuleStatusUseCase {
 public:
  // targets: required to enable; throws std::invalid_argument without.
  SetForwardRuleStatusUseCase(bool enable, std::shared_ptr<domain::forward::Repository> rules,
                              std::shared_ptr<const RuleTargets> targets, std::shared_ptr<ConfigSyncNotifier> notifier,
                              TaskRunner run, shared::logger::LoggerPtr log);
  void Execute(const Context& ctx, const std::string& short_id) const;

 private:
  bool enable_;
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<const RuleTargets> targets_;
  std::shared_ptr<ConfigSyncNotifier> notifier_;
  TaskRunner run_;
  shared::logger::LoggerPtr log_;
};

class EnableForwardRuleUseCase : public SetForwardRuleStatusUseCase {
 public:
  EnableForwardRuleUseCase(std::shared_ptr<domain::forward::Repository> rules,
                           std::shared_ptr<const RuleTargets> targets, std::shared_ptr<ConfigSyncNotifier> notifier,
                           TaskRunner run, shared::logger::LoggerPtr log)
      : SetForwardRuleStatusUseCase(true, std::move(rules), std::move(targets), std::move(notifier), std::move(run),
                                    std::move(log)) {}
};

class DisableForwardRuleUseCase : public SetForwardRuleStatusUseCase {
 public:
  DisableForwardRuleUseCase(std::shared_ptr<domain::forward::Repository> rules,
                            std::shared_ptr<ConfigSyncNotifier> notifier, TaskRunner run, shared::logger::LoggerPtr log)
      : SetForwardRuleStatusUseCase(false, std::move(rules), nullptr, std::move(notifier), std::move(run),
                                    std::move(log)) {}
};

// Soft-deletes a rule, drops its traffic record (a failure there is only
// logged) and, when the rule was enabled, tells its agents "removed".
class DeleteForwardRuleUseCase {
 public:
  DeleteForwardRuleUseCase(std::shared_ptr<domain::forward::Repository> rules,
                           std::shared_ptr<ForwardTrafficCache> traffic, std::shared_ptr<ConfigSyncNotifier> notifier,
                           TaskRunner run, shared::logger::LoggerPtr log);
  void Execute(const Context& ctx, const std::string& short_id) const;

 private:
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<ForwardTrafficCache> traffic_;
  std::shared_ptr<ConfigSyncNotifier> notifier_;
  TaskRunner run_;
  shared::logger::LoggerPtr log_;
};

struct RuleOrder {
  std::string RuleSID;
  std::int64_t SortOrder = 0;
};

struct ReorderForwardRulesCommand {
  std::vector<RuleOrder> RuleOrders;
  std::optional<std::uint64_t> UserID;          // only this user's rules
  std::optional<std::uint64_t> SubscriptionID;  // only this subscription's rules
};

// Sets the sort orders of several rules in one transaction: one rule that
// is missing or not the caller's changes none. A later item for the same
// rule wins. Nothing is pushed.
class ReorderForwardRulesUseCase {
 public:
  ReorderForwardRulesUseCase(std::shared_ptr<domain::forward::Repository> rules,
                             std::shared_ptr<shared::db::TransactionManager> tx, shared::logger::LoggerPtr log);
  void Execute(const Context& ctx, const ReorderForwardRulesCommand& cmd) const;

 private:
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<shared::db::TransactionManager> tx_;
  shared::logger::LoggerPtr log_;
};

// Sets both traffic counters of a rule to 0; nothing else is written and
// nothing pushed.
class ResetForwardRuleTrafficUseCase {
 public:
  ResetForwardRuleTrafficUseCase(std::shared_ptr<domain::forward::Repository> rules, shared::logger::LoggerPtr log);
  void Execute(const Context& ctx, const std::string& short_id) const;

 private:
  std::shared_ptr<domain::forward::Repository> rules_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::forward
