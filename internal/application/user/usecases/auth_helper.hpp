#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/application/user/usecases/admin_grant_lock.hpp"
#include "internal/application/user/usecases/jwt_service.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::user {

// What the caller tells about the client; copied into the session row.
struct DeviceInfo {
  std::string DeviceName;
  std::string DeviceType;
  std::string IPAddress;
  std::string UserAgent;
};

// A stored session and its tokens; the plain tokens exist only here and in
// the response.
struct SessionWithTokens {
  domain::user::Session Session;
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresIn = 0;
};

// Outcome of a logged save; Error is the store's error when Success is
// false.
struct SaveUserResult {
  bool Success = false;
  std::exception_ptr Error;
};

inline constexpr std::string_view kCodeUserNotFound = "USER_NOT_FOUND";
inline constexpr std::string_view kCodeAccountLocked = "ACCOUNT_LOCKED";
inline constexpr std::string_view kCodePasswordUnavailable = "PASSWORD_UNAVAILABLE";
inline constexpr std::string_view kCodeAccountInactive = "ACCOUNT_INACTIVE";

// A refusal of an account check: 401, told in plain words (its text is the
// message alone). Code() here is the refusal's code ("ACCOUNT_LOCKED"); it
// hides AppError::Code, the HTTP status, which the answer reads through the
// AppError.
class UserValidationError : public shared::errors::AppError {
 public:
  UserValidationError(std::string code, std::string message, std::string field)
      : shared::errors::AppError(
            shared::errors::NewUntypedError(shared::errors::ErrorType::Unauthorized, std::move(message))),
        code_(std::move(code)),
        field_(std::move(field)) {}

  const std::string& Code() const { return code_; }
  const std::string& Field() const { return field_; }

 private:
  std::string code_;
  std::string field_;
};

UserValidationError NewUserValidationError(std::string code, std::string message, std::string field);
// The "ACCOUNT_LOCKED" refusal.
UserValidationError NewAccountLockedError();

// Makes the token pair for a new session: (user public id, session id).
using TokenGenerator = std::function<TokenPair(const std::string& user_sid, const std::string& session_id)>;

// The steps every sign-in shares. Holds no mutable state.
class AuthHelper {
 public:
  // lock: serialises the first-administrator decision across processes.
  AuthHelper(std::shared_ptr<domain::user::Repository> users, std::shared_ptr<domain::user::SessionRepository> sessions,
             shared::logger::LoggerPtr logger, std::shared_ptr<AdminGrantLock> lock);

  // Whether exactly one user (not soft-deleted, any status) exists. Throws
  // "failed to count users: ...".
  bool IsFirstUser(const shared::Context& ctx) const;

  // Lowercase hex SHA-256 of the token.
  static std::string HashToken(std::string_view token);

  // Creates a session expiring `duration` from now with both token hashes
  // and stores it. Throws "failed to create session: ..." or "failed to
  // generate tokens: ..."; nothing is stored when the tokens fail.
  SessionWithTokens CreateAndSaveSessionWithTokens(const shared::Context& ctx, std::uint64_t user_id,
                                                   const std::string& user_sid, const DeviceInfo& device,
                                                   std::chrono::nanoseconds duration,
                                                   const TokenGenerator& generate) const;

  // Makes a newly inserted account the administrator when it is the first
  // account and none exists yet. The decision runs under the lock and
  // promotes only when no live administrator exists and no live account is
  // older than this one: sign-ups that race each other all find the same
  // oldest account, so exactly one of them is promoted, and sign-ups
  // arriving one at a time see what a plain "this is the only user" count
  // would. Throws "user cannot be nil", "failed to check if first user:
  // ..." or the save's error.
  void GrantAdminAndSave(const shared::Context& ctx, const domain::user::UserPtr& user) const;

  // The refusal of a sign-in, or nothing: missing user, locked, no
  // password, not active, in that order.
  std::optional<UserValidationError> ValidateUserCanLogin(const domain::user::UserPtr& user) const;
  // The refusal of an action: missing user or not active.
  std::optional<UserValidationError> ValidateUserCanPerformAction(const domain::user::UserPtr& user) const;

  // Update with logging. A failed save throws "failed to <operation>: ..."
  // when critical, else only logs and reports it in the result.
  SaveUserResult SaveUserWithLogging(const shared::Context& ctx, const domain::user::UserPtr& user, bool critical,
                                     std::string_view operation) const;

  // Counts a password attempt in the store before the password is checked
  // (Repository::BeginLoginAttempt): false, with the warning "login attempt
  // on locked account", when the account was locked meanwhile. A store
  // failure throws "failed to record login attempt: ...".
  bool BeginLoginAttempt(const shared::Context& ctx, const domain::user::User& user) const;
  // After the right password: clears the count and the lock in the store
  // and on the user; a store failure is only logged.
  void ClearLoginFailures(const shared::Context& ctx, domain::user::User& user) const;

  // The session's access-token hash becomes that of the new token and its
  // last activity now; then the session is saved.
  void UpdateSessionAccessToken(const shared::Context& ctx, domain::user::Session& session,
                                std::string_view new_access_token) const;

 private:
  bool IsFirstAccountWithoutAdmin(const shared::Context& ctx, const domain::user::User& user) const;

  std::shared_ptr<domain::user::Repository> users_;
  std::shared_ptr<domain::user::SessionRepository> sessions_;
  shared::logger::LoggerPtr logger_;
  std::shared_ptr<AdminGrantLock> lock_;
};

}  // namespace tavok::application::user
