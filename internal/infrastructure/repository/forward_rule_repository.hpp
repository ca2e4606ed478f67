/*
 * Declares the database-backed store behind the domain's forward rule interface. Callers pass a
 * context first in every operation, so calls given the same transaction-carrying context succeed
 * or fail together. The private helpers each take a Query and return the shapes the public reads
 * hand out: one optional rule, a plain list, a page or a count. The database handle, row mapper,
 * logger and change announcer are shared by all operations of one instance.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/forward/repository.hpp"
#include "internal/infrastructure/persistence/mappers/forward_rule_mapper.hpp"
#include "internal/infrastructure/repository/change_announcer.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
// A forward declaration is enough because this header only holds the database through a
// shared_ptr; code that calls its methods needs the full definition.
class Database;
}

namespace tavok::infrastructure::repository {

// Forward rules in the forward_rules table (see domain::forward::Repository
// for what each operation promises). Transactions: every operation joins
// the one its context carries (db::Tx::Join). Missing rows: single reads
// answer std::nullopt; Update, Delete and UpdateTraffic throw the not-found
// AppError "forward rule". Counters, sort orders, deletion marks and group ids change
// by statements on their own columns, without reading the row first; the
// port and membership tests run in the database. Thread-safe.
class ForwardRuleRepositoryImpl final : public domain::forward::Repository {
 public:
  using Context = shared::Context;
  using ForwardRule = domain::forward::ForwardRule;
  using RuleList = std::vector<ForwardRule>;

  // changes: where its writes are announced (kind "forward_rule"); the
  // traffic counters are not announced.
  ForwardRuleRepositoryImpl(std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log,
                            std::shared_ptr<application::invalidation::InvalidationPublisher> changes = nullptr);

  // Takes the rule by non-const reference, unlike Update, so the caller's object may be changed by
  // the call; don't pass one whose old state is still needed.
  void Create(const Context& ctx, ForwardRule& rule) override;
  void Update(const Context& ctx, const ForwardRule& rule) override;
  // Sets a deletion mark on the row instead of loading and rewriting the rule.
  void Delete(const Context& ctx, std::uint64_t id) override;
  std::optional<ForwardRule> GetByID(const Context& ctx, std::uint64_t id) override;
  std::optional<ForwardRule> GetBySID(const Context& ctx, std::string_view sid) override;
  // The parameter holds 0 to 65535, and a wider integer is narrowed silently before the call:
  // 70000 would arrive as 4464. Check the range first.
  std::optional<ForwardRule> GetByListenPort(const Context& ctx, std::uint16_t port) override;
  // The result is keyed and sorted by id, so request order is lost and duplicates collapse: asking
  // for 9, 4, 9 gives at most two entries, 4 before 9. Look ids up with find, since an entry can
  // be absent.
  std::map<std::uint64_t, ForwardRule> GetByIDs(const Context& ctx, const std::vector<std::uint64_t>& ids) override;
  std::map<std::string, ForwardRule> GetBySIDs(const Context& ctx, const std::vector<std::string>& sids) override;
  // Name filters match the text as typed: "%" and "_" are ordinary
  // characters.
  domain::forward::ListResult List(const Context& ctx, const domain::forward::ListFilter& filter) override;
  domain::forward::ListResult ListByUserID(const Context& ctx, std::uint64_t user_id,
                                           const domain::forward::ListFilter& filter) override;
  domain::forward::ListResult ListByGroupID(const Context& ctx, std::uint64_t group_id, int page,
                                            int page_size) override;
  RuleList ListEnabled(const Context& ctx) override;
  RuleList ListByAgentID(const Context& ctx, std::uint64_t agent_id) override;
  RuleList ListEnabledByAgentID(const Context& ctx, std::uint64_t agent_id) override;
  RuleList ListByExitAgentID(const Context& ctx, std::uint64_t exit_agent_id) override;
  RuleList ListEnabledByExitAgentID(const Context& ctx, std::uint64_t exit_agent_id) override;
  RuleList ListEnabledByChainAgentID(const Context& ctx, std::uint64_t agent_id) override;
  RuleList ListByChainAgentID(const Context& ctx, std::uint64_t agent_id) override;
  RuleList ListBySubscriptionID(const Context& ctx, std::uint64_t subscription_id) override;
  RuleList ListEnabledByTargetNodeID(const Context& ctx, std::uint64_t node_id) override;
  RuleList ListByTargetNodeID(const Context& ctx, std::uint64_t node_id) override;
  RuleList ListSystemRulesByTargetNodes(const Context& ctx, const std::vector<std::uint64_t>& node_ids,
                                        const std::vector<std::uint64_t>& group_ids) override;
  RuleList ListUserRulesForDelivery(const Context& ctx, std::uint64_t user_id) override;
  std::int64_t CountByUserID(const Context& ctx, std::uint64_t user_id) override;
  // Database locks end with their transaction, so a count-then-create check is guarded only if
  // this call, CountByUserID and Create run in that order with one transaction-carrying context.
  void LockOwnerRules(const Context& ctx, std::uint64_t user_id) override;
  std::int64_t CountBySubscriptionID(const Context& ctx, std::uint64_t subscription_id) override;
  std::int64_t GetTotalTrafficByUserID(const Context& ctx, std::uint64_t user_id) override;
  bool ExistsByListenPort(const Context& ctx, std::uint16_t port) override;
  bool ExistsByAgentIDAndListenPort(const Context& ctx, std::uint64_t agent_id, std::uint16_t port) override;
  // exclude_rule_id leaves one rule out of the test, so that an edited rule does not collide with
  // itself: rule 7 keeping port 8080 passes 7 here.
  bool IsPortInUseByAgent(const Context& ctx, std::uint64_t agent_id, std::uint16_t port,
                          std::uint64_t exclude_rule_id) override;
  // Since these changes are not announced, a listener holding a copy of the rule gets no signal
  // that its counters are out of date.
  void UpdateTraffic(const Context& ctx, std::uint64_t id, std::int64_t upload, std::int64_t download) override;
  void ResetTraffic(const Context& ctx, std::uint64_t id, shared::Instant updated_at) override;
  // Maps rule id to new sort order, so a rule can have only one position per call; {3: 10, 8: 20}
  // concerns rules 3 and 8 alone.
  void UpdateSortOrders(const Context& ctx, const std::map<std::uint64_t, std::int64_t>& rule_orders) override;
  // Works on the stored group ids rather than on a loaded rule, so concurrent calls adding groups
  // 4 and 5 don't overwrite each other, as two read-modify-write cycles could.
  bool AddGroupIDAtomically(const Context& ctx, std::uint64_t rule_id, std::uint64_t group_id) override;
  bool RemoveGroupIDAtomically(const Context& ctx, std::uint64_t rule_id, std::uint64_t group_id) override;
  std::int64_t RemoveGroupIDFromAllRules(const Context& ctx, std::uint64_t group_id) override;

 private:
  // Only declared here, which suffices because the helpers take it by reference; its fields can
  // change without touching this header.
  struct Query;
  std::optional<ForwardRule> GetOne(const Context& ctx, const Query& query, const char* log_message);
  RuleList ListWhere(const Context& ctx, const Query& query);
  // order is a non-owning view, so its text must stay alive until the call returns.
  domain::forward::ListResult Paged(const Context& ctx, const Query& query, const domain::forward::ListFilter& filter,
                                    std::string_view order);
  std::int64_t Count(const Context& ctx, const Query& query);

  std::shared_ptr<shared::db::Database> db_;
  persistence::mappers::ForwardRuleMapperImpl mapper_;
  shared::logger::LoggerPtr log_;
  // Held by value and built per repository, so writes made through another path are not announced
  // by it.
  ChangeAnnouncer changes_;
};

// Returns the concrete type, which converts to a shared_ptr of the domain interface. Its default
// for changes repeats the constructor's, so keep the two the same.
std::shared_ptr<ForwardRuleRepositoryImpl> NewForwardRuleRepository(
    std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log,
    std::shared_ptr<application::invalidation::InvalidationPublisher> changes = nullptr);

}  // namespace tavok::infrastructure::repository
