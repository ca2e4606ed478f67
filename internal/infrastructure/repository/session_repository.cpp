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
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::repository {

namespace {

namespace db = shared::db;
namespace errors = shared::errors;
using domain::user::Session;

using persistence::models::SessionColumns;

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
  std::vector<Session> rows;
  try {
    db::Conn conn = db::SessionFor(ctx, database, db::Tx::Own);
    rows = SelectSessions(*conn, where + " LIMIT 1", std::forward<Uses>(uses)...);
  } catch (...) {
    db::Wrap(failure);
  }
  if (rows.empty()) ThrowSessionNotFound();
  return std::move(rows.front());
}

}  // namespace

SessionRepository::SessionRepository(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

void SessionRepository::Create(const shared::Context& ctx, const Session& session) {
  try {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    db::InsertRow(*conn, SessionColumns(), session);
  } catch (...) {
    db::Wrap("failed to create session");
  }
}

Session SessionRepository::GetByID(const shared::Context& ctx, std::string_view id) {
  const std::string key(id);
  return GetOne(ctx, db_, "failed to get session by ID", "id = :id", soci::use(key, "id"));
}

Session SessionRepository::GetByTokenHash(const shared::Context& ctx, std::string_view hash) {
  const std::string key(hash);
  const std::string now = db::NowDBTime();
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
  const unsigned long long key = user_id;
  const std::string now = db::NowDBTime();
  try {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    return SelectSessions(*conn, "user_id = :user_id AND expires_at > :now ORDER BY last_activity_at DESC",
                          soci::use(key, "user_id"), soci::use(now, "now"));
  } catch (...) {
    db::Wrap("failed to get sessions by user ID");
  }
}

void SessionRepository::Update(const shared::Context& ctx, const Session& session) {
  long long matched = 0;
  try {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    // Matched rows, not changed ones: writing the values already stored
    // still finds the session.
    matched = db::UpdateRows(*conn, SessionColumns(), session, "id = :id", soci::use(session.ID, "id"));
  } catch (...) {
    db::Wrap("failed to update session");
  }
  if (matched == 0) ThrowSessionNotFound();
}

void SessionRepository::Delete(const shared::Context& ctx, std::string_view id) {
  const std::string key(id);
  long long removed = 0;
  try {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    removed = db::Exec(*conn, "DELETE FROM sessions WHERE id = :id", soci::use(key));
  } catch (...) {
    db::Wrap("failed to delete session");
  }
  if (removed == 0) ThrowSessionNotFound();
}

void SessionRepository::DeleteByUserID(const shared::Context& ctx, std::uint64_t user_id) {
  const unsigned long long key = user_id;
  try {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    db::Exec(*conn, "DELETE FROM sessions WHERE user_id = :user_id", soci::use(key));
  } catch (...) {
    db::Wrap("failed to delete sessions by user ID");
  }
}

void SessionRepository::DeleteExpired(const shared::Context& ctx) {
  const std::string now = db::NowDBTime();
  try {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    db::Exec(*conn, "DELETE FROM sessions WHERE expires_at <= :now", soci::use(now));
  } catch (...) {
    db::Wrap("failed to delete expired sessions");
  }
}

}  // namespace tavok::infrastructure::repository
