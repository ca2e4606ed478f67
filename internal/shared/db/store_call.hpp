#pragma once

// The three shapes of a store's statement, each named for what it does, so
// that every store meets its driver's failures the same way: a failure comes
// out as StoreUnavailable when the store could not answer (a refused or lost
// connection, a time-out; see IsUnavailable), otherwise as the internal
// error "<context>: <cause>" (db::Wrap). A missing row is never a failure:
// SelectOne answers it with nothing, and the store decides what nothing
// means (an empty optional, a not-found AppError).
//
//   auto row = db::SelectOne("failed to get node", [&] {
//     db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
//     return db::SelectRows(*conn, NodeColumns(), NodeColumns().Select("id = :id LIMIT 1"), soci::use(key, "id"));
//   });
//
// The statement runs inside the function, session included, so a session
// that cannot be had is told apart the same way.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "internal/shared/db/db_error.hpp"

namespace tavok::shared::db {

// At most one row: `select` returns the rows (a vector); the first, or
// nothing.
template <typename Select>
auto SelectOne(const std::string& context, Select&& select) {
  using Rows = std::invoke_result_t<Select>;
  using Row = typename Rows::value_type;
  std::optional<Rows> rows;
  try {
    rows.emplace(std::forward<Select>(select)());
  } catch (...) {
    Translate(context);
  }
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows->front()));
}

// Every row `select` returns (any result: a vector, a map, a count).
template <typename Select>
std::invoke_result_t<Select> SelectRows(const std::string& context, Select&& select) {
  try {
    return std::forward<Select>(select)();
  } catch (...) {
    Translate(context);
  }
}

// A statement that writes: what `statement` returns (the rows it matched).
template <typename Statement>
std::invoke_result_t<Statement> Execute(const std::string& context, Statement&& statement) {
  try {
    return std::forward<Statement>(statement)();
  } catch (...) {
    Translate(context);
  }
}

}  // namespace tavok::shared::db
