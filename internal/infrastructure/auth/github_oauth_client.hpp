#pragma once

#include <memory>
#include <string>

#include "internal/infrastructure/auth/oauth2_config.hpp"
#include "internal/infrastructure/auth/oauth_provider_client.hpp"

namespace tavok::shared::config {
struct GitHubOAuthConfig;
}

namespace tavok::infrastructure::auth {

// GitHub's published addresses; tests point them elsewhere.
struct GitHubEndpoints {
  std::string AuthURL = "https://github.com/login/oauth/authorize";
  std::string TokenURL = "https://github.com/login/oauth/access_token";
  std::string UserURL = "https://api.github.com/user";
  std::string EmailsURL = "https://api.github.com/user/emails";
};

// Sign-in through GitHub with the single scope "user:email".
class GitHubOAuthClient : public OAuthProviderClient {
 public:
  // A null HTTP client means a default one.
  GitHubOAuthClient(std::string client_id, std::string client_secret, std::string redirect_url,
                    GitHubEndpoints endpoints = {}, std::shared_ptr<const services::HttpClient> http = nullptr);

  // With the redirect address from the settings, or base_url +
  // "/auth/oauth/github/callback" when they set none.
  static std::shared_ptr<GitHubOAuthClient> NewGitHubOAuthClient(const shared::config::GitHubOAuthConfig& cfg,
                                                                 const std::string& base_url,
                                                                 GitHubEndpoints endpoints = {});

  AuthURLResult GetAuthURL(const std::string& state) const override;
  std::string ExchangeCode(const shared::Context& ctx, const std::string& code,
                           const std::string& code_verifier) const override;

  // The profile, and the e-mail list when the profile shows no public
  // address: the first primary entry with its verified flag, else the first
  // entry; "no email found" for an empty list. A profile without a display
  // name is named by its login. Each request has 30 s.
  OAuthUserInfo GetUserInfo(const shared::Context& ctx, const std::string& access_token) const override;

 private:
  OAuth2Config oauth_;
  GitHubEndpoints endpoints_;
};

}  // namespace tavok::infrastructure::auth
