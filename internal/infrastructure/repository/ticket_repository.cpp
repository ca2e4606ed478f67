/*
 * Stores tickets and their comments, converting between entities and rows through the mapper.
 * Deleting a ticket only marks it, and the ticket queries leave marked rows out, so a deleted
 * ticket behaves as a missing one. Update succeeds only if the stored version is still the one the
 * caller read, while AddComment raises the version itself and so makes earlier reads stale. Most
 * operations take their own session; AddComment runs its two statements in one transaction.
 */
#include "internal/infrastructure/repository/ticket_repository.hpp"

#include <soci/soci.h>

#include <string>
#include <utility>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/rows.hpp"
#include "internal/shared/db/store_call.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::infrastructure::repository {

namespace {

namespace db = shared::db;
namespace errors = shared::errors;
using persistence::models::TicketCommentModel;
using persistence::models::TicketModel;

const db::Columns<TicketModel>& Tickets() { return persistence::models::TicketColumns(); }
const db::Columns<TicketCommentModel>& Comments() { return persistence::models::TicketCommentColumns(); }

// One place for the error, so a missing ticket reads the same from Update, AddComment and Delete.
errors::AppError NotFound() { return errors::NewNotFoundError("ticket not found"); }

}  // namespace

// Column names and directions cannot be bound as parameters, so the input only chooses between
// fixed words. "Updated_At" with "ASC" gives "updated_at ASC, id ASC"; unknown or empty input
// gives "created_at DESC, id DESC". The id settles equal times, without which rows could repeat or
// go missing between pages.
std::string TicketOrderClause(std::string_view sort_by, std::string_view sort_order) {
  const std::string field = shared::utils::ToLowerASCII(sort_by) == "updated_at" ? "updated_at" : "created_at";
  const std::string direction = shared::utils::ToLowerASCII(sort_order) == "asc" ? "ASC" : "DESC";
  return field + " " + direction + ", id " + direction;
}

TicketRepository::TicketRepository(std::shared_ptr<db::Database> db, shared::logger::LoggerPtr log)
    : db_(std::move(db)), log_(shared::logger::Required(std::move(log), "TicketRepository")) {}

void TicketRepository::Create(const shared::Context& ctx, domain::ticket::Ticket& ticket) {
  const TicketModel m = mapper_.ToModel(ticket);
  // No index is named for the duplicate case, so one conflict error stands for a refused row. The
  // id is read on the inserting connection, where MySQL keeps it.
  const unsigned long long id = db::Execute(
      "failed to create ticket",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        db::InsertRow(*conn, Tickets(), m);
        return db::LastInsertId(*conn);
      },
      db::Duplicates({}, std::make_exception_ptr(errors::NewConflictError("ticket number already exists"))));
  ticket.SetID(id);
}

std::optional<domain::ticket::Ticket> TicketRepository::GetByID(const shared::Context& ctx, std::uint64_t id) {
  const unsigned long long key = id;
  std::vector<TicketModel> rows = db::SelectRows("failed to get ticket", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    return db::SelectRows(*conn, Tickets(), Tickets().Select(db::NotDeleted("id = :id")), soci::use(key, "id"));
  });
  // An unknown id and a deleted ticket both end here.
  if (rows.empty()) return std::nullopt;
  return mapper_.ToDomain(rows.front());
}

// Lets Update tell a missing ticket from a version conflict, since both match no row there.
bool TicketRepository::Exists(const shared::Context& ctx, unsigned long long id) {
  long long count = 0;
  db::SelectRows("failed to check ticket existence", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    *conn << "SELECT COUNT(*) FROM tickets WHERE " + db::NotDeleted("id = :id"), soci::use(id, "id"), soci::into(count);
  });
  return count > 0;
}

// read_version is the version seen when the ticket was read. Say it was 3 and a comment was added
// since: the stored version is 4, nothing matches, Exists finds the ticket and the caller gets the
// conflict error.
void TicketRepository::Update(const shared::Context& ctx, const domain::ticket::Ticket& ticket, int read_version) {
  const TicketModel m = mapper_.ToModel(ticket);
  const unsigned long long id = m.ID;
  long long matched = db::Execute("failed to update ticket", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    return db::UpdateRows(*conn, Tickets(), m, db::NotDeleted("id = :id AND version = :read_version"),
                          soci::use(id, "id"), soci::use(read_version, "read_version"));
  });
  if (matched > 0) return;
  // Runs after the update in a session of its own, so it tells how things stand now: a ticket
  // deleted in between is reported as not found.
  if (!Exists(ctx, id)) throw NotFound();
  throw errors::NewConflictError("ticket was changed by another request, reload it and try again");
}

void TicketRepository::AddComment(const shared::Context& ctx, domain::ticket::Comment& comment,
                                  const domain::ticket::Ticket& ticket) {
  const TicketCommentModel row = mapper_.ToModel(comment);
  const unsigned long long ticket_id = ticket.ID();
  const std::string updated_at = db::ToDBTime(ticket.UpdatedAt());
  // Carries a value and an indicator, so an unset response time is bound as NULL. COALESCE then
  // leaves an empty column empty.
  db::NullableText response_time = db::DBTimeOrNull(ticket.Fields().ResponseTime);
  bool found = true;
  unsigned long long comment_id = 0;
  db::Execute("failed to add ticket comment", [&] {
    // The ticket is updated first, so a missing ticket ends the work before a comment is inserted.
    // The version is raised in SQL without comparing it: two comments added at once to version 3
    // both succeed and leave 5.
    db::TransactionManager(db_).RunInTransaction(ctx, [&](const shared::Context& tx) {
      db::Conn conn = db::SessionFor(tx, db_, db::Tx::Join);
      // A first response already stored stays: the earliest one counts.
      const long long matched = db::Exec(
          *conn,
          "UPDATE tickets SET updated_at = :updated_at, response_time = COALESCE(response_time, :response_time),"
          " version = version + 1 WHERE " +
              db::NotDeleted("id = :id"),
          soci::use(updated_at, "updated_at"), soci::use(response_time.value, response_time.ind, "response_time"),
          soci::use(ticket_id, "id"));
      // Leaves through a flag rather than an exception, so that NotFound is thrown below, outside
      // the handling of store failures.
      if (matched == 0) {
        found = false;
        return;
      }
      db::InsertRow(*conn, Comments(), row);
      comment_id = db::LastInsertId(*conn);
    });
  });
  if (!found) throw NotFound();
  // Set after the transaction has finished, so a comment that was rolled back gets no ID.
  comment.ID = comment_id;
}

// Comments come in the order of their ids. The tickets table is not consulted, so an unknown
// ticket gives an empty list, not an error.
std::vector<domain::ticket::Comment> TicketRepository::ListComments(const shared::Context& ctx, std::uint64_t ticket_id,
                                                                    bool include_internal) {
  const unsigned long long key = ticket_id;
  std::vector<TicketCommentModel> rows = db::SelectRows("failed to list ticket comments", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    // With include_internal false the filter is part of the query, so internal comments are not
    // even loaded.
    const std::string where =
        std::string("ticket_id = :ticket_id") + (include_internal ? "" : " AND is_internal = 0") + " ORDER BY id";
    return db::SelectRows(*conn, Comments(), Comments().Select(where), soci::use(key, "ticket_id"));
  });
  std::vector<domain::ticket::Comment> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(mapper_.ToDomain(r));
  return out;
}

void TicketRepository::Delete(const shared::Context& ctx, std::uint64_t id) {
  const unsigned long long key = id;
  const std::string now = db::NowDBTime();
  long long matched = db::Execute("failed to delete ticket", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    // Deleting twice throws NotFound the second time, because a marked row no longer matches. The
    // comment rows are left as they are.
    return db::Exec(*conn, "UPDATE tickets SET deleted_at = :now WHERE " + db::NotDeleted("id = :id"),
                    soci::use(now, "now"), soci::use(key, "id"));
  });
  if (matched == 0) throw NotFound();
}

domain::ticket::ListResult TicketRepository::List(const shared::Context& ctx,
                                                  const domain::ticket::ListFilter& filter) {
  // Conditions and their values; the values reach the statement only as
  // bound parameters.
  std::string where = std::string(db::kNotDeleted);
  // Kept outside the lambdas because soci::use refers to them until the statement runs. The
  // fallback values are not bound, since an absent filter adds no condition.
  const unsigned long long creator = filter.CreatorID.value_or(0);
  const unsigned long long assignee = filter.AssigneeID.value_or(0);
  const std::string status = filter.Status.value_or("");
  const std::string priority = filter.Priority.value_or("");
  const std::string category = filter.Category.value_or("");
  if (filter.CreatorID) where += " AND creator_id = :creator";
  if (filter.AssigneeID) where += " AND assignee_id = :assignee";
  if (filter.Status) where += " AND status = :status";
  if (filter.Priority) where += " AND priority = :priority";
  if (filter.Category) where += " AND category = :category";
  // Must mirror the conditions above one for one: a placeholder without a value, or a value
  // without a placeholder, makes the statement fail. It is shared by the count and the page query,
  // so both see the same filter.
  auto bind_filters = [&](soci::statement& st) {
    if (filter.CreatorID) st.exchange(soci::use(creator, "creator"));
    if (filter.AssigneeID) st.exchange(soci::use(assignee, "assignee"));
    if (filter.Status) st.exchange(soci::use(status, "status"));
    if (filter.Priority) st.exchange(soci::use(priority, "priority"));
    if (filter.Category) st.exchange(soci::use(category, "category"));
  };

  domain::ticket::ListResult result;
  std::vector<TicketModel> rows = db::SelectRows("failed to list tickets", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    // Counted without LIMIT, so Total covers all pages and not just the one returned.
    result.Total = db::CountRows(*conn, Tickets().Table(), where, bind_filters);
    const long long limit = filter.PageSize;
    // Pages start at 1: page 3 with 20 per page skips 40 rows. The cast comes before the
    // multiplication so that the product is computed in 64 bits.
    const long long offset = static_cast<long long>(filter.Page - 1) * filter.PageSize;
    return db::SelectRowsBound(*conn, Tickets(),
                               Tickets().Select(where) + " ORDER BY " +
                                   TicketOrderClause(filter.SortBy, filter.SortOrder) + " LIMIT :limit OFFSET :offset",
                               [&](soci::statement& st) {
                                 bind_filters(st);
                                 st.exchange(soci::use(limit, "limit"));
                                 st.exchange(soci::use(offset, "offset"));
                               });
  });
  result.Tickets.reserve(rows.size());
  for (const auto& r : rows) result.Tickets.push_back(mapper_.ToDomain(r));
  return result;
}

}  // namespace tavok::infrastructure::repository
