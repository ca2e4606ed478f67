#include "internal/application/user/usecases/initiate_oauth_login_use_case.hpp"

#include <exception>
#include <utility>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/random.hpp"

namespace tavok::application::user {

namespace {
namespace errors = shared::errors;
constexpr std::size_t kStateBytes = 32;
}  // namespace

std::string generateState() {
  try {
    return shared::utils::Base64URLEncode(shared::utils::RandomBytes(kStateBytes), /*padded=*/true);
  } catch (...) {
    errors::Wrap("failed to generate state");
  }
}

InitiateOAuthLoginUseCase::InitiateOAuthLoginUseCase(std::shared_ptr<OAuthClient> google,
                                                     std::shared_ptr<OAuthClient> github,
                                                     shared::logger::LoggerPtr logger,
                                                     std::shared_ptr<StateStore> state_store)
    : google_(std::move(google)),
      github_(std::move(github)),
      logger_(logger ? std::move(logger) : shared::logger::NewLogger()),
      state_store_(std::move(state_store)) {}

InitiateOAuthLoginResult InitiateOAuthLoginUseCase::Execute(const shared::Context& ctx,
                                                            const InitiateOAuthLoginCommand& cmd) const {
  const std::string state = generateState();

  OAuthClient* client = nullptr;
  if (cmd.Provider == kOAuthProviderGoogle) {
    client = google_.get();
  } else if (cmd.Provider == kOAuthProviderGitHub) {
    client = github_.get();
  }
  if (client == nullptr) throw errors::Error("unsupported OAuth provider: " + cmd.Provider);

  AuthURLResult auth;
  try {
    auth = client->GetAuthURL(state);
  } catch (...) {
    errors::Wrap("failed to get auth URL");
  }
  try {
    if (!state_store_) throw errors::Error("no state store");
    state_store_->Set(ctx, state, auth.CodeVerifier);
  } catch (...) {
    errors::Wrap("failed to store state");
  }

  logger_->Info("OAuth login initiated", "provider", cmd.Provider);
  return InitiateOAuthLoginResult{std::move(auth.URL), state};
}

StateInfo InitiateOAuthLoginUseCase::VerifyStateAndGetVerifier(const shared::Context& ctx,
                                                               const std::string& state) const {
  try {
    if (!state_store_) throw errors::Error("no state store");
    return state_store_->VerifyAndGet(ctx, state);
  } catch (...) {
    logger_->Warn("invalid or expired OAuth state", "error", std::current_exception());
  }
  throw errors::Error("invalid or expired state parameter");
}

}  // namespace tavok::application::user
