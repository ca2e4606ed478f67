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
//
// A store whose failure has a record of its own passes it last
// (logger::OnFailure); it is written before the failure goes up, and only
// there: whoever answers the failure logs it once more as its own, so a
// store writes no other record of it. A write that a unique index may
// refuse names the indexes whose refusal is the client's conflict
// (Duplicates).

#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/shared/db/db_error.hpp"

namespace tavok::shared::db {

// The record of a failure when the store keeps none.
struct NoRecord {
  void operator()(const std::exception_ptr&) const {}
};

// Rows a unique index refuses that stand for the client's conflict: a row
// refused by one of `keys` throws that key's error, one refused by any other
// unique index `any_other` when given, each as the cause of "<context>:
// ..." so that the caller can answer the race it lost as its own check would
// have. Every other failure is translated as usual.
//   db::Duplicates("email", EmailInUseError())
//   db::Duplicates({db::OnDuplicate(kNameKey, NameTaken())}, AlreadyExists())
class Duplicates {
 public:
  Duplicates(std::initializer_list<DuplicateAs> keys, std::exception_ptr any_other = nullptr)
      : keys_(keys), any_other_(std::move(any_other)) {}
  template <typename E>
  requires(!std::is_same_v<E, std::exception_ptr>) Duplicates(std::string_view key, const E& as)
      : keys_{OnDuplicate(key, as)} {}

  // Inside a catch block: throws what the failure being handled stands for.
  [[noreturn]] void Rethrow(const std::string& context) const;

 private:
  std::vector<DuplicateAs> keys_;
  std::exception_ptr any_other_;
};

// A record written only for failures that are not a unique index's
// refusal: a taken name is the client's conflict, not a fault of the store.
template <typename Record>
struct UnlessDuplicate {
  explicit UnlessDuplicate(const Record& r) : record(r) {}
  void operator()(const std::exception_ptr& failure) const {
    if (!IsDuplicateEntry(failure)) record(failure);
  }
  const Record& record;
};

// At most one row: `select` returns the rows (a vector); the first, or
// nothing.
// What a record is: called with the failure.
template <typename Record>
concept RecordsFailure = std::is_invocable_v<const Record&, const std::exception_ptr&>;

template <typename Select, RecordsFailure Record = NoRecord>
auto SelectOne(std::string_view context, Select&& select, const Record& record = {}) {
  using Rows = std::invoke_result_t<Select>;
  using Row = typename Rows::value_type;
  std::optional<Rows> rows;
  try {
    rows.emplace(std::forward<Select>(select)());
  } catch (...) {
    record(std::current_exception());
    Translate(std::string(context));
  }
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows->front()));
}

// Every row `select` returns (any result: a vector, a map, a count).
template <typename Select, RecordsFailure Record = NoRecord>
std::invoke_result_t<Select> SelectRows(std::string_view context, Select&& select, const Record& record = {}) {
  try {
    return std::forward<Select>(select)();
  } catch (...) {
    record(std::current_exception());
    Translate(std::string(context));
  }
}

// A statement that writes: what `statement` returns (the rows it matched).
template <typename Statement, RecordsFailure Record = NoRecord>
std::invoke_result_t<Statement> Execute(std::string_view context, Statement&& statement, const Record& record = {}) {
  try {
    return std::forward<Statement>(statement)();
  } catch (...) {
    record(std::current_exception());
    Translate(std::string(context));
  }
}

// A write that a unique index may refuse (see Duplicates).
template <typename Statement, RecordsFailure Record = NoRecord>
std::invoke_result_t<Statement> Execute(std::string_view context, Statement&& statement, const Duplicates& duplicates,
                                        const Record& record = {}) {
  try {
    return std::forward<Statement>(statement)();
  } catch (...) {
    record(std::current_exception());
    duplicates.Rethrow(std::string(context));
  }
}

}  // namespace tavok::shared::db
