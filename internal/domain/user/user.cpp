/*
 * Implements the user aggregate: creation, rebuilding from stored values, profile and status
 * changes, passwords, login failures and one-time tokens. A mutating method checks its input
 * first, then changes the fields and reports the affected UserPart through Bump or Touch, which is
 * how the repository's Update knows what to write. Tokens follow a cycle of generate, hand out in
 * plain form, check against the stored hash, and clear. Password work is delegated to the
 * PasswordHasher passed in, so the aggregate itself holds just the hash text.
 */
#include "internal/domain/user/user.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::domain::user {

namespace vo = valueobjects;

namespace {

using ::tavok::shared::errors::Error;
using ::tavok::shared::errors::Wrap;

constexpr auto kVerificationTokenValidity = std::chrono::hours(24);
// A reset token made at 10:00 is accepted up to and including 10:30 and refused after that.
constexpr auto kResetTokenValidity = std::chrono::minutes(30);

// The clock for checks (locks, token expiry).
Instant Now() { return ::tavok::shared::biztime::NowUTC(); }

// The clock for instants the aggregate keeps. The store keeps them to the
// microsecond; stamping them at that precision makes the answer to a change
// equal what a later read returns.
Instant StampNow() { return ::tavok::shared::utils::TruncateToMicroseconds(Now()); }

// A template because json and ordered_json are separate types. The assignment order matters for
// ordered_json, which keeps keys as inserted, while plain json sorts them.
template <typename Json>
void WriteDisplayInfo(Json& j, const UserDisplayInfo& info) {
  j = Json::object();
  j["id"] = info.ID;
  j["email"] = info.Email;
  j["display_name"] = info.DisplayName;
  j["initials"] = info.Initials;
  j["role"] = info.Role;
  j["status"] = info.Status;
  j["created_at"] = info.CreatedAt;
}

// The checks shared by e-mail verification and password reset, in their
// order: a stored hash, an unexpired expiry, a well-formed token, a matching
// hash.
struct TokenCheckTexts {
  // Callers fill this struct by position, so reordering the fields would swap the error messages
  // without a compile error.
  const char* missing;
  const char* expired;
  const char* mismatch;
};

void CheckToken(const std::optional<std::string>& stored_hash, const std::optional<Instant>& expires_at,
                std::string_view plain, Instant now, const TokenCheckTexts& texts) {
  // An empty stored hash counts as no token at all.
  if (!stored_hash || stored_hash->empty()) throw Error(texts.missing);
  if (!expires_at || now > *expires_at) throw Error(texts.expired);
  try {
    (void)valueobjects::NewTokenFromValue(plain);
  } catch (...) {
    Wrap("invalid token");
  }
  // The plain token is hashed first because the user keeps just the hash. The constant-time
  // comparison avoids revealing through timing how much of the hash matched.
  if (!::tavok::shared::utils::ConstantTimeEquals(::tavok::shared::utils::SHA256Hex(plain), *stored_hash))
    throw Error(texts.mismatch);
}

}  // namespace

void to_json(nlohmann::json& j, const UserDisplayInfo& info) { WriteDisplayInfo(j, info); }
void to_json(nlohmann::ordered_json& j, const UserDisplayInfo& info) { WriteDisplayInfo(j, info); }

User::User(std::uint64_t id, std::string sid, vo::Email email, vo::Name name,
           ::tavok::shared::authorization::UserRole role, vo::Status status, Instant created_at, Instant updated_at,
           int version)
    : id_(id),
      sid_(std::move(sid)),
      email_(std::move(email)),
      name_(std::move(name)),
      role_(std::move(role)),
      status_(std::move(status)),
      created_at_(created_at),
      updated_at_(updated_at),
      version_(version) {}

// The user starts active with the ordinary user role, version 1 and id 0; the id arrives later
// through SetID.
UserPtr NewUser(const std::optional<vo::Email>& email, const std::optional<vo::Name>& name,
                const PublicIDGenerator& generate_public_id) {
  if (!email) throw Error("email is required");
  if (!name) throw Error("name is required");
  std::string sid;
  try {
    // Thrown inside the try so that an empty generator is reported with the same wrapping as one
    // that fails.
    if (!generate_public_id) throw Error("no public id generator");
    sid = generate_public_id();
  } catch (...) {
    Wrap("failed to generate short ID");
  }
  const Instant now = StampNow();
  return UserPtr(new User(0, std::move(sid), *email, *name, ::tavok::shared::authorization::UserRole::User(),
                          vo::Status::Active(), now, now, 1));
}

// Rebuilds a user from stored values without stamping times or raising the version. The status is
// taken as it is; Validate is the check for that.
UserPtr ReconstructUser(std::uint64_t id, std::string sid, const std::optional<vo::Email>& email,
                        const std::optional<vo::Name>& name, ::tavok::shared::authorization::UserRole role,
                        vo::Status status, Instant created_at, Instant updated_at, int version) {
  if (id == 0) throw Error("user ID cannot be zero");
  if (sid.empty()) throw Error("user SID is required");
  if (!email) throw Error("email is required");
  if (!name) throw Error("name is required");
  return UserPtr(
      new User(id, std::move(sid), *email, *name, std::move(role), std::move(status), created_at, updated_at, version));
}

UserPtr ReconstructUserWithAuth(std::uint64_t id, std::string sid, const std::optional<vo::Email>& email,
                                const std::optional<vo::Name>& name, ::tavok::shared::authorization::UserRole role,
                                vo::Status status, Instant created_at, Instant updated_at, int version,
                                const std::optional<UserAuthData>& auth) {
  UserPtr user = ReconstructUser(id, std::move(sid), email, name, std::move(role), std::move(status), created_at,
                                 updated_at, version);
  // Assigned directly, without Bump or Touch, because loading stored data is not a change to be
  // written back. Without auth data the defaults remain.
  if (auth) user->auth_ = *auth;
  return user;
}

// At the instant LockedUntil itself the lock has already ended.
bool User::IsLocked() const { return auth_.LockedUntil && Now() < *auth_.LockedUntil; }

// The ID shown is the public text id, not the numeric database id.
UserDisplayInfo User::GetDisplayInfo() const {
  return UserDisplayInfo{
      .ID = sid_,
      .Email = email_.String(),
      .DisplayName = name_.DisplayName(),
      .Initials = name_.Initials(),
      .Role = role_.String(),
      .Status = status_.String(),
      .CreatedAt = ::tavok::shared::utils::FormatRFC3339Seconds(created_at_),
  };
}

void User::Validate() const {
  // E-mail and name are present by construction; the status may still be a
  // value that no constructor would have produced.
  for (const vo::Status& valid : valueobjects::ValidStatuses())
    if (valid == status_) return;
  throw Error("invalid status: " + status_.String());
}

// Works once, on a user built with id 0. The recorded changes are dropped because the insert has
// just stored them; keeping them would make the next Update write them again.
void User::SetID(std::uint64_t id) {
  if (id_ != 0) throw Error("user ID is already set");
  if (id == 0) throw Error("user ID cannot be zero");
  id_ = id;
  changes_ = {};
}

// Unlike the e-mail and name setters, this has no equality test, so setting the same role again
// still counts as a change.
void User::SetRole(::tavok::shared::authorization::UserRole role) {
  role_ = std::move(role);
  Bump(StampNow(), UserPart::Role);
}

void User::UpdateEmail(const std::optional<vo::Email>& email) {
  if (!email) throw Error("email cannot be nil");
  // An equal address returns before Bump, so it records no change and leaves the change time
  // alone.
  if (email->Equals(email_)) return;
  email_ = *email;
  Bump(StampNow(), UserPart::Email);
}

void User::UpdateName(const std::optional<vo::Name>& name) {
  if (!name) throw Error("name cannot be nil");
  if (name->Equals(name_)) return;
  name_ = *name;
  Bump(StampNow(), UserPart::Name);
}

// The order of checks decides the outcome: a user already in the target status returns quietly,
// even when the reason is empty, and a forbidden move is reported before a missing reason. A null
// reason pointer means the action does not require one; the verb only serves the error message.
void User::ChangeStatus(const vo::Status& target, std::string_view verb, const std::string_view* reason) {
  if (status_ == target) return;
  if (!status_.CanTransitionTo(target)) {
    throw Error("cannot " + std::string(verb) + " user with status " + status_.String());
  }
  if (reason != nullptr && reason->empty()) throw Error("suspension reason is required");
  status_ = target;
  Bump(StampNow(), UserPart::Status);
}

void User::Activate() { ChangeStatus(vo::Status::Active(), "activate", nullptr); }

// The reasons of Deactivate and Suspend are not kept on the user.
void User::Deactivate(std::string_view /*reason*/) { ChangeStatus(vo::Status::Inactive(), "deactivate", nullptr); }

void User::Suspend(std::string_view reason) { ChangeStatus(vo::Status::Suspended(), "suspend", &reason); }

void User::Delete() { ChangeStatus(vo::Status::Deleted(), "delete", nullptr); }

// Hashing comes before any field is touched, so a hasher that throws leaves the old password in
// force. The password change time and the change stamp share one clock reading.
void User::SetPassword(const std::optional<vo::Password>& password, const PasswordHasher& hasher) {
  if (!password) throw Error("password cannot be nil");
  std::string hash;
  try {
    hash = hasher.Hash(password->String());
  } catch (...) {
    Wrap("failed to hash password");
  }
  const Instant now = StampNow();
  auth_.PasswordHash = std::move(hash);
  auth_.LastPasswordChangeAt = now;
  Bump(now, UserPart::Password);
}

void User::VerifyPassword(std::string_view password, const PasswordHasher& hasher) {
  if (!HasPassword()) throw Error("user has no password set");
  try {
    hasher.Verify(password, *auth_.PasswordHash);
  } catch (...) {
    // Whatever the hasher throws, an unreadable hash included, becomes this one message, so the
    // cause is not passed on.
    throw Error("invalid password");
  }
  // Skipped when there is nothing to clear, so an ordinary successful check leaves the user
  // without a change to write.
  if (auth_.FailedLoginAttempts > 0) {
    auth_.FailedLoginAttempts = 0;
    auth_.LockedUntil.reset();
    Touch(StampNow(), UserPart::LoginFailures);
  }
}

// The old password is verified before the new one is hashed, and both must succeed before the
// stored hash is replaced.
void User::ChangePassword(const vo::Password& old_password, const vo::Password& new_password,
                          const PasswordHasher& hasher) {
  if (!HasPassword()) throw Error("user has no password set");
  try {
    hasher.Verify(old_password.String(), *auth_.PasswordHash);
  } catch (...) {
    throw Error("old password is incorrect");
  }
  std::string hash;
  try {
    hash = hasher.Hash(new_password.String());
  } catch (...) {
    Wrap("failed to hash new password");
  }
  const Instant now = StampNow();
  auth_.PasswordHash = std::move(hash);
  auth_.LastPasswordChangeAt = now;
  Bump(now, UserPart::Password);
}

// The failure that brings the count to kLoginLockThreshold sets the lock. Each further failure
// beyond it sets the lock again, counted from its own time.
void User::RecordFailedLogin() {
  const Instant now = StampNow();
  ++auth_.FailedLoginAttempts;
  Touch(now, UserPart::LoginFailures);
  if (auth_.FailedLoginAttempts >= kLoginLockThreshold) auth_.LockedUntil = now + kLoginLockDuration;
}

// The returned token is the sole copy of the plain text, since the user keeps its hash. Generating
// again overwrites that hash, so an earlier token stops matching.
vo::Token User::GenerateEmailVerificationToken() {
  std::optional<vo::Token> token;
  try {
    token = valueobjects::GenerateToken();
  } catch (...) {
    // Wrap has to throw here: if it returned, token would still be empty when it is dereferenced
    // below.
    Wrap("failed to generate verification token");
  }
  const Instant now = StampNow();
  auth_.EmailVerificationToken = token->Hash();
  auth_.EmailVerificationExpiresAt = now + kVerificationTokenValidity;
  Touch(now, UserPart::EmailVerification);
  return *token;
}

void User::VerifyEmail(std::string_view plain_token) {
  if (auth_.EmailVerified) throw Error("email is already verified");
  const Instant now = StampNow();
  // The expiry is judged by the full-precision clock, while the truncated stamp is used for the
  // recorded change time.
  CheckToken(auth_.EmailVerificationToken, auth_.EmailVerificationExpiresAt, plain_token, Now(),
             {"no verification token found", "verification token has expired", "invalid verification token"});
  // Clearing the hash and expiry along with setting the flag makes the token single-use; a second
  // call stops at the check for an already verified e-mail.
  auth_.EmailVerified = true;
  auth_.EmailVerificationToken.reset();
  auth_.EmailVerificationExpiresAt.reset();
  Bump(now, UserPart::EmailVerification);
}

vo::Token User::GeneratePasswordResetToken() {
  std::optional<vo::Token> token;
  try {
    token = valueobjects::GenerateToken();
  } catch (...) {
    Wrap("failed to generate reset token");
  }
  const Instant now = StampNow();
  auth_.PasswordResetToken = token->Hash();
  auth_.PasswordResetExpiresAt = now + kResetTokenValidity;
  Touch(now, UserPart::PasswordReset);
  return *token;
}

// The token is cleared only after the new password has been set, so a missing password or a failed
// hash leaves it usable for another try within its validity.
void User::ResetPassword(std::string_view plain_token, const std::optional<vo::Password>& new_password,
                         const PasswordHasher& hasher) {
  CheckToken(auth_.PasswordResetToken, auth_.PasswordResetExpiresAt, plain_token, Now(),
             {"no password reset token found", "password reset token has expired", "invalid reset token"});
  AdminResetPassword(new_password, hasher);
}

// Needs no token. Besides setting the password it discards a pending reset token and lifts the
// login lock, so the user can sign in at once.
void User::AdminResetPassword(const std::optional<vo::Password>& new_password, const PasswordHasher& hasher) {
  try {
    SetPassword(new_password, hasher);
  } catch (...) {
    // Adds a second layer to the message, as in "failed to set new password: failed to hash
    // password: ...".
    Wrap("failed to set new password");
  }
  auth_.PasswordResetToken.reset();
  auth_.PasswordResetExpiresAt.reset();
  auth_.FailedLoginAttempts = 0;
  auth_.LockedUntil.reset();
  // Reuses the change time already on the user instead of reading the clock again, so these two
  // parts carry the same stamp as each other.
  Touch(updated_at_, UserPart::PasswordReset);
  Touch(updated_at_, UserPart::LoginFailures);
}

}  // namespace tavok::domain::user
