/*
 * Maps the columns of the users table to UserModel and marks which of them the insert and the
 * update write.
 */
#include "internal/infrastructure/persistence/models/user_model.hpp"

namespace tavok::infrastructure::persistence::models {

namespace db = shared::db;

// deleted_at is written by the insert alone, so saving a loaded user neither sets nor clears the
// soft-delete mark: a row deleted since the model was loaded stays deleted. The token and lock
// columns are writable optionals, which lets an update store a value or clear it again. avatar_url
// and locale keep what the insert gave them, even if the model has changed.
const db::Columns<UserModel>& UserColumns() {
  // Built on the first call; later calls return the same map.
  static const db::Columns<UserModel> columns(
      std::string(UserModel::TableName()),
      {
          {"id", &UserModel::ID, db::kReadOnly},
          {"sid", &UserModel::SID, db::kInsert},
          {"email", &UserModel::Email, db::kWrite},
          {"name", &UserModel::Name, db::kWrite},
          {"role", &UserModel::Role, db::kWrite},
          {"avatar_url", &UserModel::AvatarURL, db::kInsert},
          {"email_verified", &UserModel::EmailVerified, db::kWrite},
          {"locale", &UserModel::Locale, db::kInsert},
          {"status", &UserModel::Status, db::kWrite},
          {"version", &UserModel::Version, db::kWrite},
          {"password_hash", &UserModel::PasswordHash, db::kWrite},
          {"email_verification_token", &UserModel::EmailVerificationToken, db::kWrite},
          {"email_verification_expires_at", &UserModel::EmailVerificationExpiresAt, db::kWrite},
          {"password_reset_token", &UserModel::PasswordResetToken, db::kWrite},
          {"password_reset_expires_at", &UserModel::PasswordResetExpiresAt, db::kWrite},
          {"last_password_change_at", &UserModel::LastPasswordChangeAt, db::kWrite},
          {"failed_login_attempts", &UserModel::FailedLoginAttempts, db::kWrite},
          {"locked_until", &UserModel::LockedUntil, db::kWrite},
          {"created_at", &UserModel::CreatedAt, db::kInsert},
          {"updated_at", &UserModel::UpdatedAt, db::kWrite},
          {"deleted_at", &UserModel::DeletedAt, db::kInsert},
      });
  return columns;
}

}  // namespace tavok::infrastructure::persistence::models
