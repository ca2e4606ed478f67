#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {

// Statements slower than this are logged as "slow query".
inline constexpr std::chrono::milliseconds kSlowQueryThreshold{200};

// Routes the outcome of every statement run on a pooled session into the
// logger. The text logged is the statement as written, with its placeholders:
// bound values (tokens, hashes, e-mail addresses) never reach the log.
class StatementLog {
 public:
  explicit StatementLog(logger::LoggerPtr log, std::chrono::nanoseconds slow_threshold = kSlowQueryThreshold);

  // error: the driver's message when the statement failed, else null.
  void Record(std::string_view statement, std::chrono::nanoseconds elapsed, const std::string* error) const;

  const logger::LoggerPtr& Logger() const { return log_; }

 private:
  logger::LoggerPtr log_;
  std::chrono::nanoseconds slow_threshold_;
};

// The server's error text with the quoted data values blanked out ("Duplicate
// entry '?' for key 'email'"): MySQL quotes the offending value in several
// messages, and with inlined parameters also the statement text after
// "near". Quoted names of tables, columns, keys and the like are kept.
std::string RedactErrorValues(std::string_view message);

}  // namespace tavok::shared::db
