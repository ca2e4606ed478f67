/*
 * Carries the shared parts of signing in: account checks, counting of password attempts, session
 * creation and the first-administrator grant. A password login runs ValidateUserCanLogin on the
 * loaded user, BeginLoginAttempt before the password is compared and ClearLoginFailures once it
 * proved right; CreateAndSaveSessionWithTokens then issues the tokens. Refusals come back as
 * values, while store failures are thrown or, where the login may go on without the write, logged.
 * Sessions are stored with token hashes, and the plain tokens go back to the caller.
 */
#include "internal/application/user/usecases/auth_helper.hpp"

#include <stdexcept>
#include <utility>

#include "internal/shared/authorization/user_role.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/utils/crypto.hpp"

namespace tavok::application::user {

namespace {
namespace errors = shared::errors;
}  // namespace

UserValidationError NewUserValidationError(std::string code, std::string message, std::string field) {
  return UserValidationError(std::move(code), std::move(message), std::move(field));
}

UserValidationError NewAccountLockedError() {
  return NewUserValidationError(std::string(kCodeAccountLocked),
                                "account is temporarily locked due to too many failed login attempts", "account");
}

AuthHelper::AuthHelper(std::shared_ptr<domain::user::Repository> users,
                       std::shared_ptr<domain::user::SessionRepository> sessions, shared::logger::LoggerPtr logger,
                       std::shared_ptr<AdminGrantLock> lock)
    : users_(std::move(users)),
      sessions_(std::move(sessions)),
      logger_(shared::logger::Required(std::move(logger), "AuthHelper")),
      lock_(std::move(lock)) {
  // The methods dereference these three without checking again, so a missing one has to stop
  // construction.
  if (!users_) throw std::invalid_argument("AuthHelper: no user repository");
  if (!sessions_) throw std::invalid_argument("AuthHelper: no session repository");
  if (!lock_) throw std::invalid_argument("AuthHelper: no admin grant lock");
}

// Meant for use after the new account is inserted: with an empty store Total is 0 and the answer
// is false. The page size of 1 limits the rows fetched, and the answer comes from Total, not from
// the page.
bool AuthHelper::IsFirstUser(const shared::Context& ctx) const {
  domain::user::ListFilter filter;
  filter.Page = 1;
  filter.PageSize = 1;
  return errors::WrapErrors("failed to count users", [&] { return users_->List(ctx, filter).Total == 1; });
}

std::string AuthHelper::HashToken(std::string_view token) { return shared::utils::SHA256Hex(token); }

SessionWithTokens AuthHelper::CreateAndSaveSessionWithTokens(const shared::Context& ctx, std::uint64_t user_id,
                                                             const std::string& user_sid, const DeviceInfo& device,
                                                             std::chrono::nanoseconds duration,
                                                             const TokenGenerator& generate) const {
  // The order is fixed by what each step needs: the generator takes the new session's ID, the
  // hashes need the tokens, and the row is stored last so that it already carries both hashes.
  SessionWithTokens out;
  out.Session = errors::WrapErrors("failed to create session", [&] {
    return domain::user::NewSession(user_id, device.DeviceName, device.DeviceType, device.IPAddress, device.UserAgent,
                                    shared::biztime::NowUTC() + duration);
  });
  TokenPair pair = errors::WrapErrors("failed to generate tokens", [&] { return generate(user_sid, out.Session.ID); });

  // Hash before the moves further down, which take the strings out of pair.
  out.Session.TokenHash = HashToken(pair.AccessToken);
  out.Session.RefreshTokenHash = HashToken(pair.RefreshToken);
  // The store's own error already reads "failed to create session: ...".
  errors::WrapErrors("failed to create session", [&] { sessions_->Create(ctx, out.Session); });

  out.AccessToken = std::move(pair.AccessToken);
  out.RefreshToken = std::move(pair.RefreshToken);
  out.ExpiresIn = pair.ExpiresIn;
  logger_->Info("session created successfully", "user_id", user_id, "session_id", out.Session.ID);
  return out;
}

// Two conditions, both read from the store. Say accounts 7 and 8 are inserted together and no
// administrator exists: both callers find 7 as the oldest, so 8 gets false even if it asks first,
// and 7 gets true. Once 7 is saved as administrator, the first query counts 1 and later callers
// stop there. The caller must hold the grant lock, or the answer may be outdated before it is
// used.
bool AuthHelper::IsFirstAccountWithoutAdmin(const shared::Context& ctx, const domain::user::User& user) const {
  domain::user::ListFilter admins;
  admins.Page = 1;
  admins.PageSize = 1;
  admins.Role = std::string(shared::authorization::kRoleAdmin);
  if (users_->List(ctx, admins).Total > 0) return false;

  // Ascending id stands for age here, so the single row fetched is the oldest account. An empty
  // page or a null entry counts as "not first".
  domain::user::ListFilter oldest;
  oldest.Page = 1;
  oldest.PageSize = 1;
  oldest.OrderBy = "id";
  oldest.Order = "ASC";
  const domain::user::ListResult first = users_->List(ctx, oldest);
  return !first.Users.empty() && first.Users.front() && first.Users.front()->ID() == user.ID();
}

void AuthHelper::GrantAdminAndSave(const shared::Context& ctx, const domain::user::UserPtr& user) const {
  if (!user) throw errors::Error("user cannot be nil");

  // Check and save belong in the same locked callback. If the lock were released between them, the
  // next caller could still count no administrator and decide on old data.
  auto decide_and_grant = [&] {
    if (!errors::WrapErrors("failed to check if first user", [&] { return IsFirstAccountWithoutAdmin(ctx, *user); })) {
      return;
    }

    user->SetRole(shared::authorization::UserRole::Admin());
    // Saved as non-critical and rethrown by hand, so the caller gets the store's own error without
    // a "failed to grant admin role to first user" prefix.
    const SaveUserResult saved = SaveUserWithLogging(ctx, user, false, "grant admin role to first user");
    if (!saved.Success) std::rethrow_exception(saved.Error);
    logger_->Info("granted admin role to first user", "user_id", user->ID());
  };

  // A lock that cannot be had leaves the decision unmade, which is the safe
  // side: no one is promoted.
  bool ran = false;
  const std::exception_ptr failure = errors::Capture([&] {
    lock_->WithLock(ctx, [&] {
      ran = true;
      decide_and_grant();
    });
  });
  if (!failure) return;
  // The flag tells two failures apart. Once the callback has started, its error already has its
  // final text and passes unchanged; if the lock was never obtained, the error gets the "failed to
  // check if first user" prefix below.
  if (ran) std::rethrow_exception(failure);
  errors::Wrap("failed to check if first user", failure);
}

// The first match decides the code: an account that is both locked and inactive is answered
// ACCOUNT_LOCKED. The lock is judged from the loaded user, which may be behind the store, so
// BeginLoginAttempt asks again there.
std::optional<UserValidationError> AuthHelper::ValidateUserCanLogin(const domain::user::UserPtr& user) const {
  if (!user) return NewUserValidationError(std::string(kCodeUserNotFound), "user not found", "user");
  if (user->IsLocked()) {
    logger_->Warn("login attempt on locked account", "user_id", user->ID());
    return NewAccountLockedError();
  }
  if (!user->HasPassword()) {
    return NewUserValidationError(std::string(kCodePasswordUnavailable),
                                  "password login not available for this account", "password");
  }
  if (!user->Status().IsActive()) {
    return NewUserValidationError(std::string(kCodeAccountInactive), "account is not active", "status");
  }
  return std::nullopt;
}

std::optional<UserValidationError> AuthHelper::ValidateUserCanPerformAction(const domain::user::UserPtr& user) const {
  if (!user) return NewUserValidationError(std::string(kCodeUserNotFound), "user not found", "user");
  if (!user->Status().IsActive()) {
    logger_->Warn("action attempt on inactive account", "user_id", user->ID(), "status", user->Status().String());
    return NewUserValidationError(std::string(kCodeAccountInactive), "account is not active", "status");
  }
  return std::nullopt;
}

// Success starts false and is set on the last path alone, so a non-critical caller has to look at
// the result to notice a failed save.
SaveUserResult AuthHelper::SaveUserWithLogging(const shared::Context& ctx, const domain::user::UserPtr& user,
                                               bool critical, std::string_view operation) const {
  SaveUserResult result;
  if (!user) {
    result.Error = std::make_exception_ptr(errors::Error("user cannot be nil"));
    logger_->Error("save user failed: nil user", "operation", operation);
    // A null user is rethrown without the operation's name, unlike the store failure below.
    if (critical) std::rethrow_exception(result.Error);
    return result;
  }
  result.Error = errors::Capture([&] { users_->Update(ctx, *user); });
  if (result.Error) {
    logger_->Error("failed to save user", "operation", operation, "user_id", user->ID(), "error", result.Error,
                   "critical", critical);
    // Wrap throws, so the warning after it is reached for non-critical saves only.
    if (critical) errors::Wrap("failed to " + std::string(operation), result.Error);
    logger_->Warn("non-critical save operation failed, continuing execution", "operation", operation, "user_id",
                  user->ID());
    return result;
  }
  result.Success = true;
  logger_->Debug("user saved successfully", "operation", operation, "user_id", user->ID());
  return result;
}

bool AuthHelper::BeginLoginAttempt(const shared::Context& ctx, const domain::user::User& user) const {
  // Time, threshold and lock duration are handed to the store, which decides and counts; the user
  // object is neither consulted for its lock nor changed. A locked account yields false, and an
  // exception is left for store failures.
  const bool counted = errors::WrapErrors("failed to record login attempt", [&] {
    return users_->BeginLoginAttempt(ctx, user.ID(), shared::biztime::NowUTC(), domain::user::kLoginLockThreshold,
                                     domain::user::kLoginLockDuration);
  });
  if (!counted) logger_->Warn("login attempt on locked account", "user_id", user.ID());
  return counted;
}

void AuthHelper::ClearLoginFailures(const shared::Context& ctx, domain::user::User& user) const {
  // The password was already right, so a failed write must not undo the login. The early return
  // skips ForgetChanges, because the store has not taken those changes.
  if (auto failure = errors::Capture([&] { users_->ClearLoginFailures(ctx, user.ID(), shared::biztime::NowUTC()); })) {
    logger_->Warn("failed to clear failed logins", "user_id", user.ID(), "error", failure);
    return;
  }
  user.ForgetChanges();  // what VerifyPassword cleared on the user is stored now
}

// The refresh-token hash and the expiry are not touched here. Both changes to the session must
// come before Update, and a store error reaches the caller without a prefix.
void AuthHelper::UpdateSessionAccessToken(const shared::Context& ctx, domain::user::Session& session,
                                          std::string_view new_access_token) const {
  session.TokenHash = HashToken(new_access_token);
  session.UpdateActivity();
  sessions_->Update(ctx, session);
}

}  // namespace tavok::application::user
