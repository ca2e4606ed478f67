#pragma once

// What the three notification stores share: paged reads of live rows and
// the not-found rule of single-row writes. For their .cpp files only.
#include <soci/soci.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "internal/domain/notification/repository.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/rows.hpp"
#include "internal/shared/db/store_call.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::infrastructure::repository::notification_store {

// The business clock's now, at the precision the columns keep.
inline shared::Instant StoreNow() { return shared::utils::TruncateToMicroseconds(shared::biztime::NowUTC()); }

// Inserts the row on a session of its own and answers the id it was given.
// `duplicates`: what a row a unique index refuses stands for (none: a
// failure like any other).
template <typename Row>
std::uint64_t InsertOwn(const shared::Context& ctx, const std::shared_ptr<shared::db::Database>& db,
                        const shared::db::Columns<Row>& columns, const Row& row, const char* failure,
                        const shared::db::Duplicates& duplicates = shared::db::Duplicates({})) {
  return shared::db::Execute(
      failure,
      [&] {
        shared::db::Conn conn = shared::db::SessionFor(ctx, db, shared::db::Tx::Own);
        shared::db::InsertRow(*conn, columns, row);
        return shared::db::LastInsertId(*conn);
      },
      duplicates);
}

// Writes the row over the live row with its id, updated_at set to the time
// of the write. No live row: the not-found AppError `not_found`.
template <typename Row>
void UpdateLive(const shared::Context& ctx, const std::shared_ptr<shared::db::Database>& db,
                const shared::db::Columns<Row>& columns, Row row, const char* failure, const char* not_found,
                const shared::db::Duplicates& duplicates = shared::db::Duplicates({})) {
  row.UpdatedAt = StoreNow();
  const unsigned long long id = row.ID;
  const long long matched = shared::db::Execute(
      failure,
      [&] {
        shared::db::Conn conn = shared::db::SessionFor(ctx, db, shared::db::Tx::Own);
        return shared::db::UpdateRows(*conn, columns, row, "id = :row_id AND deleted_at IS NULL",
                                      soci::use(id, "row_id"));
      },
      duplicates);
  if (matched == 0) throw shared::errors::NewNotFoundError(not_found);
}

// " ORDER BY created_at DESC, id DESC" with the page: the limit only when
// above 0, the offset only when above 0 (MySQL needs a limit before an
// offset, so an offset alone comes with the largest one). Numbers only, so
// the text is safe to append.
inline std::string NewestFirst(int limit, int offset) {
  std::string sql = " ORDER BY created_at DESC, id DESC";
  if (limit > 0) {
    sql += " LIMIT " + std::to_string(limit);
  } else if (offset > 0) {
    sql += " LIMIT " + std::to_string(std::numeric_limits<std::uint64_t>::max());
  }
  if (offset > 0) sql += " OFFSET " + std::to_string(offset);
  return sql;
}

// The live rows where `where` holds, one page of them newest first.
template <typename Row, typename... Params>
std::vector<Row> SelectPage(const shared::Context& ctx, const std::shared_ptr<shared::db::Database>& db,
                            const shared::db::Columns<Row>& columns, const std::string& where, int limit, int offset,
                            const char* failure, Params&&... params) {
  return shared::db::SelectRows(failure, [&] {
    shared::db::Conn conn = shared::db::SessionFor(ctx, db, shared::db::Tx::Own);
    return shared::db::SelectRows(*conn, columns,
                                  columns.Select(shared::db::NotDeleted(where)) + NewestFirst(limit, offset),
                                  std::forward<Params>(params)...);
  });
}

// The number of live rows of `table` where `where` holds.
template <typename... Params>
std::int64_t CountLive(const shared::Context& ctx, const std::shared_ptr<shared::db::Database>& db,
                       const std::string& table, const std::string& where, const char* failure, Params&&... params) {
  return shared::db::SelectRows(failure, [&] {
    shared::db::Conn conn = shared::db::SessionFor(ctx, db, shared::db::Tx::Own);
    long long total = 0;
    soci::statement st(*conn);
    st.exchange(soci::into(total));
    (st.exchange(std::forward<Params>(params)), ...);
    st.alloc();
    st.prepare("SELECT COUNT(*) FROM " + table + " WHERE " + shared::db::NotDeleted(where));
    st.define_and_bind();
    st.execute(true);
    return static_cast<std::int64_t>(total);
  });
}

// The one live row with this id, if any.
template <typename Row>
std::optional<Row> SelectLiveByID(const shared::Context& ctx, const std::shared_ptr<shared::db::Database>& db,
                                  const shared::db::Columns<Row>& columns, std::uint64_t id, const char* failure) {
  const unsigned long long key = id;
  std::vector<Row> rows = SelectPage(ctx, db, columns, "id = :id", 1, 0, failure, soci::use(key, "id"));
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// Sets deleted_at on the live row with this id; none: the not-found error.
inline void SoftDelete(const shared::Context& ctx, const std::shared_ptr<shared::db::Database>& db,
                       const std::string& table, std::uint64_t id, const char* failure, const char* not_found) {
  const unsigned long long key = id;
  const std::string now = shared::db::ToDBTime(StoreNow());
  const long long matched = shared::db::Execute(failure, [&] {
    shared::db::Conn conn = shared::db::SessionFor(ctx, db, shared::db::Tx::Own);
    return shared::db::Exec(*conn, "UPDATE " + table + " SET deleted_at = :now WHERE id = :id AND deleted_at IS NULL",
                            soci::use(now, "now"), soci::use(key, "id"));
  });
  if (matched == 0) throw shared::errors::NewNotFoundError(not_found);
}

// The entities of a page the specification keeps, in order; Total counts
// them.
template <typename T>
domain::notification::Page<T> KeepSatisfying(const std::vector<T>& all,
                                             const domain::notification::Specification<T>& spec) {
  domain::notification::Page<T> page;
  for (const T& entity : all) {
    if (spec.IsSatisfiedBy(entity)) page.Items.push_back(entity);
  }
  page.Total = static_cast<std::int64_t>(page.Items.size());
  return page;
}

}  // namespace tavok::infrastructure::repository::notification_store
