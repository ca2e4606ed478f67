#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/application/user/usecases/auth_helper.hpp"
#include "internal/application/user/usecases/initiate_oauth_login_use_case.hpp"
#include "internal/application/user/usecases/jwt_service.hpp"
#include "internal/application/user/usecases/new_user_notice.hpp"
#include "internal/application/user/usecases/oauth_ports.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::user {

// The refusal when the provider has not verified the address: such an
// address is neither matched to an account nor used for a new one.
inline constexpr std::string_view kOAuthEmailNotVerifiedByProvider =
    "the sign-in provider has not verified this email address";

// The refusal when an account with the provider's address exists but has
// never proved that it owns the address. Linking it would hand the account
// to whoever registered it first (it may not be the owner of the address),
// so the owner must sign in with the password and verify the address
// first.
inline constexpr std::string_view kOAuthAccountEmailNotVerified =
    "an account with this email already exists and its email address has not been verified";

// Which step of a provider sign-in failed; it picks the page the user sees.
enum class OAuthFailure {
  InvalidState,             // the state was never issued, is used up or too old
  ExchangeFailed,           // the provider refused the code
  UserInfoFailed,           // the provider's profile could not be read
  AccountEmailNotVerified,  // kOAuthAccountEmailNotVerified
  Other,
};

// A failed provider sign-in. Its text names the failed step as an operator
// reads it ("failed to exchange authorization code: ..."); Failure() says
// which step it was.
class OAuthCallbackError : public shared::errors::WrappedError {
 public:
  OAuthCallbackError(OAuthFailure failure, const std::string& text, std::exception_ptr cause = nullptr)
      : shared::errors::WrappedError(text, std::move(cause)), failure_(failure) {}
  OAuthFailure Failure() const { return failure_; }

 private:
  OAuthFailure failure_;
};

struct HandleOAuthCallbackCommand {
  std::string Provider;
  std::string Code;
  std::string State;
  std::string DeviceName;
  std::string DeviceType;
  std::string IPAddress;
  std::string UserAgent;
};

struct HandleOAuthCallbackResult {
  domain::user::UserPtr User;
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresIn = 0;
  bool IsNewUser = false;
};

// Completes a GitHub or Google sign-in: consumes the state, exchanges the
// code, reads the provider's profile, finds, links or creates the account
// and opens a long session. No transaction spans the steps: a user created
// here whose provider link then fails to store stays, and is linked by the
// next sign-in with the same verified address.
class HandleOAuthCallbackUseCase {
 public:
  HandleOAuthCallbackUseCase(std::shared_ptr<domain::user::Repository> users,
                             std::shared_ptr<domain::user::OAuthAccountRepository> oauth_accounts,
                             std::shared_ptr<domain::user::SessionRepository> sessions,
                             std::shared_ptr<OAuthCallbackClient> google, std::shared_ptr<OAuthCallbackClient> github,
                             std::shared_ptr<JWTService> jwt, std::shared_ptr<const InitiateOAuthLoginUseCase> initiate,
                             std::shared_ptr<const AuthHelper> auth_helper,
                             shared::config::SessionConfig session_config,
                             std::shared_ptr<AdminNewUserNotifier> notifier,
                             std::shared_ptr<shared::utils::TaskLane> tasks, shared::logger::LoggerPtr logger);

  // Throws an OAuthCallbackError for the steps the page tells apart:
  // "invalid or expired state parameter", "failed to exchange authorization
  // code: ...", "failed to get user info: ...", kOAuthAccountEmailNotVerified.
  // Any other failure is shown alike: "unsupported OAuth provider: ...",
  // kOAuthEmailNotVerifiedByProvider, "invalid email: ...", "invalid name:
  // ...", "failed to ..." for a store, or a UserValidationError ("user not
  // found", "account is not active") for the account found.
  HandleOAuthCallbackResult Execute(const shared::Context& ctx, const HandleOAuthCallbackCommand& cmd) const;

 private:
  std::shared_ptr<domain::user::Repository> users_;
  std::shared_ptr<domain::user::OAuthAccountRepository> oauth_accounts_;
  std::shared_ptr<domain::user::SessionRepository> sessions_;
  std::shared_ptr<OAuthCallbackClient> google_;
  std::shared_ptr<OAuthCallbackClient> github_;
  std::shared_ptr<JWTService> jwt_;
  std::shared_ptr<const InitiateOAuthLoginUseCase> initiate_;
  std::shared_ptr<const AuthHelper> auth_helper_;
  shared::config::SessionConfig session_config_;
  std::shared_ptr<AdminNewUserNotifier> notifier_;
  std::shared_ptr<shared::utils::TaskLane> tasks_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::application::user
