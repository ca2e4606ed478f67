#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/domain/user/password_hasher.hpp"
#include "internal/domain/user/valueobjects/email.hpp"
#include "internal/domain/user/valueobjects/name.hpp"
#include "internal/domain/user/valueobjects/password.hpp"
#include "internal/domain/user/valueobjects/status.hpp"
#include "internal/domain/user/valueobjects/token.hpp"
#include "internal/shared/authorization/user_role.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::user {

using ::tavok::shared::Instant;

// The authentication fields of a user as storage carries them.
struct UserAuthData {
  std::optional<std::string> PasswordHash;
  bool EmailVerified = false;
  std::optional<std::string> EmailVerificationToken;  // SHA-256 hex, never the token
  std::optional<Instant> EmailVerificationExpiresAt;
  std::optional<std::string> PasswordResetToken;  // SHA-256 hex, never the token
  std::optional<Instant> PasswordResetExpiresAt;
  std::optional<Instant> LastPasswordChangeAt;
  int FailedLoginAttempts = 0;
  std::optional<Instant> LockedUntil;

  friend bool operator==(const UserAuthData&, const UserAuthData&) = default;
};

// The public view of a user.
struct UserDisplayInfo {
  std::string ID;  // the public id
  std::string Email;
  std::string DisplayName;
  std::string Initials;
  std::string Role;
  std::string Status;
  std::string CreatedAt;  // RFC 3339, whole seconds
};

// {"id", "email", "display_name", "initials", "role", "status", "created_at"}
void to_json(nlohmann::json& j, const UserDisplayInfo& info);
void to_json(nlohmann::ordered_json& j, const UserDisplayInfo& info);

// The parts of a user a change touches. The store writes only the parts
// changed since the user was read, so a change made meanwhile to another
// part by someone else stands: a failed login does not undo a password
// change, an administrator's suspension does not undo a new e-mail.
enum class UserPart : unsigned {
  Email = 1u << 0,
  Name = 1u << 1,
  Role = 1u << 2,
  Status = 1u << 3,
  Password = 1u << 4,           // the hash and the instant of the last change
  EmailVerification = 1u << 5,  // the verified flag, the token and its expiry
  PasswordReset = 1u << 6,      // the reset token and its expiry
  LoginFailures = 1u << 7,      // the failure count and the lock
};

// What changed on a user since it was read or stored.
struct UserChanges {
  unsigned parts = 0;     // UserPart bits
  int version_steps = 0;  // how often the version rose

  bool Has(UserPart part) const { return (parts & static_cast<unsigned>(part)) != 0; }
  bool Empty() const { return parts == 0 && version_steps == 0; }
};

// The lock-out: the failure that brings the count to this many locks the
// account for kLoginLockDuration, and so does every failure after it.
inline constexpr int kLoginLockThreshold = 5;
inline constexpr std::chrono::minutes kLoginLockDuration{30};

// Draws a new public id ("usr_" + 12 characters); throws on failure.
using PublicIDGenerator = std::function<std::string()>;

class User;

// Users are mutable aggregates owned by one request at a time; every layer
// passes them as std::shared_ptr<User> so that a change made by one step is
// seen by the next without copies.
using UserPtr = std::shared_ptr<User>;

// A new account: role "user", status "active", no password, version 1, id 0
// until stored. Throws errors::Error "email is required", "name is required"
// or "failed to generate short ID: ...".
UserPtr NewUser(const std::optional<valueobjects::Email>& email, const std::optional<valueobjects::Name>& name,
                const PublicIDGenerator& generate_public_id);

// A user as read back from storage; role, status, instants and version are
// taken as given.
UserPtr ReconstructUser(std::uint64_t id, std::string sid, const std::optional<valueobjects::Email>& email,
                        const std::optional<valueobjects::Name>& name, ::tavok::shared::authorization::UserRole role,
                        valueobjects::Status status, Instant created_at, Instant updated_at, int version);

// ReconstructUser, then the authentication fields when given.
UserPtr ReconstructUserWithAuth(std::uint64_t id, std::string sid, const std::optional<valueobjects::Email>& email,
                                const std::optional<valueobjects::Name>& name,
                                ::tavok::shared::authorization::UserRole role, valueobjects::Status status,
                                Instant created_at, Instant updated_at, int version,
                                const std::optional<UserAuthData>& auth);

// The account aggregate. Every failing operation throws errors::Error (a
// wrapping one keeps its cause) and leaves the user exactly as it was.
// Instants come from the business clock and are UTC. Not thread-safe.
class User {
 public:
  std::uint64_t ID() const { return id_; }
  const std::string& SID() const { return sid_; }
  const valueobjects::Email& Email() const { return email_; }
  const valueobjects::Name& Name() const { return name_; }
  const ::tavok::shared::authorization::UserRole& Role() const { return role_; }
  const valueobjects::Status& Status() const { return status_; }
  Instant CreatedAt() const { return created_at_; }
  Instant UpdatedAt() const { return updated_at_; }
  int Version() const { return version_; }

  UserAuthData GetAuthData() const { return auth_; }

  bool IsAdmin() const { return role_.IsAdmin(); }
  bool IsEmailVerified() const { return auth_.EmailVerified; }
  bool HasPassword() const { return auth_.PasswordHash && !auth_.PasswordHash->empty(); }
  bool CanPerformActions() const { return status_.CanPerformActions(); }
  bool RequiresVerification() const { return status_.RequiresVerification(); }
  bool IsBusinessEmail() const { return email_.IsBusinessEmail(); }
  // Whether a lock is set and now is before its end.
  bool IsLocked() const;

  UserDisplayInfo GetDisplayInfo() const;
  void Validate() const;

  // The parts changed since the user was read or last stored; the store
  // writes these and then forgets them (ForgetChanges).
  const UserChanges& Changes() const { return changes_; }
  void ForgetChanges() { changes_ = {}; }

  // Sets the database id once, after the insert; no timestamp or version
  // change. The user now matches its row: nothing counts as changed.
  void SetID(std::uint64_t id);
  // Stores the role unchecked; the version rises even when it is unchanged.
  void SetRole(::tavok::shared::authorization::UserRole role);
  void UpdateEmail(const std::optional<valueobjects::Email>& email);
  // A name that differs only in letter case is not applied.
  void UpdateName(const std::optional<valueobjects::Name>& name);

  // Status changes. Reaching the status the user already has succeeds and
  // changes nothing; a move outside the transition table is refused.
  void Activate();
  void Deactivate(std::string_view reason);
  void Suspend(std::string_view reason);
  void Delete();

  void SetPassword(const std::optional<valueobjects::Password>& password, const PasswordHasher& hasher);
  // Checks a password and, on success, clears the failed-login count and
  // lock. It does not look at the lock itself: callers test IsLocked first.
  void VerifyPassword(std::string_view password, const PasswordHasher& hasher);
  void ChangePassword(const valueobjects::Password& old_password, const valueobjects::Password& new_password,
                      const PasswordHasher& hasher);
  // Counts a failed login; from the fifth on, every failure locks the
  // account for 30 minutes from that failure. (Sign-in counts its attempts
  // in the store, in one statement each: Repository::BeginLoginAttempt.)
  void RecordFailedLogin();

  // Issues a token valid for 24 hours; only its hash is kept.
  valueobjects::Token GenerateEmailVerificationToken();
  void VerifyEmail(std::string_view plain_token);
  // Issues a token valid for 30 minutes; only its hash is kept.
  valueobjects::Token GeneratePasswordResetToken();
  void ResetPassword(std::string_view plain_token, const std::optional<valueobjects::Password>& new_password,
                     const PasswordHasher& hasher);
  void AdminResetPassword(const std::optional<valueobjects::Password>& new_password, const PasswordHasher& hasher);

 private:
  User(std::uint64_t id, std::string sid, valueobjects::Email email, valueobjects::Name name,
       ::tavok::shared::authorization::UserRole role, valueobjects::Status status, Instant created_at,
       Instant updated_at, int version);

  friend UserPtr NewUser(const std::optional<valueobjects::Email>&, const std::optional<valueobjects::Name>&,
                         const PublicIDGenerator&);
  friend UserPtr ReconstructUser(std::uint64_t, std::string, const std::optional<valueobjects::Email>&,
                                 const std::optional<valueobjects::Name>&, ::tavok::shared::authorization::UserRole,
                                 valueobjects::Status, Instant, Instant, int);
  friend UserPtr ReconstructUserWithAuth(std::uint64_t, std::string, const std::optional<valueobjects::Email>&,
                                         const std::optional<valueobjects::Name>&,
                                         ::tavok::shared::authorization::UserRole, valueobjects::Status, Instant,
                                         Instant, int, const std::optional<UserAuthData>&);

  void ChangeStatus(const valueobjects::Status& target, std::string_view verb, const std::string_view* reason);
  void Touch(Instant now, UserPart part) {
    updated_at_ = now;
    changes_.parts |= static_cast<unsigned>(part);
  }
  void Bump(Instant now, UserPart part) {
    Touch(now, part);
    ++version_;
    ++changes_.version_steps;
  }

  std::uint64_t id_;
  std::string sid_;
  valueobjects::Email email_;
  valueobjects::Name name_;
  ::tavok::shared::authorization::UserRole role_;
  valueobjects::Status status_;
  Instant created_at_;
  Instant updated_at_;
  int version_;
  UserAuthData auth_;
  UserChanges changes_;
};

}  // namespace tavok::domain::user
