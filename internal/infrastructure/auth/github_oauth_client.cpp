/*
 * Runs the GitHub side of an OAuth sign-in with PKCE. GetAuthURL makes a fresh verifier and
 * returns it beside the address; the caller must keep it and pass it to ExchangeCode with the code
 * that comes back. The access token from there goes to GetUserInfo, which reads the profile and,
 * only when that has no e-mail, the account's e-mail list. Each step adds its own context to the
 * errors it catches.
 */
#include "internal/infrastructure/auth/github_oauth_client.hpp"

#include <nlohmann/json.hpp>

#include "internal/infrastructure/auth/pkce.hpp"
#include "internal/infrastructure/auth/provider_api.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::auth {

namespace {

using shared::errors::Error;
using shared::errors::Wrap;

// Both API requests, profile and e-mails, send these same headers.
std::vector<services::HttpHeader> APIHeaders(const std::string& access_token) {
  return {{"Authorization", "Bearer " + access_token}, {"Accept", "application/vnd.github.v3+json"}};
}

struct ChosenEmail {
  std::string Email;
  bool Verified = false;
};

// The first primary entry, else the first entry; the list was checked when
// it was read.
ChosenEmail ChooseEmail(const nlohmann::json& emails) {
  // A body of JSON null passes the type check in GetUserInfo and ends here, like an empty list.
  if (emails.is_null() || emails.empty()) throw Error("no email found");
  for (const auto& e : emails) {
    if (JSONBool(e, "primary")) return {JSONString(e, "email"), JSONBool(e, "verified")};
  }
  return {JSONString(emails.front(), "email"), JSONBool(emails.front(), "verified")};
}

}  // namespace

// The endpoint addresses are copied into oauth_ before endpoints is moved from. That relies on
// oauth_ being declared before endpoints_, as members are initialised in declaration order.
GitHubOAuthClient::GitHubOAuthClient(std::string client_id, std::string client_secret, std::string redirect_url,
                                     GitHubEndpoints endpoints, std::shared_ptr<const services::HttpClient> http)
    : oauth_(OAuth2Config::Settings{std::move(client_id),
                                    std::move(client_secret),
                                    std::move(redirect_url),
                                    {"user:email"},
                                    endpoints.AuthURL,
                                    endpoints.TokenURL},
             std::move(http)),
      endpoints_(std::move(endpoints)) {}

std::shared_ptr<GitHubOAuthClient> GitHubOAuthClient::NewGitHubOAuthClient(const shared::config::GitHubOAuthConfig& cfg,
                                                                           const std::string& base_url,
                                                                           GitHubEndpoints endpoints) {
  return std::make_shared<GitHubOAuthClient>(cfg.ClientID, cfg.ClientSecret, cfg.GetRedirectURL(base_url),
                                             std::move(endpoints));
}

// Only the challenge goes into the address; the verifier stays with the caller until the exchange.
AuthURLResult GitHubOAuthClient::GetAuthURL(const std::string& state) const {
  PKCEParams pkce;
  try {
    pkce = GeneratePKCEParams();
  } catch (const std::exception&) {
    Wrap("failed to generate PKCE parameters");
  }
  return {oauth_.AuthCodeURL(state, pkce.CodeChallenge), pkce.CodeVerifier};
}

std::string GitHubOAuthClient::ExchangeCode(const shared::Context& ctx, const std::string& code,
                                            const std::string& code_verifier) const {
  try {
    return oauth_.Exchange(ctx, code, code_verifier);
  } catch (const std::exception&) {
    Wrap("failed to exchange code");
  }
}

OAuthUserInfo GitHubOAuthClient::GetUserInfo(const shared::Context& ctx, const std::string& access_token) const {
  const services::HttpClient& http = *oauth_.Http();
  const std::string body = FetchProviderResource(http, ctx, endpoints_.UserURL, APIHeaders(access_token), "user info");

  OAuthUserInfo info;
  info.Provider = "github";
  std::string login;
  try {
    const auto user = nlohmann::json::parse(body);
    // GitHub's id is a number, kept as decimal text: 42 becomes "42".
    info.ProviderID = std::to_string(JSONInt64(user, "id"));
    info.Email = JSONString(user, "email");
    info.Name = JSONString(user, "name");
    info.Picture = JSONString(user, "avatar_url");
    // Held outside the result, as it serves only as a stand-by for an empty name.
    login = JSONString(user, "login");
  } catch (const std::exception&) {
    Wrap("failed to unmarshal user info");
  }
  // Many GitHub accounts never set a display name; the login is what the
  // person is known by there, and an empty name could not make an account.
  if (info.Name.empty()) info.Name = login;

  if (!info.Email.empty()) {
    // GitHub only lets verified addresses be shown on the profile.
    info.EmailVerified = true;
    return info;
  }

  const std::string emails_body =
      FetchProviderResource(http, ctx, endpoints_.EmailsURL, APIHeaders(access_token), "user emails");
  nlohmann::json emails;
  try {
    emails = nlohmann::json::parse(emails_body);
    // An object would otherwise be iterated value by value in the loop below, as if its values
    // were entries. Null is let through and iterates zero times.
    if (!emails.is_null() && !emails.is_array()) {
      throw Error(std::string("cannot unmarshal ") + emails.type_name() + " into a list of emails");
    }
    // The reads are done for their type checks, so a malformed entry fails the whole list even if
    // it would not be chosen.
    for (const auto& e : emails) {
      (void)JSONString(e, "email");
      (void)JSONBool(e, "primary");
      (void)JSONBool(e, "verified");
      (void)JSONString(e, "visibility");
    }
  } catch (const std::exception&) {
    Wrap("failed to unmarshal emails");
  }
  // Outside the try block, so "no email found" is not reported as an unmarshal failure.
  const ChosenEmail chosen = ChooseEmail(emails);
  info.Email = chosen.Email;
  info.EmailVerified = chosen.Verified;
  return info;
}

}  // namespace tavok::infrastructure::auth
