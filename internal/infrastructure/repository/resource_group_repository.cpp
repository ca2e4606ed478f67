/*
 * Stores resource groups through SOCI, mapping entities to rows before a write and rows to
 * entities after a read. Most operations ask for a Tx::Own session, whereas Delete joins the
 * context's transaction. Concurrent edits are caught by a version check in Update, and duplicate
 * keys on insert or update surface as a conflict error. Deletion is soft, with db::NotDeleted
 * hiding deleted rows from every statement that reads or changes existing ones. After a successful
 * write the change is announced through changes_ in the same transaction mode as the write.
 */
#include "internal/infrastructure/repository/resource_group_repository.hpp"

#include <soci/soci.h>

#include <utility>

#include "internal/application/invalidation/invalidation.hpp"
#include "internal/domain/resource/errors.hpp"
#include "internal/infrastructure/persistence/mappers/resource_group_mapper.hpp"
#include "internal/infrastructure/repository/list_query.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/rows.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/store_call.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/query/filter.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::infrastructure::repository {

namespace {

namespace db = shared::db;
namespace errors = shared::errors;
namespace dr = domain::resource;
namespace mappers = persistence::mappers;
using persistence::models::ResourceGroupModel;

const db::Columns<ResourceGroupModel>& Groups() { return persistence::models::ResourceGroupColumns(); }

// Shorthand for the session mode used throughout this repository. Delete is the one method that
// does not use it, because it asks for Tx::Join.
db::Conn Own(const Context& ctx, const std::shared_ptr<db::Database>& database) {
  return db::SessionFor(ctx, database, db::Tx::Own);
}

// The model of a group to be written: "failed to map resource group
// entity: ..." when it cannot be built.
ResourceGroupModel ModelOf(const dr::ResourceGroup& group, const shared::logger::LoggerPtr& log) {
  return errors::WrapErrors(
      "failed to map resource group entity", [&] { return mappers::ResourceGroupToModel(group); },
      shared::logger::OnFailure(log, "failed to map resource group entity to model"));
}

// Returns the error as an exception_ptr instead of throwing it, so it can be handed to
// db::Duplicates before the statement runs. Create and Update share it and so report the same
// conflict.
std::exception_ptr GroupAlreadyExists() {
  return std::make_exception_ptr(errors::NewConflictError("resource group already exists"));
}

}  // namespace

// The kind is fixed here, so the methods only pass ids and an action word when they announce a
// change.
ResourceGroupRepositoryImpl::ResourceGroupRepositoryImpl(
    std::shared_ptr<db::Database> database, shared::logger::LoggerPtr log,
    std::shared_ptr<application::invalidation::InvalidationPublisher> changes)
    : db_(std::move(database)),
      log_(shared::logger::Required(std::move(log), "ResourceGroupRepositoryImpl")),
      changes_(std::move(changes), application::invalidation::kKindResourceGroup) {}

// Inserts the group, stores the generated id in the caller's object and then announces it. A
// duplicate key becomes a conflict error and is kept out of the failure log, since it is an
// expected outcome of user input.
void ResourceGroupRepositoryImpl::Create(const Context& ctx, dr::ResourceGroup& group) {
  ResourceGroupModel m = ModelOf(group, log_);
  m.BeforeCreate();
  const unsigned long long new_id = db::Execute(
      "failed to create resource group",
      [&] {
        db::Conn conn = Own(ctx, db_);
        db::InsertRow(*conn, Groups(), m);
        // Read on the inserting session, because MySQL tracks the last generated id per
        // connection.
        return db::LastInsertId(*conn);
      },
      db::Duplicates({}, GroupAlreadyExists()),
      db::UnlessDuplicate(shared::logger::OnFailure(log_, "failed to create resource group in database")));
  // Has to precede the announcement and the log line, which both read the id from the group. SetID
  // may refuse the value, hence the wrapper.
  errors::WrapErrors(
      "failed to set resource group ID", [&] { group.SetID(new_id); },
      shared::logger::OnFailure(log_, "failed to set resource group ID"));
  changes_.Changed(ctx, db::Tx::Own, {group.ID()}, "created");
  log_->Info("resource group created successfully", "id", group.ID(), "sid", group.SID(), "name", group.Name());
}

// Marks the group inactive and stamps it as deleted in one statement. A group that is already
// deleted no longer matches, so a repeated call throws the not-found error.
void ResourceGroupRepositoryImpl::Delete(const Context& ctx, std::uint64_t id) {
  const unsigned long long key = id;
  // Taken once and bound under two names, so deleted_at and updated_at carry exactly the same
  // time, cut to microseconds.
  const std::string now = db::ToDBTime(shared::utils::TruncateToMicroseconds(shared::biztime::NowUTC()));
  long long affected = db::Execute(
      "failed to delete resource group",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
        return db::Exec(*conn,
                        "UPDATE resource_groups SET status = 'inactive', deleted_at = :now, updated_at = :stamp "
                        "WHERE " +
                            db::NotDeleted("id = :id"),
                        soci::use(now, "now"), soci::use(now, "stamp"), soci::use(key, "id"));
      },
      shared::logger::OnFailure(log_, "failed to delete resource group", "id", id));
  // Checked before the announcement, so a group that was not found is never announced as deleted.
  if (affected == 0) throw errors::NewNotFoundError("resource group", std::to_string(id));
  // Passes Tx::Join like the statement above, where Create and Update pass Tx::Own. The mode here
  // should change only together with that of the write.
  changes_.Changed(ctx, db::Tx::Join, {id}, "deleted");
  log_->Info("resource group deleted successfully", "id", id);
}

// Considers undeleted groups only. The count comes back through soci::into rather than as the
// callback's result.
bool ResourceGroupRepositoryImpl::ExistsByName(const Context& ctx, std::string_view name) {
  const std::string key(name);
  long long count = 0;
  db::SelectRows(
      "failed to check resource group existence",
      [&] {
        db::Conn conn = Own(ctx, db_);
        *conn << "SELECT COUNT(*) FROM resource_groups WHERE " + db::NotDeleted("name = :name"), soci::use(key, "name"),
            soci::into(count);
      },
      shared::logger::OnFailure(log_, "failed to check resource group existence by name", "name", key));
  return count > 0;
}

dr::ResourceGroupPtr ResourceGroupRepositoryImpl::GetByID(const Context& ctx, std::uint64_t id) {
  const unsigned long long key = id;
  std::vector<ResourceGroupModel> rows = db::SelectRows(
      "failed to get resource group",
      [&] {
        db::Conn conn = Own(ctx, db_);
        return db::SelectRows(*conn, Groups(), Groups().Select(db::NotDeleted("id = :id")) + " LIMIT 1",
                              soci::use(key, "id"));
      },
      shared::logger::OnFailure(log_, "failed to get resource group by ID", "id", id));
  // A missing or deleted group is an ordinary answer, given as an empty pointer; only database and
  // mapping failures throw.
  if (rows.empty()) return nullptr;
  return errors::WrapErrors(
      "failed to map resource group", [&] { return mappers::ResourceGroupToEntity(rows.front()); },
      shared::logger::OnFailure(log_, "failed to map resource group model to entity", "id", id));
}

dr::ResourceGroupPtr ResourceGroupRepositoryImpl::GetBySID(const Context& ctx, std::string_view sid) {
  // Owning copy for the bind, since soci::use keeps a reference to its argument while the
  // statement runs.
  const std::string key(sid);
  std::vector<ResourceGroupModel> rows = db::SelectRows(
      "failed to get resource group",
      [&] {
        db::Conn conn = Own(ctx, db_);
        return db::SelectRows(*conn, Groups(), Groups().Select(db::NotDeleted("sid = :sid")) + " LIMIT 1",
                              soci::use(key, "sid"));
      },
      shared::logger::OnFailure(log_, "failed to get resource group by SID", "sid", key));
  if (rows.empty()) return nullptr;
  return errors::WrapErrors(
      "failed to map resource group", [&] { return mappers::ResourceGroupToEntity(rows.front()); },
      shared::logger::OnFailure(log_, "failed to map resource group model to entity", "sid", key));
}

// Fetches the groups in one query. Missing ids are skipped, repeated ones appear once, and no
// order is promised, so results should be matched by id.
std::vector<dr::ResourceGroupPtr> ResourceGroupRepositoryImpl::GetByIDs(const Context& ctx,
                                                                        const std::vector<std::uint64_t>& ids) {
  // MySQL does not accept an empty IN list, so the query is skipped.
  if (ids.empty()) return {};
  const std::vector<unsigned long long> keys(ids.begin(), ids.end());
  std::vector<ResourceGroupModel> rows = db::SelectRows(
      "failed to get resource groups",
      [&] {
        db::Conn conn = Own(ctx, db_);
        // IdList writes numbers only.
        return db::SelectRows(*conn, Groups(), Groups().Select(db::NotDeleted("id IN (" + db::IdList(keys) + ")")));
      },
      shared::logger::OnFailure(log_, "failed to get resource groups by IDs", "ids", IdsAttribute(keys)));
  return errors::WrapErrors(
      "failed to map resource groups", [&] { return mappers::ResourceGroupsToEntities(rows); },
      shared::logger::OnFailure(log_, "failed to map resource group models to entities", "ids", IdsAttribute(keys)));
}

// Returns the plan's groups whatever their status, as long as they are not deleted. A plan without
// groups gives an empty vector, and the order is left to the database.
std::vector<dr::ResourceGroupPtr> ResourceGroupRepositoryImpl::GetByPlanID(const Context& ctx, std::uint64_t plan_id) {
  const unsigned long long key = plan_id;
  std::vector<ResourceGroupModel> rows = db::SelectRows(
      "failed to get resource groups",
      [&] {
        db::Conn conn = Own(ctx, db_);
        return db::SelectRows(*conn, Groups(), Groups().Select(db::NotDeleted("plan_id = :plan_id")),
                              soci::use(key, "plan_id"));
      },
      shared::logger::OnFailure(log_, "failed to get resource groups by plan ID", "plan_id", plan_id));
  return errors::WrapErrors(
      "failed to map resource groups", [&] { return mappers::ResourceGroupsToEntities(rows); },
      shared::logger::OnFailure(log_, "failed to map resource group models to entities", "plan_id", plan_id));
}

// Reads just the two columns it needs, without building entities. Ids that are missing or deleted
// have no entry in the map.
std::map<std::uint64_t, std::string> ResourceGroupRepositoryImpl::GetSIDsByIDs(const Context& ctx,
                                                                               const std::vector<std::uint64_t>& ids) {
  std::map<std::uint64_t, std::string> out;
  if (ids.empty()) return out;
  const std::vector<unsigned long long> keys(ids.begin(), ids.end());
  db::SelectRows(
      "failed to get resource group SIDs",
      [&] {
        db::Conn conn = Own(ctx, db_);
        // SOCI overwrites these two variables on each fetch, so the loop copies them into the map
        // before fetching the next row.
        unsigned long long id = 0;
        std::string sid;
        soci::statement st = (conn->prepare << "SELECT id, sid FROM resource_groups WHERE " +
                                                   db::NotDeleted("id IN (" + db::IdList(keys) + ")"),
                              soci::into(id), soci::into(sid));
        // Called without an argument, execute runs the query but fetches nothing, leaving the
        // first row to the loop. With true it would already load that row, and the first fetch
        // would move past it.
        st.execute();
        while (st.fetch()) out[id] = sid;
      },
      shared::logger::OnFailure(log_, "failed to get resource group SIDs by IDs", "ids", IdsAttribute(keys)));
  return out;
}

// Counts the groups that match the filter, then reads them newest first, either one page or all of
// them. Total is the full count in both cases.
dr::GroupPage ResourceGroupRepositoryImpl::List(const Context& ctx, const dr::ListFilter& filter) {
  // Every filter is bound whether it is used or not; the flags switch the
  // unused ones off, so the statement text never depends on the request.
  const int by_plan = filter.PlanID ? 1 : 0;
  // The 0 is only a placeholder for the bind when no plan is given; by_plan is then 0 and makes
  // the comparison irrelevant.
  const unsigned long long plan_id = filter.PlanID.value_or(0);
  const int by_status = filter.Status ? 1 : 0;
  const std::string status = filter.Status.value_or("");
  const int by_search = filter.Search.empty() ? 0 : 1;
  // The search text's own "%" and "_" stay wildcards.
  const std::string pattern = "%" + filter.Search + "%";
  // Each filter is a pair of a flag and a comparison. With plan 7 requested, ":by_plan = 0" is
  // false, so plan_id = 7 must hold; without a plan it is true and the comparison no longer
  // matters. A search for "eu" looks for "%eu%" in the name or the description.
  const std::string where = db::NotDeleted(
      "(:by_plan = 0 OR plan_id = :plan_id) AND (:by_status = 0 OR status = :status) AND "
      "(:by_search = 0 OR (name LIKE :name_pattern OR description LIKE :description_pattern))");
  // Used by both the count and the list, whose conditions are the same text. The names must match
  // those in the condition one for one, so a new filter needs its binds here too.
  const auto bind = [&](soci::statement& st) {
    st.exchange(soci::use(by_plan, "by_plan"));
    st.exchange(soci::use(plan_id, "plan_id"));
    st.exchange(soci::use(by_status, "by_status"));
    st.exchange(soci::use(status, "status"));
    st.exchange(soci::use(by_search, "by_search"));
    st.exchange(soci::use(pattern, "name_pattern"));
    st.exchange(soci::use(pattern, "description_pattern"));
  };
  std::string page;
  // Paging applies only when both values are above 0. Otherwise page stays empty and every
  // matching group is returned.
  if (filter.Page > 0 && filter.PageSize > 0) {
    const shared::query::PageFilter paging{filter.Page, filter.PageSize};
    page = " LIMIT " + std::to_string(paging.Limit()) + " OFFSET " + std::to_string(paging.Offset());
  }

  dr::GroupPage result;
  std::vector<ResourceGroupModel> rows;
  // Filled by the count and reused by the list query, so it must outlive the first callback, and
  // the count must come first.
  db::Conn conn;
  result.Total = db::SelectRows(
      "failed to count resource groups",
      [&] {
        conn = Own(ctx, db_);
        return db::CountRows(*conn, "resource_groups", where, bind);
      },
      shared::logger::OnFailure(log_, "failed to count resource groups"));
  rows = db::SelectRows(
      "failed to list resource groups",
      [&] {
        return db::SelectRowsBound(*conn, Groups(),
                                   Groups().Select(where) + " ORDER BY created_at DESC, id DESC" + page, bind);
      },
      shared::logger::OnFailure(log_, "failed to list resource groups"));
  errors::WrapErrors(
      "failed to map resource groups", [&] { result.Groups = mappers::ResourceGroupsToEntities(rows); },
      shared::logger::OnFailure(log_, "failed to map resource group models to entities"));
  return result;
}

// Saves the group only if nobody has changed it since it was read, which prevents one editor from
// silently overwriting another.
void ResourceGroupRepositoryImpl::Update(const Context& ctx, const dr::ResourceGroup& group) {
  const ResourceGroupModel m = ModelOf(group, log_);
  const unsigned long long id = group.ID();
  // The version the group had when loaded. If it was read at 4 and another save has since moved
  // the row to 5, "version = 4" matches nothing and this save is turned away.
  const long long read_version = group.ReadVersion();
  const long long matched = db::Execute(
      "failed to update resource group",
      [&] {
        db::Conn conn = Own(ctx, db_);
        // The session counts matched rows, so a save that changes no value
        // still finds its row.
        return db::UpdateRows(*conn, Groups(), m, db::NotDeleted("id = :where_id AND version = :read_version"),
                              soci::use(id, "where_id"), soci::use(read_version, "read_version"));
      },
      db::Duplicates({}, GroupAlreadyExists()),
      db::UnlessDuplicate(shared::logger::OnFailure(log_, "failed to update resource group", "id", group.ID())));
  // Zero matches covers a changed version as well as a row that is deleted or missing; all of them
  // are reported as a version conflict. Throwing here also skips the announcement.
  if (matched == 0) throw dr::ErrVersionConflict();
  changes_.Changed(ctx, db::Tx::Own, {group.ID()}, "updated");
  log_->Info("resource group updated successfully", "id", group.ID(), "name", group.Name());
}

}  // namespace tavok::infrastructure::repository
