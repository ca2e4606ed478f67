/*
 * Creates one forward rule from a command that names agents, nodes and groups by public id. Create
 * first resolves those names to internal ids, picks or checks the listen port, and validates the
 * whole, writing nothing so far; it then builds the rule and stores it through Insert. The two
 * Execute methods share this path and differ in the owner policy, which adds agent checks, a rule
 * limit, a subscription and retries. Port checks before the insert give early, readable errors but
 * reserve nothing, so the insert can still meet a conflict.
 */
#include "internal/application/forward/usecases/create_forward_rule_use_case.hpp"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "internal/application/forward/rule_targets.hpp"
#include "internal/application/forward/usecases/forward_common.hpp"
#include "internal/domain/node/repository.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/random.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::application::forward {

namespace errors = shared::errors;
namespace vo = domain::forward::valueobjects;
using shared::logger::MakeFields;

namespace {

// Bounds the search, so an agent whose ports are nearly all taken gets an error instead of an
// endless loop. As draws are random, the search may give up while a free port remains.
constexpr int kMaxPortDraws = 100;
constexpr std::uint16_t kAutoPortBase = 10000;
// The span counts both ends: 60000 - 10000 + 1 = 50001. The largest draw, 50000, gives port 60000,
// which still fits a uint16_t.
constexpr std::uint64_t kAutoPortSpan = 50001;  // 10000..60000

// An absent range and an empty one are treated alike: the port is then drawn from the default
// span.
bool HasRanges(const ForwardAgent& agent) { return agent.AllowedPortRange() && !agent.AllowedPortRange()->IsEmpty(); }

// The target test of one rule type: exactly one of an address target and a
// node target.
void CheckTarget(const CreateForwardRuleCommand& cmd, const std::optional<std::uint64_t>& target_node_id) {
  // Half a pair counts as no address: with an address, port 0 and no node, the command is refused
  // as having no target.
  const bool has_address = !cmd.TargetAddress.empty() && cmd.TargetPort != 0;
  const bool has_node = target_node_id.value_or(0) != 0;
  if (has_address && has_node) {
    throw errors::NewValidationError("target_address+target_port and target_node_id are mutually exclusive for " +
                                     cmd.RuleType + " forward");
  }
  if (!has_address && !has_node) {
    throw errors::NewValidationError("either target_address+target_port or target_node_id is required for " +
                                     ::tavok::shared::utils::Echo(cmd.RuleType) + " forward");
  }
}

// The limit comes from kMaxChainAgents while the message spells out 10, so the two have to be
// changed together.
void CheckChain(const CreateForwardRuleCommand& cmd) {
  if (cmd.ChainAgentShortIDs.empty()) {
    throw errors::NewValidationError("chain_agent_ids is required for " + ::tavok::shared::utils::Echo(cmd.RuleType) +
                                     " forward (at least 1 intermediate agent)");
  }
  if (cmd.ChainAgentShortIDs.size() > domain::forward::kMaxChainAgents) {
    throw errors::NewValidationError(cmd.RuleType + " forward supports maximum 10 intermediate agents");
  }
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// sent. Zero, empty or absent optional values leave their key out instead of being written as null
// or 0.
void to_json(nlohmann::ordered_json& j, const CreateForwardRuleResult& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.ID;
  j["agent_id"] = r.AgentID;
  j["rule_type"] = r.RuleType;
  if (r.ExitAgentID != 0) j["exit_agent_id"] = r.ExitAgentID;
  j["name"] = r.Name;
  j["listen_port"] = r.ListenPort;
  if (!r.TargetAddress.empty()) j["target_address"] = r.TargetAddress;
  if (r.TargetPort != 0) j["target_port"] = r.TargetPort;
  if (r.TargetNodeID) j["target_node_id"] = *r.TargetNodeID;
  j["ip_version"] = r.IPVersion;
  j["protocol"] = r.Protocol;
  j["status"] = r.Status;
  j["created_at"] = r.CreatedAt;
}

// Draws random ports until one is allowed and free on the agent. Nothing is reserved: the port may
// be taken between this check and the insert, which is why Create can ask for another one after a
// conflict.
std::uint16_t AssignAvailablePort(const Context& ctx, domain::forward::Repository& rules, const ForwardAgent& agent) {
  const bool ranged = HasRanges(agent);
  for (int attempt = 0; attempt < kMaxPortDraws; ++attempt) {
    const std::uint16_t port =
        ranged ? agent.AllowedPortRange()->RandomPort()
               : static_cast<std::uint16_t>(kAutoPortBase + shared::utils::RandomUniform(kAutoPortSpan));
    // A draw outside the allowed ranges is thrown away without a query, but it still uses up one
    // of the 100 attempts.
    if (ranged && !agent.AllowedPortRange()->Contains(port)) continue;
    const bool in_use = errors::WrapErrors("failed to check port availability",
                                           [&] { return rules.IsPortInUseByAgent(ctx, agent.ID(), port, 0); });
    if (!in_use) return port;
  }
  throw errors::NewValidationError("failed to find available port after maximum attempts");
}

// Takes the ids already resolved from the command, so callers must look up the node and agents
// first. Tests run in a fixed order and the first failure is thrown, so a command with several
// faults reports one at a time.
void ValidateCreateCommand(const CreateForwardRuleCommand& cmd, const std::optional<std::uint64_t>& target_node_id,
                           const std::vector<std::uint64_t>& chain_agent_ids,
                           const domain::forward::PortMap& chain_ports) {
  if (cmd.Name.empty()) throw errors::NewValidationError("name is required");
  if (cmd.RuleType.empty()) throw errors::NewValidationError("rule_type is required");
  if (cmd.Protocol.empty()) throw errors::NewValidationError("protocol is required");
  const vo::ForwardRuleType type(cmd.RuleType);
  if (!type.IsValid()) {
    throw errors::NewValidationError("invalid rule_type: " + ::tavok::shared::utils::Echo(cmd.RuleType) +
                                     ", must be direct, entry, chain, or direct_chain");
  }
  if (!vo::ForwardProtocol(cmd.Protocol).IsValid()) {
    throw errors::NewValidationError("invalid protocol: " + ::tavok::shared::utils::Echo(cmd.Protocol) +
                                     ", must be tcp, udp or both");
  }
  if (type.IsEntry() && cmd.ExitAgentShortID.empty()) {
    throw errors::NewValidationError("exit_agent_id is required for entry forward");
  }
  if (type.IsChain() || type.IsDirectChain()) CheckChain(cmd);
  if (type.IsDirectChain()) {
    if (cmd.ChainPortConfig.empty()) {
      throw errors::NewValidationError("chain_port_config is required for direct_chain forward");
    }
    // Every intermediate agent needs its own listen port: with chain agents 7 and 9 and a port for
    // 7 alone, the command is refused naming 9. Create has already refused ports for agents
    // outside the chain, so after this loop the ports and the chain cover the same agents.
    for (const std::uint64_t id : chain_agent_ids) {
      if (!chain_ports.contains(id)) {
        throw errors::NewValidationError(
            "chain_port_config must provide listen port for all chain agents (missing agent_id: " + std::to_string(id) +
            ")");
      }
    }
  }
  CheckTarget(cmd, target_node_id);
}

// Returns the internal ids in the order given, or throws at the first id that cannot be used, so
// there is never a partial list. An empty input gives an empty result without touching the stores.
std::vector<std::uint64_t> ResolveRuleGroups(const Context& ctx, ResourceGroupLookup* groups,
                                             domain::subscription::PlanRepository& plans,
                                             const std::vector<std::string>& group_sids, const LoggerPtr& log) {
  std::vector<std::uint64_t> ids;
  for (const std::string& sid : group_sids) {
    if (!HasIDPrefix(sid, "rg"))
      throw errors::NewValidationError("invalid resource group ID format: " + ::tavok::shared::utils::Echo(sid));
    std::optional<GroupRef> group;
    // Without a lookup no group can be found, so any well-formed id ends in the not-found error
    // below.
    if (groups != nullptr) {
      group = StoreStep(log, "failed to get resource group", MakeFields("group_sid", ::tavok::shared::utils::Echo(sid)),
                        "failed to validate resource group", [&] { return groups->GetBySID(ctx, sid); });
    }
    if (!group) throw errors::NewNotFoundError("resource group", ::tavok::shared::utils::Echo(sid));
    const auto plan =
        StoreStep(log, "failed to get plan for resource group", MakeFields("plan_id", group->PlanID),
                  "failed to validate resource group plan", [&] { return plans.GetByID(ctx, group->PlanID); });
    // The group was found, so a missing plan means stored records that do not fit together. It is
    // raised as a general error, unlike the validation and not-found errors that answer a wrong
    // id.
    if (!plan) throw errors::Error("plan not found for resource group " + sid);
    if (plan->PlanType().IsForward()) {
      log->Warn("attempted to bind forward rule to forward plan resource group", "group_sid", sid, "plan_id",
                group->PlanID, "plan_type", plan->PlanType().String());
      throw errors::NewValidationError("resource group " + sid +
                                       " belongs to a forward plan and cannot bind forward rules");
    }
    ids.push_back(group->ID);
  }
  return ids;
}

CreateForwardRuleUseCase::CreateForwardRuleUseCase(std::shared_ptr<domain::forward::Repository> rules,
                                                   std::shared_ptr<domain::forward::AgentRepository> agents,
                                                   std::shared_ptr<domain::node::NodeRepository> nodes,
                                                   std::shared_ptr<ResourceGroupLookup> groups,
                                                   std::shared_ptr<domain::subscription::PlanRepository> plans,
                                                   shared::logger::LoggerPtr log,
                                                   std::shared_ptr<shared::db::TransactionManager> tx)
    : rules_(std::move(rules)),
      agents_(std::move(agents)),
      nodes_(std::move(nodes)),
      groups_(std::move(groups)),
      plans_(std::move(plans)),
      log_(shared::logger::Required(std::move(log), "CreateForwardRuleUseCase")),
      tx_(std::move(tx)) {
  // These tests read the members, because the parameters were moved from in the initializer list
  // and are null by now. Failing here brings a wiring mistake up at construction and not at the
  // first request.
  if (!rules_) throw std::invalid_argument("CreateForwardRuleUseCase: no rule repository");
  if (!agents_) throw std::invalid_argument("CreateForwardRuleUseCase: no agent repository");
  if (!nodes_) throw std::invalid_argument("CreateForwardRuleUseCase: no node repository");
  if (!groups_) throw std::invalid_argument("CreateForwardRuleUseCase: no resource group lookup");
  if (!plans_) throw std::invalid_argument("CreateForwardRuleUseCase: no plan repository");
  if (!tx_) throw std::invalid_argument("CreateForwardRuleUseCase: no transaction manager");
}

// Creation without an owner policy: the rule belongs to cmd.UserID if set, else to the system, and
// it may be bound to resource groups.
CreateForwardRuleResult CreateForwardRuleUseCase::Execute(const Context& ctx,
                                                          const CreateForwardRuleCommand& cmd) const {
  log_->Info("executing create forward rule use case", "name", cmd.Name, "listen_port", cmd.ListenPort);
  return Create(ctx, cmd, nullptr);
}

// Creation on behalf of an owner. The policy is passed on by address and used during this call, so
// it has to live until Execute returns.
CreateForwardRuleResult CreateForwardRuleUseCase::Execute(const Context& ctx, const CreateForwardRuleCommand& cmd,
                                                          const OwnerRulePolicy& owner) const {
  return Create(ctx, cmd, &owner);
}

// Without a limit to check, one plain insert is enough. With one, the lock, the check and the
// insert share a transaction, and an exception from CheckLimit leaves it before anything is
// inserted.
void CreateForwardRuleUseCase::Insert(const Context& ctx, ForwardRule& rule, const OwnerRulePolicy* owner) const {
  if (owner == nullptr || !owner->CheckLimit) {
    rules_->Create(ctx, rule);
    return;
  }
  tx_->RunInTransaction(ctx, [&](const Context& tx_ctx) {
    // The lock has to come before the check. With a limit of 5 and 4 rules present, two requests
    // checking side by side would each see room for one more and together leave 6.
    rules_->LockOwnerRules(tx_ctx, owner->UserID);
    owner->CheckLimit(tx_ctx);
    rules_->Create(tx_ctx, rule);
  });
}

// The order matters: lookups supply the ids that validation needs, validation precedes the target
// judgement, and Insert is the first step that writes. A throw before it therefore leaves nothing
// to undo.
CreateForwardRuleResult CreateForwardRuleUseCase::Create(const Context& ctx, const CreateForwardRuleCommand& cmd,
                                                         const OwnerRulePolicy* owner) const {
  // Applied to every agent the command names, whether entry, exit, chain or hop, so an owner
  // cannot bring in an agent through a secondary field that the policy would refuse as the entry.
  const auto check_agent = [&](const ForwardAgent& a) {
    if (owner != nullptr && owner->CheckAgent) owner->CheckAgent(a);
  };

  // Entry agent and its listen port.
  if (cmd.AgentShortID.empty()) throw errors::NewValidationError("agent_id is required");
  const ForwardAgent agent = RequireAgent(ctx, *agents_, cmd.AgentShortID, log_, "failed to get agent",
                                          "agent_short_id", "failed to validate agent", "forward agent");
  check_agent(agent);
  std::uint16_t listen_port = cmd.ListenPort;
  // Port 0 asks for an automatic choice. cmd.ListenPort itself stays 0, which is how the retry
  // logic further down recognises such a rule.
  if (listen_port == 0) {
    listen_port = errors::Observed([&] { return AssignAvailablePort(ctx, *rules_, agent); },
                                   errors::UnlessRefused(shared::logger::OnFailure(
                                       log_, "failed to auto-assign listen port", "agent_id", agent.ID())));
    log_->Info("auto-assigned listen port", "port", listen_port, "agent_id", agent.ID());
  }
  // Holds for both origins of the port, so an automatically drawn one also has to satisfy the
  // agent's own rule.
  if (!agent.IsPortAllowed(listen_port)) {
    throw errors::NewValidationError("listen port " + std::to_string(listen_port) +
                                     " is not allowed for this agent, allowed ranges: " + AllowedRangesText(agent));
  }

  // Exit and chain agents.
  std::uint64_t exit_agent_id = 0;
  // Resolved whenever it is given, whatever the rule type. That an entry rule must have one is
  // tested later in ValidateCreateCommand; until then 0 means no exit agent.
  if (!cmd.ExitAgentShortID.empty()) {
    const ForwardAgent exit =
        RequireAgent(ctx, *agents_, cmd.ExitAgentShortID, log_, "failed to get exit agent", "exit_agent_short_id",
                     "failed to validate exit agent", "exit forward agent");
    check_agent(exit);
    exit_agent_id = exit.ID();
  }
  std::vector<std::uint64_t> chain_ids;
  for (const std::string& sid : cmd.ChainAgentShortIDs) {
    const ForwardAgent chain =
        RequireAgent(ctx, *agents_, sid, log_, "failed to get chain agent", "chain_agent_short_id",
                     "failed to validate chain agent", "chain forward agent");
    check_agent(chain);
    chain_ids.push_back(chain.ID());
  }

  // Hop ports: each on an agent of the chain, allowed there and free there.
  domain::forward::PortMap chain_ports;
  for (const auto& [sid, port] : cmd.ChainPortConfig) {
    const ForwardAgent hop =
        RequireAgent(ctx, *agents_, sid, log_, "failed to get chain agent for port config", "chain_agent_short_id",
                     "failed to validate chain agent in chain_port_config", "chain forward agent in chain_port_config");
    check_agent(hop);
    // Every entry counts as a taken port on its agent: one outside the
    // chain would hold a port on that agent for nothing.
    if (std::find(chain_ids.begin(), chain_ids.end(), hop.ID()) == chain_ids.end()) {
      throw errors::NewValidationError("chain_port_config contains agent ID " + std::to_string(hop.ID()) +
                                       " not in chain_agent_ids");
    }
    if (!hop.IsPortAllowed(port)) {
      throw errors::NewValidationError("listen port " + std::to_string(port) + " is not allowed for chain agent " +
                                       sid + ", allowed ranges: " + AllowedRangesText(hop));
    }
    const bool in_use = StoreStep(
        log_, "failed to check chain agent port", MakeFields("chain_agent_id", hop.ID(), "port", port),
        "failed to check chain agent port", [&] { return rules_->IsPortInUseByAgent(ctx, hop.ID(), port, 0); });
    if (in_use) {
      throw errors::NewConflictError("listen port " + std::to_string(port) + " is already in use on chain agent " + sid,
                                     std::to_string(port));
    }
    // The command's map is keyed by public id, the rule's by internal id. ValidateCreateCommand
    // compares these keys with chain_ids, so both have to be in internal form.
    chain_ports[hop.ID()] = port;
  }

  // Target node, of the rule's own kind of owner.
  std::optional<std::uint64_t> target_node_id;
  domain::node::NodePtr node;
  if (!cmd.TargetNodeSID.empty()) {
    node = StoreStep(log_, "failed to get target node", MakeFields("target_node_sid", cmd.TargetNodeSID),
                     "failed to validate target node", [&] { return nodes_->GetBySID(ctx, cmd.TargetNodeSID); });
    if (!node) throw errors::NewNotFoundError("node", ::tavok::shared::utils::Echo(cmd.TargetNodeSID));
    // Three kinds of caller are told apart. Under a policy the node must belong to the policy's
    // user; without one, a command with a user id needs a node of that same user; a system rule,
    // with no user id or 0, may not target a node that a user owns.
    if (owner != nullptr) {
      if (!node->IsOwnedBy(owner->UserID)) {
        log_->Warn("user attempted to use node they don't own as target", "user_id", owner->UserID, "target_node_sid",
                   cmd.TargetNodeSID, "node_owner", node->UserID().value_or(0));
        throw errors::NewForbiddenError("cannot use this node as target");
      }
    } else if (cmd.UserID.value_or(0) != 0) {
      if (!node->IsOwnedBy(*cmd.UserID)) {
        log_->Warn("user rule cannot target node not owned by user", "user_id", *cmd.UserID, "target_node_sid",
                   cmd.TargetNodeSID);
        throw errors::NewForbiddenError("user rules can only target nodes owned by the same user");
      }
    } else if (node->IsUserOwned()) {
      log_->Warn("system rule cannot target user-owned node", "target_node_sid", cmd.TargetNodeSID);
      throw errors::NewForbiddenError("system rules cannot target user-owned nodes");
    }
    target_node_id = node->ID();
  }

  // Placed here because it needs the resolved ids. As a result, an unknown agent is reported
  // before a missing name or an invalid protocol.
  errors::Observed([&] { ValidateCreateCommand(cmd, target_node_id, chain_ids, chain_ports); },
                   shared::logger::OnFailure(log_, shared::logger::Level::Warn, "invalid create forward rule command"));

  // A shared relay must not be aimed at itself or the network it sits in,
  // whether the rule names the address or a node that has it.
  if (owner != nullptr || cmd.UserID.value_or(0) != 0) {
    // Judges the same address that RuleTargets::EffectiveTarget would find later, but from the
    // node already loaded, since no rule exists yet. A node without an address yields an empty
    // target, which passes here and is judged again once it has one.
    const auto refusal = node ? TargetRefusal(ResolveNodeAddress(TargetNodeOf(*node), cmd.IPVersion), true)
                              : TargetRefusal(cmd.TargetAddress, false);
    if (refusal) {
      log_->Warn("refused internal target", "user_id", owner != nullptr ? owner->UserID : cmd.UserID.value_or(0),
                 "target", refusal->Details());
      throw *refusal;
    }
  }

  // Mainly for a port the client chose, which has not been looked up until now. It runs outside
  // the insert's transaction, so another request may still take the port in between, and Insert
  // then fails with a conflict.
  const bool entry_in_use = StoreStep(
      log_, "failed to check existing forward rule", MakeFields("agent_id", agent.ID(), "port", listen_port),
      "failed to check existing rule", [&] { return rules_->IsPortInUseByAgent(ctx, agent.ID(), listen_port, 0); });
  if (entry_in_use) {
    log_->Warn("listen port already in use on this agent", "agent_id", agent.ID(), "port", listen_port);
    throw errors::NewConflictError("listen port is already in use on this agent", std::to_string(listen_port));
  }

  // Under an owner policy cmd.GroupSIDs is neither resolved nor validated, and the rule gets no
  // groups from it.
  const std::vector<std::uint64_t> group_ids =
      owner != nullptr ? std::vector<std::uint64_t>{}
                       : ResolveRuleGroups(ctx, groups_.get(), *plans_, cmd.GroupSIDs, log_);

  domain::forward::NewForwardRuleParams p;
  p.AgentID = agent.ID();
  p.UserID = cmd.UserID;
  // The policy's user replaces cmd.UserID, so the command cannot place a rule under somebody else.
  // Bind is asked for a subscription, based on the entry agent, just when the policy does not
  // already name one; it may also give none.
  if (owner != nullptr) {
    p.UserID = owner->UserID;
    p.SubscriptionID = owner->SubscriptionID;
    if (!p.SubscriptionID && owner->Bind) p.SubscriptionID = owner->Bind(agent);
  }
  p.RuleType = vo::ForwardRuleType(cmd.RuleType);
  p.ExitAgentID = exit_agent_id;
  p.ChainAgentIDs = chain_ids;
  p.ChainPortConfig = chain_ports;
  p.TunnelHops = cmd.TunnelHops;
  p.TunnelType = vo::TunnelType(cmd.TunnelType);
  p.Name = cmd.Name;
  p.ListenPort = listen_port;
  p.TargetAddress = cmd.TargetAddress;
  p.TargetPort = cmd.TargetPort;
  p.TargetNodeID = target_node_id;
  p.BindIP = cmd.BindIP;
  p.IPVersion = vo::IPVersion(cmd.IPVersion);
  p.Protocol = vo::ForwardProtocol(cmd.Protocol);
  p.Remark = cmd.Remark;
  p.TrafficMultiplier = cmd.TrafficMultiplier;
  p.SortOrder = cmd.SortOrder.value_or(0);
  // Each attempt is a new rule with a new public id; only a lost race for
  // an automatically chosen port is tried again.
  const bool auto_port = cmd.ListenPort == 0;
  // An owner's rule with port 0 and RetryAutoPort set gets 3 attempts, any other gets 1. A port
  // the client asked for is never swapped for another one.
  const int attempts = owner != nullptr && owner->RetryAutoPort && auto_port ? 3 : 1;
  std::optional<ForwardRule> rule;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // The first attempt uses the port picked and checked above; a new one is drawn from the second
    // attempt on.
    if (attempt > 0) {
      p.ListenPort =
          errors::Observed([&] { return AssignAvailablePort(ctx, *rules_, agent); },
                           errors::UnlessRefused(shared::logger::OnFailure(
                               log_, "failed to re-assign port on retry", "agent_id", agent.ID(), "attempt", attempt)));
      log_->Info("re-assigned listen port on retry", "port", p.ListenPort, "agent_id", agent.ID(), "attempt", attempt);
    }
    try {
      // The entity enforces its own rules and throws when they are broken. Such an exception
      // reaches the client as a validation error with the same text, and it is not retried, since
      // this try block stands apart from the one around Insert.
      rule = domain::forward::NewForwardRule(p, [] { return shared::id::NewForwardRuleID(); });
    } catch (const std::exception& e) {
      log_->Warn("failed to create forward rule entity", "error", std::current_exception());
      throw errors::NewValidationError(e.what());
    }
    // Set before Insert so that the groups are part of the rule when it is first stored.
    if (!group_ids.empty()) rule->SetGroupIDs(group_ids);
    try {
      Insert(ctx, *rule, owner);
      break;
    } catch (...) {
      // True for a conflict while attempts remain. With 3 attempts, a conflict at attempt 0 or 1
      // draws a new port; at attempt 2 the test is 3 < 3, so the conflict goes on to the caller.
      const bool retry = attempt + 1 < attempts && errors::IsConflictError(std::current_exception());
      if (retry) {
        log_->Warn("port conflict on auto-assigned port, retrying", "port", p.ListenPort, "agent_id", agent.ID(),
                   "attempt", attempt);
        continue;
      }
      // A conflict (the port taken meanwhile) is the asker's to retry.
      if (!errors::IsRefusal(std::current_exception())) {
        log_->Error("failed to persist forward rule", "port", p.ListenPort, "error", std::current_exception());
      }
      // Wrap rethrows, so the loop is left normally through the break alone, and past it rule
      // holds a stored rule.
      errors::Wrap("failed to save forward rule");
    }
  }

  // Read from the rule and not from the command, so the answer shows the port finally used, even
  // after a retry, and the values as the entity holds them.
  CreateForwardRuleResult out;
  out.ID = rule->SID();
  out.AgentID = rule->AgentID();
  out.RuleType = rule->RuleType().String();
  out.ExitAgentID = rule->ExitAgentID();
  out.Name = rule->Name();
  out.ListenPort = rule->ListenPort();
  out.TargetAddress = rule->TargetAddress();
  out.TargetPort = rule->TargetPort();
  out.TargetNodeID = rule->TargetNodeID();
  out.IPVersion = rule->IPVersion().String();
  out.Protocol = rule->Protocol().String();
  out.Status = rule->Status().String();
  out.CreatedAt = shared::utils::FormatRFC3339Seconds(rule->CreatedAt());
  log_->Info("forward rule created successfully", "id", out.ID, "name", out.Name);
  return out;
}

}  // namespace tavok::application::forward
