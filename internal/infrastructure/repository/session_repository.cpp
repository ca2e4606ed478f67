#include "internal/infrastructure/repository/session_repository.hpp"

#include <soci/soci.h>

#include <optional>
#include <string>
#include <utility>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::repository {

namespace {

namespace db = shared::db;
namespace errors = shared::errors;
using domain::user::Session;

constexpr const char* kSessionColumns =
    "id, user_id, device_name, device_type, ip_address, user_agent, token_hash, refresh_token_hash, expires_at, "
    "last_activity_at, created_at";

struct SessionRow {
  std::string id, device_name, device_type, ip_address, user_agent, token_hash, refresh_token_hash, expires_at,
      last_activity_at, created_at;
  unsigned long long user_id = 0;

  void Bind(soci::statement& st) {
    st.exchange(soci::into(id));
    st.exchange(soci::into(user_id));
    st.exchange(soci::into(device_name));
    st.exchange(soci::into(device_type));
    st.exchange(soci::into(ip_address));
    st.exchange(soci::into(user_agent));
    st.exchange(soci::into(token_hash));
    st.exchange(soci::into(refresh_token_hash));
    st.exchange(soci::into(expires_at));
    st.exchange(soci::into(last_activity_at));
    st.exchange(soci::into(created_at));
  }

  Session Record() const {
    Session s;
    s.ID = id;
    s.UserID = user_id;
    s.DeviceName = device_name;
    s.DeviceType = device_type;
    s.IPAddress = ip_address;
    s.UserAgent = user_agent;
    s.TokenHash = token_hash;
    s.RefreshTokenHash = refresh_token_hash;
    s.ExpiresAt = db::FromDBTime(expires_at);
    s.LastActivityAt = db::FromDBTime(last_activity_at);
    s.CreatedAt = db::FromDBTime(created_at);
    return s;
  }
};

template <typename... Uses>
std::vector<Session> SelectSessions(soci::session& session, const std::string& where, Uses&&... uses) {
  SessionRow row;
  soci::statement st(session);
  row.Bind(st);
  (st.exchange(std::forward<Uses>(uses)), ...);
  st.alloc();
  st.prepare(std::string("SELECT ") + kSessionColumns + " FROM sessions WHERE " + where);
  st.define_and_bind();
  st.execute();
  std::vector<Session> out;
  while (st.fetch()) out.push_back(row.Record());
  return out;
}

// The business clock's now as the columns hold instants.
std::string Now() { return db::ToDBTime(shared::biztime::NowUTC()); }

[[noreturn]] void ThrowNotFound() { throw errors::NewNotFoundError("session not found"); }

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
  if (rows.empty()) ThrowNotFound();
  return std::move(rows.front());
}

}  // namespace

SessionRepository::SessionRepository(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

void SessionRepository::Create(const shared::Context& ctx, const Session& session) {
  try {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    const unsigned long long user_id = session.UserID;
    const std::string expires_at = db::ToDBTime(session.ExpiresAt);
    const std::string last_activity_at = db::ToDBTime(session.LastActivityAt);
    const std::string created_at = db::ToDBTime(session.CreatedAt);
    db::Exec(*conn,
             "INSERT INTO sessions (id, user_id, device_name, device_type, ip_address, user_agent, token_hash, "
             "refresh_token_hash, expires_at, last_activity_at, created_at) VALUES (:id, :user_id, :device_name, "
             ":device_type, :ip_address, :user_agent, :token_hash, :refresh_token_hash, :expires_at, "
             ":last_activity_at, :created_at)",
             soci::use(session.ID), soci::use(user_id), soci::use(session.DeviceName), soci::use(session.DeviceType),
             soci::use(session.IPAddress), soci::use(session.UserAgent), soci::use(session.TokenHash),
             soci::use(session.RefreshTokenHash), soci::use(expires_at), soci::use(last_activity_at),
             soci::use(created_at));
  } catch (...) {
    db::Wrap("failed to create session");
  }
}

Session SessionRepository::GetByID(const shared::Context& ctx, std::string_view id) {
  const std::string key(id);
  return GetOne(ctx, db_, "failed to get session by ID", "id = :id", soci::use(key));
}

Session SessionRepository::GetByTokenHash(const shared::Context& ctx, std::string_view hash) {
  const std::string key(hash);
  const std::string now = Now();
  return GetOne(ctx, db_, "failed to get session by token hash", "token_hash = :hash AND expires_at > :now",
                soci::use(key), soci::use(now));
}

Session SessionRepository::GetByRefreshTokenHash(const shared::Context& ctx, std::string_view hash) {
  const std::string key(hash);
  const std::string now = Now();
  return GetOne(ctx, db_, "failed to get session by refresh token hash",
                "refresh_token_hash = :hash AND expires_at > :now", soci::use(key), soci::use(now));
}

std::vector<Session> SessionRepository::GetByUserID(const shared::Context& ctx, std::uint64_t user_id) {
  const unsigned long long key = user_id;
  const std::string now = Now();
  try {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    return SelectSessions(*conn, "user_id = :user_id AND expires_at > :now ORDER BY last_activity_at DESC",
                          soci::use(key), soci::use(now));
  } catch (...) {
    db::Wrap("failed to get sessions by user ID");
  }
}

void SessionRepository::Update(const shared::Context& ctx, const Session& session) {
  long long matched = 0;
  try {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    const unsigned long long user_id = session.UserID;
    const std::string expires_at = db::ToDBTime(session.ExpiresAt);
    const std::string last_activity_at = db::ToDBTime(session.LastActivityAt);
    const std::string created_at = db::ToDBTime(session.CreatedAt);
    // Matched rows, not changed ones: writing the values already stored
    // still finds the session.
    matched = db::Exec(*conn,
                       "UPDATE sessions SET user_id = :user_id, device_name = :device_name, device_type = "
                       ":device_type, ip_address = :ip_address, user_agent = :user_agent, token_hash = :token_hash, "
                       "refresh_token_hash = :refresh_token_hash, expires_at = :expires_at, last_activity_at = "
                       ":last_activity_at, created_at = :created_at WHERE id = :id",
                       soci::use(user_id), soci::use(session.DeviceName), soci::use(session.DeviceType),
                       soci::use(session.IPAddress), soci::use(session.UserAgent), soci::use(session.TokenHash),
                       soci::use(session.RefreshTokenHash), soci::use(expires_at), soci::use(last_activity_at),
                       soci::use(created_at), soci::use(session.ID));
  } catch (...) {
    db::Wrap("failed to update session");
  }
  if (matched == 0) ThrowNotFound();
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
  if (removed == 0) ThrowNotFound();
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
  const std::string now = Now();
  try {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    db::Exec(*conn, "DELETE FROM sessions WHERE expires_at <= :now", soci::use(now));
  } catch (...) {
    db::Wrap("failed to delete expired sessions");
  }
}

}  // namespace tavok::infrastructure::repository
