/*
 * Maps the domain's Session record directly to the sessions table through one column list, built
 * on first use and shared by reference. Every column goes into the insert, and all but the key
 * into the update as well.
 */
#include "internal/infrastructure/persistence/models/session_model.hpp"

namespace tavok::infrastructure::persistence::models {

namespace db = shared::db;
using domain::user::Session;

const db::Columns<Session>& SessionColumns() {
  // id is kInsert here, not kReadOnly as in the other lists, so the caller must give the session
  // its ID before the insert. created_at is kWrite, so an update needs the original CreatedAt in
  // the record, or the stored one is replaced.
  static const db::Columns<Session> columns("sessions",
                                            {
                                                {"id", &Session::ID, db::kInsert},
                                                {"user_id", &Session::UserID, db::kWrite},
                                                {"device_name", &Session::DeviceName, db::kWrite},
                                                {"device_type", &Session::DeviceType, db::kWrite},
                                                {"ip_address", &Session::IPAddress, db::kWrite},
                                                {"user_agent", &Session::UserAgent, db::kWrite},
                                                {"token_hash", &Session::TokenHash, db::kWrite},
                                                {"refresh_token_hash", &Session::RefreshTokenHash, db::kWrite},
                                                {"expires_at", &Session::ExpiresAt, db::kWrite},
                                                {"last_activity_at", &Session::LastActivityAt, db::kWrite},
                                                {"created_at", &Session::CreatedAt, db::kWrite},
                                            });
  return columns;
}

}  // namespace tavok::infrastructure::persistence::models
