#pragma once

// Helpers for the repositories' .cpp files, which use SOCI directly.
#include <soci/soci.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/shared/db/db_error.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::shared::db {

// Runs one statement with its use()/into() elements; returns the rows it
// matched. The session reports matched rows (the client connects with
// CLIENT_FOUND_ROWS): an UPDATE that writes the values already stored counts
// the row. ExecChanged counts only rows whose values changed.
template <typename... Elements>
long long Exec(soci::session& session, const std::string& sql, Elements&&... elements) {
  soci::statement st = ((session.prepare << sql), ..., std::forward<Elements>(elements));
  st.execute(true);
  return st.get_affected_rows();
}

// Rows changed by the statement just run on session, given the affected rows
// SOCI reported: an UPDATE's "Changed" count, else the affected rows.
long long ChangedRows(soci::session& session, long long affected_rows);

template <typename... Elements>
long long ExecChanged(soci::session& session, const std::string& sql, Elements&&... elements) {
  const long long affected = Exec(session, sql, std::forward<Elements>(elements)...);
  return ChangedRows(session, affected);
}

// The AUTO_INCREMENT id given by the last INSERT on session.
unsigned long long LastInsertId(soci::session& session);

// Runs SQL text exactly as written, without SOCI's parsing of ":name"
// placeholders (migration files, DDL); results are discarded. Returns the
// affected rows. Never pass text built from outside input.
long long ExecRaw(soci::session& session, std::string_view sql);

// Instants in DATETIME/TIMESTAMP columns travel as text in UTC
// ("2024-03-01 16:30:05.123456"); sessions run with time_zone +00:00.
std::string ToDBTime(Instant t);
// The current instant in that form.
std::string NowDBTime();
Instant FromDBTime(const std::string& text);
std::optional<Instant> FromDBTime(const std::string& text, soci::indicator ind);

// A nullable value to bind: soci::use(n.value, n.ind). Keep it alive until the
// statement has run.
struct NullableText {
  std::string value;
  soci::indicator ind = soci::i_null;
};
NullableText TextOrNull(const std::optional<std::string>& value);
NullableText DBTimeOrNull(const std::optional<Instant>& value);
std::optional<std::string> TextFrom(const std::string& value, soci::indicator ind);

// Ids as a comma-separated list for "IN (...)": numbers only, so the text is
// safe to splice into a statement. An empty list gives "NULL", which matches
// nothing.
std::string IdList(const std::vector<unsigned long long>& ids);

}  // namespace tavok::shared::db
