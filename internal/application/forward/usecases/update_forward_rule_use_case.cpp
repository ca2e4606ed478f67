/*
 * Applies a partial change to one stored rule and decides which agents a user may name in it.
 * Execute loads the rule, works through the command on a local copy, and tests named agents, nodes
 * and ports before the copy takes them. A throw before the single save therefore drops the whole
 * change. The entry agent is settled ahead of the listen port, so the port is tested on the agent
 * the rule will have. UserAgentAccess goes from subscriptions to plans to active groups and is
 * asked only when the command carries a user. After the save, the old and new agents are compared
 * to build the notices.
 */
#include "internal/application/forward/usecases/update_forward_rule_use_case.hpp"

#include <algorithm>
#include <stdexcept>

#include "internal/application/forward/rule_targets.hpp"
#include "internal/application/forward/usecases/create_forward_rule_use_case.hpp"
#include "internal/application/forward/usecases/forward_common.hpp"
#include "internal/domain/node/repository.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::application::forward {

namespace errors = shared::errors;
using shared::logger::MakeFields;

namespace {

// True only when the agent restricts its ports and this one falls outside. An agent with no range,
// or with an empty one, accepts every port as far as this test goes.
bool RangeExcludes(const ForwardAgent& agent, std::uint16_t port) {
  return agent.AllowedPortRange() && !agent.AllowedPortRange()->IsEmpty() && !agent.AllowedPortRange()->Contains(port);
}

// A linear search, so the ids need no order and repeats do no harm; AccessibleGroupIDs promises
// neither.
bool Contains(const std::vector<std::uint64_t>& ids, std::uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// ---- agent access

UserAgentAccess::UserAgentAccess(std::shared_ptr<UserSubscriptionPlans> subscriptions,
                                 std::shared_ptr<domain::subscription::PlanRepository> plans,
                                 std::shared_ptr<ResourceGroupLookup> groups, shared::logger::LoggerPtr log)
    : subscriptions_(std::move(subscriptions)),
      plans_(std::move(plans)),
      groups_(std::move(groups)),
      log_(shared::logger::Required(std::move(log), "UserAgentAccess")) {
  // The members are tested, not the parameters, which have been moved from and are null by now.
  // The methods below dereference all three without another test.
  if (!subscriptions_) throw std::invalid_argument("UserAgentAccess: no subscription plans");
  if (!plans_) throw std::invalid_argument("UserAgentAccess: no plan repository");
  if (!groups_) throw std::invalid_argument("UserAgentAccess: no resource group lookup");
}

// A failure to read the subscriptions or the plans ends the call with an error, while a failure to
// read the groups of one plan costs only that plan's share.
std::vector<std::uint64_t> UserAgentAccess::AccessibleGroupIDs(const Context& ctx, std::uint64_t user_id) const {
  const std::vector<std::uint64_t> plan_ids = errors::WrapErrors(
      "failed to get user subscriptions", [&] { return subscriptions_->ActivePlanIDs(ctx, user_id); });
  // Without a plan there can be no group, so the plan store is not asked.
  if (plan_ids.empty()) return {};
  const auto plans = errors::WrapErrors("failed to get plans", [&] { return plans_->GetByIDs(ctx, plan_ids); });
  std::vector<std::uint64_t> out;
  for (const auto& plan : plans) {
    // Null entries in the answer are tolerated, and plans of another kind grant no agents.
    if (!plan || !plan->PlanType().IsForward()) continue;
    std::vector<GroupRef> groups;
    // A failed lookup narrows access and never widens it: with plans 3 and 5 where only 5 can be
    // read, the user keeps the groups of 5 and is refused agents found only in those of 3.
    if (auto failure = errors::Capture([&] { groups = groups_->GetByPlanID(ctx, plan->ID()); })) {
      log_->Warn("failed to get resource groups for plan", "plan_id", plan->ID(), "error", failure);
      continue;
    }
    for (const auto& g : groups) {
      // A group shared by two plans is added twice.
      if (g.Active) out.push_back(g.ID);
    }
  }
  return out;
}

// Returns quietly only when the agent's group is among the user's. The groups are fetched before
// the agent is looked at, so a store failure is reported as such even for an agent that has no
// group.
void UserAgentAccess::Check(const Context& ctx, std::uint64_t user_id, const ForwardAgent& agent) const {
  const auto accessible =
      errors::WrapErrors("failed to get accessible groups", [&] { return AccessibleGroupIDs(ctx, user_id); });
  // Has to come before the dereferences of GroupID below.
  if (!agent.GroupID()) {
    log_->Warn("user attempted to access agent without group", "user_id", user_id, "agent_id", agent.SID());
    throw errors::NewForbiddenError("agent is not accessible to user");
  }
  if (Contains(accessible, *agent.GroupID())) return;
  log_->Warn("user attempted to access unauthorized agent", "user_id", user_id, "agent_id", agent.SID(), "group_id",
             *agent.GroupID());
  throw errors::NewForbiddenError("user does not have access to this agent");
}

// ---- update

UpdateForwardRuleUseCase::UpdateForwardRuleUseCase(
    std::shared_ptr<domain::forward::Repository> rules, std::shared_ptr<domain::forward::AgentRepository> agents,
    std::shared_ptr<domain::node::NodeRepository> nodes, std::shared_ptr<ResourceGroupLookup> groups,
    std::shared_ptr<domain::subscription::PlanRepository> plans, std::shared_ptr<UserAgentAccess> access,
    std::shared_ptr<ConfigSyncNotifier> notifier, TaskRunner run, shared::logger::LoggerPtr log)
    : rules_(std::move(rules)),
      agents_(std::move(agents)),
      nodes_(std::move(nodes)),
      groups_(std::move(groups)),
      plans_(std::move(plans)),
      access_(std::move(access)),
      notifier_(std::move(notifier)),
      run_(std::move(run)),
      log_(shared::logger::Required(std::move(log), "UpdateForwardRuleUseCase")) {
  // Execute and CheckAccess dereference these without further tests, so a missing one must stop
  // construction and not the first update.
  if (!rules_) throw std::invalid_argument("UpdateForwardRuleUseCase: no rule repository");
  if (!agents_) throw std::invalid_argument("UpdateForwardRuleUseCase: no agent repository");
  if (!nodes_) throw std::invalid_argument("UpdateForwardRuleUseCase: no node repository");
  if (!groups_) throw std::invalid_argument("UpdateForwardRuleUseCase: no resource group lookup");
  if (!plans_) throw std::invalid_argument("UpdateForwardRuleUseCase: no plan repository");
  if (!access_) throw std::invalid_argument("UpdateForwardRuleUseCase: no agent access");
  if (!notifier_) throw std::invalid_argument("UpdateForwardRuleUseCase: no config sync notifier");
  if (!run_) throw std::invalid_argument("UpdateForwardRuleUseCase: no task runner");
}

// The user comes from the command alone and is not inferred from the rule's owner, so a caller
// acting for a user must fill in UserID.
void UpdateForwardRuleUseCase::CheckAccess(const Context& ctx, const UpdateForwardRuleCommand& cmd,
                                           const ForwardAgent& agent) const {
  if (!cmd.UserID) return;
  access_->Check(ctx, *cmd.UserID, agent);
}

// Each section reads the rule as the sections before it left it, so moving one changes what the
// later ones compare against. A new field needs its setter above Validate.
void UpdateForwardRuleUseCase::Execute(const Context& ctx, const UpdateForwardRuleCommand& cmd) const {
  if (cmd.ShortID.empty()) throw errors::NewValidationError("short_id is required");
  log_->Info("executing update forward rule use case", "short_id", ::tavok::shared::utils::Echo(cmd.ShortID));
  ForwardRule rule = LoadRuleBySID(ctx, *rules_, cmd.ShortID, log_);

  // Taken before anything changes, because the notices at the end need them to find the agents the
  // rule has left. The chain is a copy of its own, so replacing the rule's list does not touch it.
  const std::uint64_t old_entry = rule.AgentID();
  const std::uint64_t old_exit = rule.ExitAgentID();
  const std::vector<std::uint64_t> old_chain = rule.ChainAgentIDs();

  // The remark is tested here with the name although it is set near the end, which puts both text
  // tests ahead of the lookups of agents and nodes.
  shared::utils::CheckChangedText(shared::utils::TextRule::Name, "name", cmd.Name, rule.Name());
  shared::utils::CheckChangedText(shared::utils::TextRule::FreeText, "remark", cmd.Remark, rule.Remark());
  if (cmd.Name) Mutate([&] { rule.UpdateName(*cmd.Name); });

  if (cmd.AgentShortID) {
    const ForwardAgent agent = RequireAgent(ctx, *agents_, *cmd.AgentShortID, log_, "failed to get agent",
                                            "agent_short_id", "failed to validate agent", "forward agent");
    CheckAccess(ctx, cmd, agent);
    // The port the rule will end up with, so that agent and port are tested as a pair. For a rule
    // on 8080, sending agent B with port 9000 tests 9000 on B, and sending B alone tests 8080 on
    // B.
    const std::uint16_t port = cmd.ListenPort.value_or(rule.ListenPort());
    if (RangeExcludes(agent, port)) {
      throw errors::NewValidationError("listen port " + std::to_string(port) + " is not allowed for agent " +
                                       *cmd.AgentShortID + ", allowed ranges: " + AllowedRangesText(agent));
    }
    // Naming the agent the rule already has needs no question here: if the port changes as well,
    // the listen port section asks it.
    if (agent.ID() != rule.AgentID()) {
      const bool in_use = StoreStep(log_, "failed to check listen port on new agent",
                                    MakeFields("agent_id", agent.ID(), "port", port), "failed to check listen port",
                                    [&] { return rules_->IsPortInUseByAgent(ctx, agent.ID(), port, rule.ID()); });
      if (in_use) {
        throw errors::NewConflictError("listen port is already in use on target agent", std::to_string(port));
      }
    }
    // Done before the listen port section, which puts its questions to rule.AgentID().
    Mutate([&] { rule.UpdateAgentID(agent.ID()); });
  }

  if (cmd.ExitAgentShortID) {
    const ForwardAgent exit =
        RequireAgent(ctx, *agents_, *cmd.ExitAgentShortID, log_, "failed to get exit agent", "exit_agent_short_id",
                     "failed to validate exit agent", "exit forward agent");
    CheckAccess(ctx, cmd, exit);
    Mutate([&] { rule.UpdateExitAgentID(exit.ID()); });
  }

  // The ids keep the order of the command, and the rule takes the list only after each agent in it
  // was found and allowed. One bad id leaves the old chain whole.
  if (cmd.ChainAgentShortIDs) {
    std::vector<std::uint64_t> ids;
    for (const std::string& sid : *cmd.ChainAgentShortIDs) {
      const ForwardAgent a = RequireAgent(ctx, *agents_, sid, log_, "failed to get chain agent", "chain_agent_short_id",
                                          "failed to validate chain agent", "chain forward agent");
      CheckAccess(ctx, cmd, a);
      ids.push_back(a.ID());
    }
    Mutate([&] { rule.UpdateChainAgentIDs(std::move(ids)); });
  }

  // The command is keyed by public id and the rule by internal id, so each hop is looked up to
  // build the new map. Only hops named in the command are in it.
  if (cmd.ChainPortConfig) {
    domain::forward::PortMap ports;
    for (const auto& [sid, port] : *cmd.ChainPortConfig) {
      const ForwardAgent hop = RequireAgent(
          ctx, *agents_, sid, log_, "failed to get chain agent for port config", "chain_agent_short_id",
          "failed to validate chain agent in chain_port_config", "chain forward agent in chain_port_config");
      CheckAccess(ctx, cmd, hop);
      if (RangeExcludes(hop, port)) {
        throw errors::NewValidationError("listen port " + std::to_string(port) + " is not allowed for chain agent " +
                                         sid + ", allowed ranges: " + AllowedRangesText(hop));
      }
      // A hop that keeps its stored port is not asked about again: with 7000 stored, sending 7000
      // skips the query and sending 7001 makes it. The range test above runs either way, since an
      // agent's range can change after a rule was stored.
      const auto current = rule.ChainPortConfig().find(hop.ID());
      if (current == rule.ChainPortConfig().end() || current->second != port) {
        const bool in_use =
            StoreStep(log_, "failed to check chain agent port", MakeFields("chain_agent_id", hop.ID(), "port", port),
                      "failed to check chain agent port",
                      [&] { return rules_->IsPortInUseByAgent(ctx, hop.ID(), port, rule.ID()); });
        if (in_use) {
          throw errors::NewConflictError(
              "listen port " + std::to_string(port) + " is already in use on chain agent " + sid, std::to_string(port));
        }
      }
      ports[hop.ID()] = port;
    }
    Mutate([&] { rule.UpdateChainPortConfig(std::move(ports)); });
  }

  if (cmd.TunnelHops) Mutate([&] { rule.UpdateTunnelHops(*cmd.TunnelHops); });

  if (cmd.ListenPort) {
    const std::uint16_t port = *cmd.ListenPort;
    // Sending the stored port again skips both tests. When the agent changed too, rule.AgentID()
    // is already the new one here.
    if (port != rule.ListenPort()) {
      const bool in_use = StoreStep(log_, "failed to check listen port",
                                    MakeFields("agent_id", rule.AgentID(), "port", port), "failed to check listen port",
                                    [&] { return rules_->IsPortInUseByAgent(ctx, rule.AgentID(), port, rule.ID()); });
      if (in_use) throw errors::NewConflictError("listen port is already in use on this agent", std::to_string(port));
      const auto entry = StoreStep(log_, "failed to get agent for port validation",
                                   MakeFields("agent_id", rule.AgentID()), "failed to validate agent", [&] {
                                     // Both ways lead to the same agent, as the rule took over the
                                     // id of the named agent further up.
                                     return cmd.AgentShortID ? agents_->GetBySID(ctx, *cmd.AgentShortID)
                                                             : agents_->GetByID(ctx, rule.AgentID());
                                   });
      if (entry && RangeExcludes(*entry, port)) {
        throw errors::NewValidationError(
            "listen port " + std::to_string(port) +
            " is not allowed for this agent, allowed ranges: " + AllowedRangesText(*entry));
      }
    }
    Mutate([&] { rule.UpdateListenPort(port); });
  }

  // Three separate cases: a node id points the rule at that node, an empty one clears the node,
  // and address or port are read only when no node id was sent at all. A command with both a node
  // and an address has its address ignored.
  if (cmd.TargetNodeSID && !cmd.TargetNodeSID->empty()) {
    const std::string& sid = *cmd.TargetNodeSID;
    const auto node = StoreStep(log_, "failed to get target node", MakeFields("target_node_sid", sid),
                                "failed to validate target node", [&] { return nodes_->GetBySID(ctx, sid); });
    if (!node) {
      log_->Warn("target node not found", "target_node_sid", ::tavok::shared::utils::Echo(sid));
      throw errors::NewNotFoundError("node", ::tavok::shared::utils::Echo(sid));
    }
    // An absent owner and owner 0 both mean a system rule. A rule of user 7 takes only nodes owned
    // by 7; a system rule takes only nodes that no user owns. The owner is the rule's, not
    // cmd.UserID, so changes by administrators are held to it too.
    if (rule.UserID().value_or(0) != 0) {
      if (!node->IsOwnedBy(*rule.UserID())) {
        log_->Warn("user rule cannot target node not owned by user", "user_id", *rule.UserID(), "target_node_sid", sid);
        throw errors::NewForbiddenError("user rules can only target nodes owned by the same user");
      }
    } else if (node->IsUserOwned()) {
      log_->Warn("system rule cannot target user-owned node", "target_node_sid", sid);
      throw errors::NewForbiddenError("system rules cannot target user-owned nodes");
    }
    Mutate([&] { rule.UpdateTargetNodeID(node->ID()); });
  } else if (cmd.TargetNodeSID) {
    Mutate([&] { rule.UpdateTargetNodeID(std::nullopt); });
  } else if (cmd.TargetAddress || cmd.TargetPort) {
    // Address and port are set as a pair, so the half that was not sent is filled in from the
    // rule: a stored port of 80 stays when only a new address arrives.
    const std::string address = cmd.TargetAddress.value_or(rule.TargetAddress());
    const std::uint16_t port = cmd.TargetPort.value_or(rule.TargetPort());
    Mutate([&] { rule.UpdateTarget(address, port); });
  }

  // These fields need no lookup. The rule as a whole is judged only after the last of them is in.
  if (cmd.IPVersion) Mutate([&] { rule.UpdateIPVersion(*cmd.IPVersion); });
  if (cmd.BindIP) Mutate([&] { rule.UpdateBindIP(*cmd.BindIP); });
  if (cmd.Protocol) Mutate([&] { rule.UpdateProtocol(*cmd.Protocol); });
  if (cmd.TunnelType) Mutate([&] { rule.UpdateTunnelType(*cmd.TunnelType); });
  if (cmd.TrafficMultiplier) Mutate([&] { rule.UpdateTrafficMultiplier(*cmd.TrafficMultiplier); });
  if (cmd.SortOrder) Mutate([&] { rule.UpdateSortOrder(*cmd.SortOrder); });
  if (cmd.Remark) Mutate([&] { rule.UpdateRemark(*cmd.Remark); });

  if (cmd.GroupSIDs) {
    // The rule keeps internal group ids, as it does for agents and nodes, so the public ids are
    // resolved before it is touched.
    std::vector<std::uint64_t> ids = ResolveRuleGroups(ctx, groups_.get(), *plans_, *cmd.GroupSIDs, log_);
    rule.SetGroupIDs(std::move(ids));
  }

  // Judges the fields together and therefore has to wait for the last setter; run earlier, it
  // would see a rule that is only half changed.
  Mutate([&] { rule.Validate(); });

  // The rule as it will be stored must not aim a shared relay at its own
  // network, whichever field moved its target (address, node, IP version).
  if (TargetIsJudged(rule)) {
    if (const auto target = RuleTargets(nodes_).EffectiveTarget(ctx, rule)) {
      if (auto refusal = HeldBack(rule, *target)) {
        log_->Warn("refused internal target", "short_id", cmd.ShortID, "target", refusal->Details());
        throw *refusal;
      }
    }
  }

  try {
    rules_->Update(ctx, rule);
  } catch (...) {
    // A rule deleted or changed meanwhile is the asker's to retry.
    if (!errors::IsRefusal(std::current_exception())) {
      log_->Error("failed to update forward rule", "short_id", ::tavok::shared::utils::Echo(cmd.ShortID), "error",
                  std::current_exception());
    }
    // Deleted since it was read: nothing was written, and nobody is told.
    if (errors::IsNotFoundError(std::current_exception()))
      throw errors::NewNotFoundError("forward rule", ::tavok::shared::utils::Echo(cmd.ShortID));
    errors::Wrap("failed to update forward rule");
  }
  log_->Info("forward rule updated successfully", "short_id", cmd.ShortID);

  // The change of a disabled rule is stored, but its agents are told nothing.
  if (!rule.IsEnabled() || !notifier_) return;
  std::vector<RuleAgentNotice> notices;
  notices.push_back({rule.AgentID(), kChangeUpdated, "config sync notification skipped for entry agent"});
  // For an entry moved from agent 3 to agent 8, 8 is told to update and 3 to remove.
  if (rule.AgentID() != old_entry) {
    notices.push_back({old_entry, kChangeRemoved, "config sync notification skipped for original entry agent"});
  }
  // Which other agents matter depends on the type: entry rules have an exit, chain rules have
  // hops, and for other types only the entry agents are told. An exit id of 0 means there is none.
  if (rule.RuleType().IsEntry()) {
    if (rule.ExitAgentID() != 0) {
      notices.push_back({rule.ExitAgentID(), kChangeUpdated, "config sync notification skipped for exit agent"});
    }
    // An unchanged exit gets its update and no removal, and an old exit of 0 leaves nobody to
    // tell.
    if (old_exit != 0 && old_exit != rule.ExitAgentID()) {
      notices.push_back({old_exit, kChangeRemoved, "config sync notification skipped for original exit agent"});
    }
  } else if (rule.RuleType().RequiresChainAgents()) {
    for (const std::uint64_t id : rule.ChainAgentIDs()) {
      notices.push_back({id, kChangeUpdated, "config sync notification skipped for chain agent"});
    }
    // Compared by membership, so a mere reordering removes nobody. From chain 2, 3, 4 to chain 3,
    // 4, 6, the agents 3, 4 and 6 are told to update and 2 to remove.
    for (const std::uint64_t id : old_chain) {
      if (!Contains(rule.ChainAgentIDs(), id)) {
        notices.push_back({id, kChangeRemoved, "config sync notification skipped for removed chain agent"});
      }
    }
  }
  NotifyAfterCommit(ctx, notifier_, run_, log_, rule.SID(), std::move(notices), false);
}

}  // namespace tavok::application::forward
