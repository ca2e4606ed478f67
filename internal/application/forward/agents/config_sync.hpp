#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/agenthub/handlers.hpp"
#include "internal/application/forward/agents/agent_ports.hpp"
#include "internal/application/forward/agents/rule_view_for_agent.hpp"
#include "internal/application/forward/ports.hpp"
#include "internal/application/node/usecases/node_management_ports.hpp"
#include "internal/domain/forward/agent_token_generator.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::forward {

// The agents whose rules must be sent again when something outside a rule
// changes. Reads enabled rules only; no state.
class AffectedAgentsFinder {
 public:
  AffectedAgentsFinder(std::shared_ptr<domain::forward::Repository> rules, shared::logger::LoggerPtr logger);

  // Agent id to the rules it forwards to the node (the rule's last agent).
  std::map<std::uint64_t, std::vector<domain::forward::ForwardRule>> FindByNodeChange(const Context& ctx,
                                                                                      std::uint64_t node_id) const;
  // The agents whose next hop is the agent in at least one enabled rule.
  std::set<std::uint64_t> FindByAgentPortChange(const Context& ctx, std::uint64_t exit_agent_id) const;
  // The enabled rules in which the agent's next hop is the exit agent.
  std::vector<domain::forward::ForwardRule> GetEntryRulesForExitAgent(const Context& ctx, std::uint64_t agent_id,
                                                                      std::uint64_t exit_agent_id) const;
  // Every agent that takes part in the rule; never fails.
  static std::vector<std::uint64_t> FindByRuleChange(const domain::forward::ForwardRule& rule);

 private:
  std::shared_ptr<domain::forward::Repository> rules_;
  shared::logger::LoggerPtr log_;
};

// The full path of a "chain" or "direct_chain" rule: its own agent, then
// its chain agents in order.
std::vector<std::uint64_t> FullChain(const domain::forward::ForwardRule& rule);

// One rule as one agent runs it (the records of "config_sync").
struct RuleSyncData {
  std::string ID;  // the rule's public id, twice
  std::string ShortID;
  std::string RuleType;
  std::uint16_t ListenPort = 0;
  std::string TargetAddress;
  std::uint16_t TargetPort = 0;
  std::string BindIP;
  std::string Protocol;
  std::string Role;
  std::string AgentID;  // exit agent of an "entry" rule: the entry agent
  std::string NextHopAgentID;
  std::string NextHopAddress;
  std::uint16_t NextHopWsPort = 0;
  std::uint16_t NextHopTlsPort = 0;
  std::uint16_t NextHopPort = 0;
  std::string NextHopConnectionToken;
  std::string TunnelType;
  std::optional<std::int64_t> TunnelHops;
  std::string HopMode;
  std::string InboundMode;
  std::string OutboundMode;
  std::vector<std::string> ChainAgentIDs;
  int ChainPosition = 0;
  bool IsLastInChain = false;
};

// Keys in member order; everything but id, short_id, rule_type,
// listen_port and protocol left out when empty, 0 or false.
void to_json(nlohmann::ordered_json& j, const RuleSyncData& d);

// The agent's own token ("" when the agent has none), derived from its
// public id and nonce.
std::string AgentTokenOf(const domain::forward::AgentTokenGenerator& tokens, const domain::forward::ForwardAgent& a);

// Builds RuleSyncData. Fails only for a "direct_chain" rule the agent is not
// part of, or whose next agent has no configured port; every failed lookup
// is logged and leaves its fields empty.
class RuleSyncConverter {
 public:
  RuleSyncConverter(std::shared_ptr<domain::forward::AgentRepository> agents, std::shared_ptr<TargetNodeReader> nodes,
                    std::shared_ptr<AgentStatusQuerier> statuses,
                    std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens,
                    shared::logger::LoggerPtr logger);

  RuleSyncData Convert(const Context& ctx, const domain::forward::ForwardRule& rule, std::uint64_t agent_id) const;
  const RulePathReader& Paths() const { return paths_; }

 private:
  void FillChainAgentIDs(const Context& ctx, const domain::forward::ForwardRule& rule, RuleSyncData& d) const;

  RulePathReader paths_;
};

// The "config_sync" payload.
struct ConfigSyncData {
  std::uint64_t Version = 0;
  bool FullSync = false;
  std::vector<RuleSyncData> Added;
  std::vector<RuleSyncData> Updated;
  std::vector<std::string> Removed;
  std::string ClientToken;
  std::vector<std::string> BlockedProtocols;
};
void to_json(nlohmann::ordered_json& j, const ConfigSyncData& d);

// The JSON text of one forward hub message: type, agent_id (left out when
// empty), timestamp, data (its JSON text; empty or "null" leaves it out).
std::string EncodeAgentHubMessage(std::string_view type, std::string_view agent_id, std::int64_t timestamp,
                                  std::string_view data_json);

// Wraps pushes in the hub envelope and keeps the version counters: one
// process-wide counter (1 at start, so the first message carries 2) and
// each agent's last version, sent or acknowledged.
class SyncNotifier {
 public:
  SyncNotifier(std::shared_ptr<ForwardAgentHub> hub, std::shared_ptr<domain::forward::AgentRepository> agents,
               shared::logger::LoggerPtr logger);

  bool IsAgentOnline(std::uint64_t agent_id) const { return hub_->IsAgentOnline(agent_id); }
  std::uint64_t IncrementVersion() { return version_.fetch_add(1) + 1; }
  std::uint64_t GetGlobalVersion() const { return version_.load(); }
  // An offline agent is skipped with success; throws the lookup's or the
  // hub's failure, or domain::forward::ErrAgentNotFound.
  void SendToAgent(const Context& ctx, std::uint64_t agent_id, const ConfigSyncData& data);
  void UpdateAgentVersion(std::uint64_t agent_id, std::uint64_t version);
  std::uint64_t GetAgentVersion(std::uint64_t agent_id) const;

 private:
  std::shared_ptr<ForwardAgentHub> hub_;
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  shared::logger::LoggerPtr log_;
  std::atomic<std::uint64_t> version_{1};
  mutable std::mutex versions_mu_;
  std::map<std::uint64_t, std::uint64_t> versions_;
};

// Keeps connected forward agents' rule sets in step with the database.
// Fire-and-forget: an offline agent is skipped, nothing is queued or sent
// again; an agent catches up at its next connection (full sync) or through
// the REST pull.
//
// Threads: any. The version counter is atomic, the per-agent versions sit
// behind a mutex, everything else is read-only once the checker is set
// (before serving).
// It serves every port that reaches forward agents' rule sets: the rule
// use cases, the agent update, the tunnel port reports, node address
// changes, the subscriptions' rule switches and the connect-time sync, and
// it takes the agents' "config_ack".
class ConfigSyncService final : public ConfigSyncNotifier,
                                public AgentAddressChangeNotifier,
                                public AgentConfigChangeNotifier,
                                public ExitPortChangeNotifier,
                                public node::NodeAddressChangeNotifier,
                                public agenthub::AgentConfigFullSyncer,
                                public agenthub::MessageHandler {
 public:
  // checker: which subscriptions give service now; without one every
  // subscription's rules are sent.
  // hold_list: tests only (testing.hold_list_ms), 0 in production: an
  // agent's full sync waits this long between its read and its send, so
  // that a test stores a switch between the two. Its push cannot go out
  // meanwhile (rule pushes run on the lane the full sync holds); one sent
  // here would end the wait.
  ConfigSyncService(std::shared_ptr<domain::forward::Repository> rules,
                    std::shared_ptr<domain::forward::AgentRepository> agents, std::shared_ptr<TargetNodeReader> nodes,
                    std::shared_ptr<AgentStatusQuerier> statuses,
                    std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens,
                    std::shared_ptr<ForwardAgentHub> hub, std::shared_ptr<SubscriptionStatusChecker> checker,
                    shared::logger::LoggerPtr logger, std::chrono::milliseconds hold_list = {});

  void NotifyRuleChange(const Context& ctx, std::uint64_t agent_id, const std::string& rule_sid,
                        std::string_view change_type) override;
  void NotifyRuleSwitched(const Context& ctx, std::uint64_t agent_id, const std::string& rule_sid,
                          std::string_view switched) override;
  void FullSyncToAgent(const Context& ctx, std::uint64_t agent_id) override;
  void NotifyExitPortChange(const Context& ctx, std::uint64_t exit_agent_id) override;
  void NotifyAgentAddressChange(const Context& ctx, std::uint64_t agent_id) override;
  void NotifyNodeAddressChange(const Context& ctx, std::uint64_t node_id) override;
  void NotifyAgentBlockedProtocolsChange(const Context& ctx, std::uint64_t agent_id) override;

  // The hub message handler: consumes "config_ack" only.
  bool HandleMessage(std::uint64_t agent_id, const std::string& type, const nlohmann::json& data) override;
  std::string String() const override { return "ConfigSyncService"; }

  std::uint64_t GetAgentVersion(std::uint64_t agent_id) const { return notifier_.GetAgentVersion(agent_id); }
  std::uint64_t GetGlobalVersion() const { return notifier_.GetGlobalVersion(); }

  // Enabled rules the agent takes part in, those of subscriptions not
  // usable now left out (all subscription rules when the check fails).
  std::vector<domain::forward::ForwardRule> CollectAgentRules(const Context& ctx, std::uint64_t agent_id);

 private:
  // Whether the agent is connected; then the push's version is taken.
  bool BeginRulePush(std::uint64_t agent_id, const std::string& rule_sid, ConfigSyncData& data);
  // Whether the rule's subscription gives service now (yes for a rule
  // without one, or without a checker); nothing when the check failed
  // (logged).
  std::optional<bool> SubscriptionUsable(const Context& ctx, const domain::forward::ForwardRule& rule);
  // The rule's record for the agent into `data` as `change_type` ("added"
  // or "updated"), or its public id into the removals when its target is
  // held back.
  void PutRule(const Context& ctx, const domain::forward::ForwardRule& rule, std::uint64_t agent_id,
               std::string_view change_type, ConfigSyncData& data);
  // Sends one rule's push and logs it.
  void SendRulePush(const Context& ctx, std::uint64_t agent_id, const std::string& rule_sid,
                    std::string_view change_type, const ConfigSyncData& data);
  // testing.hold_list_ms.
  void HoldList(std::uint64_t agent_id);
  void RulePushed(std::uint64_t agent_id);

  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens_;
  std::shared_ptr<SubscriptionStatusChecker> checker_;
  shared::logger::LoggerPtr log_;
  RuleSyncConverter converter_;
  SyncNotifier notifier_;
  AffectedAgentsFinder finder_;

  const std::chrono::milliseconds hold_list_;
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  std::map<std::uint64_t, std::uint64_t> rule_pushes_;
};

// The three enabled-rule lists of an agent (own, exit, chain), each rule
// once, in that order. Throws the first failing list's error wrapped with
// its words when `wrap` is set.
std::vector<domain::forward::ForwardRule> EnabledRulesOfAgent(domain::forward::Repository& rules, const Context& ctx,
                                                              std::uint64_t agent_id);

// Keeps the rules without subscription and those whose subscription is
// active by the checker; a failed check keeps only the former (logged).
// `ends`, when given, is set to the earliest end date among the
// subscriptions of the rules kept (none when they have none).
std::vector<domain::forward::ForwardRule> FilterUsableSubscriptions(std::vector<domain::forward::ForwardRule> rules,
                                                                    SubscriptionStatusChecker* checker,
                                                                    const Context& ctx, std::uint64_t agent_id,
                                                                    const shared::logger::LoggerPtr& log,
                                                                    std::optional<shared::Instant>* ends = nullptr);

}  // namespace tavok::application::forward
