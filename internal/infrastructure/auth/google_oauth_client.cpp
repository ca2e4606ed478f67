/*
 * Runs the Google side of an OAuth sign-in with PKCE. GetAuthURL returns the address and the
 * verifier that ExchangeCode later needs, and the access token obtained there lets GetUserInfo
 * read the whole profile in a single request. Failures to make the PKCE values, exchange the code
 * or parse the profile are wrapped with the step that failed.
 */
#include "internal/infrastructure/auth/google_oauth_client.hpp"

#include <nlohmann/json.hpp>

#include "internal/infrastructure/auth/pkce.hpp"
#include "internal/infrastructure/auth/provider_api.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::auth {

using shared::errors::Wrap;

// The addresses are copied for oauth_ before endpoints is moved into endpoints_; the declaration
// order of the two members keeps it that way.
GoogleOAuthClient::GoogleOAuthClient(std::string client_id, std::string client_secret, std::string redirect_url,
                                     GoogleEndpoints endpoints, std::shared_ptr<const services::HttpClient> http)
    : oauth_(OAuth2Config::Settings{std::move(client_id),
                                    std::move(client_secret),
                                    std::move(redirect_url),
                                    {kGoogleEmailScope, kGoogleProfileScope},
                                    endpoints.AuthURL,
                                    endpoints.TokenURL},
             std::move(http)),
      endpoints_(std::move(endpoints)) {}

std::shared_ptr<GoogleOAuthClient> GoogleOAuthClient::NewGoogleOAuthClient(const shared::config::GoogleOAuthConfig& cfg,
                                                                           const std::string& base_url,
                                                                           GoogleEndpoints endpoints) {
  return std::make_shared<GoogleOAuthClient>(cfg.ClientID, cfg.ClientSecret, cfg.GetRedirectURL(base_url),
                                             std::move(endpoints));
}

// A new PKCE pair is made on each call, so a verifier fits only the address it was returned with.
AuthURLResult GoogleOAuthClient::GetAuthURL(const std::string& state) const {
  PKCEParams pkce;
  try {
    pkce = GeneratePKCEParams();
  } catch (const std::exception&) {
    Wrap("failed to generate PKCE parameters");
  }
  // Google issues a refresh token only for offline access, though ExchangeCode hands back just one
  // string.
  return {oauth_.AuthCodeURL(state, pkce.CodeChallenge, {{"access_type", "offline"}}), pkce.CodeVerifier};
}

std::string GoogleOAuthClient::ExchangeCode(const shared::Context& ctx, const std::string& code,
                                            const std::string& code_verifier) const {
  try {
    return oauth_.Exchange(ctx, code, code_verifier);
  } catch (const std::exception&) {
    Wrap("failed to exchange code");
  }
}

// Fetch errors leave as FetchProviderResource throws them; only parsing and field reads get the
// "unmarshal" context.
OAuthUserInfo GoogleOAuthClient::GetUserInfo(const shared::Context& ctx, const std::string& access_token) const {
  const std::string body = FetchProviderResource(*oauth_.Http(), ctx, endpoints_.UserInfoURL,
                                                 {{"Authorization", "Bearer " + access_token}}, "user info");
  OAuthUserInfo info;
  info.Provider = "google";
  try {
    const auto u = nlohmann::json::parse(body);
    // Google sends the id as a JSON string, so it needs no conversion from a number.
    info.ProviderID = JSONString(u, "id");
    info.Email = JSONString(u, "email");
    // The flag is taken from the reply as it stands, so an address may come back unverified and
    // the caller has to look.
    info.EmailVerified = JSONBool(u, "verified_email");
    info.Name = JSONString(u, "name");
    info.Picture = JSONString(u, "picture");
    // Read for their types only; the sign-in keeps none of them.
    (void)JSONString(u, "given_name");
    (void)JSONString(u, "family_name");
    (void)JSONString(u, "locale");
  } catch (const std::exception&) {
    Wrap("failed to unmarshal user info");
  }
  return info;
}

}  // namespace tavok::infrastructure::auth
