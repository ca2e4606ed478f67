#pragma once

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

// Inside a store's catch block, in place of Wrap: "<context>: <cause>" as
// Wrap gives it, except that a row refused by one of the unique indexes
// `keys` gets that index's error for its cause, and a row refused by any
// other unique index gets `any_other` when it is given, so that callers can
// answer a race they lost as their own check would have answered it:
//   catch (...) { db::WrapDuplicate("failed to create user", {db::OnDuplicate("email", EmailInUseError())}); }
// The index is told by the driver's error code and the name it quotes.
[[noreturn]] void WrapDuplicate(const std::string& context, std::initializer_list<DuplicateAs> keys,
                                const std::exception_ptr& any_other = nullptr);

template <typename E>
[[noreturn]] void WrapDuplicate(const std::string& context, std::string_view key, const E& as) {
  WrapDuplicate(context, {OnDuplicate(key, as)});
}

}  // namespace tavok::shared::db
