#pragma once

#include <exception>
#include <string>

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

// Inside a catch block: throws "<context>: <cause>" around the exception being
// handled, a driver error turned into DatabaseError first. Repositories use it
// in place of errors::Wrap so that values never reach error texts.
[[noreturn]] void Wrap(const std::string& context);

// The server's error number of a driver error anywhere in the chain of
// wrapped causes (DatabaseError or SOCI's own); 0 when there is none.
unsigned ErrorCode(const std::exception_ptr& error);

// A unique index refused the row.
bool IsDuplicateEntry(const std::exception_ptr& error);

}  // namespace tavok::shared::db
