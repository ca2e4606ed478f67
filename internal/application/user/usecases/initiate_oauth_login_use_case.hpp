#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/application/user/usecases/oauth_ports.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::user {

inline constexpr std::string_view kOAuthProviderGitHub = "github";
inline constexpr std::string_view kOAuthProviderGoogle = "google";

struct InitiateOAuthLoginCommand {
  std::string Provider;  // "github" or "google", exactly
};

struct InitiateOAuthLoginResult {
  std::string AuthURL;
  std::string State;
};

// 32 bytes from the secure random source in URL-safe base64 with padding:
// 44 characters, the last one "=". Throws "failed to generate state: ...".
std::string GenerateState();

// Starts a GitHub or Google sign-in: a one-time state and a PKCE verifier,
// stored together, and the provider's authorization URL.
class InvalidOAuthStateError : public shared::errors::Error {
 public:
  InvalidOAuthStateError() : shared::errors::Error("invalid or expired state parameter") {}
};

class InitiateOAuthLoginUseCase {
 public:
  InitiateOAuthLoginUseCase(std::shared_ptr<OAuthClient> google, std::shared_ptr<OAuthClient> github,
                            shared::logger::LoggerPtr logger, std::shared_ptr<StateStore> state_store);

  // Refuses an unknown provider with the untyped 400 "unsupported OAuth
  // provider: <provider>"; a failed step is a plain "failed to generate
  // state: ...", "failed to get auth URL: ..." or "failed to store state:
  // ...".
  InitiateOAuthLoginResult Execute(const shared::Context& ctx, const InitiateOAuthLoginCommand& cmd) const;

  // The stored verifier of a state, which is removed by this read. Throws
  // InvalidOAuthStateError ("invalid or expired state parameter") when no
  // verifier is stored under it, and "failed to retrieve OAuth state: ..."
  // when the store cannot be read: an outage is no bad link.
  StateInfo VerifyStateAndGetVerifier(const shared::Context& ctx, const std::string& state) const;

 private:
  std::shared_ptr<OAuthClient> google_;
  std::shared_ptr<OAuthClient> github_;
  shared::logger::LoggerPtr logger_;
  std::shared_ptr<StateStore> state_store_;
};

}  // namespace tavok::application::user
