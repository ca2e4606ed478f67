#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/forward/ports.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::domain::node {
class NodeRepository;
}
namespace tavok::domain::subscription {
class PlanRepository;
}
namespace tavok::shared::db {
class TransactionManager;
}

namespace tavok::application::forward {

// A new rule; agents, node and groups by public id (prefix included).
struct CreateForwardRuleCommand {
  std::string AgentShortID;
  std::optional<std::uint64_t> UserID;  // absent or 0: a system rule
  std::string RuleType;
  std::string ExitAgentShortID;
  std::vector<std::string> ChainAgentShortIDs;
  std::map<std::string, std::uint16_t> ChainPortConfig;
  std::optional<std::int64_t> TunnelHops;
  std::string TunnelType;
  std::string Name;
  std::uint16_t ListenPort = 0;  // 0: assign a free port
  std::string TargetAddress;
  std::uint16_t TargetPort = 0;
  std::string TargetNodeSID;
  std::string BindIP;
  std::string IPVersion;
  std::string Protocol;
  std::optional<double> TrafficMultiplier;
  std::optional<std::int64_t> SortOrder;
  std::string Remark;
  std::vector<std::string> GroupSIDs;
};

// The stored rule; agents and node by internal id. JSON: exit_agent_id,
// target_address, target_port and target_node_id are left out when empty.
struct CreateForwardRuleResult {
  std::string ID;
  std::uint64_t AgentID = 0;
  std::string RuleType;
  std::uint64_t ExitAgentID = 0;
  std::string Name;
  std::uint16_t ListenPort = 0;
  std::string TargetAddress;
  std::uint16_t TargetPort = 0;
  std::optional<std::uint64_t> TargetNodeID;
  std::string IPVersion;
  std::string Protocol;
  std::string Status;
  std::string CreatedAt;
};

void to_json(nlohmann::ordered_json& j, const CreateForwardRuleResult& r);

// Draws up to 100 ports, each uniform over the agent's allowed ranges (or
// 10000..60000 for an agent without ranges), and answers the first one no
// rule uses on the agent. Nothing is reserved. Throws "failed to check port
// availability: <cause>" or the validation error "failed to find available
// port after maximum attempts".
std::uint16_t AssignAvailablePort(const Context& ctx, domain::forward::Repository& rules,
                                  const domain::forward::ForwardAgent& agent);

// What sets the rule of a user or a subscription apart from an
// administrator's: every agent it names must be one the owner may use, its
// target node must be the owner's and its target address must not reach
// the relay's own network; it joins no resource group; and the owner's rule
// limit is tested again in the transaction that inserts it, with the
// owner's other creations held back meanwhile.
struct OwnerRulePolicy {
  std::uint64_t UserID = 0;
  // The subscription the rule is bound to; Bind chooses it from the entry
  // agent when it is not given.
  std::optional<std::uint64_t> SubscriptionID;
  std::function<std::optional<std::uint64_t>(const domain::forward::ForwardAgent& entry)> Bind;
  // Throws the refusal of an agent the owner may not use.
  std::function<void(const domain::forward::ForwardAgent& agent)> CheckAgent;
  // Run inside the inserting transaction, after the owner is held; throws
  // the refusal of a rule beyond the limit.
  std::function<void(const Context& tx_ctx)> CheckLimit;
  // An automatically chosen port that loses an insert race is drawn again
  // (3 attempts in all).
  bool RetryAutoPort = false;
};

// Creates a rule for an administrator (and, with a UserID, the one step the
// user flows share): every public id resolved, ports tested against the
// agents' ranges and the ports taken on them, stored "disabled", so nothing
// is pushed. Nothing is written before the final insert.
class CreateForwardRuleUseCase {
 public:
  CreateForwardRuleUseCase(std::shared_ptr<domain::forward::Repository> rules,
                           std::shared_ptr<domain::forward::AgentRepository> agents,
                           std::shared_ptr<domain::node::NodeRepository> nodes,
                           std::shared_ptr<ResourceGroupLookup> groups,
                           std::shared_ptr<domain::subscription::PlanRepository> plans, shared::logger::LoggerPtr log,
                           std::shared_ptr<shared::db::TransactionManager> tx);

  CreateForwardRuleResult Execute(const Context& ctx, const CreateForwardRuleCommand& cmd) const;
  // The same for a user's or a subscription's rule; cmd.UserID and
  // cmd.GroupSIDs are not read.
  CreateForwardRuleResult Execute(const Context& ctx, const CreateForwardRuleCommand& cmd,
                                  const OwnerRulePolicy& owner) const;

 private:
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<domain::node::NodeRepository> nodes_;
  std::shared_ptr<ResourceGroupLookup> groups_;
  std::shared_ptr<domain::subscription::PlanRepository> plans_;
  shared::logger::LoggerPtr log_;
  std::shared_ptr<shared::db::TransactionManager> tx_;

  CreateForwardRuleResult Create(const Context& ctx, const CreateForwardRuleCommand& cmd,
                                 const OwnerRulePolicy* owner) const;
  void Insert(const Context& ctx, domain::forward::ForwardRule& rule, const OwnerRulePolicy* owner) const;
};

// The shape tests of a create command, before anything is built: required
// fields, known type and protocol, the agents and target each type needs.
// chain_ports: the resolved port map (agent id to port). Throws validation
// errors.
void ValidateCreateCommand(const CreateForwardRuleCommand& cmd, const std::optional<std::uint64_t>& target_node_id,
                           const std::vector<std::uint64_t>& chain_agent_ids,
                           const domain::forward::PortMap& chain_ports);

// The resource groups a rule may join, by public id, in the given order
// (repeats kept): "rg" prefix, existing, not of a "forward" plan. Shared by
// create and update.
std::vector<std::uint64_t> ResolveRuleGroups(const Context& ctx, ResourceGroupLookup* groups,
                                             domain::subscription::PlanRepository& plans,
                                             const std::vector<std::string>& group_sids,
                                             const shared::logger::LoggerPtr& log);

}  // namespace tavok::application::forward
