/*
 * Signs a user in with email and password and opens a session. Execute finds the user, lets the
 * auth helper refuse the account, counts the attempt, checks the password, clears the failures and
 * only then has the helper create the session with its tokens. The order matters: each stage ends
 * the sign-in by throwing, so a session is created only after all the checks have passed.
 */
#include "internal/application/user/usecases/login_with_password_use_case.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::user {

namespace {
namespace errors = shared::errors;

// Shared by an unknown address and a wrong password, so the error does not tell the two cases
// apart.
errors::AppError InvalidCredentials() {
  return errors::NewUntypedError(errors::ErrorType::Unauthorized, "invalid email or password");
}
}  // namespace

LoginWithPasswordUseCase::LoginWithPasswordUseCase(std::shared_ptr<domain::user::Repository> users,
                                                   std::shared_ptr<domain::user::SessionRepository> sessions,
                                                   std::shared_ptr<const domain::user::PasswordHasher> hasher,
                                                   std::shared_ptr<JWTService> jwt,
                                                   std::shared_ptr<const AuthHelper> auth_helper,
                                                   shared::config::SessionConfig session_config,
                                                   shared::logger::LoggerPtr logger)
    : users_(std::move(users)),
      sessions_(std::move(sessions)),
      hasher_(std::move(hasher)),
      jwt_(std::move(jwt)),
      auth_helper_(std::move(auth_helper)),
      session_config_(session_config),
      logger_(shared::logger::Required(std::move(logger), "LoginWithPasswordUseCase")) {}

LoginWithPasswordResult LoginWithPasswordUseCase::Execute(const shared::Context& ctx,
                                                          const LoginWithPasswordCommand& cmd) const {
  // The address as typed: the users table compares e-mails without regard
  // to letter case.
  const domain::user::UserPtr user =
      errors::WrapErrors("failed to get user", [&] { return users_->GetByEmail(ctx, cmd.Email); });
  if (!user) throw InvalidCredentials();

  // The helper hands the refusal back as a value, and it is thrown here before the attempt is
  // counted, so a refused account adds no attempt in this call.
  if (auto refusal = auth_helper_->ValidateUserCanLogin(user)) throw *refusal;

  // The attempt counts before the password is checked: requests arriving
  // together cannot all be checked before the first failures lock.
  if (!auth_helper_->BeginLoginAttempt(ctx, *user)) throw NewAccountLockedError();
  // A captured exception means the password did not match or could not be checked; either way the
  // caller sees the same error. The attempt stays counted, because the clearing below is not
  // reached.
  if (errors::Capture([&] { user->VerifyPassword(cmd.Password, *hasher_); })) {
    logger_->Info("failed login attempt", "user_id", user->ID());
    throw InvalidCredentials();
  }
  // The owner proved the password: whatever fails from here is not theirs.
  auth_helper_->ClearLoginFailures(ctx, *user);

  using Days = std::chrono::duration<std::int64_t, std::ratio<86400>>;
  // Days beyond a century would overflow the nanosecond clock; no session
  // needs them.
  const std::int64_t days = std::clamp<std::int64_t>(
      cmd.RememberMe ? session_config_.RememberExpDays : session_config_.DefaultExpDays, 0, 36500);
  // The upper bound fits: 36500 days are 3,153,600,000 seconds, about 3.15e18 nanoseconds, below
  // the signed 64-bit limit of about 9.22e18. A negative setting was raised to 0.
  const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Days(days));

  // The callback below captures this by reference, so it must stay alive until the helper has
  // returned.
  const auto role = user->Role();
  const SessionWithTokens issued = auth_helper_->CreateAndSaveSessionWithTokens(
      ctx, user->ID(), user->SID(), DeviceInfo{cmd.DeviceName, cmd.DeviceType, cmd.IPAddress, cmd.UserAgent}, duration,
      [this, &role](const std::string& user_sid, const std::string& session_id) {
        // The session id comes from the helper through the callback's argument, so the token pair
        // names the very session the helper is creating.
        return jwt_->Generate(user_sid, session_id, role);
      });

  logger_->Info("user logged in successfully", "user_id", user->ID(), "session_id", issued.Session.ID);
  return LoginWithPasswordResult{user, issued.AccessToken, issued.RefreshToken, issued.ExpiresIn};
}

}  // namespace tavok::application::user
