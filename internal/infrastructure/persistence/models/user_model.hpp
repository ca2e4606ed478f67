#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/db/columns.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::infrastructure::persistence::models {

// One row of the users table, column for column.
struct UserModel {
  std::uint64_t ID = 0;
  std::string SID;
  std::string Email;
  std::string Name;
  std::string Role = "user";
  std::optional<std::string> AvatarURL;
  bool EmailVerified = false;
  std::string Locale = "en";
  std::string Status = "pending";
  int Version = 1;
  std::optional<std::string> PasswordHash;
  std::optional<std::string> EmailVerificationToken;  // SHA-256 hex of the token
  std::optional<shared::Instant> EmailVerificationExpiresAt;
  std::optional<std::string> PasswordResetToken;  // SHA-256 hex of the token
  std::optional<shared::Instant> PasswordResetExpiresAt;
  std::optional<shared::Instant> LastPasswordChangeAt;
  int FailedLoginAttempts = 0;
  std::optional<shared::Instant> LockedUntil;
  shared::Instant CreatedAt{};
  shared::Instant UpdatedAt{};
  std::optional<shared::Instant> DeletedAt;  // set: the row is soft-deleted

  static std::string_view TableName() { return "users"; }

  // Fills what an insert needs and the caller left at its zero value: an
  // empty status becomes "pending", version 0 becomes 1.
  void BeforeCreate() {
    if (Status.empty()) Status = "pending";
    if (Version == 0) Version = 1;
  }
};

// The columns of the users table and where each lives in UserModel. The
// update writes every column but sid, avatar_url, locale, created_at and
// deleted_at; the insert every column but id.
const shared::db::Columns<UserModel>& UserColumns();

}  // namespace tavok::infrastructure::persistence::models
