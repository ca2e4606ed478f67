/*
 * Reads row counts and ids from the MySQL handle, converts instants and nullable texts to and from
 * column text, and sorts exceptions by server error code. Wrap, Translate and Duplicates::Rethrow
 * work on the exception in flight, so they belong inside a catch block. The sorting rests on
 * ErrorCode, which walks a chain of wrapped causes to a number that the duplicate, deadlock and
 * unavailable tests compare. ChangedRows and LastInsertId read what the connection remembers of
 * its last statement, so call them before running another.
 */
#include "internal/shared/db/statement.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <soci/mysql/soci-mysql.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/db/instrumented_session.hpp"
#include "internal/shared/db/statement_log.hpp"
#include "internal/shared/db/store_call.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::shared::db {

long long ChangedRows(soci::session& session, long long affected_rows) {
  // After an UPDATE the text is like "Rows matched: 3  Changed: 1  Warnings: 0", which gives 1.
  // Other statements have no info or no "Changed: " part and keep the count passed in.
  const char* info = mysql_info(detail::InstrumentedSession::Of(session).Native());
  if (info == nullptr) return affected_rows;
  const char* changed = std::strstr(info, "Changed: ");
  if (changed == nullptr) return affected_rows;
  return std::strtoll(changed + std::strlen("Changed: "), nullptr, 10);
}

unsigned long long LastInsertId(soci::session& session) {
  return static_cast<unsigned long long>(mysql_insert_id(detail::InstrumentedSession::Of(session).Native()));
}

long long ExecRaw(soci::session& session, std::string_view sql) {
  auto& backend = detail::InstrumentedSession::Of(session);
  backend.CheckContext();
  MYSQL* native = backend.Native();
  const std::string text(sql);
  const auto start = std::chrono::steady_clock::now();
  long long affected = 0;
  try {
    if (mysql_real_query(native, text.data(), text.size()) != 0) {
      throw soci::mysql_soci_error(mysql_error(native), mysql_errno(native));
    }
    // Statements that answer with rows (SELECT, CALL) leave results to drain.
    for (;;) {
      // A null result is ambiguous: a non-zero field count means rows were due but could not be
      // read, zero means the statement returns none. Every result must be drained, or the
      // connection refuses its next command as out of sync.
      if (MYSQL_RES* result = mysql_store_result(native)) {
        mysql_free_result(result);
      } else if (mysql_field_count(native) != 0) {
        throw soci::mysql_soci_error(mysql_error(native), mysql_errno(native));
      } else {
        // Overwritten by each result without rows, so the last one's count is returned.
        affected = static_cast<long long>(mysql_affected_rows(native));
      }
      // -1 means no more results, 0 another one to read, above 0 an error.
      const int next = mysql_next_result(native);
      if (next == -1) break;
      if (next > 0) throw soci::mysql_soci_error(mysql_error(native), mysql_errno(native));
    }
  } catch (const std::exception& e) {
    backend.Observe(text, std::chrono::steady_clock::now() - start, &e);
    detail::RethrowRedacted();
  }
  backend.Observe(text, std::chrono::steady_clock::now() - start, nullptr);
  return affected;
}

std::string ToDBTime(Instant t) { return utils::FormatMySQLDateTime(t); }

std::string NowDBTime() { return ToDBTime(biztime::NowUTC()); }

Instant FromDBTime(const std::string& text) { return utils::ParseMySQLDateTime(text); }

std::optional<Instant> FromDBTime(const std::string& text, soci::indicator ind) {
  if (ind == soci::i_null) return std::nullopt;
  return utils::ParseMySQLDateTime(text);
}

NullableText TextOrNull(const std::optional<std::string>& value) {
  // The default NullableText is empty text with i_null, so it binds as NULL.
  if (!value) return {};
  return {*value, soci::i_ok};
}

NullableText DBTimeOrNull(const std::optional<Instant>& value) {
  if (!value) return {};
  return {ToDBTime(*value), soci::i_ok};
}

std::optional<std::string> TextFrom(const std::string& value, soci::indicator ind) {
  if (ind == soci::i_null) return std::nullopt;
  return value;
}

std::string IdList(const std::vector<unsigned long long>& ids) {
  // "IN ()" is a syntax error, hence the NULL. "NOT IN (NULL)" is never true either, so an empty
  // list there selects no rows, not all of them.
  if (ids.empty()) return "NULL";
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(std::to_string(ids[i]));
  }
  return out;
}

// ------------------------------------------------------------------ errors

namespace {

// 0 stands for "no database code"; IsUnavailableCode answers false for it.
unsigned CodeOf(const std::exception& e) {
  if (const auto* d = dynamic_cast<const DatabaseError*>(&e)) return d->Code();
  if (const auto* m = dynamic_cast<const soci::mysql_soci_error*>(&e)) return m->err_num_;
  return 0;
}

}  // namespace

void Wrap(const std::string& context) {
  try {
    detail::RethrowRedacted();
  } catch (...) {
    errors::Wrap(context, std::current_exception());
  }
}

// The CR_ names are client library codes, the plain numbers server codes. A deadlock (1213) is not
// listed, so Translate wraps it like other errors.
bool IsUnavailableCode(unsigned code) {
  switch (code) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case 1040:  // too many connections
    case 1053:  // the server is shutting down
    case 1205:  // lock wait time-out
    case 1927:  // connection killed
    case 1969:  // statement time-out (MariaDB)
    case 3024:  // statement time-out (MySQL)
    case 4031:  // disconnected by the server for inactivity
      return true;
    default:
      return false;
  }
}

bool IsUnavailable(const std::exception_ptr& error) {
  // Recognizes an error that an inner call has already translated, whatever code it carries.
  if (errors::FindError<StoreUnavailable>(error)) return true;
  return IsUnavailableCode(ErrorCode(error));
}

// Both branches must leave by throwing: SelectRows and Execute in store_call.hpp have no return
// after calling this.
void Translate(const std::string& context) {
  try {
    detail::RethrowRedacted();
  } catch (...) {
    const std::exception_ptr cause = std::current_exception();
    if (IsUnavailable(cause)) throw StoreUnavailable(context, cause);
    errors::Wrap(context, cause);
  }
}

unsigned ErrorCode(const std::exception_ptr& error) {
  std::exception_ptr at = error;
  while (at) {
    try {
      // Rethrowing is the way to look inside an exception_ptr. The WrappedError handler must stay
      // before the std::exception one, which would also catch it and end the walk at the wrapper.
      std::rethrow_exception(at);
    } catch (const errors::WrappedError& w) {
      if (unsigned code = CodeOf(w)) return code;
      at = w.Cause();
    } catch (const std::exception& e) {
      return CodeOf(e);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

bool IsDuplicateEntry(const std::exception_ptr& error) { return ErrorCode(error) == kErrDuplicateEntry; }

bool IsDeadlock(const std::exception_ptr& error) { return ErrorCode(error) == kErrDeadlock; }

// The first listed key that equals the refused one decides the error. Other duplicates get
// any_other_ when it is set; everything else goes to Translate.
void Duplicates::Rethrow(const std::string& context) const {
  const std::exception_ptr error = std::current_exception();
  if (IsDuplicateEntry(error)) {
    const std::optional<std::string> refused = DuplicateKey(error);
    for (const DuplicateAs& k : keys_) {
      if (refused == k.key) errors::Wrap(context, k.error);
    }
    if (any_other_) errors::Wrap(context, any_other_);
  }
  Translate(context);
}

std::optional<std::string> DuplicateKey(const std::exception_ptr& error) {
  if (!IsDuplicateEntry(error)) return std::nullopt;
  // "Duplicate entry '...' for key 'email'" (MariaDB) or "... for key
  // 'users.email'" (MySQL 8).
  constexpr std::string_view kMarker = "for key '";
  const std::string text = errors::Message(error);
  // Searched from the end because the duplicate value comes earlier and may itself contain the
  // marker.
  const std::size_t at = text.rfind(kMarker);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t open = at + kMarker.size();
  const std::size_t close = text.find('\'', open);
  if (close == std::string::npos) return std::nullopt;
  std::string key = text.substr(open, close - open);
  // MySQL 8 puts the table first: "users.email" becomes "email", so callers list the bare key name
  // for either server.
  if (const std::size_t dot = key.rfind('.'); dot != std::string::npos) key.erase(0, dot + 1);
  return key;
}

}  // namespace tavok::shared::db
