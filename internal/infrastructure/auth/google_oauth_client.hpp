#pragma once

#include <memory>
#include <string>

#include "internal/infrastructure/auth/oauth2_config.hpp"
#include "internal/infrastructure/auth/oauth_provider_client.hpp"

namespace tavok::shared::config {
struct GoogleOAuthConfig;
}

namespace tavok::infrastructure::auth {

// Google's published addresses; tests point them elsewhere.
struct GoogleEndpoints {
  std::string AuthURL = "https://accounts.google.com/o/oauth2/auth";
  std::string TokenURL = "https://oauth2.googleapis.com/token";
  std::string UserInfoURL = "https://www.googleapis.com/oauth2/v2/userinfo";
};

inline constexpr const char* kGoogleEmailScope = "https://www.googleapis.com/auth/userinfo.email";
inline constexpr const char* kGoogleProfileScope = "https://www.googleapis.com/auth/userinfo.profile";

// Sign-in through Google with the userinfo e-mail and profile scopes.
class GoogleOAuthClient : public OAuthProviderClient {
 public:
  // A null HTTP client means a default one.
  GoogleOAuthClient(std::string client_id, std::string client_secret, std::string redirect_url,
                    GoogleEndpoints endpoints = {}, std::shared_ptr<const services::HttpClient> http = nullptr);

  // With the redirect address from the settings, or base_url +
  // "/auth/oauth/google/callback" when they set none.
  static std::shared_ptr<GoogleOAuthClient> NewGoogleOAuthClient(const shared::config::GoogleOAuthConfig& cfg,
                                                                 const std::string& base_url,
                                                                 GoogleEndpoints endpoints = {});

  // Also asks for access_type "offline".
  AuthURLResult GetAuthURL(const std::string& state) const override;
  std::string ExchangeCode(const shared::Context& ctx, const std::string& code,
                           const std::string& code_verifier) const override;
  // One request to the userinfo endpoint, with 30 s.
  OAuthUserInfo GetUserInfo(const shared::Context& ctx, const std::string& access_token) const override;

 private:
  OAuth2Config oauth_;
  GoogleEndpoints endpoints_;
};

}  // namespace tavok::infrastructure::auth
