#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavok::shared {
class Context;
}
namespace tavok::infrastructure::services {
class HttpClient;
struct HttpHeader;
}  // namespace tavok::infrastructure::services

namespace tavok::infrastructure::auth {

// The client side of the OAuth 2.0 authorization-code grant (RFC 6749) with
// PKCE (RFC 7636, S256): one registered client at one provider.
class OAuth2Config {
 public:
  struct Settings {
    std::string ClientID;
    std::string ClientSecret;
    std::string RedirectURL;
    std::vector<std::string> Scopes;
    std::string AuthURL;   // the provider's authorization endpoint
    std::string TokenURL;  // the provider's token endpoint
  };

  // A null client means a default one without a time-out of its own.
  OAuth2Config(Settings settings, std::shared_ptr<const services::HttpClient> http);

  // The authorization endpoint with response_type, client_id, redirect_uri,
  // scope (space-joined), state, code_challenge and code_challenge_method
  // "S256", then the extra parameters, all form-escaped.
  std::string AuthCodeURL(const std::string& state, const std::string& code_challenge,
                          const std::vector<std::pair<std::string, std::string>>& extra = {}) const;

  // The token request of the grant, with the client's credentials and the
  // code verifier in the form body, under the caller's context. Answers in
  // JSON or form encoding are read alike; returns the access token and
  // drops the rest. Throws errors::Error "oauth2: ..." for an error answer
  // and the HTTP client's error for a transport failure.
  std::string Exchange(const shared::Context& ctx, const std::string& code, const std::string& code_verifier) const;

  const Settings& GetSettings() const { return settings_; }
  const std::shared_ptr<const services::HttpClient>& Http() const { return http_; }

 private:
  Settings settings_;
  std::shared_ptr<const services::HttpClient> http_;
};

}  // namespace tavok::infrastructure::auth
