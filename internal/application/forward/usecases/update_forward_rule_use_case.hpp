#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/application/forward/ports.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::domain::node {
class NodeRepository;
}
namespace tavok::domain::subscription {
class PlanRepository;
}

namespace tavok::application::forward {

// A change of a rule; an absent field leaves its value alone. Agents, node
// and groups by public id (prefix included).
struct UpdateForwardRuleCommand {
  std::string ShortID;
  // The user the change is made for: every agent it names must be one of
  // that user's. Absent for administrators.
  std::optional<std::uint64_t> UserID;
  std::optional<std::string> Name;
  std::optional<std::string> AgentShortID;
  std::optional<std::string> ExitAgentShortID;
  std::optional<std::vector<std::string>> ChainAgentShortIDs;  // present and empty: replace with none
  std::optional<std::map<std::string, std::uint16_t>> ChainPortConfig;
  std::optional<std::int64_t> TunnelHops;
  std::optional<std::string> TunnelType;
  std::optional<std::uint16_t> ListenPort;
  std::optional<std::string> TargetAddress;
  std::optional<std::uint16_t> TargetPort;
  std::optional<std::string> TargetNodeSID;  // present and empty: drop the node target
  std::optional<std::string> BindIP;
  std::optional<std::string> IPVersion;
  std::optional<std::string> Protocol;
  std::optional<double> TrafficMultiplier;
  std::optional<std::int64_t> SortOrder;
  std::optional<std::string> Remark;
  std::optional<std::vector<std::string>> GroupSIDs;  // present and empty: no groups
};

// Which agents a user may name in rules: those in an active resource group
// of a "forward" plan of one of the user's usable (active or trialing)
// subscriptions.
class UserAgentAccess {
 public:
  UserAgentAccess(std::shared_ptr<UserSubscriptionPlans> subscriptions,
                  std::shared_ptr<domain::subscription::PlanRepository> plans,
                  std::shared_ptr<ResourceGroupLookup> groups, shared::logger::LoggerPtr log);

  // Ids of the groups that give the user access; repeats possible.
  std::vector<std::uint64_t> AccessibleGroupIDs(const Context& ctx, std::uint64_t user_id) const;
  // Throws forbidden "agent is not accessible to user" (agent in no group)
  // or "user does not have access to this agent".
  void Check(const Context& ctx, std::uint64_t user_id, const domain::forward::ForwardAgent& agent) const;

 private:
  std::shared_ptr<UserSubscriptionPlans> subscriptions_;
  std::shared_ptr<domain::subscription::PlanRepository> plans_;
  std::shared_ptr<ResourceGroupLookup> groups_;
  shared::logger::LoggerPtr log_;
};

// Changes one rule in place: every named agent, node, group and port is
// tested, the changes go through the rule's own checks, and the rule is
// saved once. An enabled rule's agents (and the agents it left) are told
// after the save, on a task of their own; inside a caller's transaction,
// only after its commit.
class UpdateForwardRuleUseCase {
 public:
  UpdateForwardRuleUseCase(std::shared_ptr<domain::forward::Repository> rules,
                           std::shared_ptr<domain::forward::AgentRepository> agents,
                           std::shared_ptr<domain::node::NodeRepository> nodes,
                           std::shared_ptr<ResourceGroupLookup> groups,
                           std::shared_ptr<domain::subscription::PlanRepository> plans,
                           std::shared_ptr<UserAgentAccess> access, std::shared_ptr<ConfigSyncNotifier> notifier,
                           TaskRunner run, shared::logger::LoggerPtr log);

  void Execute(const Context& ctx, const UpdateForwardRuleCommand& cmd) const;

 private:
  void CheckAccess(const Context& ctx, const UpdateForwardRuleCommand& cmd,
                   const domain::forward::ForwardAgent& agent) const;

  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<domain::node::NodeRepository> nodes_;
  std::shared_ptr<ResourceGroupLookup> groups_;
  std::shared_ptr<domain::subscription::PlanRepository> plans_;
  std::shared_ptr<UserAgentAccess> access_;
  std::shared_ptr<ConfigSyncNotifier> notifier_;
  TaskRunner run_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::forward
