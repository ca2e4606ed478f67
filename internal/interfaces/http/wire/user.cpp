/*
 * Composes accounts and sign-in, from the stores up to the HTTP handlers. NewUser works bottom up:
 * repositories, hashing, tokens, mail and provider clients come first, then the use cases that
 * share them, and last the handlers and the parts handed to other modules. JWTServiceAdapter and
 * RedisResetWaits fit infrastructure classes to the ports of the user application layer. Because
 * the parts are shared by pointer, password, provider and refresh flows work on the same
 * repositories and the same token service.
 */
#include "internal/interfaces/http/wire/user.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "internal/application/user/services/user_facade.hpp"
#include "internal/application/user/usecases/admin_reset_password_use_case.hpp"
#include "internal/application/user/usecases/auth_helper.hpp"
#include "internal/application/user/usecases/change_password_use_case.hpp"
#include "internal/application/user/usecases/create_user_use_case.hpp"
#include "internal/application/user/usecases/get_user_use_case.hpp"
#include "internal/application/user/usecases/handle_oauth_callback_use_case.hpp"
#include "internal/application/user/usecases/initiate_oauth_login_use_case.hpp"
#include "internal/application/user/usecases/login_with_password_use_case.hpp"
#include "internal/application/user/usecases/logout_use_case.hpp"
#include "internal/application/user/usecases/refresh_token_use_case.hpp"
#include "internal/application/user/usecases/register_with_password_use_case.hpp"
#include "internal/application/user/usecases/request_password_reset_use_case.hpp"
#include "internal/application/user/usecases/reset_password_use_case.hpp"
#include "internal/application/user/usecases/update_profile_use_case.hpp"
#include "internal/application/user/usecases/update_user_use_case.hpp"
#include "internal/application/user/usecases/verify_email_use_case.hpp"
#include "internal/infrastructure/auth/bcrypt_password_hasher.hpp"
#include "internal/infrastructure/auth/jwt_service.hpp"
#include "internal/infrastructure/auth/oauth_client_adapter.hpp"
#include "internal/infrastructure/cache/redis_claims.hpp"
#include "internal/infrastructure/database/named_lock.hpp"
#include "internal/infrastructure/email/smtp_email_service.hpp"
#include "internal/infrastructure/repository/oauth_account_repository.hpp"
#include "internal/infrastructure/repository/session_repository.hpp"
#include "internal/infrastructure/repository/user_removal_repository.hpp"
#include "internal/interfaces/http/handlers/auth_handler.hpp"
#include "internal/interfaces/http/handlers/profile_handler.hpp"
#include "internal/interfaces/http/handlers/user_handler.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::interfaces::http::wire {

namespace {
namespace user_app = application::user;
namespace errors = shared::errors;

// The reset wait over the process-shared claims in Redis.
class RedisResetWaits : public user_app::ResetWaits {
 public:
  explicit RedisResetWaits(std::shared_ptr<infrastructure::cache::RedisClaims> claims) : claims_(std::move(claims)) {}
  // The key goes to the claims as given, with nothing added here, so a caller must choose keys
  // that cannot collide with those of other users of the same RedisClaims object.
  bool Claim(const shared::Context& ctx, const std::string& key, shared::Instant now,
             std::chrono::milliseconds hold) override {
    return claims_->Claim(ctx, key, now, hold);
  }
  void Release(const shared::Context& ctx, const std::string& key) override { claims_->Release(ctx, key); }

 private:
  std::shared_ptr<infrastructure::cache::RedisClaims> claims_;
};
// The 64-bit type makes the product in AccessTokenExpiresIn a 64-bit one, even where the minutes
// come in a narrower integer.
constexpr std::int64_t kSecondsPerMinute = 60;
}  // namespace

JWTServiceAdapter::JWTServiceAdapter(std::shared_ptr<const infrastructure::auth::JWTService> service)
    : service_(std::move(service)) {}

// Turns the role into its text form for the token and converts the infrastructure pair into the
// application's own type, which keeps the use cases free of the JWT class. The strings are moved
// out of the local pair. The result is filled by position: access token, refresh token, expiry.
user_app::TokenPair JWTServiceAdapter::Generate(std::string_view user_sid, std::string_view session_id,
                                                const shared::authorization::UserRole& role) {
  infrastructure::auth::TokenPair pair = service_->Generate(user_sid, session_id, role.String());
  return user_app::TokenPair{std::move(pair.AccessToken), std::move(pair.RefreshToken), pair.ExpiresIn};
}

// Verifies the token, checks its kind, then signs. The user and session are taken from the
// verified claims, but the role is the caller's, so a role changed since sign-in can take effect
// at the next refresh without a new login.
std::string JWTServiceAdapter::Refresh(std::string_view refresh_token, const shared::authorization::UserRole& role) {
  // Declared outside the try block because the kind, user and session are still needed after
  // verification has succeeded.
  infrastructure::auth::Claims claims;
  try {
    claims = service_->Verify(refresh_token);
  } catch (...) {
    // Called inside the handler with only a text, so it adds that text to the exception in flight
    // and throws again; a token that fails verification gets no further than this.
    errors::Wrap("invalid refresh token");
  }
  // A valid signature alone is not enough: access tokens come from the same service. Without this
  // test a short-lived access token could be exchanged for another one, again and again, and its
  // expiry would mean nothing.
  if (claims.TokenType != "refresh") throw errors::Error("token is not a refresh token");
  try {
    // Generate makes a whole pair, of which only the access token is used. The new refresh token
    // is dropped, so the client keeps the one it has, with its original expiry.
    return service_->Generate(claims.UserUUID, claims.SessionID, role.String()).AccessToken;
  } catch (...) {
    // Must not return: no return statement follows, and running off the end of a function with a
    // result is undefined behaviour.
    errors::Wrap("failed to sign new access token");
  }
}

std::int64_t JWTServiceAdapter::AccessTokenExpiresIn() const {
  // Converts the configured minutes to seconds: a setting of 15 gives 15 * 60 = 900.
  return service_->AccessExpMinutes() * kSecondsPerMinute;
}

// Pointers taken by value are moved at their last use, `claims` and `state_store` into a single
// use case each, while `users` is copied throughout and moved only into the result. A step added
// later has to come before the move of what it uses.
UserDeps NewUser(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                 const shared::logger::LoggerPtr& logger, std::shared_ptr<domain::user::Repository> users,
                 std::shared_ptr<user_app::StateStore> state_store,
                 std::shared_ptr<infrastructure::cache::RedisClaims> claims,
                 std::shared_ptr<user_app::AdminNewUserNotifier> new_users,
                 std::shared_ptr<shared::utils::TaskLane> tasks, const UserOverrides& overrides) {
  // The stores, none of which joins a caller's transaction; the removal of
  // an account runs one of its own.
  std::shared_ptr<domain::user::SessionRepository> sessions =
      std::make_shared<infrastructure::repository::SessionRepository>(db);
  std::shared_ptr<domain::user::OAuthAccountRepository> oauth_accounts =
      std::make_shared<infrastructure::repository::OAuthAccountRepository>(db);
  auto removal = std::make_shared<infrastructure::repository::UserRemovalRepository>(db, logger);

  // 1. Password hashing, with the cost rule (4..31, else 10).
  auto hasher = std::make_shared<const infrastructure::auth::BcryptPasswordHasher>(cfg.Auth.Password.BcryptCost);

  // 2. Tokens.
  auto jwt =
      std::make_shared<infrastructure::auth::JWTService>(infrastructure::auth::JWTService::NewJWTService(cfg.Auth.JWT));
  // The adapter and deps.JWTService share one service, so tokens issued by the use cases are
  // verified elsewhere under the same settings.
  auto tokens = std::make_shared<JWTServiceAdapter>(jwt);

  // 3-4. Account mail, linking back to the public base URL.
  const std::string base_url = cfg.Server.GetBaseURL();
  std::shared_ptr<user_app::EmailService> email = overrides.Email;
  // An override wins, and the SMTP service is then not built at all. Whichever is chosen serves
  // registration and the password resets alike.
  if (!email) email = infrastructure::email::SMTPEmailService::NewSMTPEmailService(cfg.Email, base_url);

  // 5. The provider clients, each seen by the use cases through one
  //    adapter. Empty credentials still build: sign-in then fails at the
  //    provider.
  auto google = std::make_shared<infrastructure::auth::OAuthClientAdapter>(
      infrastructure::auth::GoogleOAuthClient::NewGoogleOAuthClient(
          cfg.OAuth.Google, base_url, overrides.Google.value_or(infrastructure::auth::GoogleEndpoints{})));
  // As with Google, a missing override falls back to default-built endpoints; the credentials come
  // from the configuration in either case.
  auto github = std::make_shared<infrastructure::auth::OAuthClientAdapter>(
      infrastructure::auth::GitHubOAuthClient::NewGitHubOAuthClient(
          cfg.OAuth.GitHub, base_url, overrides.GitHub.value_or(infrastructure::auth::GitHubEndpoints{})));

  // 6. The steps every sign-in shares; the first-administrator decision is
  // serialised on the database server.
  auto admin_lock = std::make_shared<infrastructure::database::NamedLock>(
      db, infrastructure::database::NamedLock::kFirstAdminLockName);
  // Registration, login, provider callback and refresh share this helper. The lock has to reach
  // beyond this process: otherwise two servers handling the first sign-ups at once could both find
  // no administrator and both grant the role.
  auto auth_helper = std::make_shared<const user_app::AuthHelper>(users, sessions, logger, admin_lock);

  // 7. The use cases.
  auto register_uc = std::make_shared<user_app::RegisterWithPasswordUseCase>(users, hasher, email, auth_helper,
                                                                             new_users, tasks, logger);
  // Of the password use cases only this one gets the token service; registration and reset cannot
  // issue tokens themselves.
  auto login_uc = std::make_shared<user_app::LoginWithPasswordUseCase>(users, sessions, hasher, tokens, auth_helper,
                                                                       cfg.Auth.Session, logger);
  auto verify_uc = std::make_shared<user_app::VerifyEmailUseCase>(users, logger);
  // The wait lives in Redis, so a repeated request that reaches another server process meets the
  // same wait. A wait kept in memory would apply once per process.
  auto forgot_uc = std::make_shared<user_app::RequestPasswordResetUseCase>(
      users, email, std::make_shared<RedisResetWaits>(std::move(claims)), logger);
  auto reset_uc = std::make_shared<user_app::ResetPasswordUseCase>(users, sessions, hasher, email, logger);
  auto admin_reset_uc = std::make_shared<user_app::AdminResetPasswordUseCase>(users, sessions, hasher, email, logger);
  // Takes over the state store, and the callback below reaches stored states through this object,
  // so this has to be built first.
  auto initiate_uc =
      std::make_shared<user_app::InitiateOAuthLoginUseCase>(google, github, logger, std::move(state_store));
  // Receives initiate_uc itself because the state store now belongs to it: a state saved when the
  // sign-in began can be checked only there. It also gets the same provider adapters, since OAuth
  // expects the code to be exchanged with the client and redirect address that requested it.
  auto callback_uc = std::make_shared<user_app::HandleOAuthCallbackUseCase>(users, oauth_accounts, sessions, google,
                                                                            github, tokens, initiate_uc, auth_helper,
                                                                            cfg.Auth.Session, new_users, tasks, logger);
  auto refresh_uc = std::make_shared<user_app::RefreshTokenUseCase>(users, sessions, tokens, auth_helper, logger);
  auto logout_uc = std::make_shared<user_app::LogoutUseCase>(sessions, logger);

  // 8. The authentication handler.
  handlers::AuthHandlerDeps auth;
  auth.Register = register_uc;
  auth.Login = login_uc;
  auth.VerifyEmail = verify_uc;
  auth.RequestPasswordReset = forgot_uc;
  auth.ResetPassword = reset_uc;
  auth.InitiateOAuthLogin = initiate_uc;
  auth.HandleOAuthCallback = callback_uc;
  auth.Refresh = refresh_uc;
  auth.Logout = logout_uc;
  auth.Users = users;
  auth.Logger = logger;
  auth.Cookie = cfg.Auth.Cookie;
  // Has to be the same section the token service was built from, or the handler and the issued
  // tokens would follow different settings.
  auth.JWT = cfg.Auth.JWT;
  auth.FrontendCallbackURL = cfg.Server.FrontendCallbackURL;
  auth.AllowedOrigins = cfg.Server.AllowedOrigins;

  // 9. The administrator's user management and the profile, over the user
  // service facade.
  auto user_service = std::make_shared<user_app::ServiceDDD>(
      users, removal, std::make_shared<user_app::CreateUserUseCase>(users, hasher, new_users, tasks, logger),
      std::make_shared<user_app::UpdateUserUseCase>(users, logger),
      std::make_shared<user_app::GetUserUseCase>(users, logger),
      std::make_shared<user_app::UpdateProfileUseCase>(users, logger),
      std::make_shared<user_app::ChangePasswordUseCase>(users, sessions, hasher, logger), logger);

  UserDeps deps;
  deps.AuthHandler = std::make_shared<handlers::AuthHandler>(std::move(auth));
  // The administrator's password reset goes to the handler directly, since the facade is built
  // without it.
  deps.UserHandler = std::make_shared<handlers::UserHandler>(user_service, admin_reset_uc, logger);
  deps.ProfileHandler = std::make_shared<handlers::ProfileHandler>(user_service, logger);
  deps.JWTService = jwt;
  // Safe only at this point: the use cases and the authentication handler hold their own copies,
  // and the local pointer is empty afterwards.
  deps.UserRepo = std::move(users);
  deps.SessionRepo = std::move(sessions);
  deps.OAuthRepo = std::move(oauth_accounts);
  deps.Hasher = hasher;
  // Moved after both handlers have copied it; moving it earlier would give them a null facade.
  deps.UserService = std::move(user_service);
  return deps;
}

}  // namespace tavok::interfaces::http::wire
