// PKCE pairs and the authorization addresses of both providers: what the
// browser is sent to, taken apart again.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "internal/infrastructure/auth/github_oauth_client.hpp"
#include "internal/infrastructure/auth/google_oauth_client.hpp"
#include "internal/infrastructure/auth/pkce.hpp"
#include "internal/infrastructure/services/http_client.hpp"
#include "internal/shared/config/config.hpp"

namespace tavok::infrastructure::auth {
namespace {

using services::ParseForm;

// The padding sign '=' is not in the alphabet, so padded text fails. An empty string passes, which
// is why callers check the length too.
bool IsBase64URL(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

struct SplitURL {
  std::string base;
  std::map<std::string, std::string> query;
  std::size_t count = 0;  // parameters including repeats
};

SplitURL Split(const std::string& url) {
  SplitURL out;
  // The address must contain a '?': without one, q + 1 wraps to 0 and the whole address would be
  // read as parameters.
  const std::size_t q = url.find('?');
  out.base = url.substr(0, q);
  for (auto& [k, v] : ParseForm(url.substr(q + 1))) {
    // emplace keeps the first value of a repeated name while count still rises: pairs a=1 and a=2
    // leave one entry and a count of 2. Comparing the two numbers is how a repeat is found.
    out.query.emplace(k, v);
    ++out.count;
  }
  return out;
}

// A known answer from outside the code. The other tests compare against S256CodeChallenge itself,
// so a wrong digest or encoding would show only here.
TEST(PKCETest, ChallengeOfTheRFC7636Verifier) {
  EXPECT_EQ(S256CodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PKCETest, GeneratedPairsAreFreshUnpaddedAndMatch) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const PKCEParams p = GeneratePKCEParams();
    // 43 characters is what 32 bytes take in base64url without padding; with padding it would be
    // 44. It is also the shortest verifier PKCE allows.
    ASSERT_EQ(p.CodeVerifier.size(), 43u) << p.CodeVerifier;
    ASSERT_EQ(p.CodeChallenge.size(), 43u) << p.CodeChallenge;
    ASSERT_TRUE(IsBase64URL(p.CodeVerifier)) << p.CodeVerifier;
    ASSERT_TRUE(IsBase64URL(p.CodeChallenge)) << p.CodeChallenge;
    ASSERT_EQ(p.CodeChallenge, S256CodeChallenge(p.CodeVerifier));
    ASSERT_TRUE(seen.insert(p.CodeVerifier).second) << "verifier repeated";
  }
}

TEST(OAuthAuthURLTest, ProvidersBuildTheirAuthorizationAddresses) {
  // Padded base64url-like text with characters a query must escape.
  const std::string state = "c3RhdGUg+d2l0a/CAr&IGFu=ZCAv==";
  GitHubOAuthClient github("gh-id", "gh-secret", "http://localhost:8080/auth/oauth/github/callback");
  GoogleOAuthClient google("go-id", "go-secret", "https://tavok.example/auth/oauth/google/callback");

  // GetAuthURL runs while the table is built, so each row holds an address together with the
  // verifier from that same call.
  struct Case {
    const char* name;
    AuthURLResult result;
    std::string endpoint;
    std::string client_id;
    std::string redirect;
    std::string scope;
    bool offline;
  } cases[] = {
      {"github", github.GetAuthURL(state), "https://github.com/login/oauth/authorize", "gh-id",
       "http://localhost:8080/auth/oauth/github/callback", "user:email", false},
      {"google", google.GetAuthURL(state), "https://accounts.google.com/o/oauth2/auth", "go-id",
       "https://tavok.example/auth/oauth/google/callback",
       "https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SplitURL u = Split(c.result.URL);
    EXPECT_EQ(u.base, c.endpoint);
    EXPECT_EQ(u.query.at("response_type"), "code");
    EXPECT_EQ(u.query.at("client_id"), c.client_id);
    EXPECT_EQ(u.query.at("redirect_uri"), c.redirect);
    EXPECT_EQ(u.query.at("scope"), c.scope);
    // The state comes back whole only if it was escaped: a raw '&' would end it early, and a raw
    // '+' would be read as a space.
    EXPECT_EQ(u.query.at("state"), state);
    EXPECT_EQ(u.query.at("code_challenge_method"), "S256");
    // The address carries only the hash, while the verifier goes back to the caller for the later
    // code exchange. The two must come from one call or that exchange fails.
    EXPECT_EQ(u.query.at("code_challenge"), S256CodeChallenge(c.result.CodeVerifier));
    EXPECT_EQ(c.result.CodeVerifier.size(), 43u);
    // GitHub's address must not carry access_type at all. The value is read only for the offline
    // case because at() throws on a missing name.
    EXPECT_EQ(u.query.count("access_type"), c.offline ? 1u : 0u);
    if (c.offline) {
      EXPECT_EQ(u.query.at("access_type"), "offline");
    }
    EXPECT_EQ(u.count, u.query.size()) << "a parameter repeated";
  }
}

TEST(OAuthAuthURLTest, EachCallDrawsANewVerifier) {
  GoogleOAuthClient google("id", "secret", "http://x/cb");
  // Both calls go to one client, so a verifier drawn once and kept in the client would fail here.
  EXPECT_NE(google.GetAuthURL("s").CodeVerifier, google.GetAuthURL("s").CodeVerifier);
}

TEST(OAuthAuthURLTest, EndpointWithQueryGetsParametersAppended) {
  GitHubEndpoints ep;
  ep.AuthURL = "https://ghe.example/login/oauth/authorize?allow_signup=false";
  GitHubOAuthClient github("id", "secret", "http://x/cb", ep);
  const std::string url = github.GetAuthURL("st").URL;
  // rfind from position 0 can match only at the start, so 0 means the address begins with this
  // text. The final '&' shows that the parameters join the existing query instead of opening a
  // second one with '?'.
  EXPECT_EQ(url.rfind("https://ghe.example/login/oauth/authorize?allow_signup=false&", 0), 0u) << url;
  EXPECT_EQ(Split(url).query.at("state"), "st");
}

TEST(OAuthAuthURLTest, FactoriesTakeTheRedirectFromSettingsOrBaseURL) {
  // The redirect is left unset here, so it is built from the base address and the provider's
  // callback path. The Google settings name one, which is used as it stands and wins over the base
  // address.
  shared::config::GitHubOAuthConfig gh;
  gh.ClientID = "gh";
  shared::config::GoogleOAuthConfig go;
  go.ClientID = "go";
  go.RedirectURL = "https://auth.example/google";

  const auto github = GitHubOAuthClient::NewGitHubOAuthClient(gh, "https://tavok.example");
  const auto google = GoogleOAuthClient::NewGoogleOAuthClient(go, "https://tavok.example");
  EXPECT_EQ(Split(github->GetAuthURL("s").URL).query.at("redirect_uri"),
            "https://tavok.example/auth/oauth/github/callback");
  EXPECT_EQ(Split(google->GetAuthURL("s").URL).query.at("redirect_uri"), "https://auth.example/google");
}

}  // namespace
}  // namespace tavok::infrastructure::auth
