/*
 * Keeps forward rules in forward_rules, where a delete only marks the row, and answers the lists,
 * counts and port checks on them. Reads and updates add the condition that the row is not deleted,
 * so a deleted rule behaves like a missing one. Many reads only describe themselves as a Query,
 * with condition, values and failure words, and leave the work to GetOne, ListWhere, Count or
 * Paged. Sessions are taken with db::Tx::Join, so a caller can put several calls into one
 * transaction through its context. Writes are announced through changes_ after their statement,
 * except for the traffic counters, which change silently.
 */
#include "internal/infrastructure/repository/forward_rule_repository.hpp"

#include <soci/soci.h>

#include <optional>
#include <string>
#include <utility>

#include "internal/application/invalidation/invalidation.hpp"
#include "internal/domain/forward/stamp.hpp"
#include "internal/infrastructure/persistence/mappers/forward_json.hpp"
#include "internal/infrastructure/repository/list_query.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/db/params.hpp"
#include "internal/shared/db/rows.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/store_call.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::repository {

namespace db = shared::db;
namespace errors = shared::errors;
namespace forward = domain::forward;
using persistence::models::ForwardRuleModel;

namespace {

using persistence::models::ForwardRuleColumns;

// The default words for a list that does not map: this one is logged, the next wraps the error for
// the caller.
constexpr const char* kMapListLog = "failed to map forward rule models to entities";
constexpr const char* kMapListWrap = "failed to map forward rules";
// idx_forward_rules_list_order (deleted_at, then this order) serves the
// live rules' pages in it without a sort.
constexpr std::string_view kDefaultOrder = "sort_order ASC, created_at DESC, id DESC";
// A closed list used by both delivery reads. A rule of another type is not delivered by them until
// its type is named here.
constexpr std::string_view kPathTypes = "rule_type IN ('direct', 'entry', 'chain', 'direct_chain')";
// The name of the unique key on agent and listen port, as both servers quote
// it in a duplicate-entry error.
constexpr std::string_view kListenPortKey = "idx_listen_port_agent";

// A duplicate key of an insert or update is its conflict: a taken listen
// port, else the public id. Neither is logged.
db::Duplicates RuleDuplicates() {
  return db::Duplicates({db::OnDuplicate(kListenPortKey, errors::NewConflictError("listen port is already in use"))},
                        std::make_exception_ptr(errors::NewConflictError("forward rule already exists")));
}

// The record of a failed read: its message, with the read's own keys.
auto RuleReadRecord(const shared::logger::LoggerPtr& log, const shared::logger::Fields& fields, const char* message) {
  // Holds log and fields by reference, so both must outlive the handler. Callers pass log_ and the
  // fields of a Query that lives through the call.
  return [&log, &fields, message](const std::exception_ptr& failure) {
    log->WithFields(fields)->Error(message, "error", failure);
  };
}

// Serves error texts and also JSON conditions: JSON_CONTAINS wants a JSON document as its second
// argument, and the text "17" is one, the number 17, where a bound integer would be refused.
std::string IdText(std::uint64_t id) { return std::to_string(id); }

}  // namespace

// One read: its condition (the soft-delete condition is added), what
// follows it, its values, and the words of its failures.
struct ForwardRuleRepositoryImpl::Query {
  // Pasted into the SQL, so outside values belong in params. Callers fill this struct with
  // designated initializers, which must follow the order of the members, so moving a member breaks
  // them.
  std::string where{};
  // Read by ListWhere alone. It is appended directly after the condition and so has to begin with
  // a space.
  std::string tail{};  // ORDER BY / LIMIT
  // The names must match the placeholders in where.
  db::Params params{};
  // ListWhere logs its failure with this text; Paged and Count use it for the failed count.
  const char* log = "";
  // Only ListWhere copes with null. Paged uses it for the page read and needs it set.
  const char* wrap = nullptr;  // the log text when null
  // The keys that identify the read in the log, such as its agent_id.
  shared::logger::Fields fields{};
  // This and map_wrap are read by ListWhere; Paged uses the default words directly.
  const char* map_log = kMapListLog;
  const char* map_wrap = kMapListWrap;
};

ForwardRuleRepositoryImpl::ForwardRuleRepositoryImpl(
    std::shared_ptr<db::Database> db, shared::logger::LoggerPtr log,
    std::shared_ptr<application::invalidation::InvalidationPublisher> changes)
    : db_(std::move(db)),
      log_(shared::logger::Required(std::move(log), "ForwardRuleRepositoryImpl")),
      changes_(std::move(changes), application::invalidation::kKindForwardRule) {}

std::shared_ptr<ForwardRuleRepositoryImpl> NewForwardRuleRepository(
    std::shared_ptr<db::Database> db, shared::logger::LoggerPtr log,
    std::shared_ptr<application::invalidation::InvalidationPublisher> changes) {
  return std::make_shared<ForwardRuleRepositoryImpl>(std::move(db), std::move(log), std::move(changes));
}

// Inserts the rule and writes the new id back into the entity. The write and its announcement are
// given the same Tx value, and the two should stay alike, because inside a caller's transaction
// the insert can still be rolled back.
void ForwardRuleRepositoryImpl::Create(const Context& ctx, ForwardRule& rule) {
  ForwardRuleModel m = errors::WrapErrors(
      "failed to map forward rule entity", [&] { return mapper_.ToModel(rule); },
      shared::logger::OnFailure(log_, "failed to map forward rule entity to model"));
  m.BeforeCreate();

  const unsigned long long new_id = db::Execute(
      "failed to create forward rule",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        db::InsertRow(*conn, ForwardRuleColumns(), m);
        // Must use the session of the insert, as the last insert id belongs to the connection.
        return db::LastInsertId(*conn);
      },
      RuleDuplicates(),
      db::UnlessDuplicate(shared::logger::OnFailure(log_, "failed to create forward rule in database")));
  errors::WrapErrors(
      "failed to set forward rule ID", [&] { rule.SetID(new_id); },
      shared::logger::OnFailure(log_, "failed to set forward rule ID", "id", new_id));
  changes_.Changed(ctx, db::Tx::Join, {rule.ID()}, "created");
  log_->Info("forward rule created successfully", "id", rule.ID(), "name", rule.Name());
}

// Saves a live rule. A deleted one is not matched by the condition and ends as not found, so a
// save cannot bring it back.
void ForwardRuleRepositoryImpl::Update(const Context& ctx, const ForwardRule& rule) {
  const ForwardRuleModel m = errors::WrapErrors(
      "failed to map forward rule entity", [&] { return mapper_.ToModel(rule); },
      shared::logger::OnFailure(log_, "failed to map forward rule entity to model", "id", rule.ID()));
  const unsigned long long id = m.ID;
  const bool found = db::Execute(
      "failed to update forward rule",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        // Affected rows count changed rows only: a save that changes
        // nothing reads 0 for a rule that is still there.
        if (db::UpdateRows(*conn, ForwardRuleColumns(), m, db::NotDeleted("id = :id"), soci::use(id, "id")) > 0) {
          return true;
        }
        // Runs only when the update reports 0 changed rows. A rule saved without a difference
        // gives 0 and then a count of 1, so it is found; a deleted one gives 0 twice, and
        // not-found is thrown below.
        return db::SelectNumber(*conn, "SELECT COUNT(*) FROM forward_rules WHERE " + db::NotDeleted("id = :id"),
                                {{"id", id}}) > 0;
      },
      RuleDuplicates(),
      db::UnlessDuplicate(shared::logger::OnFailure(log_, "failed to update forward rule", "id", id)));
  if (!found) throw errors::NewNotFoundError("forward rule", IdText(id));
  changes_.Changed(ctx, db::Tx::Join, {id}, "updated");
  log_->Info("forward rule updated successfully", "id", id, "name", rule.Name());
}

// Marks the row and disables it instead of removing it. A second delete of the same id matches
// nothing and throws not found, so the first deletion time is kept.
void ForwardRuleRepositoryImpl::Delete(const Context& ctx, std::uint64_t id) {
  const long long matched = db::Execute(
      "failed to delete forward rule",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        // One clock reading under two placeholder names, so deleted_at and updated_at hold the
        // same time.
        const std::string now = db::NowDBTime();
        return db::ExecParams(
            *conn,
            "UPDATE forward_rules SET status = 'disabled', deleted_at = :now, updated_at = :now2 WHERE " +
                db::NotDeleted("id = :id"),
            {{"now", now}, {"now2", now}, {"id", static_cast<unsigned long long>(id)}});
      },
      shared::logger::OnFailure(log_, "failed to delete forward rule", "id", id));
  if (matched == 0) throw errors::NewNotFoundError("forward rule", IdText(id));
  changes_.Changed(ctx, db::Tx::Join, {id}, "deleted");
  log_->Info("forward rule deleted successfully", "id", id);
}

// Uses the where, params and fields of the Query; its other members are ignored, and the log text
// comes as an argument. If several rows match, the one with the lowest id is answered.
std::optional<forward::ForwardRule> ForwardRuleRepositoryImpl::GetOne(const Context& ctx, const Query& q,
                                                                      const char* log_message) {
  const std::optional<ForwardRuleModel> row = db::SelectOne(
      "failed to get forward rule",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectRowsBound(*conn, ForwardRuleColumns(),
                                   ForwardRuleColumns().Select(db::NotDeleted(q.where)) + " ORDER BY id LIMIT 1",
                                   db::Bound(q.params));
      },
      RuleReadRecord(log_, q.fields, log_message));
  if (!row) return std::nullopt;
  return errors::WrapErrors(
      "failed to map forward rule", [&] { return mapper_.ToEntity(*row); },
      RuleReadRecord(log_, q.fields, "failed to map forward rule model to entity"));
}

std::optional<forward::ForwardRule> ForwardRuleRepositoryImpl::GetByID(const Context& ctx, std::uint64_t id) {
  Query q{.where = "id = :id", .params = {{"id", static_cast<unsigned long long>(id)}}};
  q.fields = shared::logger::MakeFields("id", id);
  return GetOne(ctx, q, "failed to get forward rule by ID");
}

std::optional<forward::ForwardRule> ForwardRuleRepositoryImpl::GetBySID(const Context& ctx, std::string_view sid) {
  Query q{.where = "sid = :sid", .params = {{"sid", std::string(sid)}}};
  q.fields = shared::logger::MakeFields("sid", sid);
  return GetOne(ctx, q, "failed to get forward rule by SID");
}

// Does not ask for the agent, though rules of different agents can share a port. If rule 9 on one
// agent and rule 12 on another both listen on 8080, rule 9 is answered, by the ORDER BY id in
// GetOne. Use ExistsByAgentIDAndListenPort where the agent matters.
std::optional<forward::ForwardRule> ForwardRuleRepositoryImpl::GetByListenPort(const Context& ctx, std::uint16_t port) {
  Query q{.where = "listen_port = :port", .params = {{"port", static_cast<long long>(port)}}};
  q.fields = shared::logger::MakeFields("port", port);
  return GetOne(ctx, q, "failed to get forward rule by listen port");
}

// Unknown and deleted ids have no entry. A row that does not map fails the whole call, unlike the
// read of the same name for agents, which leaves such a row out.
std::map<std::uint64_t, forward::ForwardRule> ForwardRuleRepositoryImpl::GetByIDs(
    const Context& ctx, const std::vector<std::uint64_t>& ids) {
  std::map<std::uint64_t, ForwardRule> out;
  if (ids.empty()) return out;
  const std::vector<unsigned long long> keys(ids.begin(), ids.end());
  const std::vector<ForwardRuleModel> rows = db::SelectRows(
      "failed to get forward rules by IDs",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        // IdList writes numbers only.
        return db::SelectRows(*conn, ForwardRuleColumns(),
                              ForwardRuleColumns().Select(db::NotDeleted("id IN (" + db::IdList(keys) + ")")));
      },
      shared::logger::OnFailure(log_, "failed to get forward rules by IDs", "count", ids.size()));
  for (const auto& row : rows) {
    out.emplace(row.ID,
                errors::WrapErrors(
                    "failed to map forward rule", [&] { return mapper_.ToEntity(row); },
                    shared::logger::OnFailure(log_, "failed to map forward rule model to entity", "id", row.ID)));
  }
  return out;
}

// Keyed by the SID as stored in the row. As in GetByIDs, missing rules have no entry and an
// unreadable one throws.
std::map<std::string, forward::ForwardRule> ForwardRuleRepositoryImpl::GetBySIDs(const Context& ctx,
                                                                                 const std::vector<std::string>& sids) {
  std::map<std::string, ForwardRule> out;
  if (sids.empty()) return out;
  const std::vector<ForwardRuleModel> rows = db::SelectRows(
      "failed to get forward rules by SIDs",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        db::Params params;
        // Fills params as well as the text, so it must come before db::Bound.
        const std::string in = db::InTexts(sids, "sid", params);
        return db::SelectRowsBound(*conn, ForwardRuleColumns(),
                                   ForwardRuleColumns().Select(db::NotDeleted("sid " + in)), db::Bound(params));
      },
      shared::logger::OnFailure(log_, "failed to get forward rules by SIDs", "count", sids.size()));
  for (const auto& row : rows) {
    out.emplace(row.SID,
                errors::WrapErrors(
                    "failed to map forward rule", [&] { return mapper_.ToEntity(row); },
                    shared::logger::OnFailure(log_, "failed to map forward rule model to entity", "sid", row.SID)));
  }
  return out;
}

// Counts the matches and reads one page of them with the same condition. The order is pasted into
// the SQL, so it must come from RuleOrder or kDefaultOrder and not straight from a caller. The
// Query's tail is not used.
forward::ListResult ForwardRuleRepositoryImpl::Paged(const Context& ctx, const Query& q,
                                                     const forward::ListFilter& filter, std::string_view order) {
  forward::ListResult result;
  const std::string where = db::NotDeleted(q.where);
  std::vector<ForwardRuleModel> rows;
  // Set in the count's callback and used again for the page, so both statements run on one
  // session.
  db::Conn conn;
  result.Total = db::SelectRows(
      q.log,
      [&] {
        conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectNumber(*conn, "SELECT COUNT(*) FROM forward_rules WHERE " + where, q.params);
      },
      RuleReadRecord(log_, q.fields, q.log));
  // A copy, because q is const and the count above must not be given limit and offset, which its
  // text does not name.
  db::Params params = q.params;
  // A PageSize of 0 or less gives LIMIT 0, which means no rules but a correct Total. A caller who
  // wants the full list needs another way, as ListByGroupID has.
  params.push_back({"limit", static_cast<unsigned long long>(filter.PageSize > 0 ? filter.PageSize : 0)});
  params.push_back({"offset", PageOffset(filter.Page, filter.PageSize)});
  rows = db::SelectRows(
      q.wrap,
      [&] {
        return db::SelectRowsBound(
            *conn, ForwardRuleColumns(),
            ForwardRuleColumns().Select(where) + " ORDER BY " + std::string(order) + " LIMIT :limit OFFSET :offset",
            db::Bound(params));
      },
      RuleReadRecord(log_, q.fields, q.wrap));
  result.Rules = errors::WrapErrors(
      kMapListWrap, [&] { return mapper_.ToEntities(rows); }, shared::logger::OnFailure(log_, kMapListLog));
  return result;
}

namespace {

// The conditions both paged lists share; List adds owner and groups.
void AddCommonFilters(std::string& where, db::Params& params, const forward::ListFilter& f) {
  // Each addition starts with AND, so where must already hold a condition. Zero or empty means "no
  // filter": AgentID 7 with Status "enabled" and nothing else adds " AND agent_id = :agent_id AND
  // status = :status" and two values. Callers must not use these placeholder names for values of
  // their own.
  if (f.AgentID != 0) {
    where += " AND agent_id = :agent_id";
    params.push_back({"agent_id", static_cast<unsigned long long>(f.AgentID)});
  }
  if (!f.Name.empty()) {
    where += " AND name LIKE :name ESCAPE '!'";
    params.push_back({"name", ContainsPattern(f.Name)});
  }
  if (!f.Protocol.empty()) {
    where += " AND protocol = :protocol";
    params.push_back({"protocol", f.Protocol});
  }
  if (!f.Status.empty()) {
    where += " AND status = :status";
    params.push_back({"status", f.Status});
  }
}

// The sort field ends up as SQL text, so it goes through the list of permitted fields, with
// kDefaultOrder to fall back on.
std::string RuleOrder(const forward::ListFilter& f) {
  return OrderClause(f.OrderBy, f.Order, forward::kAllowedRuleOrderByFields, kDefaultOrder);
}

}  // namespace

// Chooses the owner first. A UserID gives that user's rules, whatever IncludeUserRules says;
// without one, IncludeUserRules gives the rules of all owners, and otherwise only rules without an
// owner are listed.
forward::ListResult ForwardRuleRepositoryImpl::List(const Context& ctx, const forward::ListFilter& filter) {
  // Count failure words, then fetch failure words (Query::log / wrap).
  Query q{.where = "1 = 1", .log = "failed to count forward rules", .wrap = "failed to list forward rules"};
  if (filter.UserID) {
    // A UserID that is set to 0 matches rows that store 0, but not those with NULL, since NULL = 0
    // is not true in SQL.
    q.where += " AND user_id = :user_id";
    q.params.push_back({"user_id", static_cast<unsigned long long>(*filter.UserID)});
  } else if (!filter.IncludeUserRules) {
    // Having no owner can be stored as NULL or as 0, and both are accepted. The parentheses are
    // needed because AND binds tighter than OR: without them the filters added later would apply
    // to one side only.
    q.where += " AND (user_id IS NULL OR user_id = 0)";
  }
  AddCommonFilters(q.where, q.params, filter);
  if (!filter.GroupIDs.empty()) {
    // True when the two arrays share at least one id: a filter of [3, 9] finds a rule with [9,
    // 12]. For a rule whose group_ids is NULL the result is NULL, so it is left out.
    q.where += " AND JSON_OVERLAPS(group_ids, :group_ids)";
    q.params.push_back({"group_ids", *persistence::mappers::forward_json::EncodeIDs(filter.GroupIDs)});
  }
  return Paged(ctx, q, filter, RuleOrder(filter));
}

// The owner comes from user_id alone: the filter's UserID, IncludeUserRules and GroupIDs are not
// looked at, while its other conditions, sorting and paging apply as in List.
forward::ListResult ForwardRuleRepositoryImpl::ListByUserID(const Context& ctx, std::uint64_t user_id,
                                                            const forward::ListFilter& filter) {
  Query q{.where = "user_id = :user_id",
          .params = {{"user_id", static_cast<unsigned long long>(user_id)}},
          .log = "failed to count forward rules by user ID",
          .wrap = "failed to list forward rules by user ID"};
  q.fields = shared::logger::MakeFields("user_id", user_id);
  AddCommonFilters(q.where, q.params, filter);
  return Paged(ctx, q, filter, RuleOrder(filter));
}

// Pages only if page and page_size are both positive; otherwise the full list is returned. Page 0
// with size 20 therefore gives every live rule of the group, not an empty page.
forward::ListResult ForwardRuleRepositoryImpl::ListByGroupID(const Context& ctx, std::uint64_t group_id, int page,
                                                             int page_size) {
  // The id is bound as text and read as a JSON number, so 5 is found in [2, 5] but not in [15],
  // which a plain text search would confuse.
  Query q{.where = "JSON_CONTAINS(group_ids, :group_id)",
          .params = {{"group_id", IdText(group_id)}},
          .log = "failed to count forward rules by group ID",
          .wrap = "failed to list forward rules by group ID"};
  q.fields = shared::logger::MakeFields("group_id", group_id);
  if (page > 0 && page_size > 0) {
    forward::ListFilter filter;
    filter.Page = page;
    filter.PageSize = page_size;
    return Paged(ctx, q, filter, kDefaultOrder);
  }
  forward::ListResult result;
  // Must run before q.log is replaced below, as Count reports its failure with that text.
  result.Total = Count(ctx, q);
  q.tail = " ORDER BY " + std::string(kDefaultOrder);
  // ListWhere logs q.log, which up to here holds the words for the count.
  q.log = q.wrap;
  result.Rules = ListWhere(ctx, q);
  return result;
}

// Counts live rows that meet the condition, disabled rules included unless where excludes them.
// The same text is used for the log and for the wrapped error.
std::int64_t ForwardRuleRepositoryImpl::Count(const Context& ctx, const Query& q) {
  return db::SelectRows(
      q.log,
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectNumber(*conn, "SELECT COUNT(*) FROM forward_rules WHERE " + db::NotDeleted(q.where), q.params);
      },
      RuleReadRecord(log_, q.fields, q.log));
}

// Runs one list read without paging. Without a tail the rows come in whatever order the database
// returns them, so callers that need an order must set one. One row that does not map fails the
// list.
ForwardRuleRepositoryImpl::RuleList ForwardRuleRepositoryImpl::ListWhere(const Context& ctx, const Query& q) {
  const std::vector<ForwardRuleModel> rows = db::SelectRows(
      q.wrap ? q.wrap : q.log,
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectRowsBound(*conn, ForwardRuleColumns(),
                                   ForwardRuleColumns().Select(db::NotDeleted(q.where)) + q.tail, db::Bound(q.params));
      },
      RuleReadRecord(log_, q.fields, q.log));
  return errors::WrapErrors(
      q.map_wrap, [&] { return mapper_.ToEntities(rows); }, shared::logger::OnFailure(log_, q.map_log));
}

ForwardRuleRepositoryImpl::RuleList ForwardRuleRepositoryImpl::ListEnabled(const Context& ctx) {
  return ListWhere(ctx, {.where = "status = 'enabled'", .log = "failed to list enabled forward rules"});
}

// Matches the rule's own agent only, with enabled and disabled rules alike. Rules that merely pass
// through the agent are found by ListByChainAgentID or ListByExitAgentID.
ForwardRuleRepositoryImpl::RuleList ForwardRuleRepositoryImpl::ListByAgentID(const Context& ctx,
                                                                             std::uint64_t agent_id) {
  return ListWhere(ctx, {.where = "agent_id = :agent_id",
                         .params = {db::IdParam("agent_id", agent_id)},
                         .log = "failed to list forward rules by agent ID",
                         .fields = shared::logger::MakeFields("agent_id", agent_id)});
}

ForwardRuleRepositoryImpl::RuleList ForwardRuleRepositoryImpl::ListEnabledByAgentID(const Context& ctx,
                                                                                    std::uint64_t agent_id) {
  return ListWhere(ctx, {.where = "agent_id = :agent_id AND status = 'enabled'",
                         .params = {db::IdParam("agent_id", agent_id)},
                         .log = "failed to list enabled forward rules by agent ID",
                         .fields = shared::logger::MakeFields("agent_id", agent_id)});
}

ForwardRuleRepositoryImpl::RuleList ForwardRuleRepositoryImpl::ListByExitAgentID(const Context& ctx,
                                                                                 std::uint64_t exit_agent_id) {
  return ListWhere(ctx, {.where = "exit_agent_id = :exit_agent_id",
                         .params = {db::IdParam("exit_agent_id", exit_agent_id)},
                         .log = "failed to list forward rules by exit agent ID",
                         .fields = shared::logger::MakeFields("exit_agent_id", exit_agent_id)});
}

// Narrower than ListByExitAgentID in two ways: the rule must be enabled and of type 'entry', so a
// rule of another type that names this exit agent is not returned.
ForwardRuleRepositoryImpl::RuleList ForwardRuleRepositoryImpl::ListEnabledByExitAgentID(const Context& ctx,
                                                                                        std::uint64_t exit_agent_id) {
  return ListWhere(ctx, {.where = "exit_agent_id = :exit_agent_id AND status = 'enabled' AND rule_type = 'entry'",
                         .params = {db::IdParam("exit_agent_id", exit_agent_id)},
                         .log = "failed to list enabled entry rules by exit agent ID",
                         .fields = shared::logger::MakeFields("exit_agent_id", exit_agent_id)});
}

// Looks for the agent inside the JSON array chain_agent_ids: a rule with [4, 7] is found for agent
// 4 and for agent 7. The rule's own agent_id is not compared, so a rule that starts at this agent
// without listing it in the array is not returned.
ForwardRuleRepositoryImpl::RuleList ForwardRuleRepositoryImpl::ListEnabledByChainAgentID(const Context& ctx,
                                                                                         std::uint64_t agent_id) {
  return ListWhere(ctx, {.where = "status = 'enabled' AND rule_type IN ('chain', 'direct_chain') AND "
                                  "JSON_CONTAINS(chain_agent_ids, :agent_id)",
                         .params = {{"agent_id", IdText(agent_id)}},
                         .log = "failed to list enabled chain rules by agent ID",
                         .wrap = "failed to list enabled chain rules",
                         .fields = shared::logger::MakeFields("agent_id", agent_id),
                         .map_log = "failed to map chain rule models to entities",
                         .map_wrap = "failed to map chain rules"});
}

// The same match as ListEnabledByChainAgentID without the status condition, so disabled rules are
// included.
ForwardRuleRepositoryImpl::RuleList ForwardRuleRepositoryImpl::ListByChainAgentID(const Context& ctx,
                                                                                  std::uint64_t agent_id) {
  return ListWhere(ctx,
                   {.where = "rule_type IN ('chain', 'direct_chain') AND JSON_CONTAINS(chain_agent_ids, :agent_id)",
                    .params = {{"agent_id", IdText(agent_id)}},
                    .log = "failed to list chain rules by agent ID",
                    .wrap = "failed to list chain rules",
                    .fields = shared::logger::MakeFields("agent_id", agent_id),
                    .map_log = "failed to map chain rule models to entities",
                    .map_wrap = "failed to map chain rules"});
}

// Returns rules of any status in the default list order, the one that the unfiltered pages use
// too.
ForwardRuleRepositoryImpl::RuleList ForwardRuleRepositoryImpl::ListBySubscriptionID(const Context& ctx,
                                                                                    std::uint64_t subscription_id) {
  return ListWhere(ctx, {.where = "subscription_id = :subscription_id",
                         .tail = " ORDER BY " + std::string(kDefaultOrder),
                         .params = {db::IdParam("subscription_id", subscription_id)},
                         .log = "failed to list forward rules by subscription ID",
                         .fields = shared::logger::MakeFields("subscription_id", subscription_id)});
}

ForwardRuleRepositoryImpl::RuleList ForwardRuleRepositoryImpl::ListEnabledByTargetNodeID(const Context& ctx,
                                                                                         std::uint64_t node_id) {
  return ListWhere(ctx, {.where = "target_node_id = :node_id AND status = 'enabled'",
                         .params = {db::IdParam("node_id", node_id)},
                         .log = "failed to list enabled rules by target node ID",
                         .fields = shared::logger::MakeFields("node_id", node_id)});
}

// Includes disabled rules; ListEnabledByTargetNodeID leaves them out.
ForwardRuleRepositoryImpl::RuleList ForwardRuleRepositoryImpl::ListByTargetNodeID(const Context& ctx,
                                                                                  std::uint64_t node_id) {
  return ListWhere(ctx, {.where = "target_node_id = :node_id",
                         .params = {db::IdParam("node_id", node_id)},
                         .log = "failed to list rules by target node ID",
                         .fields = shared::logger::MakeFields("node_id", node_id)});
}

// Finds enabled rules without an owner that lead to one of the nodes. The two empty lists mean
// opposite things: no node ids give no rules, while no group ids lift the group condition.
ForwardRuleRepositoryImpl::RuleList ForwardRuleRepositoryImpl::ListSystemRulesByTargetNodes(
    const Context& ctx, const std::vector<std::uint64_t>& node_ids, const std::vector<std::uint64_t>& group_ids) {
  if (node_ids.empty()) return {};
  const std::vector<unsigned long long> nodes(node_ids.begin(), node_ids.end());
  // IdList writes numbers only.
  Query q{.where = "target_node_id IN (" + db::IdList(nodes) + ") AND status = 'enabled' AND " +
                   std::string(kPathTypes) + " AND (user_id IS NULL OR user_id = 0)",
          .tail = " ORDER BY sort_order ASC, id ASC",
          .log = "failed to list system rules by target nodes",
          .fields = shared::logger::MakeFields("node_count", node_ids.size(), "group_count", group_ids.size())};
  if (!group_ids.empty()) {
    // Once groups are given, a rule without any drops out, because JSON_OVERLAPS with NULL is not
    // true.
    q.where += " AND JSON_OVERLAPS(group_ids, :group_ids)";
    q.params.push_back({"group_ids", *persistence::mappers::forward_json::EncodeIDs(group_ids)});
  }
  return ListWhere(ctx, q);
}

// Enabled rules of one user that point at a node; those without a target node are left out. The id
// after sort_order settles ties, so rules with equal sort_order keep the same order from one read
// to the next.
ForwardRuleRepositoryImpl::RuleList ForwardRuleRepositoryImpl::ListUserRulesForDelivery(const Context& ctx,
                                                                                        std::uint64_t user_id) {
  return ListWhere(ctx, {.where = "user_id = :user_id AND status = 'enabled' AND target_node_id IS NOT NULL AND " +
                                  std::string(kPathTypes),
                         .tail = " ORDER BY sort_order ASC, id ASC",
                         .params = {db::IdParam("user_id", user_id)},
                         .log = "failed to list user rules for delivery",
                         .fields = shared::logger::MakeFields("user_id", user_id)});
}

// Counts disabled rules too, but not deleted ones. For a number that must still hold when a rule
// is then inserted, take LockOwnerRules first in the same transaction.
std::int64_t ForwardRuleRepositoryImpl::CountByUserID(const Context& ctx, std::uint64_t user_id) {
  return Count(ctx, {.where = "user_id = :user_id",
                     .params = {db::IdParam("user_id", user_id)},
                     .log = "failed to count forward rules by user ID",
                     .fields = shared::logger::MakeFields("user_id", user_id)});
}

// Makes others that lock the same user wait. The lock lasts until the transaction ends, so the
// context must carry one, and the call must come before the count and the insert it protects;
// outside a transaction the lock would be gone once the statement is done. The id that is read is
// thrown away.
void ForwardRuleRepositoryImpl::LockOwnerRules(const Context& ctx, std::uint64_t user_id) {
  db::SelectRows("failed to lock forward rule owner", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
    // The user's row is the one every creation of the user's rules (and of
    // the user's subscriptions' rules) passes through.
    return db::SelectNumber(*conn, "SELECT id FROM users WHERE id = :user_id FOR UPDATE",
                            {db::IdParam("user_id", user_id)});
  });
}

std::int64_t ForwardRuleRepositoryImpl::CountBySubscriptionID(const Context& ctx, std::uint64_t subscription_id) {
  return Count(ctx, {.where = "subscription_id = :subscription_id",
                     .params = {db::IdParam("subscription_id", subscription_id)},
                     .log = "failed to count forward rules by subscription ID",
                     .fields = shared::logger::MakeFields("subscription_id", subscription_id)});
}

// Adds both directions over the user's live rules: 100 up and 50 down on one and 20 and 30 on
// another give 200. Deleting a rule takes its bytes out of the total. COALESCE turns the NULL of a
// SUM over no rows into 0, and the CAST makes an integer of MySQL's decimal sum.
std::int64_t ForwardRuleRepositoryImpl::GetTotalTrafficByUserID(const Context& ctx, std::uint64_t user_id) {
  return db::SelectRows(
      "failed to get total traffic by user ID",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectNumber(
            *conn,
            "SELECT CAST(COALESCE(SUM(upload_bytes + download_bytes), 0) AS SIGNED) AS total_traffic "
            "FROM forward_rules WHERE " +
                db::NotDeleted("user_id = :user_id"),
            {db::IdParam("user_id", user_id)});
      },
      shared::logger::OnFailure(log_, "failed to get total traffic by user ID", "user_id", user_id));
}

// Asks across all agents, so a port used on a different agent counts as well. A disabled rule
// still counts, a deleted one does not.
bool ForwardRuleRepositoryImpl::ExistsByListenPort(const Context& ctx, std::uint16_t port) {
  return db::SelectRows(
      "failed to check forward rule existence",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectNumber(*conn,
                                "SELECT COUNT(*) FROM forward_rules WHERE " + db::NotDeleted("listen_port = :port"),
                                {{"port", static_cast<long long>(port)}}) > 0;
      },
      shared::logger::OnFailure(log_, "failed to check forward rule existence by listen port", "port", port));
}

// Checks the same pair as the unique key on agent and listen port. It does not see ports that the
// agent holds as a hop in another agent's chain; IsPortInUseByAgent does.
bool ForwardRuleRepositoryImpl::ExistsByAgentIDAndListenPort(const Context& ctx, std::uint64_t agent_id,
                                                             std::uint16_t port) {
  return db::SelectRows(
      "failed to check forward rule existence",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectNumber(*conn,
                                "SELECT COUNT(*) FROM forward_rules WHERE " +
                                    db::NotDeleted("agent_id = :agent_id AND listen_port = :port"),
                                {db::IdParam("agent_id", agent_id), {"port", static_cast<long long>(port)}}) > 0;
      },
      shared::logger::OnFailure(log_, "failed to check forward rule existence by agent and port", "agent_id", agent_id,
                                "port", port));
}

// An agent can hold a port in two ways: as the listen port of its own rule, or as its hop port in
// a rule's chain_port_config, an object keyed by agent id. With {"7": 9000, "8": 9100}, port 9000
// is in use for agent 7 and free for agent 8 as far as this rule goes.
bool ForwardRuleRepositoryImpl::IsPortInUseByAgent(const Context& ctx, std::uint64_t agent_id, std::uint16_t port,
                                                   std::uint64_t exclude_rule_id) {
  // For agent 7 the CONCAT builds the path $."7"; the quotes are required because a bare key in a
  // MySQL path cannot start with a digit. A missing key yields NULL, which matches nothing. The
  // outer parentheses keep the exclusion added below in force for both halves.
  std::string where =
      "((agent_id = :agent_id AND listen_port = :port) OR (chain_port_config IS NOT NULL AND "
      "CAST(JSON_EXTRACT(chain_port_config, CONCAT('$.\"', :agent_key, '\"')) AS UNSIGNED) = :hop_port))";
  // The agent id is bound twice, as a number for the column and as text for the JSON path, and the
  // port once for each half.
  db::Params params{db::IdParam("agent_id", agent_id),
                    {"port", static_cast<long long>(port)},
                    {"agent_key", IdText(agent_id)},
                    {"hop_port", static_cast<long long>(port)}};
  // 0 excludes nothing. Another id keeps that rule's own port from counting as taken, as is needed
  // when an existing rule is checked.
  if (exclude_rule_id != 0) {
    where += " AND id <> :exclude_id";
    params.push_back(db::IdParam("exclude_id", exclude_rule_id));
  }
  return db::SelectRows(
      "failed to check port in use",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::SelectNumber(*conn, "SELECT COUNT(*) FROM forward_rules WHERE " + db::NotDeleted(where), params) > 0;
      },
      shared::logger::OnFailure(log_, "failed to check port in use by agent", "agent_id", agent_id, "port", port,
                                "exclude_rule_id", exclude_rule_id));
}

// upload and download are amounts to add, not new totals: 100 stored and 20 given make 120. The
// addition happens inside the UPDATE, so two reports at the same time both count, which a read
// followed by a write would not ensure.
void ForwardRuleRepositoryImpl::UpdateTraffic(const Context& ctx, std::uint64_t id, std::int64_t upload,
                                              std::int64_t download) {
  const long long matched = db::Execute(
      "failed to update traffic",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::ExecParams(*conn,
                              "UPDATE forward_rules SET upload_bytes = upload_bytes + :upload, "
                              "download_bytes = download_bytes + :download, updated_at = :now WHERE " +
                                  db::NotDeleted("id = :id"),
                              {{"upload", static_cast<long long>(upload)},
                               {"download", static_cast<long long>(download)},
                               {"now", db::NowDBTime()},
                               db::IdParam("id", id)});
      },
      shared::logger::OnFailure(log_, "failed to update forward rule traffic", "id", id));
  if (matched == 0) throw errors::NewNotFoundError("forward rule", IdText(id));
}

// Sets both counters to zero with the caller's time as updated_at. Unlike UpdateTraffic it does
// not look at the row count, so a missing or deleted rule raises no error.
void ForwardRuleRepositoryImpl::ResetTraffic(const Context& ctx, std::uint64_t id, shared::Instant updated_at) {
  db::Execute("failed to reset forward rule traffic", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
    return db::ExecParams(
        *conn,
        "UPDATE forward_rules SET upload_bytes = 0, download_bytes = 0, updated_at = :updated_at WHERE " +
            db::NotDeleted("id = :id"),
        {{"updated_at", db::ToDBTime(updated_at)}, db::IdParam("id", id)});
  });
}

// Runs one UPDATE per rule. The set is all or nothing only if the context carries a transaction;
// otherwise the rules written before a failure keep their new order.
void ForwardRuleRepositoryImpl::UpdateSortOrders(const Context& ctx,
                                                 const std::map<std::uint64_t, std::int64_t>& rule_orders) {
  if (rule_orders.empty()) return;
  db::Conn conn;
  // One time for the whole call, so rules reordered together share their updated_at.
  const std::string now = db::NowDBTime();
  // A std::map is walked in ascending id order, so two transactions that reorder the same rules
  // lock their rows in the same sequence and do not deadlock on each other here.
  for (const auto& [id, order] : rule_orders) {
    const long long matched = db::Execute(
        "failed to update sort order for rule " + IdText(id),
        [&] {
          // Taken inside the callback, so that a failure to get a session is wrapped and logged
          // like a failed update, and then kept for the remaining rules.
          if (!conn) conn = db::SessionFor(ctx, db_, db::Tx::Join);
          return db::ExecParams(*conn,
                                "UPDATE forward_rules SET sort_order = :sort_order, updated_at = :now WHERE " +
                                    db::NotDeleted("id = :id"),
                                {{"sort_order", static_cast<long long>(order)}, {"now", now}, db::IdParam("id", id)});
        },
        shared::logger::OnFailure(log_, "failed to update sort order", "id", id, "sort_order", order));
    // A rule deleted in the meantime does not stop the others from being reordered.
    if (matched == 0) log_->Warn("rule not found when updating sort order", "id", id);
  }
  std::vector<std::uint64_t> reordered;
  // Lists the ids that were asked for, including those that matched no row.
  for (const auto& entry : rule_orders) reordered.push_back(entry.first);
  changes_.Changed(ctx, db::Tx::Join, std::move(reordered), "reordered");
  log_->Info("sort orders updated successfully", "count", rule_orders.size());
}

namespace {

// The group ids of the row without `group_id`; NULL when none is left.
constexpr std::string_view kGroupIDsWithout =
    "group_ids = (SELECT JSON_ARRAYAGG(jt.gid) FROM JSON_TABLE(forward_rules.group_ids, '$[*]' "
    "COLUMNS (gid BIGINT UNSIGNED PATH '$')) AS jt WHERE jt.gid <> :group_id)";

}  // namespace

// Answers true when the id was added and false when the rule already had it; a missing or deleted
// rule throws. Test and append are one UPDATE, so two calls with the same id cannot both append.
// Adding 5 turns NULL into [5] and [3] into [3, 5], and leaves [5] alone.
bool ForwardRuleRepositoryImpl::AddGroupIDAtomically(const Context& ctx, std::uint64_t rule_id,
                                                     std::uint64_t group_id) {
  // Declared outside the callback because the existence check below runs on the same session.
  db::Conn conn;
  const long long matched = db::Execute(
      "failed to add group ID atomically",
      [&] {
        conn = db::SessionFor(ctx, db_, db::Tx::Join);
        // The id is bound as a number, so the array holds numbers only.
        return db::ExecParams(
            *conn,
            "UPDATE forward_rules SET group_ids = IF(group_ids IS NULL, JSON_ARRAY(:new_id), "
            "JSON_ARRAY_APPEND(group_ids, '$', :append_id)), updated_at = :now WHERE " +
                db::NotDeleted("id = :id AND (group_ids IS NULL OR NOT JSON_CONTAINS(group_ids, :group_key))"),
            {db::IdParam("new_id", group_id),
             db::IdParam("append_id", group_id),
             {"now", db::NowDBTime()},
             db::IdParam("id", rule_id),
             {"group_key", IdText(group_id)}});
      },
      shared::logger::OnFailure(log_, "failed to add group ID to rule atomically", "rule_id", rule_id, "group_id",
                                group_id));
  if (matched > 0) {
    changes_.Changed(ctx, db::Tx::Join, {rule_id}, "groups");
    return true;
  }
  // No matched row has two causes, an id already present or no live rule, and this query tells
  // them apart.
  const long long exists = db::SelectRows("failed to check rule existence", [&] {
    return db::SelectNumber(*conn, "SELECT EXISTS(SELECT 1 FROM forward_rules WHERE id = :id AND deleted_at IS NULL)",
                            {db::IdParam("id", rule_id)});
  });
  if (exists == 0) throw errors::Error("rule not found or already deleted");
  return false;
}

// Rebuilds the array without the id in a single UPDATE: [3, 5] without 3 becomes [5], and [3]
// becomes NULL, which AddGroupIDAtomically handles as a case of its own. False means that nothing
// was removed, be it for a missing rule or a missing id. MySQL does not promise the element order
// of JSON_ARRAYAGG, so do not rely on it.
bool ForwardRuleRepositoryImpl::RemoveGroupIDAtomically(const Context& ctx, std::uint64_t rule_id,
                                                        std::uint64_t group_id) {
  const bool removed = db::Execute(
      "failed to remove group ID atomically",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::ExecParams(
                   *conn,
                   "UPDATE forward_rules SET " + std::string(kGroupIDsWithout) + ", updated_at = :now WHERE " +
                       db::NotDeleted("id = :id AND group_ids IS NOT NULL AND JSON_CONTAINS(group_ids, :group_key)"),
                   {db::IdParam("group_id", group_id),
                    {"now", db::NowDBTime()},
                    db::IdParam("id", rule_id),
                    {"group_key", IdText(group_id)}}) > 0;
      },
      shared::logger::OnFailure(log_, "failed to remove group ID from rule atomically", "rule_id", rule_id, "group_id",
                                group_id));
  if (removed) changes_.Changed(ctx, db::Tx::Join, {rule_id}, "groups");
  return removed;
}

// Does the same for all live rules in one statement. Rows with NULL group_ids need no test of
// their own, because JSON_CONTAINS gives NULL for them and they are skipped.
std::int64_t ForwardRuleRepositoryImpl::RemoveGroupIDFromAllRules(const Context& ctx, std::uint64_t group_id) {
  const long long changed = db::Execute(
      "failed to remove group ID from all rules",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::ExecParams(
            *conn,
            "UPDATE forward_rules SET " + std::string(kGroupIDsWithout) + ", updated_at = :now WHERE " +
                db::NotDeleted("JSON_CONTAINS(group_ids, :group_key)"),
            {db::IdParam("group_id", group_id), {"now", db::NowDBTime()}, {"group_key", IdText(group_id)}});
      },
      shared::logger::OnFailure(log_, "failed to remove group ID from all rules", "group_id", group_id));
  // The UPDATE reports how many rules changed but not which, so the announcement carries no ids.
  if (changed > 0) changes_.Changed(ctx, db::Tx::Join, {}, "groups");
  log_->Info("removed group ID from rules", "group_id", group_id, "affected_rows", changed);
  return changed;
}

}  // namespace tavok::infrastructure::repository
