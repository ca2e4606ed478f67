#pragma once

// Raw access to a scratch database's rows, for store tests that set up or
// inspect what the store under test would not write or show. Include only
// from test programs.

#include <soci/soci.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/shared/context/context.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/statement.hpp"

namespace tavok::testing {

// Runs one statement on a session of its own; returns the rows it matched.
template <typename... Elements>
long long RawExec(const std::shared_ptr<shared::db::Database>& db, const std::string& sql, Elements&&... elements) {
  shared::db::Conn conn = db->Acquire(shared::Context::Background());
  return shared::db::Exec(*conn, sql, std::forward<Elements>(elements)...);
}

// A column of the row with that id as the server prints it, "NULL" for
// NULL.
inline std::string ColumnText(const std::shared_ptr<shared::db::Database>& db, std::string_view table,
                              std::string_view column, std::uint64_t id) {
  shared::db::Conn conn = db->Acquire(shared::Context::Background());
  std::string value;
  soci::indicator ind = soci::i_ok;
  const unsigned long long key = id;
  *conn << "SELECT CAST(" + std::string(column) + " AS CHAR) FROM " + std::string(table) + " WHERE id = :id",
      soci::use(key, "id"), soci::into(value, ind);
  return ind == soci::i_null ? "NULL" : value;
}

}  // namespace tavok::testing
