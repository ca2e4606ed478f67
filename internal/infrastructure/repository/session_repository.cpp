/*
 * Runs each session operation as one SQL statement on a connection of its own, taken inside the
 * lambda that also runs the statement, so the connection is let go as soon as the lambda returns.
 * Single lookups pass through GetOne, which shares SelectSessions with GetByUserID. Lookups by
 * token hash, refresh token hash and user leave out expired rows, while GetByID does not look at
 * the expiry. Update and Delete read the affected-row count to tell a missing session, and the two
 * bulk deletes ignore it.
 */
#include "internal/infrastructure/repository/session_repository.hpp"

#include <soci/soci.h>

#include <optional>
#include <string>
#include <utility>

#include "internal/infrastructure/persistence/models/session_model.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/rows.hpp"
#include "internal/shared/db/store_call.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::repository {

namespace {

namespace db = shared::db;
namespace errors = shared::errors;
using domain::user::Session;

using persistence::models::SessionColumns;

// `where` goes into the statement as text, so values must come through `params` as named bindings.
// It is the last part of the SELECT, which is why callers may append ORDER BY or LIMIT to it.
template <typename... Params>
std::vector<Session> SelectSessions(soci::session& session, const std::string& where, Params&&... params) {
  return db::SelectRows(session, SessionColumns(), SessionColumns().Select(where), std::forward<Params>(params)...);
}

// The business clock's now as the columns hold instants.

[[noreturn]] void ThrowSessionNotFound() { throw errors::NewNotFoundError("session not found"); }

// One session or the not-found error; a statement failure is wrapped with
// `failure`.
template <typename... Uses>
Session GetOne(const shared::Context& ctx, const std::shared_ptr<db::Database>& database, const char* failure,
               const std::string& where, Uses&&... uses) {
  std::optional<Session> row = db::SelectOne(failure, [&] {
    db::Conn conn = db::SessionFor(ctx, database, db::Tx::Own);
    return SelectSessions(*conn, where + " LIMIT 1", std::forward<Uses>(uses)...);
  });
  // Checked outside the SelectOne call, so an absent row surfaces as the plain not-found error and
  // does not carry the `failure` text.
  if (!row) ThrowSessionNotFound();
  return std::move(*row);
}

}  // namespace

SessionRepository::SessionRepository(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

void SessionRepository::Create(const shared::Context& ctx, const Session& session) {
  db::Execute("failed to create session", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    return db::InsertRow(*conn, SessionColumns(), session);
  });
}

Session SessionRepository::GetByID(const shared::Context& ctx, std::string_view id) {
  // soci::use keeps a reference, and SOCI binds std::string, not a string_view; the copy has to
  // live until GetOne has run the statement.
  const std::string key(id);
  return GetOne(ctx, db_, "failed to get session by ID", "id = :id", soci::use(key, "id"));
}

Session SessionRepository::GetByTokenHash(const shared::Context& ctx, std::string_view hash) {
  const std::string key(hash);
  const std::string now = db::NowDBTime();
  // The comparison is strict: a session expiring at 12:00:00 is no longer found at 12:00:00, but
  // is at 11:59:59. DeleteExpired uses the opposite test, so a row is either findable or removable
  // at a given instant.
  return GetOne(ctx, db_, "failed to get session by token hash", "token_hash = :hash AND expires_at > :now",
                soci::use(key, "hash"), soci::use(now, "now"));
}

Session SessionRepository::GetByRefreshTokenHash(const shared::Context& ctx, std::string_view hash) {
  const std::string key(hash);
  const std::string now = db::NowDBTime();
  return GetOne(ctx, db_, "failed to get session by refresh token hash",
                "refresh_token_hash = :hash AND expires_at > :now", soci::use(key, "hash"), soci::use(now, "now"));
}

std::vector<Session> SessionRepository::GetByUserID(const shared::Context& ctx, std::uint64_t user_id) {
  // std::uint64_t may be a different type from the unsigned long long that SOCI binds, hence the
  // named copy.
  const unsigned long long key = user_id;
  const std::string now = db::NowDBTime();
  return db::SelectRows("failed to get sessions by user ID", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    return SelectSessions(*conn, "user_id = :user_id AND expires_at > :now ORDER BY last_activity_at DESC",
                          soci::use(key, "user_id"), soci::use(now, "now"));
  });
}

void SessionRepository::Update(const shared::Context& ctx, const Session& session) {
  const long long matched = db::Execute("failed to update session", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    // Matched rows, not changed ones: writing the values already stored
    // still finds the session.
    return db::UpdateRows(*conn, SessionColumns(), session, "id = :id", soci::use(session.ID, "id"));
  });
  // Zero means that no row has this id; an expired session is still updated, as the condition
  // tests the id alone.
  if (matched == 0) ThrowSessionNotFound();
}

void SessionRepository::Delete(const shared::Context& ctx, std::string_view id) {
  const std::string key(id);
  const long long removed = db::Execute("failed to delete session", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    return db::Exec(*conn, "DELETE FROM sessions WHERE id = :id", soci::use(key));
  });
  if (removed == 0) ThrowSessionNotFound();
}

void SessionRepository::DeleteByUserID(const shared::Context& ctx, std::uint64_t user_id) {
  const unsigned long long key = user_id;
  db::Execute("failed to delete sessions by user ID", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    return db::Exec(*conn, "DELETE FROM sessions WHERE user_id = :user_id", soci::use(key));
  });
}

void SessionRepository::DeleteExpired(const shared::Context& ctx) {
  const std::string now = db::NowDBTime();
  db::Execute("failed to delete expired sessions", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    // `<=` takes the row that expires exactly now, the one the lookups by hash and by user already
    // refuse.
    return db::Exec(*conn, "DELETE FROM sessions WHERE expires_at <= :now", soci::use(now));
  });
}

}  // namespace tavok::infrastructure::repository
