#include "internal/application/user/usecases/handle_oauth_callback_use_case.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::application::user {

namespace {
namespace errors = shared::errors;
namespace vo = domain::user::valueobjects;
using Days = std::chrono::duration<std::int64_t, std::ratio<86400>>;
// Days beyond a century would overflow the nanosecond clock.
constexpr std::int64_t kMaxSessionDays = 36500;

// A step whose failure the page tells apart: it comes out as an
// OAuthCallbackError reading "<context>: <cause>".
template <typename Fn>
decltype(auto) Step(OAuthFailure failure, const char* context, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    throw OAuthCallbackError(failure, context, std::current_exception());
  }
}
}  // namespace

HandleOAuthCallbackUseCase::HandleOAuthCallbackUseCase(
    std::shared_ptr<domain::user::Repository> users,
    std::shared_ptr<domain::user::OAuthAccountRepository> oauth_accounts,
    std::shared_ptr<domain::user::SessionRepository> sessions, std::shared_ptr<OAuthCallbackClient> google,
    std::shared_ptr<OAuthCallbackClient> github, std::shared_ptr<JWTService> jwt,
    std::shared_ptr<const InitiateOAuthLoginUseCase> initiate, std::shared_ptr<const AuthHelper> auth_helper,
    shared::config::SessionConfig session_config, std::shared_ptr<AdminNewUserNotifier> notifier,
    std::shared_ptr<shared::utils::TaskLane> tasks, shared::logger::LoggerPtr logger)
    : users_(std::move(users)),
      oauth_accounts_(std::move(oauth_accounts)),
      sessions_(std::move(sessions)),
      google_(std::move(google)),
      github_(std::move(github)),
      jwt_(std::move(jwt)),
      initiate_(std::move(initiate)),
      auth_helper_(std::move(auth_helper)),
      session_config_(session_config),
      notifier_(std::move(notifier)),
      tasks_(std::move(tasks)),
      logger_(shared::logger::Required(std::move(logger), "HandleOAuthCallbackUseCase")) {
  if (!tasks_) throw std::invalid_argument("HandleOAuthCallbackUseCase: no background tasks");
}

HandleOAuthCallbackResult HandleOAuthCallbackUseCase::Execute(const shared::Context& ctx,
                                                              const HandleOAuthCallbackCommand& cmd) const {
  // 1. The state first: it is used up even when a later step fails.
  StateInfo state;
  if (auto failure = errors::Capture([&] { state = initiate_->VerifyStateAndGetVerifier(ctx, cmd.State); })) {
    logger_->Warn("state verification failed", "provider", ::tavok::shared::utils::Echo(cmd.Provider), "error",
                  failure);
    // A store that cannot be read is a general failure, not a stale link.
    if (!errors::FindError<InvalidOAuthStateError>(failure)) std::rethrow_exception(failure);
    throw OAuthCallbackError(OAuthFailure::InvalidState, "invalid or expired state parameter");
  }

  // 2. The provider of the callback's path decides; the state does not
  //    record which one it was issued for.
  OAuthCallbackClient* client = nullptr;
  if (cmd.Provider == kOAuthProviderGoogle) {
    client = google_.get();
  } else if (cmd.Provider == kOAuthProviderGitHub) {
    client = github_.get();
  }
  if (client == nullptr)
    throw errors::Error("unsupported OAuth provider: " + ::tavok::shared::utils::Echo(cmd.Provider));

  // 3-4. The provider's side.
  const std::string provider_token = Step(OAuthFailure::ExchangeFailed, "failed to exchange authorization code",
                                          [&] { return client->ExchangeCode(ctx, cmd.Code, state.CodeVerifier); });
  const OAuthUserInfo info = Step(OAuthFailure::UserInfoFailed, "failed to get user info",
                                  [&] { return client->GetUserInfo(ctx, provider_token); });

  // 5. The identity, when it has signed in before.
  std::optional<domain::user::OAuthAccount> linked = errors::WrapErrors("failed to get oauth account", [&] {
    return oauth_accounts_->GetByProviderAndUserID(ctx, cmd.Provider, info.ProviderID);
  });

  domain::user::UserPtr user;
  bool is_new_user = false;
  if (linked) {
    // 6. A linked identity reaches its account whatever address the
    //    provider reports now.
    user = errors::WrapErrors("failed to get user", [&] { return users_->GetByID(ctx, linked->UserID); });
    linked->RecordLogin();
    if (auto failure = errors::Capture([&] { oauth_accounts_->RecordLogin(ctx, linked->ID, *linked->LastLoginAt); })) {
      logger_->Warn("failed to update oauth account", "oauth_account_id", linked->ID, "error", failure);
    }
  } else {
    // 7. A new identity: matched by address or given a new account, but
    //    only with an address the provider has verified.
    if (!info.EmailVerified) {
      logger_->Warn("OAuth sign-in with an unverified email", "provider", cmd.Provider);
      throw errors::Error(std::string(kOAuthEmailNotVerifiedByProvider));
    }
    user = errors::WrapErrors("failed to get user by email", [&] { return users_->GetByEmail(ctx, info.Email); });

    if (user) {
      // An account without a password can only have been made by an
      // earlier provider sign-in with this verified address (one whose
      // link was then not stored), so it is safe to link as well.
      if (user->HasPassword() && !user->IsEmailVerified()) {
        logger_->Warn("OAuth link refused: account email not verified", "provider", cmd.Provider, "user_id",
                      user->ID());
        throw OAuthCallbackError(OAuthFailure::AccountEmailNotVerified, std::string(kOAuthAccountEmailNotVerified));
      }
    } else {
      const vo::Email email = errors::WrapErrors("invalid email", [&] { return vo::NewEmail(info.Email); });
      const vo::Name name = errors::WrapErrors("invalid name", [&] { return vo::NewName(info.Name); });
      user = errors::WrapErrors("failed to create user", [&] {
        return domain::user::NewUser(email, name, [] { return shared::id::NewUserID(); });
      });
      errors::WrapErrors("failed to create user", [&] { users_->Create(ctx, *user); });
      if (auto failure = errors::Capture([&] { auth_helper_->GrantAdminAndSave(ctx, user); })) {
        logger_->Warn("failed to grant admin role to first user", "user_id", user->ID(), "error", failure);
      }
      is_new_user = true;
      AnnounceNewUser(notifier_, *tasks_, *user, cmd.Provider, logger_);
    }

    domain::user::OAuthAccount account = errors::WrapErrors("failed to create oauth account", [&] {
      return domain::user::NewOAuthAccount(user->ID(), cmd.Provider, info.ProviderID, info.Email);
    });
    account.ProviderUsername = info.Name;
    account.ProviderAvatarURL = info.Picture;
    errors::WrapErrors("failed to create oauth account", [&] { oauth_accounts_->Create(ctx, account); });
  }

  // 8. Only an active account signs in.
  if (auto refusal = auth_helper_->ValidateUserCanPerformAction(user)) throw *refusal;

  // 9. Provider sign-ins always get the long session.
  const std::int64_t days = std::clamp<std::int64_t>(session_config_.RememberExpDays, 0, kMaxSessionDays);
  const auto role = user->Role();
  const SessionWithTokens issued = auth_helper_->CreateAndSaveSessionWithTokens(
      ctx, user->ID(), user->SID(), DeviceInfo{cmd.DeviceName, cmd.DeviceType, cmd.IPAddress, cmd.UserAgent},
      std::chrono::duration_cast<std::chrono::nanoseconds>(Days(days)),
      [this, &role](const std::string& user_sid, const std::string& session_id) {
        return jwt_->Generate(user_sid, session_id, role);
      });

  logger_->Info("OAuth login successful", "user_id", user->ID(), "provider", cmd.Provider, "is_new_user", is_new_user);
  return HandleOAuthCallbackResult{user, issued.AccessToken, issued.RefreshToken, issued.ExpiresIn, is_new_user};
}

}  // namespace tavok::application::user
