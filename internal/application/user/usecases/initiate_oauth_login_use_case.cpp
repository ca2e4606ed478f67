/*
 * Starts a provider sign-in and later checks the state that comes back from it. Execute makes a
 * random state, has the chosen client build the authorization URL around it, and stores that URL's
 * code verifier under the state. VerifyStateAndGetVerifier trades the state for the verifier
 * again, so the state store is what links the two calls.
 */
#include "internal/application/user/usecases/initiate_oauth_login_use_case.hpp"

#include <exception>
#include <utility>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/random.hpp"

namespace tavok::application::user {

namespace {
namespace errors = shared::errors;
constexpr std::size_t kStateBytes = 32;
}  // namespace

std::string GenerateState() {
  return errors::WrapErrors("failed to generate state", [] {
    return shared::utils::Base64URLEncode(shared::utils::RandomBytes(kStateBytes), /*padded=*/true);
  });
}

InitiateOAuthLoginUseCase::InitiateOAuthLoginUseCase(std::shared_ptr<OAuthClient> google,
                                                     std::shared_ptr<OAuthClient> github,
                                                     shared::logger::LoggerPtr logger,
                                                     std::shared_ptr<StateStore> state_store)
    : google_(std::move(google)),
      github_(std::move(github)),
      logger_(shared::logger::Required(std::move(logger), "InitiateOAuthLoginUseCase")),
      state_store_(std::move(state_store)) {}

InitiateOAuthLoginResult InitiateOAuthLoginUseCase::Execute(const shared::Context& ctx,
                                                            const InitiateOAuthLoginCommand& cmd) const {
  const std::string state = GenerateState();

  OAuthClient* client = nullptr;
  if (cmd.Provider == kOAuthProviderGoogle) {
    client = google_.get();
  } else if (cmd.Provider == kOAuthProviderGitHub) {
    client = github_.get();
  }
  // Still null for a name that matches neither constant, and also for a known provider whose
  // client was passed in as null; both get the same refusal.
  if (client == nullptr) {
    throw errors::NewUntypedError(errors::ErrorType::Validation,
                                  "unsupported OAuth provider: " + ::tavok::shared::utils::Echo(cmd.Provider));
  }

  // This has to come before the store step, because the verifier to be stored is part of the
  // client's answer.
  AuthURLResult auth = errors::WrapErrors("failed to get auth URL", [&] { return client->GetAuthURL(state); });
  errors::WrapErrors("failed to store state", [&] {
    // Thrown inside the wrapped step, so a missing store reads like any other storage failure and
    // no URL is returned.
    if (!state_store_) throw errors::Error("no state store");
    state_store_->Set(ctx, state, auth.CodeVerifier);
  });

  logger_->Info("OAuth login initiated", "provider", cmd.Provider);
  return InitiateOAuthLoginResult{std::move(auth.URL), state};
}

StateInfo InitiateOAuthLoginUseCase::VerifyStateAndGetVerifier(const shared::Context& ctx,
                                                               const std::string& state) const {
  // An empty state gets the same error as an unknown one, without a read of the store.
  if (state.empty()) throw InvalidOAuthStateError();
  StateInfo info;
  const std::exception_ptr failure = errors::Capture([&] {
    if (!state_store_) throw errors::Error("no state store");
    info = state_store_->VerifyAndGet(ctx, state);
  });
  if (!failure) return info;
  // Only StateNotFoundError counts as a bad state. Any other failure leaves here under its own
  // context, which lets the callback use case tell an outage from a stale link by the error's
  // type.
  if (!errors::FindError<StateNotFoundError>(failure)) errors::Wrap("failed to retrieve OAuth state", failure);
  logger_->Warn("invalid or expired OAuth state", "error", failure);
  throw InvalidOAuthStateError();
}

}  // namespace tavok::application::user
