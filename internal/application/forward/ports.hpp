#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/application/common/usecases/batch_agent_update_use_case.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/utils/instant.hpp"

// What the forwarding use cases need of services that live elsewhere: the
// configuration pushes to connected agents, the stores of what agents
// report, the agent release lookup, the live agent connections, resource
// groups and the user's subscriptions. Each is a narrow port; the wire
// constructor gives the real service, or leaves the port empty where a use
// case says it may be.
namespace tavok::application::forward {

using ::tavok::shared::Context;

// Change types of a rule push.
inline constexpr std::string_view kChangeAdded = "added";
inline constexpr std::string_view kChangeUpdated = "updated";
inline constexpr std::string_view kChangeRemoved = "removed";

// Tells one connected agent that a rule changed (incremental configuration
// sync). An offline agent is skipped without error; a failed send throws.
class ConfigSyncNotifier {
 public:
  virtual ~ConfigSyncNotifier() = default;
  virtual void NotifyRuleChange(const Context& ctx, std::uint64_t agent_id, const std::string& rule_sid,
                                std::string_view change_type) = 0;
  // A subscription's activation or deactivation switched the rule
  // ("added", "removed"): the agent is told what the rule and its
  // subscription say when the push runs, "added" while the rule is on and
  // the subscription usable, "removed" otherwise, so that of two switches
  // told the other way round the push that runs last tells the last one
  // stored. Where the subscription cannot be read, it tells what the
  // switch did (the default here: as NotifyRuleChange).
  virtual void NotifyRuleSwitched(const Context& ctx, std::uint64_t agent_id, const std::string& rule_sid,
                                  std::string_view switched) {
    NotifyRuleChange(ctx, agent_id, rule_sid, switched);
  }
};

// Tells the agents before an agent that its addresses changed.
class AgentAddressChangeNotifier {
 public:
  virtual ~AgentAddressChangeNotifier() = default;
  virtual void NotifyAgentAddressChange(const Context& ctx, std::uint64_t agent_id) = 0;
};

// Tells an agent that its blocked protocols changed.
class AgentConfigChangeNotifier {
 public:
  virtual ~AgentConfigChangeNotifier() = default;
  virtual void NotifyAgentBlockedProtocolsChange(const Context& ctx, std::uint64_t agent_id) = 0;
};

// The per-rule traffic store: dropping a deleted rule's record.
class ForwardTrafficCache {
 public:
  virtual ~ForwardTrafficCache() = default;
  virtual void CleanupRuleCache(const Context& ctx, std::uint64_t rule_id) = 0;
};

// One rule in an agent's report of what it runs.
struct RuleSyncStatusItem {
  std::string RuleID;  // the rule's public id
  std::string SyncStatus;
  std::string RunStatus;
  std::uint16_t ListenPort = 0;
  std::int64_t Connections = 0;
  std::string ErrorMessage;
  std::int64_t SyncedAt = 0;
};

// An agent's latest stored report; UpdatedAt in Unix seconds, 0 when none.
struct RuleSyncStatusQueryResult {
  std::vector<RuleSyncStatusItem> Rules;
  std::int64_t UpdatedAt = 0;
};

// The stored rule reports of several agents at once; agents without a
// stored report are absent.
class RuleSyncStatusBatchQuerier {
 public:
  virtual ~RuleSyncStatusBatchQuerier() = default;
  virtual std::map<std::uint64_t, RuleSyncStatusQueryResult> GetMultipleRuleStatus(
      const Context& ctx, const std::vector<std::uint64_t>& agent_ids) = 0;
};

// The system status an agent reports. System holds the shared system
// status fields as a JSON object text ("" when none); they are written at
// the top level of the agent status record.
struct AgentStatus {
  std::string System;
  std::int64_t ActiveRules = 0;
  std::int64_t ActiveConnections = 0;
  std::map<std::string, std::string> TunnelStatus;
  std::uint16_t WsListenPort = 0;
  std::uint16_t TlsListenPort = 0;
  // The agent's version, platform and architecture as its status reports
  // them ("" when not reported); also inside System.
  std::string AgentVersion;
  std::string Platform;
  std::string Arch;
  // Keys of reported texts left out as unfit (DropUnfitTexts); never stored.
  std::vector<std::string> Dropped;
};

// The live status store: nothing when an agent has no stored status.
class AgentStatusQuerier {
 public:
  virtual ~AgentStatusQuerier() = default;
  virtual std::optional<AgentStatus> GetStatus(const Context& ctx, std::uint64_t agent_id) = 0;
  // Only the agents that have a stored status.
  virtual std::map<std::uint64_t, AgentStatus> GetMultipleStatus(const Context& ctx,
                                                                 const std::vector<std::uint64_t>& agent_ids) = 0;
};

// The version text of the latest published agent release.
class LatestVersionQuerier {
 public:
  virtual ~LatestVersionQuerier() = default;
  virtual std::string GetVersion(const Context& ctx) = 0;
};

// The latest release, as the update routes need it.
struct AgentRelease {
  std::string Version;
  std::string PublishedAt;  // "2006-01-02T15:04:05Z"; empty when unknown
};

// The agent release lookup. Every operation throws when the release, its
// asset or its checksum cannot be had.
class AgentReleaseLookup : public LatestVersionQuerier {
 public:
  // The latest release, fetched anew when the cached one is not newer than
  // the version an agent runs.
  virtual AgentRelease GetLatestReleaseWithVersionCheck(const Context& ctx, const std::string& current_version) = 0;
  virtual std::string GetDownloadURL(const Context& ctx, const std::string& platform, const std::string& arch) = 0;
  virtual std::string GetChecksum(const Context& ctx, const std::string& platform, const std::string& arch) = 0;
};

using common::AgentSendFailure;
using common::AgentUpdateCommand;

// The live websocket connections of forward agents.
class AgentConnections {
 public:
  virtual ~AgentConnections() = default;
  virtual bool IsAgentOnline(std::uint64_t agent_id) = 0;
  // Closes the agent's connection, when it has one.
  virtual void DisconnectAgent(std::uint64_t agent_id) = 0;
  // Queues the command without waiting; nothing on success.
  virtual std::optional<AgentSendFailure> SendUpdateCommand(std::uint64_t agent_id,
                                                            const AgentUpdateCommand& command) = 0;
};

// Probes a rule through its agents. Answers the probe result as JSON text;
// a probe that reaches no agent or target is a result with success false.
// Throws domain::forward::ErrRuleNotFound for an unknown rule and
// ErrInvalidIPVersion for an override other than "", "auto", "ipv4",
// "ipv6".
class RuleProber {
 public:
  virtual ~RuleProber() = default;
  virtual std::string ProbeRuleByShortID(const Context& ctx, const std::string& rule_sid,
                                         const std::string& ip_version) = 0;
};

// A resource group as forwarding reads it.
struct GroupRef {
  std::uint64_t ID = 0;
  std::string SID;
  std::string Name;
  std::uint64_t PlanID = 0;
  bool Active = false;
};

// Resource groups: nothing for a group that does not exist (or is deleted).
class ResourceGroupLookup {
 public:
  virtual ~ResourceGroupLookup() = default;
  virtual std::optional<GroupRef> GetBySID(const Context& ctx, std::string_view sid) = 0;
  virtual std::vector<GroupRef> GetByPlanID(const Context& ctx, std::uint64_t plan_id) = 0;
  virtual std::map<std::uint64_t, std::string> GetSIDsByIDs(const Context& ctx,
                                                            const std::vector<std::uint64_t>& ids) = 0;
};

// The plan ids of a user's subscriptions that are usable now (status,
// start and end), one per subscription (repeats kept).
class UserSubscriptionPlans {
 public:
  virtual ~UserSubscriptionPlans() = default;
  virtual std::vector<std::uint64_t> ActivePlanIDs(const Context& ctx, std::uint64_t user_id) = 0;
};

// One subscription's forwarding traffic (resource type "forward_rule")
// from `from` to `to`, read as the quota reads a period: hour buckets and
// daily rows split at one business-day boundary, with what a usage reset
// or a renewal that started the period at `from` found reported before it
// taken off; bytes up plus down. A store that cannot be read counts 0 for
// its part (the reader records that).
class SubscriptionForwardTraffic {
 public:
  virtual ~SubscriptionForwardTraffic() = default;
  virtual std::uint64_t Used(const Context& ctx, std::uint64_t subscription_id, ::tavok::shared::Instant from,
                             ::tavok::shared::Instant to) = 0;
};

// Runs the notices a change sends after its commit; the server runs them in
// place, before the answer (two changes reach the agents in their order).
using TaskRunner = std::function<void(std::function<void()>)>;

}  // namespace tavok::application::forward
