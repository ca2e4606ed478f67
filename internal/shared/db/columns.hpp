#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/shared/utils/instant.hpp"

namespace tavok::shared::db {

// Which statements write a column. Every column is read.
inline constexpr unsigned kReadOnly = 0;
inline constexpr unsigned kInsert = 1;
inline constexpr unsigned kUpdate = 2;
inline constexpr unsigned kWrite = kInsert | kUpdate;

// Where a column's value lives in the row type R. Instants travel as UTC
// text with microseconds; an empty optional is NULL.
template <typename R>
using FieldOf = std::variant<std::string R::*, std::optional<std::string> R::*, bool R::*, int R::*, std::uint64_t R::*,
                             Instant R::*, std::optional<Instant> R::*, std::int64_t R::*,
                             std::optional<std::int64_t> R::*, std::optional<std::uint64_t> R::*>;

template <typename R>
struct Column {
  std::string_view name;
  FieldOf<R> field;
  unsigned writes = kWrite;
};

// A table's columns, kept once per table beside its row type: the store
// takes every SELECT, INSERT and UPDATE list and every binding from here
// (RowReader, RowWriter and the helpers in statement.hpp), so a list cannot
// fall out of step with the values bound to it. Written values are bound by
// name (":email" takes the email column's value), so the order of the
// table is only the order of the lists.
//
//   const db::Columns<UserModel>& UserColumns() {
//     static const db::Columns<UserModel> columns("users", {
//         {"id", &UserModel::ID, db::kReadOnly},
//         {"sid", &UserModel::SID, db::kInsert},
//         {"email", &UserModel::Email, db::kWrite},
//     });
//     return columns;
//   }
template <typename R>
class Columns {
 public:
  Columns(std::string table, std::initializer_list<Column<R>> columns)
      : Columns(std::move(table), std::vector<Column<R>>(columns)) {}
  Columns(std::string table, std::vector<Column<R>> columns) : table_(std::move(table)), all_(std::move(columns)) {
    std::string insert_names;
    std::string insert_values;
    for (const Column<R>& c : all_) {
      Append(list_, ", ", c.name);
      if (c.writes & kInsert) {
        Append(insert_names, ", ", c.name);
        Append(insert_values, ", :", c.name);
      }
      if (c.writes & kUpdate) {
        Append(update_set_, ", ", c.name);
        update_set_.append(" = :").append(c.name);
      }
    }
    insert_ = "INSERT INTO " + table_ + " (" + insert_names + ") VALUES (:" + insert_values + ")";
  }

  const std::string& Table() const { return table_; }
  const std::vector<Column<R>>& All() const { return all_; }

  // "id, sid, email, ...": every column, in the table's order.
  const std::string& List() const { return list_; }
  // "SELECT <List> FROM <table> WHERE <where>"; the rest of the statement
  // (ORDER BY, LIMIT) may follow in `where`.
  std::string Select(std::string_view where) const {
    return "SELECT " + list_ + " FROM " + table_ + " WHERE " + std::string(where);
  }
  // "INSERT INTO <table> (a, b) VALUES (:a, :b)" of the columns the insert
  // writes.
  const std::string& Insert() const { return insert_; }
  // "UPDATE <table> SET a = :a, b = :b WHERE <where>" of the columns the
  // update writes. Values in `where` bind by name too.
  std::string Update(std::string_view where) const {
    return "UPDATE " + table_ + " SET " + update_set_ + " WHERE " + std::string(where);
  }
  // "UPDATE <table> SET a = :a, ... WHERE <where>" of only the named
  // columns, each one the update writes (anything else throws
  // std::invalid_argument), followed by `more`: assignments written out,
  // such as "version = version + :steps".
  std::string UpdateOf(const std::vector<std::string_view>& names, std::string_view more,
                       std::string_view where) const {
    std::string set;
    for (std::string_view name : names) {
      if (!Writes(name, kUpdate)) throw std::invalid_argument("not an updatable column: " + std::string(name));
      Append(set, ", ", name);
      set.append(" = :").append(name);
    }
    if (!more.empty()) Append(set, ", ", more);
    return "UPDATE " + table_ + " SET " + set + " WHERE " + std::string(where);
  }

  bool Writes(std::string_view name, unsigned writes) const {
    for (const Column<R>& c : all_) {
      if (c.name == name) return (c.writes & writes) != 0;
    }
    return false;
  }

 private:
  static void Append(std::string& out, std::string_view separator, std::string_view name) {
    if (!out.empty()) out.append(separator);
    out.append(name);
  }

  std::string table_;
  std::vector<Column<R>> all_;
  std::string list_;
  std::string insert_;
  std::string update_set_;
};

}  // namespace tavok::shared::db
