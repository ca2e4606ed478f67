#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/forward/forward_agent.hpp"
#include "internal/domain/forward/forward_rule.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::forward {

using ::tavok::shared::Context;

// Filter of the two paged rule lists. Zero and empty values leave their
// condition out; Page and PageSize are taken as given (callers pass 1 or
// more).
struct ListFilter {
  int Page = 0;
  int PageSize = 0;
  std::uint64_t AgentID = 0;
  // List only: the owner. Ignored by ListByUserID.
  std::optional<std::uint64_t> UserID;
  std::optional<vo::RuleScope> Scope;  // read by nobody; kept for callers
  // List only, when UserID is absent: false keeps system rules only (no
  // owner), true drops the owner condition.
  bool IncludeUserRules = false;
  std::string Name;  // substring
  std::string Protocol;
  std::string Status;
  std::string OrderBy;  // a column of kAllowedRuleOrderByFields
  std::string Order;    // "asc" or "desc", either case
  // List only: rules in any of these resource groups.
  std::vector<std::uint64_t> GroupIDs;
};

// The sort columns of the rule lists; anything else sorts by "sort_order
// ASC, created_at DESC".
inline constexpr std::string_view kAllowedRuleOrderByFields[] = {
    "id",       "sid",    "agent_id",   "user_id",      "rule_type",      "name",       "listen_port", "target_port",
    "protocol", "status", "sort_order", "upload_bytes", "download_bytes", "created_at", "updated_at"};

struct ListResult {
  std::vector<ForwardRule> Rules;
  std::int64_t Total = 0;  // matching rules across all pages
};

// Storage of forward rules. Every operation joins the transaction its
// context carries (RunInTransaction) and runs on its own outside one.
// Soft-deleted rules are invisible to every read, count and change. Single
// reads answer std::nullopt for a missing rule; Update, Delete and
// UpdateTraffic throw the not-found AppError "forward rule" (details: the
// id). Create and
// Update turn a duplicate key into the conflict AppError "listen port is
// already in use" or "forward rule already exists". A stored row that no
// longer maps to a rule fails the read (and every list holding it).
class Repository {
 public:
  virtual ~Repository() = default;

  // Inserts the rule and gives it its id. The unique key on agent and
  // listen port spans live rules only: a deleted rule's port can be used
  // again.
  virtual void Create(const Context& ctx, ForwardRule& rule) = 0;
  // Writes the rule's settings (never its traffic counters, owner, public
  // id or creation time). A rule deleted meanwhile is not found: nothing is
  // written, and callers must not announce the change.
  virtual void Update(const Context& ctx, const ForwardRule& rule) = 0;
  // Soft delete: status "disabled", deleted_at set.
  virtual void Delete(const Context& ctx, std::uint64_t id) = 0;
  virtual std::optional<ForwardRule> GetByID(const Context& ctx, std::uint64_t id) = 0;
  virtual std::optional<ForwardRule> GetBySID(const Context& ctx, std::string_view sid) = 0;
  // The first rule, by id, listening on this port on any agent.
  virtual std::optional<ForwardRule> GetByListenPort(const Context& ctx, std::uint16_t port) = 0;
  virtual std::map<std::uint64_t, ForwardRule> GetByIDs(const Context& ctx, const std::vector<std::uint64_t>& ids) = 0;
  virtual std::map<std::string, ForwardRule> GetBySIDs(const Context& ctx, const std::vector<std::string>& sids) = 0;
  virtual ListResult List(const Context& ctx, const ListFilter& filter) = 0;
  virtual ListResult ListByUserID(const Context& ctx, std::uint64_t user_id, const ListFilter& filter) = 0;
  // Pages only when page and page size are both above 0; else every rule.
  virtual ListResult ListByGroupID(const Context& ctx, std::uint64_t group_id, int page, int page_size) = 0;
  virtual std::vector<ForwardRule> ListEnabled(const Context& ctx) = 0;
  virtual std::vector<ForwardRule> ListByAgentID(const Context& ctx, std::uint64_t agent_id) = 0;
  virtual std::vector<ForwardRule> ListEnabledByAgentID(const Context& ctx, std::uint64_t agent_id) = 0;
  virtual std::vector<ForwardRule> ListByExitAgentID(const Context& ctx, std::uint64_t exit_agent_id) = 0;
  // Enabled "entry" rules.
  virtual std::vector<ForwardRule> ListEnabledByExitAgentID(const Context& ctx, std::uint64_t exit_agent_id) = 0;
  // Enabled "chain" and "direct_chain" rules whose chain holds the agent.
  virtual std::vector<ForwardRule> ListEnabledByChainAgentID(const Context& ctx, std::uint64_t agent_id) = 0;
  // The same at any status.
  virtual std::vector<ForwardRule> ListByChainAgentID(const Context& ctx, std::uint64_t agent_id) = 0;
  // Any status, by "sort_order ASC, created_at DESC".
  virtual std::vector<ForwardRule> ListBySubscriptionID(const Context& ctx, std::uint64_t subscription_id) = 0;
  virtual std::vector<ForwardRule> ListEnabledByTargetNodeID(const Context& ctx, std::uint64_t node_id) = 0;
  // Rules of any status aimed at the node.
  virtual std::vector<ForwardRule> ListByTargetNodeID(const Context& ctx, std::uint64_t node_id) = 0;
  // Enabled system rules aimed at any of the nodes, within any of the groups
  // when groups are given; by sort order.
  virtual std::vector<ForwardRule> ListSystemRulesByTargetNodes(const Context& ctx,
                                                                const std::vector<std::uint64_t>& node_ids,
                                                                const std::vector<std::uint64_t>& group_ids) = 0;
  // The user's enabled rules aimed at a node; by sort order.
  virtual std::vector<ForwardRule> ListUserRulesForDelivery(const Context& ctx, std::uint64_t user_id) = 0;
  virtual std::int64_t CountByUserID(const Context& ctx, std::uint64_t user_id) = 0;
  // Holds the owner (a user) until the context's transaction ends, so that
  // a count of the owner's rules and the insert that follows it run one
  // owner-wide at a time. Outside a transaction it holds nothing.
  virtual void LockOwnerRules(const Context& ctx, std::uint64_t user_id) = 0;
  virtual std::int64_t CountBySubscriptionID(const Context& ctx, std::uint64_t subscription_id) = 0;
  // Raw bytes up and down over the user's rules.
  virtual std::int64_t GetTotalTrafficByUserID(const Context& ctx, std::uint64_t user_id) = 0;
  virtual bool ExistsByListenPort(const Context& ctx, std::uint16_t port) = 0;
  virtual bool ExistsByAgentIDAndListenPort(const Context& ctx, std::uint64_t agent_id, std::uint16_t port) = 0;
  // Whether a live rule other than exclude_rule_id (0: none), of any
  // status, holds the port on the agent as its entry port or as the
  // agent's port in its chain port map.
  virtual bool IsPortInUseByAgent(const Context& ctx, std::uint64_t agent_id, std::uint16_t port,
                                  std::uint64_t exclude_rule_id) = 0;
  // Adds raw bytes in one statement, so concurrent increments add up.
  virtual void UpdateTraffic(const Context& ctx, std::uint64_t id, std::int64_t upload, std::int64_t download) = 0;
  // Both counters to 0 and updated_at to the given time; nothing else.
  virtual void ResetTraffic(const Context& ctx, std::uint64_t id, ::tavok::shared::Instant updated_at) = 0;
  // Rule id to sort order. A missing rule is logged and skipped; the first
  // failing statement throws, leaving the earlier ones written.
  virtual void UpdateSortOrders(const Context& ctx, const std::map<std::uint64_t, std::int64_t>& rule_orders) = 0;
  // Whether the group was added; false when the rule already had it.
  // Throws errors::Error "rule not found or already deleted".
  virtual bool AddGroupIDAtomically(const Context& ctx, std::uint64_t rule_id, std::uint64_t group_id) = 0;
  // Whether the group was removed (false for a missing rule too). The
  // remaining ids keep no guaranteed order; none left stores NULL.
  virtual bool RemoveGroupIDAtomically(const Context& ctx, std::uint64_t rule_id, std::uint64_t group_id) = 0;
  // Number of rules changed.
  virtual std::int64_t RemoveGroupIDFromAllRules(const Context& ctx, std::uint64_t group_id) = 0;
};

// Filter of the agent list; zero and empty values leave their condition
// out.
struct AgentListFilter {
  int Page = 0;
  int PageSize = 0;
  std::string Name;  // substring
  std::string Status;
  std::string OrderBy;  // a column of kAllowedAgentOrderByFields
  std::string Order;
  std::vector<std::uint64_t> GroupIDs;  // agents in any of these groups
};

// The sort columns of the agent list; anything else sorts by created_at.
inline constexpr std::string_view kAllowedAgentOrderByFields[] = {
    "id", "sid", "name", "status", "group_id", "sort_order", "last_seen_at", "created_at", "updated_at"};

struct AgentListResult {
  std::vector<ForwardAgent> Agents;
  std::int64_t Total = 0;
};

// Storage of forward agents. Rows are deleted for good. Every operation
// takes a session of its own and never joins the transaction a context
// carries. Single reads answer std::nullopt for a missing agent; Delete,
// UpdateLastSeen and UpdateAgentInfo throw the not-found AppError "forward
// agent" (details: the id). A duplicate public id is the conflict AppError
// "forward agent already exists".
class AgentRepository {
 public:
  virtual ~AgentRepository() = default;

  virtual void Create(const Context& ctx, ForwardAgent& agent) = 0;
  // Writes what administrators change (name, token hash and nonce, status,
  // addresses, remark, group, port range, blocked protocols, sort order,
  // mute flag, update time); never the facts the agent reports.
  virtual void Update(const Context& ctx, const ForwardAgent& agent) = 0;
  virtual void Delete(const Context& ctx, std::uint64_t id) = 0;
  virtual std::optional<ForwardAgent> GetByID(const Context& ctx, std::uint64_t id) = 0;
  virtual std::optional<ForwardAgent> GetBySID(const Context& ctx, std::string_view sid) = 0;
  virtual std::optional<ForwardAgent> GetByTokenHash(const Context& ctx, std::string_view token_hash) = 0;
  virtual std::vector<ForwardAgent> GetBySIDs(const Context& ctx, const std::vector<std::string>& sids) = 0;
  // Rows that no longer map to an agent are left out with a warning.
  virtual std::map<std::uint64_t, ForwardAgent> GetByIDs(const Context& ctx, const std::vector<std::uint64_t>& ids) = 0;
  virtual std::map<std::uint64_t, std::string> GetSIDsByIDs(const Context& ctx,
                                                            const std::vector<std::uint64_t>& ids) = 0;
  virtual AgentListResult List(const Context& ctx, const AgentListFilter& filter) = 0;
  virtual std::vector<ForwardAgent> ListEnabled(const Context& ctx) = 0;
  virtual bool ExistsByName(const Context& ctx, std::string_view name) = 0;
  // last_seen_at (and updated_at) to now.
  virtual void UpdateLastSeen(const Context& ctx, std::uint64_t id) = 0;
  // Writes the non-empty ones of version, platform and arch; all empty does
  // nothing, even for an unknown id.
  virtual void UpdateAgentInfo(const Context& ctx, std::uint64_t id, std::string_view agent_version,
                               std::string_view platform, std::string_view arch) = 0;
  virtual std::vector<AgentMetadata> GetAllEnabledMetadata(const Context& ctx) = 0;
  virtual std::vector<AgentMetadata> GetMetadataBySIDs(const Context& ctx, const std::vector<std::string>& sids) = 0;
};

}  // namespace tavok::domain::forward
