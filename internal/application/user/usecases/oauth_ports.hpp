#pragma once

#include <string>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::shared {
class Context;
}

namespace tavok::application::user {

// A provider's view of the signed-in person, as the sign-in use cases read it.
struct OAuthUserInfo {
  std::string Email;
  std::string Name;
  std::string Picture;
  bool EmailVerified = false;
  std::string Provider;    // "github" or "google"
  std::string ProviderID;  // the person's id at the provider
};

// Where to send the browser, and the PKCE code verifier that must come back
// with the code.
struct AuthURLResult {
  std::string URL;
  std::string CodeVerifier;
};

// What a started sign-in left behind under its state.
struct StateInfo {
  std::string CodeVerifier;     // code_verifier
  shared::Instant CreatedAt{};  // created_at
};

// Starts a sign-in with one provider.
class OAuthClient {
 public:
  virtual ~OAuthClient() = default;
  // Throws errors::Error when the PKCE pair cannot be drawn.
  virtual AuthURLResult GetAuthURL(const std::string& state) = 0;
};

// Completes a sign-in with one provider. One object serves both ports.
class OAuthCallbackClient : public OAuthClient {
 public:
  // The provider's access token for an authorization code; throws
  // "failed to exchange code: ...".
  virtual std::string ExchangeCode(const shared::Context& ctx, const std::string& code,
                                   const std::string& code_verifier) = 0;
  // Throws "failed to get user info: ...", "no email found", ...
  virtual OAuthUserInfo GetUserInfo(const shared::Context& ctx, const std::string& access_token) = 0;
};

// No verifier is stored under the state: never issued, used, or expired.
class StateNotFoundError : public shared::errors::Error {
 public:
  StateNotFoundError() : shared::errors::Error("state not found or expired") {}
};

// One-time storage of the code verifier of each started sign-in, keyed by
// its state.
class StateStore {
 public:
  virtual ~StateStore() = default;
  // Stores the verifier under the state, replacing any value already there.
  virtual void Set(const shared::Context& ctx, const std::string& state, const std::string& code_verifier) = 0;
  // Returns and removes the stored value in one step, so a state serves one
  // callback only; throws StateNotFoundError ("state not found or expired")
  // when there is none, anything else when the store cannot be read.
  virtual StateInfo VerifyAndGet(const shared::Context& ctx, const std::string& state) = 0;
};

}  // namespace tavok::application::user
