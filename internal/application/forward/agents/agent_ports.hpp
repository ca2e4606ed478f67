#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/application/forward/ports.hpp"
#include "internal/application/traffic/subscription_traffic_cache.hpp"
#include "internal/domain/forward/forward_rule.hpp"
#include "internal/shared/utils/instant.hpp"

// What the forward agents' side (pushes, pulls, reports, probes, traffic)
// needs of the hub, the node store and the subscriptions. Each port is
// small; the wire constructor gives the real one.
namespace tavok::application::forward {

// The agent hub as forward agents are reached through it.
class ForwardAgentHub {
 public:
  virtual ~ForwardAgentHub() = default;
  virtual bool IsAgentOnline(std::uint64_t agent_id) = 0;
  // Queues one encoded frame without waiting. Throws the hub's
  // "agent not connected" or "send channel full".
  virtual void SendMessageToAgent(std::uint64_t agent_id, std::string frame) = 0;
};

// What a target node offers a rule: its addresses and the port its agent
// listens on.
struct TargetNode {
  std::string ServerAddress;
  std::string PublicIPv4;  // "" when none
  std::string PublicIPv6;
  std::uint16_t AgentPort = 0;
};

// A node by id. Throws when it cannot be read; a node that does not exist
// is the not-found AppError "node not found".
class TargetNodeReader {
 public:
  virtual ~TargetNodeReader() = default;
  virtual TargetNode GetTargetNode(const Context& ctx, std::uint64_t node_id) = 0;
};

// The address of a node a rule reaches for its IP version ("ipv4", "ipv6",
// anything else is "auto"). The server address is usable unless it is
// empty, "0.0.0.0" or "::".
std::string ResolveNodeAddress(const TargetNode& node, std::string_view ip_version);

struct SubscriptionInfo {
  std::uint64_t ID = 0;
  // Whether the subscription gives service now: the one definition the
  // subscriptions use (status active or trialing, started, not ended).
  bool IsActive = false;
  // When it stops giving service (none: not known).
  std::optional<shared::Instant> EndDate;
};

// Subscriptions by id; ids not found are absent. Throws on failure.
class SubscriptionStatusChecker {
 public:
  virtual ~SubscriptionStatusChecker() = default;
  virtual std::map<std::uint64_t, SubscriptionInfo> GetByIDs(const Context& ctx,
                                                             const std::vector<std::uint64_t>& ids) = 0;
};

// Stores an agent's status report (lifetime 300 s).
class AgentStatusUpdater {
 public:
  virtual ~AgentStatusUpdater() = default;
  virtual void UpdateStatus(const Context& ctx, std::uint64_t agent_id, const AgentStatus& status) = 0;
};

// Replaces an agent's stored rule report (lifetime 300 s).
class RuleSyncStatusUpdater {
 public:
  virtual ~RuleSyncStatusUpdater() = default;
  virtual void UpdateRuleStatus(const Context& ctx, std::uint64_t agent_id,
                                const std::vector<RuleSyncStatusItem>& items) = 0;
};

// A subscription's share of a rule's bytes (the bytes times the rule's
// effective multiplier, ChargedBytes), charged to its hour bucket of the
// rule (resource type "forward_rule").
struct RuleShare {
  std::uint64_t SubscriptionID = 0;
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
};

// One item of a REST traffic report as it is counted: the rule's raw
// counts and, for a rule of a subscription, the subscription's share.
struct RuleCount {
  std::uint64_t RuleID = 0;
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
  std::optional<RuleShare> Share;
};

// One buffered write of a rule's staged counters and, for a rule of a
// subscription, of that subscription's share: both are written in one
// step, or neither. It is named by its writer and a sequence, so that
// sending it again after a lost reply adds nothing twice (see
// application::traffic::StagingWriteID); the staging guards each rule, or
// each rule and subscription charged, apart.
struct RuleTrafficWrite {
  std::uint64_t RuleID = 0;
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
  // The subscription charged (0: none) and its share (0 and 0: nothing
  // charged, as for a multiplier of 0).
  std::uint64_t SubscriptionID = 0;
  std::int64_t ShareUpload = 0;
  std::int64_t ShareDownload = 0;
  std::string Writer;
  std::uint64_t Sequence = 0;
};

// The per-rule staging the rule traffic buffer writes through.
class RuleTrafficCacheWriter {
 public:
  virtual ~RuleTrafficCacheWriter() = default;
  // The writes in one round trip; per write what the staging answered
  // (application::traffic::WriteOutcome): its failure, null when Redis
  // answered it (applied, already applied, or refused because a counter
  // could not take it, which the staging records), and whether the staging
  // wrote the writer's guard anew.
  virtual std::vector<traffic::WriteOutcome> IncrementRuleTrafficBatch(const Context& ctx,
                                                                       const std::vector<RuleTrafficWrite>& writes) = 0;
  // The writer's guard lives a full lifetime from now on (see
  // application::traffic::SubscriptionTrafficCacheWriter::KeepWriterGuard).
  virtual void KeepWriterGuard(const Context& ctx, const std::string& writer) = 0;
};

// What one move of staged rule traffic into the database did.
struct TrafficMove {
  bool Found = false;  // false: the rule does not exist (or was deleted)
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
};

// Moves staged rule traffic into the rule's counters exactly once. The
// staging names its counters by a generation (a random text drawn when
// its hash is created); the rule row remembers the generation and the
// counter values it has taken in, in the same statement that adds to its
// counters. A move repeated with the same values (after a lost reply or a
// failed recording in Redis, or by a second process) adds nothing.
// `last_upload`/`last_download` are the staging's own record of what was
// moved, used when the row holds another generation's values.
class ForwardTrafficMover {
 public:
  virtual ~ForwardTrafficMover() = default;
  virtual TrafficMove MoveStagedTraffic(const Context& ctx, std::uint64_t rule_id, const std::string& generation,
                                        std::int64_t upload, std::int64_t download, std::int64_t last_upload,
                                        std::int64_t last_download) = 0;
};

// Where a probe result goes that answers no task of this process: the
// process that sent the task (to an agent connected here) waits for it.
class ProbeResultRelay {
 public:
  virtual ~ProbeResultRelay() = default;
  virtual void PassOn(std::uint64_t agent_id, const std::string& result_json) = 0;
};

// Told when an agent's tunnel port changed (its predecessors get their
// rules again).
class ExitPortChangeNotifier {
 public:
  virtual ~ExitPortChangeNotifier() = default;
  virtual void NotifyExitPortChange(const Context& ctx, std::uint64_t exit_agent_id) = 0;
};

// A share of raw bytes: 0 for a count below 1 or a multiplier of 0 or
// less, the int64 maximum when the product passes it, else the product
// truncated toward zero.
std::int64_t ChargedBytes(std::int64_t raw, double multiplier);

// Whether the agent takes part in the rule as its reports may claim: its
// own agent, the exit agent of an "entry" rule, or a chain agent of an
// enabled "chain" or "direct_chain" rule.
bool AgentMayReportRule(const domain::forward::ForwardRule& rule, std::uint64_t agent_id);

}  // namespace tavok::application::forward
