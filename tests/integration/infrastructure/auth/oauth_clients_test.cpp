// The GitHub and Google clients against a provider stand-in on 127.0.0.1:
// the code exchange with PKCE, reading the person's identity, and the
// adapter the sign-in use cases see them through.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/infrastructure/auth/github_oauth_client.hpp"
#include "internal/infrastructure/auth/google_oauth_client.hpp"
#include "internal/infrastructure/auth/oauth_client_adapter.hpp"
#include "internal/infrastructure/auth/pkce.hpp"
#include "internal/infrastructure/services/http_client.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/fake_oauth_provider.hpp"

namespace tavok::infrastructure::auth {
namespace {

using namespace std::chrono_literals;
using shared::Context;
using testing::FakeOAuthProvider;
using testing::ScriptedAnswer;

// Drives the GitHub and Google clients over HTTP against a fake provider, checking both what they
// return and what they send. The challenge in the authorization URL is given to the fake, the
// verifier returned beside it goes into ExchangeCode, and the resulting token is what GetUserInfo
// presents. Within a test, clients talk to one fake whose settings and request log carry over from
// case to case, so the order of scripting, calls and some table rows matters. Errors are compared
// by their start where the tail depends on lower layers.
constexpr const char* kRedirect = "http://localhost:8080/auth/oauth/github/callback";

using ::tavok::testing::ErrorText;

// Gives the first value stored under the key, or an empty string when it is absent, so a missing
// parameter and an empty one look alike to the caller. Without a question mark find returns npos,
// npos + 1 wraps to 0, and the whole text is parsed as a query.
std::string QueryParam(const std::string& url, const std::string& key) {
  for (auto& [k, v] : services::ParseForm(url.substr(url.find('?') + 1))) {
    if (k == key) return v;
  }
  return {};
}

// rfind with position 0 can match only at the start, so this is a prefix test; whatever follows
// the slash is left open. A missing header would have to come back as some other text to fail
// here, which an empty one does.
bool HasTavokUserAgent(const testing::RecordedRequest& r) { return r.Header("User-Agent").rfind("tavok/", 0) == 0; }

// Holds the fake and builds clients pointed at its endpoints. The credentials set in SetUp are the
// ones both factories pass, so a client is accepted until a test changes what the fake expects.
class OAuthClientsTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_.ExpectClient("client-id", "client-secret"); }

  std::shared_ptr<GitHubOAuthClient> GitHub() {
    return std::make_shared<GitHubOAuthClient>("client-id", "client-secret", kRedirect, fake_.GitHub());
  }
  // Uses the same redirect address as the GitHub client although its path names GitHub: the tests
  // only need the address sent to equal the one the fake was told.
  std::shared_ptr<GoogleOAuthClient> Google() {
    return std::make_shared<GoogleOAuthClient>("client-id", "client-secret", kRedirect, fake_.Google());
  }

  FakeOAuthProvider fake_;
  Context ctx_ = Context::Background();
};

// Follows a whole exchange for each provider: get the URL, register the code with the URL's
// challenge, exchange it with the matching verifier, then inspect the recorded request. Taking the
// challenge out of the URL, not computing it here, ties the verifier to what a browser would
// really carry.
TEST_F(OAuthClientsTest, ExchangesTheCodeWithTheVerifierOfItsChallenge) {
  struct Case {
    const char* name;
    std::shared_ptr<OAuthProviderClient> client;
    const char* token_path;
  } cases[] = {{"github", GitHub(), "/login/oauth/access_token"}, {"google", Google(), "/token"}};
  // Gives each provider its own code, code-1 and code-2, because a code is spent by its first
  // exchange. The token differs per provider too, so a leftover from the previous round can't
  // pass.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = "code-" + std::to_string(++n);
    const std::string token = std::string("tok-") + c.name;
    fake_.SetIssuedToken(token);
    const AuthURLResult auth = c.client->GetAuthURL("state-1");
    // Has to come after GetAuthURL, which yields the challenge, and before the exchange that is
    // checked against it.
    fake_.ExpectCode(code, QueryParam(auth.URL, "code_challenge"), kRedirect);

    EXPECT_EQ(c.client->ExchangeCode(ctx_, code, auth.CodeVerifier), token);

    const auto reqs = fake_.RequestsTo(c.token_path);
    // Stops the test here if the count is off, as the next line indexes the list. Both providers
    // share one log, but their token paths differ, so each counts one request; the repeated
    // exchange comes only after this.
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_TRUE(HasTavokUserAgent(r)) << r.Header("User-Agent");
    EXPECT_EQ(r.FormValue("grant_type"), "authorization_code");
    EXPECT_EQ(r.FormValue("code"), code);
    // The token request has to repeat the redirect address that belongs to the code.
    EXPECT_EQ(r.FormValue("redirect_uri"), kRedirect);
    EXPECT_EQ(r.FormValue("client_id"), "client-id");
    EXPECT_EQ(r.FormValue("client_secret"), "client-secret");
    EXPECT_EQ(r.FormValue("code_verifier"), auth.CodeVerifier);

    // The provider takes a code once.
    EXPECT_NE(ErrorText([&] { c.client->ExchangeCode(ctx_, code, auth.CodeVerifier); }).find("bad_verification_code"),
              std::string::npos);
  }
}

// Each row spoils one part of an otherwise proper exchange: the verifier, the code or the client
// secret. The texts show how a refusal is rendered: the error code in quotes, followed by the
// quoted description when there is one.
TEST_F(OAuthClientsTest, ProviderRefusalsOfTheTokenRequest) {
  const auto github = GitHub();
  const AuthURLResult auth = github->GetAuthURL("s");
  const std::string challenge = QueryParam(auth.URL, "code_challenge");
  struct Case {
    const char* name;
    // Run just before the row's exchange and not when the table is built, so a later row's
    // settings can't disturb an earlier one.
    std::function<void()> setup;
    std::string code;
    std::string verifier;
    std::string want;
  } cases[] = {
      {"verifier of another pair", [&] { fake_.ExpectCode("c1", challenge, kRedirect); }, "c1",
       GeneratePKCEParams().CodeVerifier, "failed to exchange code: oauth2: \"invalid_grant\""},
      {"unknown code", [] {}, "nope", auth.CodeVerifier,
       "failed to exchange code: oauth2: \"bad_verification_code\" \"The code passed is incorrect or expired.\""},
      {"wrong client secret",
       [&] {
         fake_.ExpectCode("c2", challenge, kRedirect);
         // Changes what the fake expects, since the client was already built with its secret. The
         // change stays in force, so every later exchange by this client would be refused; keep
         // this row last. Its code and verifier are good, which leaves the secret as the only
         // mismatch.
         fake_.ExpectClient("client-id", "other-secret");
       },
       "c2", auth.CodeVerifier, "failed to exchange code: oauth2: \"incorrect_client_credentials\""},
  };
  for (const auto& c : cases) {
    c.setup();
    const std::string text = ErrorText([&] { github->ExchangeCode(ctx_, c.code, c.verifier); });
    EXPECT_EQ(text.rfind(c.want, 0), 0u) << c.name << ": " << text;
  }
}

// Covers how a token answer is decoded. JSON, with or without a charset, and form encoding, also
// under text/plain, all yield a token; form values are unescaped, so t%2Bform becomes t+form. An
// error member counts as a refusal even with status 200, and with status 400 its code is shown in
// place of the status. Only a failure status without such an error reports the status and body.
TEST_F(OAuthClientsTest, ReadsTokenAnswersInEitherEncoding) {
  const auto github = GitHub();
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    // Decides how the row is checked: a set token must match exactly, an empty one means the call
    // must fail.
    std::optional<std::string> token;  // else the error text's start
    std::string want_error;
  } cases[] = {
      {"json",
       {200, "application/json", R"({"access_token":"t-json","token_type":"bearer","scope":"user:email"})"},
       "t-json",
       ""},
      {"json with charset",
       {200, "application/json; charset=utf-8", R"({"access_token":"t2","expires_in":3599})"},
       "t2",
       ""},
      {"form",
       {200, "application/x-www-form-urlencoded", "access_token=t%2Bform&scope=user%3Aemail&token_type=bearer"},
       "t+form",
       ""},
      {"text/plain form", {200, "text/plain", "access_token=t-plain&token_type=bearer"}, "t-plain", ""},
      {"error with 200 (GitHub)",
       {200, "application/json", R"({"error":"bad_verification_code","error_description":"expired"})"},
       std::nullopt,
       "failed to exchange code: oauth2: \"bad_verification_code\" \"expired\""},
      {"form error",
       {200, "application/x-www-form-urlencoded", "error=bad_verification_code"},
       std::nullopt,
       "failed to exchange code: oauth2: \"bad_verification_code\""},
      {"error status without json",
       {502, "text/html", "<h1>bad gateway</h1>"},
       std::nullopt,
       "failed to exchange code: oauth2: cannot fetch token: status 502, body: <h1>bad gateway</h1>"},
      {"error status with json error",
       {400, "application/json", R"({"error":"invalid_grant"})"},
       std::nullopt,
       "failed to exchange code: oauth2: \"invalid_grant\""},
      {"no access token",
       {200, "application/json", R"({"token_type":"bearer"})"},
       std::nullopt,
       "failed to exchange code: oauth2: server response missing access_token"},
      {"not json",
       {200, "application/json", "<html>"},
       std::nullopt,
       "failed to exchange code: oauth2: cannot parse json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted answer replaces the fake's own handling of the token request, so the code and
    // verifier sent below needn't be registered.
    fake_.SetTokenAnswer(c.answer);
    if (c.token) {
      EXPECT_EQ(github->ExchangeCode(ctx_, "code", "verifier"), *c.token);
    } else {
      const std::string text = ErrorText([&] { github->ExchangeCode(ctx_, "code", "verifier"); });
      EXPECT_EQ(text.rfind(c.want_error, 0), 0u) << text;
    }
  }
}

// The answer holds a good token but is held back for 1500 ms, while the context ends after 200 ms.
// The call must fail with the deadline's text instead of waiting the other 1300 ms and returning
// the token.
TEST_F(OAuthClientsTest, ExchangeRunsUnderTheCallersContext) {
  fake_.SetTokenAnswer({200, "application/json", R"({"access_token":"late"})", 1500ms});
  const auto started = std::chrono::steady_clock::now();
  const std::string text =
      ErrorText([&] { Google()->ExchangeCode(Context::Background().WithTimeout(200ms), "code", "verifier"); });
  EXPECT_EQ(text, "failed to exchange code: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// One row of the identity tables, for both providers. Either want is set and compared field by
// field, or it is empty and want_error gives the start of the error. The Google test makes a
// single request per row and looks at neither emails nor emails_read.
struct UserInfoCase {
  const char* name;
  ScriptedAnswer user;
  // Empty when the row should never reach the e-mail list.
  std::optional<ScriptedAnswer> emails;
  std::optional<OAuthUserInfo> want;
  std::string want_error;  // start of the text when want is empty
  bool emails_read;
};

// Compares member by member so that a failure names the one that differs, and the rest are still
// checked.
void ExpectInfo(const OAuthUserInfo& got, const OAuthUserInfo& want) {
  EXPECT_EQ(got.Email, want.Email);
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_EQ(got.Picture, want.Picture);
  EXPECT_EQ(got.EmailVerified, want.EmailVerified);
  EXPECT_EQ(got.Provider, want.Provider);
  EXPECT_EQ(got.ProviderID, want.ProviderID);
}

// Pins how an identity is put together from the profile and, only when the profile has no e-mail,
// from the separate list. From the list the primary entry wins even if unverified, else the first
// entry is taken, and the verified flag is that entry's own. A missing or empty display name falls
// back to the login. A failing profile ends the call before the list is asked for.
TEST_F(OAuthClientsTest, GitHubIdentity) {
  // The null e-mail is what sends the client on to the list.
  const std::string profile_no_email =
      R"({"id":42,"login":"octo","name":"Octo Cat","email":null,"avatar_url":"https://avatars.example/42"})";
  const auto json = [](std::string body) { return ScriptedAnswer{200, "application/json", std::move(body)}; };
  // The large id is 2^53 + 1. Read as a double it would become 9007199254740992 and name another
  // account, so the id has to be parsed as an integer and then turned into text.
  const UserInfoCase cases[] = {
      {"public e-mail counts as verified",
       json(R"({"id":42,"login":"octo","name":"Octo Cat","email":"octo@example.com","avatar_url":"https://a/42"})"),
       std::nullopt, OAuthUserInfo{"octo@example.com", "Octo Cat", "https://a/42", true, "github", "42"}, "", false},
      {"primary verified entry", json(profile_no_email),
       json(R"([{"email":"old@example.com","primary":false,"verified":true,"visibility":null},
                {"email":"main@example.com","primary":true,"verified":true,"visibility":"private"}])"),
       OAuthUserInfo{"main@example.com", "Octo Cat", "https://avatars.example/42", true, "github", "42"}, "", true},
      {"primary unverified entry", json(profile_no_email),
       json(R"([{"email":"other@example.com","primary":false,"verified":true},
                {"email":"main@example.com","primary":true,"verified":false}])"),
       OAuthUserInfo{"main@example.com", "Octo Cat", "https://avatars.example/42", false, "github", "42"}, "", true},
      {"only entry unverified, not primary", json(profile_no_email),
       json(R"([{"email":"only@example.com","primary":false,"verified":false}])"),
       OAuthUserInfo{"only@example.com", "Octo Cat", "https://avatars.example/42", false, "github", "42"}, "", true},
      {"no primary: first entry", json(profile_no_email),
       json(R"([{"email":"first@example.com","verified":true},{"email":"second@example.com","verified":false}])"),
       OAuthUserInfo{"first@example.com", "Octo Cat", "https://avatars.example/42", true, "github", "42"}, "", true},
      {"empty list", json(profile_no_email), json("[]"), std::nullopt, "no email found", true},
      {"null list", json(profile_no_email), json("null"), std::nullopt, "no email found", true},
      {"no display name: login", json(R"({"id":7,"login":"quiet","email":"q@example.com"})"), std::nullopt,
       OAuthUserInfo{"q@example.com", "quiet", "", true, "github", "7"}, "", false},
      {"empty display name: login", json(R"({"id":7,"login":"quiet","name":"","email":"q@example.com"})"), std::nullopt,
       OAuthUserInfo{"q@example.com", "quiet", "", true, "github", "7"}, "", false},
      {"id beyond double precision", json(R"({"id":9007199254740993,"login":"big","email":"b@example.com"})"),
       std::nullopt, OAuthUserInfo{"b@example.com", "big", "", true, "github", "9007199254740993"}, "", false},
      {"401 on the profile",
       {401, "application/json", R"({"message":"Bad credentials"})"},
       std::nullopt,
       std::nullopt,
       R"(failed to get user info: status 401, body: {"message":"Bad credentials"})",
       false},
      {"403 on the e-mail list", json(profile_no_email), ScriptedAnswer{403, "text/plain", "forbidden"}, std::nullopt,
       "failed to get user emails: status 403, body: forbidden", true},
      {"profile not json", json("<html>"), std::nullopt, std::nullopt, "failed to unmarshal user info: ", false},
      {"id of the wrong type", json(R"({"id":"42","login":"x","email":"x@example.com"})"), std::nullopt, std::nullopt,
       "failed to unmarshal user info: ", false},
      {"e-mail list not a list", json(profile_no_email), json(R"({"email":"x@example.com"})"), std::nullopt,
       "failed to unmarshal emails: ", true},
      {"entry of the wrong type", json(profile_no_email), json(R"([{"email":"x@example.com","verified":"yes"}])"),
       std::nullopt, "failed to unmarshal emails: ", true},
  };
  const auto github = GitHub();
  // Set once for all rows: the fake remembers it while the answers change.
  fake_.ExpectAccessToken("gh-token");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetAnswer("/user", c.user);
    // Always replaced, or the previous row's list would still be served. If a client asks for the
    // list where none is scripted, the 500 makes that call fail, besides the count check below.
    fake_.SetAnswer("/user/emails", c.emails.value_or(ScriptedAnswer{500, "text/plain", "not expected"}));
    // The log grows over all rows, so only the difference belongs to this one.
    const std::size_t emails_before = fake_.RequestsTo("/user/emails").size();
    if (c.want) {
      ExpectInfo(github->GetUserInfo(ctx_, "gh-token"), *c.want);
    } else {
      const std::string text = ErrorText([&] { github->GetUserInfo(ctx_, "gh-token"); });
      EXPECT_EQ(text.rfind(c.want_error, 0), 0u) << text;
    }
    // Exactly one request when the list is needed and none otherwise: a public e-mail must not
    // cost a second call, and a refused list isn't retried.
    EXPECT_EQ(fake_.RequestsTo("/user/emails").size() - emails_before, c.emails_read ? 1u : 0u);
  }
  // Runs over the whole log after the last row, so the profile and list requests are both covered,
  // including those that ended in an error.
  for (const auto& r : fake_.Requests()) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer gh-token") << r.path;
    EXPECT_EQ(r.Header("Accept"), "application/vnd.github.v3+json") << r.path;
    EXPECT_TRUE(HasTavokUserAgent(r)) << r.path;
  }
}

// Google answers with everything in one document, so there is no second request. The id is JSON
// text and stays text: its 22 digits in the first row wouldn't fit a 64-bit integer. A missing
// name or picture becomes an empty string, but a flag given as the text "true" is refused, not
// converted.
TEST_F(OAuthClientsTest, GoogleIdentity) {
  const auto json = [](std::string body) { return ScriptedAnswer{200, "application/json", std::move(body)}; };
  const UserInfoCase cases[] = {
      {"verified",
       json(R"({"id":"1098765432101234567890","email":"ann@example.com","verified_email":true,"name":"Ann Lee",
               "given_name":"Ann","family_name":"Lee","picture":"https://lh3.example/a","locale":"en"})"),
       std::nullopt,
       OAuthUserInfo{"ann@example.com", "Ann Lee", "https://lh3.example/a", true, "google", "1098765432101234567890"},
       "", false},
      {"unverified, sparse", json(R"({"id":"5","email":"b@example.com","verified_email":false})"), std::nullopt,
       OAuthUserInfo{"b@example.com", "", "", false, "google", "5"}, "", false},
      {"401",
       {401, "application/json", R"({"error":"invalid_token"})"},
       std::nullopt,
       std::nullopt,
       R"(failed to get user info: status 401, body: {"error":"invalid_token"})",
       false},
      {"not json", json("nope"), std::nullopt, std::nullopt, "failed to unmarshal user info: ", false},
      {"flag of the wrong type", json(R"({"id":"5","verified_email":"true"})"), std::nullopt, std::nullopt,
       "failed to unmarshal user info: ", false},
  };
  const auto google = Google();
  fake_.ExpectAccessToken("go-token");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetAnswer("/oauth2/v2/userinfo", c.user);
    if (c.want) {
      ExpectInfo(google->GetUserInfo(ctx_, "go-token"), *c.want);
    } else {
      const std::string text = ErrorText([&] { google->GetUserInfo(ctx_, "go-token"); });
      EXPECT_EQ(text.rfind(c.want_error, 0), 0u) << text;
    }
  }
  // Must come before the stale-token call below, whose request carries another bearer token and
  // would fail this check.
  for (const auto& r : fake_.Requests()) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer go-token");
    EXPECT_TRUE(HasTavokUserAgent(r));
  }
  // A token the provider does not know.
  EXPECT_EQ(ErrorText([&] { google->GetUserInfo(ctx_, "stale"); }),
            R"(failed to get user info: status 401, body: {"message":"Bad credentials"})");
}

// Three ways to end without an answer, each at a different stage: the deadline passes while
// waiting, the connection fails, and the request can't even be built. The first two share a
// prefix; the last has its own, which tells a bad setting from a network failure.
TEST_F(OAuthClientsTest, UserInfoRequestsThatNeverGetAnAnswer) {
  fake_.SetAnswer("/user", {200, "application/json", R"({"id":1,"email":"a@example.com"})", 1500ms});
  EXPECT_EQ(ErrorText([&] { GitHub()->GetUserInfo(Context::Background().WithTimeout(200ms), "t"); }),
            "failed to get user info: context deadline exceeded");

  // A copy of the fake's endpoints with only the identity address changed, to port 1 on the local
  // host, where nothing is expected to listen. The system's own wording follows the prefix, so it
  // isn't compared.
  GoogleEndpoints unreachable = fake_.Google();
  unreachable.UserInfoURL = "http://127.0.0.1:1/oauth2/v2/userinfo";
  GoogleOAuthClient down("id", "secret", kRedirect, unreachable);
  const std::string text = ErrorText([&] { down.GetUserInfo(ctx_, "t"); });
  EXPECT_EQ(text.rfind("failed to get user info: ", 0), 0u) << text;

  GitHubEndpoints broken = fake_.GitHub();
  // Has no scheme or host, so the call fails before anything is sent.
  broken.UserURL = "not a url";
  GitHubOAuthClient bad("id", "secret", kRedirect, broken);
  const std::string bad_text = ErrorText([&] { bad.GetUserInfo(ctx_, "t"); });
  EXPECT_EQ(bad_text.rfind("failed to create request: ", 0), 0u) << bad_text;
}

// Walks the complete sign-in through the application's interfaces, with one adapter over the
// GitHub client. It shows that URL, token and identity come through unchanged and that errors keep
// their wording.
TEST_F(OAuthClientsTest, AdapterServesBothPortsOfOneProvider) {
  std::shared_ptr<application::user::OAuthCallbackClient> callback = std::make_shared<OAuthClientAdapter>(GitHub());
  // The same object seen through the narrower interface, so the verifier handed out by starter is
  // used with callback below.
  std::shared_ptr<application::user::OAuthClient> starter = callback;

  const application::user::AuthURLResult auth = starter->GetAuthURL("st");
  EXPECT_EQ(QueryParam(auth.URL, "state"), "st");
  // Recomputes the challenge from the returned verifier, so the two are known to be a pair before
  // the code is exchanged.
  EXPECT_EQ(QueryParam(auth.URL, "code_challenge"), S256CodeChallenge(auth.CodeVerifier));

  // The fake learns of this token only here, and then serves the profile to it while answering 401
  // to the unknown one at the end.
  fake_.SetIssuedToken("adapter-token");
  fake_.ExpectCode("c", QueryParam(auth.URL, "code_challenge"), kRedirect);
  const std::string token = callback->ExchangeCode(ctx_, "c", auth.CodeVerifier);
  EXPECT_EQ(token, "adapter-token");

  fake_.SetAnswer("/user", {200, "application/json",
                            R"({"id":99,"login":"l","name":"N","email":"n@example.com","avatar_url":"p"})"});
  const application::user::OAuthUserInfo info = callback->GetUserInfo(ctx_, token);
  EXPECT_EQ(info.Email, "n@example.com");
  EXPECT_EQ(info.Name, "N");
  EXPECT_EQ(info.Picture, "p");
  // The profile carries its e-mail directly, which counts as verified.
  EXPECT_TRUE(info.EmailVerified);
  EXPECT_EQ(info.Provider, "github");
  // The numeric 99 arrives as text, the form both providers' ids share.
  EXPECT_EQ(info.ProviderID, "99");

  // Errors pass through with their text.
  EXPECT_EQ(ErrorText([&] { callback->GetUserInfo(ctx_, "other"); }),
            R"(failed to get user info: status 401, body: {"message":"Bad credentials"})");
}

}  // namespace
}  // namespace tavok::infrastructure::auth
