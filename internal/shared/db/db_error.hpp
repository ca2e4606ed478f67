#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::shared::db {

// MySQL server error numbers the stores act on.
inline constexpr unsigned kErrDuplicateEntry = 1062;
inline constexpr unsigned kErrNoSuchTable = 1146;
// The server ended the transaction to break a deadlock: every write of it is
// undone, and running it again from its reads may succeed.
inline constexpr unsigned kErrDeadlock = 1213;

// A statement's failure as the driver reported it, with the quoted data values
// blanked out of the text (see RedactErrorValues) and without SOCI's
// statement context, which lists the bound values.
class DatabaseError : public errors::Error {
 public:
  DatabaseError(const std::string& message, unsigned code) : errors::Error(message), code_(code) {}
  // The server's error number; 0 when there is none.
  unsigned Code() const { return code_; }

 private:
  unsigned code_;
};

// The store could not answer: its server refused or dropped the connection,
// stopped answering (a time-out), or the caller's time ran out waiting for
// it. It says nothing about the data: a caller must never take it for "no
// such row" (an agent told "not found" takes its node for deleted). What()
// reads "<context>: <cause>", or the context alone.
class StoreUnavailable : public errors::WrappedError {
 public:
  explicit StoreUnavailable(const std::string& context, std::exception_ptr cause = nullptr)
      : errors::WrappedError(context, std::move(cause)) {}
};

// A stored row the program cannot read: a value outside its set, a text
// that does not parse, a required value missing. The store answered; the row
// is at fault until someone mends it, and asking again changes nothing.
// What() reads "<reason>: <cause>" as the mapper words it ("invalid node
// status: x"); Table, ID, SID (the public id, when the row has one) and
// Field name the row and its column.
class UnreadableRow : public errors::WrappedError {
 public:
  UnreadableRow(std::string table, std::uint64_t id, std::string sid, std::string field, const std::string& reason,
                std::exception_ptr cause = nullptr)
      : errors::WrappedError(reason, std::move(cause)),
        table_(std::move(table)),
        id_(id),
        sid_(std::move(sid)),
        field_(std::move(field)) {}
  const std::string& Table() const { return table_; }
  std::uint64_t ID() const { return id_; }
  const std::string& SID() const { return sid_; }
  const std::string& Field() const { return field_; }

 private:
  std::string table_;
  std::uint64_t id_;
  std::string sid_;
  std::string field_;
};

// Whether a server error number means the server could not be reached or
// stopped answering (connection refused, lost or killed, a time-out, too
// many connections, the server shutting down).
bool IsUnavailableCode(unsigned code);

// Whether a failure means the store could not answer: a StoreUnavailable, or
// a driver error of an unavailable kind (IsUnavailableCode), anywhere in the
// chain of wrapped causes. Every other failure (a refused statement, a row
// that does not map) is the store's answer or a fault of the program.
bool IsUnavailable(const std::exception_ptr& error);

// Inside a catch block: throws "<context>: <cause>" around the exception being
// handled, a driver error turned into DatabaseError first. Repositories use it
// in place of errors::Wrap so that values never reach error texts.
[[noreturn]] void Wrap(const std::string& context);

// Inside a catch block, where a store meets its driver's failure: throws
// StoreUnavailable("<context>: <cause>") when the store could not answer
// (IsUnavailable), else what Wrap throws. store_call.hpp has the helpers
// that run a statement under it.
[[noreturn]] void Translate(const std::string& context);

// The server's error number of a driver error anywhere in the chain of
// wrapped causes (DatabaseError or SOCI's own); 0 when there is none.
unsigned ErrorCode(const std::exception_ptr& error);

// A unique index refused the row.
bool IsDuplicateEntry(const std::exception_ptr& error);

// The transaction was chosen to end a deadlock (kErrDeadlock), anywhere in
// the chain of wrapped causes.
bool IsDeadlock(const std::exception_ptr& error);

// The unique index that refused the row, as the statement's table names it
// ("email"; MySQL 8's "users.email" reads "email" too); nothing for any
// other failure.
std::optional<std::string> DuplicateKey(const std::exception_ptr& error);

// A unique index and the error a row it refuses stands for.
struct DuplicateAs {
  std::string_view key;
  std::exception_ptr error;
};

template <typename E>
DuplicateAs OnDuplicate(std::string_view key, const E& as) {
  return {key, std::make_exception_ptr(as)};
}

}  // namespace tavok::shared::db
