#pragma once

#include <string>

namespace tavok::shared {
class Context;
}

namespace tavok::infrastructure::auth {

// The signed-in person as a provider describes them.
struct OAuthUserInfo {
  std::string Email;
  std::string Name;
  std::string Picture;
  bool EmailVerified = false;
  std::string Provider;    // "github" or "google"
  std::string ProviderID;  // the person's id at the provider, as text
};

struct AuthURLResult {
  std::string URL;
  std::string CodeVerifier;
};

// One OAuth 2.0 provider (authorization code with PKCE), as the sign-in flow
// uses it. Implementations are immutable and shared between requests.
class OAuthProviderClient {
 public:
  virtual ~OAuthProviderClient() = default;

  // The authorization address for a state, with a fresh PKCE pair. Throws
  // "failed to generate PKCE parameters: ...".
  virtual AuthURLResult GetAuthURL(const std::string& state) const = 0;

  // The access token for an authorization code, under the caller's context
  // and no time-out of its own. Throws "failed to exchange code: ...".
  virtual std::string ExchangeCode(const shared::Context& ctx, const std::string& code,
                                   const std::string& code_verifier) const = 0;

  virtual OAuthUserInfo GetUserInfo(const shared::Context& ctx, const std::string& access_token) const = 0;
};

}  // namespace tavok::infrastructure::auth
