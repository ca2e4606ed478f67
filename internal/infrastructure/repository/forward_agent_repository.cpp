/*
 * Keeps forward agents as rows of forward_agents and builds them again from those rows. Create,
 * Update and Delete run their statement inside db::Execute, and once it has succeeded they
 * announce the change through changes_ and log it; the two agent-side updates, last seen and agent
 * info, announce nothing. Full reads fetch models inside db::SelectOne or db::SelectRows and map
 * them in a separate step, so a database failure and a row that does not map are reported with
 * different words. Metadata and GetSIDsByIDs skip the mapper and read a few columns straight into
 * variables.
 */
#include "internal/infrastructure/repository/forward_agent_repository.hpp"

#include <soci/soci.h>

#include <optional>
#include <utility>

#include "internal/application/invalidation/invalidation.hpp"
#include "internal/domain/forward/stamp.hpp"
#include "internal/infrastructure/repository/list_query.hpp"
#include "internal/shared/db/database.hpp"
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
using persistence::models::ForwardAgentModel;

namespace {

using persistence::models::ForwardAgentColumns;

// Built as a value instead of thrown, because db::Duplicates is handed the error up front, before
// it is known whether the statement meets a duplicate key.
std::exception_ptr AgentAlreadyExists() {
  return std::make_exception_ptr(errors::NewConflictError("forward agent already exists"));
}

// Agents read from rows; the first row that does not map fails the list.
std::vector<forward::ForwardAgent> MapAll(const persistence::mappers::ForwardAgentMapperImpl& mapper,
                                          const std::vector<ForwardAgentModel>& rows,
                                          const shared::logger::LoggerPtr& log) {
  // The first text wraps the error for the caller, the second goes to the log. No partial list
  // comes back: a caller gets the agents for the rows given, or an exception.
  return errors::WrapErrors(
      "failed to map forward agents", [&] { return mapper.ToEntities(rows); },
      shared::logger::OnFailure(log, "failed to map forward agent models to entities"));
}

}  // namespace

// changes may be null, as in the header's default. The kind given to changes_ here marks the
// announcements as being about agents, so the write methods pass only ids and a verb.
ForwardAgentRepositoryImpl::ForwardAgentRepositoryImpl(
    std::shared_ptr<db::Database> db, shared::logger::LoggerPtr log,
    std::shared_ptr<application::invalidation::InvalidationPublisher> changes)
    : db_(std::move(db)),
      log_(shared::logger::Required(std::move(log), "ForwardAgentRepositoryImpl")),
      changes_(std::move(changes), application::invalidation::kKindForwardAgent) {}

std::shared_ptr<ForwardAgentRepositoryImpl> NewForwardAgentRepository(
    std::shared_ptr<db::Database> db, shared::logger::LoggerPtr log,
    std::shared_ptr<application::invalidation::InvalidationPublisher> changes) {
  return std::make_shared<ForwardAgentRepositoryImpl>(std::move(db), std::move(log), std::move(changes));
}

// Takes the agent by non-const reference because its id exists only after the insert and is
// written back into it. A duplicate key comes out as the conflict error and is not logged as a
// database failure.
void ForwardAgentRepositoryImpl::Create(const Context& ctx, ForwardAgent& agent) {
  ForwardAgentModel m = errors::WrapErrors(
      "failed to map forward agent entity", [&] { return mapper_.ToModel(agent); },
      shared::logger::OnFailure(log_, "failed to map forward agent entity to model"));
  // Runs on the model, not on the entity: whatever it sets reaches the row, while the caller's
  // agent gets nothing but its id afterwards.
  m.BeforeCreate();
  // Only the public id is unique.
  const unsigned long long new_id = db::Execute(
      "failed to create forward agent",
      [&] {
        // The insert and the read of its id must use the same session, since MySQL keeps the last
        // insert id per connection.
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        db::InsertRow(*conn, ForwardAgentColumns(), m);
        return db::LastInsertId(*conn);
      },
      db::Duplicates({}, AgentAlreadyExists()),
      db::UnlessDuplicate(shared::logger::OnFailure(log_, "failed to create forward agent in database")));
  // Has to come before the announcement and the log line, which both read agent.ID().
  errors::WrapErrors(
      "failed to set forward agent ID", [&] { agent.SetID(new_id); },
      shared::logger::OnFailure(log_, "failed to set forward agent ID", "id", new_id));
  changes_.Changed(ctx, db::Tx::Own, {agent.ID()}, "created");
  log_->Info("forward agent created successfully", "id", agent.ID(), "name", agent.Name());
}

// Writes the mapped columns to the row with the model's id. The row count is not used, so callers
// learn of database failures and conflicts here, but not whether a row matched.
void ForwardAgentRepositoryImpl::Update(const Context& ctx, const ForwardAgent& agent) {
  const ForwardAgentModel m = errors::WrapErrors(
      "failed to map forward agent entity", [&] { return mapper_.ToModel(agent); },
      shared::logger::OnFailure(log_, "failed to map forward agent entity to model", "id", agent.ID()));
  // soci::use keeps a reference to its value, so the bound id is a named local that outlives the
  // statement.
  const unsigned long long id = m.ID;
  db::Execute(
      "failed to update forward agent",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        return db::UpdateRows(*conn, ForwardAgentColumns(), m, "id = :id", soci::use(id, "id"));
      },
      db::Duplicates({}, AgentAlreadyExists()),
      db::UnlessDuplicate(shared::logger::OnFailure(log_, "failed to update forward agent", "id", id)));
  changes_.Changed(ctx, db::Tx::Own, {id}, "updated");
  log_->Info("forward agent updated successfully", "id", id, "name", agent.Name());
}

void ForwardAgentRepositoryImpl::Delete(const Context& ctx, std::uint64_t id) {
  const long long removed = db::Execute(
      "failed to delete forward agent",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        return db::ExecParams(*conn, "DELETE FROM forward_agents WHERE id = :id", {db::IdParam("id", id)});
      },
      shared::logger::OnFailure(log_, "failed to delete forward agent", "id", id));
  // Thrown after db::Execute has returned, so a missing agent keeps its own error type and is not
  // logged as a failed delete. It also stops the announcement for a row that was not there.
  if (removed == 0) throw errors::NewNotFoundError("forward agent", std::to_string(id));
  changes_.Changed(ctx, db::Tx::Own, {id}, "deleted");
  log_->Info("forward agent deleted successfully", "id", id);
}

// Finds one agent by a text column. The column name is pasted into the SQL, so it must be a fixed
// name from this code, while the value is bound: GetBySID gives the condition "sid = :value". No
// row answers std::nullopt; a row that does not map throws.
std::optional<forward::ForwardAgent> ForwardAgentRepositoryImpl::GetOne(const Context& ctx, const std::string& column,
                                                                        const std::string& value,
                                                                        const char* log_message, bool log_value,
                                                                        bool record_unreadable) {
  // The token hash is looked up by but never written to a log.
  const auto record = [&](const char* message) {
    // message is captured by value because it is a parameter of the outer lambda, which has
    // returned by the time the handler runs. The rest is held by reference to this call's
    // variables, so the handler must not outlive GetOne.
    return [&, message](const std::exception_ptr& failure) {
      // With log_value false the fields stay empty, and the record holds just the message and the
      // error.
      const auto fields = log_value ? shared::logger::MakeFields(column, value) : shared::logger::Fields{};
      log_->WithFields(fields)->Error(message, "error", failure);
    };
  };
  const std::optional<ForwardAgentModel> row = db::SelectOne(
      "failed to get forward agent",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        return db::SelectRowsBound(*conn, ForwardAgentColumns(),
                                   ForwardAgentColumns().Select(column + " = :value") + " ORDER BY id LIMIT 1",
                                   db::Bound({{"value", value}}));
      },
      record(log_message));
  if (!row) return std::nullopt;
  const auto unreadable = record("failed to map forward agent model to entity");
  return errors::WrapErrors(
      "failed to map forward agent", [&] { return mapper_.ToEntity(*row); },
      [&](const std::exception_ptr& failure) {
        // Leaves out the log record only; the mapping failure still reaches the caller as an
        // exception.
        if (record_unreadable) unreadable(failure);
      });
}

// Has its own query because GetOne carries its value as text, while the id is bound as a number
// through db::IdParam.
std::optional<forward::ForwardAgent> ForwardAgentRepositoryImpl::GetByID(const Context& ctx, std::uint64_t id) {
  const std::optional<ForwardAgentModel> row = db::SelectOne(
      "failed to get forward agent",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        return db::SelectRowsBound(*conn, ForwardAgentColumns(), ForwardAgentColumns().Select("id = :id"),
                                   db::Bound({db::IdParam("id", id)}));
      },
      shared::logger::OnFailure(log_, "failed to get forward agent by ID", "id", id));
  if (!row) return std::nullopt;
  return errors::WrapErrors(
      "failed to map forward agent", [&] { return mapper_.ToEntity(*row); },
      shared::logger::OnFailure(log_, "failed to map forward agent model to entity", "id", id));
}

std::optional<forward::ForwardAgent> ForwardAgentRepositoryImpl::GetBySID(const Context& ctx, std::string_view sid) {
  return GetOne(ctx, "sid", std::string(sid), "failed to get forward agent by SID", true);
}

// Compares the argument with the stored column as it stands, so the caller must pass the hash, not
// the token. The first false keeps the hash out of the log fields.
std::optional<forward::ForwardAgent> ForwardAgentRepositoryImpl::GetByTokenHash(const Context& ctx,
                                                                                std::string_view token_hash) {
  // A row that cannot be read is the token check's to answer and record.
  return GetOne(ctx, "token_hash", std::string(token_hash), "failed to get forward agent by token hash", false, false);
}

// SIDs without a row are simply missing from the answer, and a SID given twice yields one agent.
// The rows come in the database's order, not in that of sids, so match them by SID and not by
// position.
std::vector<forward::ForwardAgent> ForwardAgentRepositoryImpl::GetBySIDs(const Context& ctx,
                                                                         const std::vector<std::string>& sids) {
  // An IN list with nothing in it is not valid MySQL, so an empty request ends before a session is
  // taken.
  if (sids.empty()) return {};
  const std::vector<ForwardAgentModel> rows = db::SelectRows(
      "failed to get forward agents",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        db::Params params;
        // Writes the IN text and puts the SIDs into params, so it has to run before db::Bound
        // reads params.
        const std::string in = db::InTexts(sids, "sid", params);
        return db::SelectRowsBound(*conn, ForwardAgentColumns(), ForwardAgentColumns().Select("sid " + in),
                                   db::Bound(params));
      },
      shared::logger::OnFailure(log_, "failed to get forward agents by SIDs", "sids", sids));
  return MapAll(mapper_, rows, log_);
}

// Ids without a row have no entry, so look a result up instead of assuming it is there. Unlike
// GetBySIDs, one bad row does not fail the call.
std::map<std::uint64_t, forward::ForwardAgent> ForwardAgentRepositoryImpl::GetByIDs(
    const Context& ctx, const std::vector<std::uint64_t>& ids) {
  std::map<std::uint64_t, ForwardAgent> out;
  if (ids.empty()) return out;
  // std::uint64_t can be unsigned long, a different type from unsigned long long, and vectors of
  // the two do not convert; hence the element-wise copy.
  const std::vector<unsigned long long> keys(ids.begin(), ids.end());
  const std::vector<ForwardAgentModel> rows = db::SelectRows(
      "failed to get forward agents",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        // IdList writes numbers only.
        return db::SelectRows(*conn, ForwardAgentColumns(),
                              ForwardAgentColumns().Select("id IN (" + db::IdList(keys) + ")"));
      },
      [&](const std::exception_ptr& failure) {
        log_->Error("failed to get forward agents by IDs", "ids", IdsAttribute(keys), "error", failure);
      });
  for (const auto& row : rows) {
    // A row that does not map is left out of the answer.
    if (auto failure = errors::Capture([&] { out.emplace(row.ID, mapper_.ToEntity(row)); })) {
      // A warning and not an error, because the call still succeeds with the other agents.
      log_->Warn("failed to map forward agent model to entity", "id", row.ID, "error", failure);
    }
  }
  return out;
}

// Reads two columns and uses no mapper, so an agent whose full row would not map still gives its
// SID here.
std::map<std::uint64_t, std::string> ForwardAgentRepositoryImpl::GetSIDsByIDs(const Context& ctx,
                                                                              const std::vector<std::uint64_t>& ids) {
  std::map<std::uint64_t, std::string> out;
  if (ids.empty()) return out;
  const std::vector<unsigned long long> keys(ids.begin(), ids.end());
  db::SelectRows(
      "failed to get forward agent SIDs",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        // The targets of soci::into must live as long as the statement. Each fetch overwrites
        // them, and emplace copies them into the map before the next one.
        unsigned long long id = 0;
        std::string sid;
        // IdList writes numbers only.
        soci::statement st =
            (conn->prepare << "SELECT id, sid FROM forward_agents WHERE id IN (" + db::IdList(keys) + ")",
             soci::into(id), soci::into(sid));
        // Called without an argument, execute fetches nothing yet, so the loop sees the first row
        // too. With execute(true) the first row would already be consumed and then lost.
        st.execute();
        while (st.fetch()) out.emplace(id, sid);
      },
      [&](const std::exception_ptr& failure) {
        log_->Error("failed to get forward agent SIDs", "ids", IdsAttribute(keys), "error", failure);
      });
  return out;
}

// Counts the matches, then reads one page with the same condition. Empty filter members add
// nothing; a Name and a Status together give "1 = 1 AND name LIKE :name ESCAPE '!' AND status =
// :status".
forward::AgentListResult ForwardAgentRepositoryImpl::List(const Context& ctx, const forward::AgentListFilter& filter) {
  // A condition that is true for each row, so that the filters can all start with AND and the
  // WHERE stays valid without them.
  std::string where = "1 = 1";
  db::Params params;
  if (!filter.Name.empty()) {
    where += " AND name LIKE :name ESCAPE '!'";
    // The pattern has to be escaped with the same '!' that the ESCAPE clause names, or a typed "%"
    // would act as a wildcard.
    params.push_back({"name", ContainsPattern(filter.Name)});
  }
  if (!filter.Status.empty()) {
    where += " AND status = :status";
    params.push_back({"status", filter.Status});
  }
  if (!filter.GroupIDs.empty()) {
    const std::vector<unsigned long long> groups(filter.GroupIDs.begin(), filter.GroupIDs.end());
    where += " AND group_id IN (" + db::IdList(groups) + ")";  // numbers only
  }
  // A direction given without a known column applies to created_at.
  const std::string direction = SortDirection(filter.Order);
  // A column name cannot be bound, so OrderClause is given the list of permitted fields along with
  // a fallback. The id in the fallback breaks ties: agents with the same created_at keep one order
  // from page to page.
  const std::string order = OrderClause(filter.OrderBy, filter.Order, forward::kAllowedAgentOrderByFields,
                                        "created_at " + direction + ", id " + direction);

  forward::AgentListResult result;
  std::vector<ForwardAgentModel> rows;
  // Declared outside the callbacks so that the count and the page run on one session instead of
  // taking two.
  db::Conn conn;
  result.Total = db::SelectRows(
      "failed to count forward agents",
      [&] {
        conn = db::SessionFor(ctx, db_, db::Tx::Own);
        return db::SelectNumber(*conn, "SELECT COUNT(*) FROM forward_agents WHERE " + where, params);
      },
      shared::logger::OnFailure(log_, "failed to count forward agents"));
  // Added after the count, whose text has no such placeholders. A PageSize of 0 or less becomes
  // LIMIT 0: Agents is empty while Total still holds the full count.
  params.push_back({"limit", static_cast<unsigned long long>(filter.PageSize > 0 ? filter.PageSize : 0)});
  params.push_back({"offset", PageOffset(filter.Page, filter.PageSize)});
  rows = db::SelectRows(
      "failed to list forward agents",
      [&] {
        return db::SelectRowsBound(
            *conn, ForwardAgentColumns(),
            ForwardAgentColumns().Select(where) + " ORDER BY " + order + " LIMIT :limit OFFSET :offset",
            db::Bound(params));
      },
      shared::logger::OnFailure(log_, "failed to list forward agents"));
  result.Agents = MapAll(mapper_, rows, log_);
  return result;
}

std::vector<forward::ForwardAgent> ForwardAgentRepositoryImpl::ListEnabled(const Context& ctx) {
  const std::vector<ForwardAgentModel> rows = db::SelectRows(
      "failed to list enabled forward agents",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        return db::SelectRows(*conn, ForwardAgentColumns(), ForwardAgentColumns().Select("status = 'enabled'"));
      },
      shared::logger::OnFailure(log_, "failed to list enabled forward agents"));
  return MapAll(mapper_, rows, log_);
}

// The comparison follows the column's collation, so the table decides whether case matters. The
// answer holds for the moment of the query.
bool ForwardAgentRepositoryImpl::ExistsByName(const Context& ctx, std::string_view name) {
  return db::SelectRows(
      "failed to check forward agent existence",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        return db::SelectNumber(*conn, "SELECT COUNT(*) FROM forward_agents WHERE name = :name",
                                {{"name", std::string(name)}}) > 0;
      },
      shared::logger::OnFailure(log_, "failed to check forward agent existence by name", "name", name));
}

void ForwardAgentRepositoryImpl::UpdateLastSeen(const Context& ctx, std::uint64_t id) {
  const long long matched = db::Execute(
      "failed to update last_seen_at",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        // One clock reading for both columns, so last_seen_at and updated_at agree after the call.
        const std::string now = db::NowDBTime();
        return db::ExecParams(*conn, "UPDATE forward_agents SET last_seen_at = :seen, updated_at = :now WHERE id = :id",
                              {{"seen", now}, {"now", now}, db::IdParam("id", id)});
      },
      shared::logger::OnFailure(log_, "failed to update forward agent last_seen_at", "id", id));
  if (matched == 0) throw errors::NewNotFoundError("forward agent", std::to_string(id));
  log_->Debug("forward agent last_seen_at updated", "id", id);
}

// An empty argument means "leave the column as it is", so this method cannot clear one. With
// version "1.4.0", an empty platform and arch "amd64" the SET list reads "agent_version =
// :agent_version, arch = :arch, updated_at = :now".
void ForwardAgentRepositoryImpl::UpdateAgentInfo(const Context& ctx, std::uint64_t id, std::string_view agent_version,
                                                 std::string_view platform, std::string_view arch) {
  std::string set;
  db::Params params;
  for (const auto& [column, value] : {std::pair<const char*, std::string_view>{"agent_version", agent_version},
                                      {"platform", platform},
                                      {"arch", arch}}) {
    if (value.empty()) continue;
    // The column names are the literals above, which is why they can be pasted in. The trailing
    // comma is wanted, since updated_at follows.
    set += std::string(column) + " = :" + column + ", ";
    params.push_back({column, std::string(value)});
  }
  // Must stand before now and id are added, or params would not be empty here. With nothing to
  // write, the id is not checked either, so an unknown agent raises no error.
  if (params.empty()) return;
  params.push_back({"now", db::NowDBTime()});
  params.push_back(db::IdParam("id", id));
  const long long matched = db::Execute(
      "failed to update agent info",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        return db::ExecParams(*conn, "UPDATE forward_agents SET " + set + "updated_at = :now WHERE id = :id", params);
      },
      shared::logger::OnFailure(log_, "failed to update forward agent info", "id", id));
  if (matched == 0) throw errors::NewNotFoundError("forward agent", std::to_string(id));
  log_->Info("forward agent info updated", "id", id, "version", agent_version, "platform", platform, "arch", arch);
}

// Has two modes: with sids given, they form the condition and where is ignored; with none, where
// is pasted into the SQL as it stands and must be a complete condition.
std::vector<forward::AgentMetadata> ForwardAgentRepositoryImpl::Metadata(const Context& ctx, const std::string& where,
                                                                         const std::vector<std::string>& sids,
                                                                         const char* log_message) {
  std::vector<forward::AgentMetadata> out;
  db::SelectRows(
      "failed to get agent metadata",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        forward::AgentMetadata row;
        unsigned long long id = 0;
        soci::statement st(*conn);
        // Targets are matched to the selected columns by position, so these three calls must keep
        // the order id, sid, name of the SELECT below.
        st.exchange(soci::into(id));
        st.exchange(soci::into(row.SID));
        st.exchange(soci::into(row.Name));
        db::Params params;
        const std::string condition = sids.empty() ? where : "sid " + db::InTexts(sids, "sid", params);
        db::BindParams(st, params);
        st.alloc();
        st.prepare("SELECT id, sid, name FROM forward_agents WHERE " + condition);
        // Ties the targets and values to the prepared text, so the exchanges, the parameters and
        // prepare must all come before it, and execute after it.
        st.define_and_bind();
        st.execute();
        while (st.fetch()) {
          row.ID = id;
          // Stores a copy, because the next fetch refills the same row object.
          out.push_back(row);
        }
      },
      [&](const std::exception_ptr& failure) {
        if (sids.empty()) {
          log_->Error(log_message, "error", failure);
        } else {
          log_->Error(log_message, "sids", sids, "error", failure);
        }
      });
  return out;
}

std::vector<forward::AgentMetadata> ForwardAgentRepositoryImpl::GetAllEnabledMetadata(const Context& ctx) {
  return Metadata(ctx, "status = 'enabled'", {}, "failed to get all enabled agent metadata");
}

std::vector<forward::AgentMetadata> ForwardAgentRepositoryImpl::GetMetadataBySIDs(
    const Context& ctx, const std::vector<std::string>& sids) {
  // Metadata takes an empty list to mean "use where", and where is empty here, so this return
  // keeps a WHERE without a condition from being sent.
  if (sids.empty()) return {};
  return Metadata(ctx, "", sids, "failed to get agent metadata by SIDs");
}

}  // namespace tavok::infrastructure::repository
