// GitHub and Google sign-in through a real socket, the real route table,
// store and Redis state store, against provider stand-ins on loopback.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/infrastructure/services/http_client.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/strings.hpp"
#include "tests/support/admin_bot.hpp"
#include "tests/support/fake_oauth_provider.hpp"
#include "tests/support/user_api_fixture.hpp"

namespace tavok::testing {
namespace {

using infrastructure::services::ParseForm;
using infrastructure::services::QueryEscape;

// Default browser for the callback. The sessions query in the first test expects device type
// mobile because of it.
constexpr const char* kIPhone = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) Mobile/15E148";
// Max-Age=0 tells the browser to drop the cookie. Tests compare the whole string, so a change to
// its attributes or their order shows up as a failure.
constexpr const char* kClearState = "oauth_state=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";

// Shown both when the cookie does not match the state and when the state has already been used, so
// the text does not tell the two apart.
constexpr const char* kInvalidState = "Invalid security token. This link may have expired.";
constexpr const char* kUnverifiedAccount =
    "An account with this email already exists. Sign in with your password and verify your email address before "
    "linking this provider.";

// Returns what lies between the first open and the first close after it, or "" when either is
// missing. For "<p>a</p>" with the paragraph tags, start is 3 and end is 4, which gives "a".
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  const auto from = text.find(open);
  if (from == std::string::npos) return {};
  const auto start = from + open.size();
  const auto end = text.find(close, start);
  return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

// The text the failure page shows, or "" for any other page.
std::string FailureText(const HttpResponse& r) {
  // The title is checked first, so a paragraph on a success page is not mistaken for an error
  // text.
  if (r.body.find("<title>OAuth Login Failed</title>") == std::string::npos) return {};
  return Between(r.body, "<p>", "</p>");
}

// Judges by the title, because failed callbacks answer 200 as well and the status cannot tell them
// apart.
bool IsSuccessPage(const HttpResponse& r) {
  return r.body.find("<title>OAuth Login Successful</title>") != std::string::npos;
}

// A sign-in as the browser started it.
struct Started {
  HttpResponse response;
  std::string location;
  std::vector<std::pair<std::string, std::string>> params;
  // The cookie holds the SHA-256 of the state in hex, not the state itself. Both are needed to
  // come back: the state in the query and its hash in the cookie.
  std::string state, challenge, redirect_uri, cookie;

  // Gives the first value for the key, or "" when it is absent. An absent and an empty parameter
  // therefore look the same to the tests.
  std::string Param(std::string_view key) const {
    for (const auto& [k, v] : params)
      if (k == key) return v;
    return {};
  }
};

// Plays the browser's part of a sign-in. Begin() starts it and keeps what the redirect carried,
// Finish() tells the fake provider which code to accept and returns through Back(), and
// SignedInBy() turns the resulting page into a caller for As().
class OAuthHTTPTest : public UserAPITest {
 protected:
  // Points both providers at the fake and gives them the same client credentials, so a single
  // ExpectClient() serves GitHub and Google. The allowed origins and the front end address set
  // here reappear in the success page that the first test checks.
  void Configure() override {
    overrides_.Users.GitHub = fake_.GitHub();
    overrides_.Users.Google = fake_.Google();
    cfg_.OAuth.GitHub.ClientID = cfg_.OAuth.Google.ClientID = "tavok-client";
    cfg_.OAuth.GitHub.ClientSecret = cfg_.OAuth.Google.ClientSecret = "tavok-secret";
    fake_.ExpectClient("tavok-client", "tavok-secret");
    cfg_.Server.AllowedOrigins = {"http://localhost:3000", "https://app.example"};
    cfg_.Server.FrontendCallbackURL = "http://localhost:3000/auth/callback";
  }

  // Reads the redirect without following it. When the start is refused and no query is there, the
  // parameters and the fields taken from them stay empty.
  Started Begin(const std::string& provider) {
    Started s;
    s.response = Call("GET", "/auth/oauth/" + provider);
    s.location = s.response.Header("Location");
    const auto q = s.location.find('?');
    // The guard matters because npos + 1 wraps to 0, which would parse the whole location as form
    // data.
    if (q != std::string::npos) s.params = ParseForm(s.location.substr(q + 1));
    s.state = s.Param("state");
    s.challenge = s.Param("code_challenge");
    s.redirect_uri = s.Param("redirect_uri");
    for (const auto& c : SetCookies(s.response))
      if (c.rfind("oauth_state=", 0) == 0) s.cookie = CookieValue(c);
    return s;
  }

  // The provider's redirect back, with whatever cookie the browser sends.
  HttpResponse Back(const std::string& provider, const std::string& query, const std::string& cookie,
                    const std::string& agent = kIPhone) {
    Headers headers{{"User-Agent", agent}};
    // An empty cookie means that no Cookie header is sent at all, rather than one with an empty
    // value.
    if (!cookie.empty()) headers.emplace_back("Cookie", "oauth_state=" + cookie);
    return Call("GET", "/auth/oauth/" + provider + "/callback" + query, {}, headers);
  }

  // The provider accepts the code for this start; the browser comes back
  // with its cookie.
  HttpResponse Finish(const std::string& provider, const Started& s, const std::string& code = "the-code") {
    // Must come before the callback, since it is during that request that the server redeems the
    // code. The challenge and redirect address tie the code to this particular start.
    fake_.ExpectCode(code, s.challenge, s.redirect_uri);
    // The state ends in "=", so it is escaped before it goes into the query.
    return Back(provider, "?code=" + code + "&state=" + QueryEscape(s.state), s.cookie);
  }

  void GitHubProfile(long long id, const std::string& login, const std::string& name, const std::string& email) {
    nlohmann::json user{
        {"id", id}, {"login", login}, {"name", name}, {"avatar_url", "https://avatars.example/" + login}};
    // GitHub answers null for an address that is not public, so an empty email here plays that
    // case and the addresses then have to come from "/user/emails".
    user["email"] = email.empty() ? nlohmann::json(nullptr) : nlohmann::json(email);
    fake_.SetAnswer("/user", {200, "application/json", user.dump()});
  }

  // Collects the session cookies of a success page so that As() can make calls as that user. A
  // page without them leaves both tokens empty.
  SignedIn SignedInBy(const HttpResponse& page) {
    SignedIn s;
    s.response = page;
    for (const auto& c : SetCookies(page)) {
      if (c.rfind("access_token=", 0) == 0) s.access = CookieValue(c);
      if (c.rfind("refresh_token=", 0) == 0) s.refresh = CookieValue(c);
    }
    return s;
  }

  // GoogleTest builds a new fixture for each test, so answers and codes do not leak between tests.
  // Within one test an answer stays until it is replaced, which repeated sign-ins rely on.
  FakeOAuthProvider fake_;
};

// Follows a new person through the start, the callback, the page and the stored rows, then signs
// the same identity in again to show that it is recognised.
TEST_F(OAuthHTTPTest, GitHubSignInFromStartToFinish) {
  const Started s = Begin("github");
  ASSERT_EQ(s.response.status, 307) << s.response.body;
  EXPECT_EQ(s.location.rfind(fake_.GitHub().AuthURL + "?", 0), 0u) << s.location;
  EXPECT_EQ(s.Param("response_type"), "code");
  EXPECT_EQ(s.Param("client_id"), "tavok-client");
  EXPECT_EQ(s.redirect_uri, cfg_.Server.GetBaseURL() + "/auth/oauth/github/callback");
  EXPECT_EQ(s.Param("scope"), "user:email");
  EXPECT_EQ(s.Param("code_challenge_method"), "S256");
  // S256 sends a SHA-256 digest: 32 bytes in base64 without padding are 43 characters.
  EXPECT_EQ(s.challenge.size(), 43u);
  // An empty result means that GitHub is not sent this parameter. The Google start does carry it.
  EXPECT_EQ(s.Param("access_type"), "");
  // 32 bytes in padded base64 make 44 characters ending in one "=". The size is asserted first
  // because back() on an empty string is undefined.
  ASSERT_EQ(s.state.size(), 44u);
  EXPECT_EQ(s.state.back(), '=');
  // The browser is given just the hash of the state, and it lapses after 600 seconds, so a sign-in
  // has ten minutes to come back.
  EXPECT_EQ(SetCookies(s.response), std::vector<std::string>{"oauth_state=" + shared::utils::SHA256Hex(s.state) +
                                                             "; Path=/; Max-Age=600; HttpOnly; SameSite=Lax"});

  // (i) A new person: the first account, so the administrator.
  GitHubProfile(4242, "octo", "Octo Cat", "octo@example.com");
  const HttpResponse page = Finish("github", s);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  ASSERT_TRUE(IsSuccessPage(page)) << page.body;
  const SignedIn octo = SignedInBy(page);
  ASSERT_FALSE(octo.access.empty());
  // Checks the order and attributes of the three cookies: access for 900 seconds (15 minutes),
  // refresh for 604800 (7 days), then the cleared state. The token values come from the page
  // itself, so they are tested by using them below.
  EXPECT_EQ(SetCookies(page),
            (std::vector<std::string>{
                "access_token=" + octo.access + "; Path=/; Max-Age=900; HttpOnly; SameSite=Lax",
                "refresh_token=" + octo.refresh + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax", kClearState}));

  // The page hands the same tokens and the user to the front end.
  EXPECT_EQ(Between(page.body, "access_token: '", "'"), octo.access);
  EXPECT_EQ(Between(page.body, "refresh_token: '", "'"), octo.refresh);
  EXPECT_NE(page.body.find("token_type: 'Bearer',\n    expires_in: 900,"), std::string::npos);
  // The list mirrors the origins set in Configure(), in the same order.
  EXPECT_NE(page.body.find("var allowedOrigins = ['http://localhost:3000', 'https://app.example'];"),
            std::string::npos);
  // Without an opener: to the front end with the tokens in the fragment
  // ("&" written as \u0026 inside the script string).
  EXPECT_NE(page.body.find("window.location.href = 'http://localhost:3000/auth/callback#access_token=" + octo.access +
                           "\\u0026refresh_token=" + octo.refresh + "\\u0026token_type=Bearer\\u0026expires_in=900';"),
            std::string::npos);
  // The user object is the last entry of the script's literal, so the text up to the closing brace
  // on its own line parses as JSON. It has to equal what "/auth/me" says for the same tokens.
  const auto user = nlohmann::json::parse(Between(page.body, "user: ", "\n  };"));
  auto me = As(octo, "GET", "/auth/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(user, Body(me)["data"]);
  EXPECT_EQ(user["email"], "octo@example.com");
  EXPECT_EQ(user["role"], "admin");
  // Asking for more than 29 days leaves a day of slack for the time passed since the sign-in. The
  // address is loopback because the test client connects locally.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE device_type = 'mobile' AND ip_address = '127.0.0.1' "
                  "AND expires_at > NOW() + INTERVAL 29 DAY"),
            1)
      << "a provider sign-in gets the 30-day session";
  // The username column holds the display name "Octo Cat", not the login "octo".
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_accounts WHERE provider = 'github' AND provider_user_id = '4242' "
                  "AND login_count = 1 AND provider_username = 'Octo Cat'"),
            1);

  // (ii) The same identity again: the linked account, counted once more.
  const HttpResponse again = Finish("github", Begin("github"), "second-code");
  ASSERT_TRUE(IsSuccessPage(again)) << again.body;
  // The provider's user id finds the existing link, so the user id is the same, no second account
  // appears and the login count goes from 1 to 2. A new start is needed because a state works
  // once.
  EXPECT_EQ(nlohmann::json::parse(Between(again.body, "user: ", "\n  };"))["id"], user["id"]);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(Count("SELECT login_count FROM oauth_accounts WHERE provider_user_id = '4242'"), 2);
}

// (iii) and (iv): an existing password account is linked only once it has
// verified its address.
TEST_F(OAuthHTTPTest, PasswordAccountsAreLinkedOnlyWithAVerifiedAddress) {
  auto reg = Register("mia@example.com", "Mia Person");
  ASSERT_EQ(reg.status, 201);
  const std::string mia_sid = Body(reg)["data"]["user_id"];
  std::string verify_token;
  // Without a break the loop keeps the last matching mail, so the newest verification token is the
  // one used.
  for (const auto& m : mail_->Sent())
    if (m.kind == "verify" && m.to == "mia@example.com") verify_token = m.token;
  ASSERT_EQ(Call("GET", "/auth/verify-email?token=" + verify_token).status, 200);

  // The provider writes the address with capitals, and it still has to match the one registered in
  // lower case.
  GitHubProfile(7, "mia", "Mia P", "Mia@Example.com");
  const HttpResponse linked = Finish("github", Begin("github"));
  ASSERT_TRUE(IsSuccessPage(linked)) << linked.body;
  EXPECT_EQ(nlohmann::json::parse(Between(linked.body, "user: ", "\n  };"))["id"], mia_sid);
  // Both ways in reach the same account.
  EXPECT_EQ(SIDOf(Login("mia@example.com")), mia_sid);
  EXPECT_EQ(SIDOf(SignedInBy(linked)), mia_sid);

  // Ned registers but does not open his verification mail, which is the one difference from Mia
  // that matters here.
  ASSERT_EQ(Register("ned@example.com", "Ned Person").status, 201);
  // Counted after Ned's registration, so the later comparison shows that the refused sign-in added
  // no second account for his address.
  const long long users_before = Count("SELECT COUNT(*) FROM users");
  // Google vouches for the address, and the link is refused all the same: what counts is whether
  // the local account has verified it.
  fake_.SetAnswer("/oauth2/v2/userinfo",
                  {200, "application/json",
                   R"({"id":"g-9","email":"ned@example.com","verified_email":true,"name":"Ned G","picture":""})"});
  const HttpResponse refused = Finish("google", Begin("google"));
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(FailureText(refused), kUnverifiedAccount) << refused.body;
  EXPECT_EQ(SetCookies(refused), std::vector<std::string>{kClearState}) << "no session";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_accounts o JOIN users u ON u.id = o.user_id "
                  "WHERE u.email = 'ned@example.com'"),
            0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), users_before);
}

// (v) A suspended account is refused even through a linked identity.
TEST_F(OAuthHTTPTest, ASuspendedLinkedAccountIsRefused) {
  // Registered first to become the administrator. Sam then arrives as an ordinary user whom root
  // can suspend.
  const SignedIn root = NewAccount("root@example.com");
  GitHubProfile(99, "sam", "Sam Person", "sam@example.com");
  const HttpResponse first = Finish("github", Begin("github"));
  ASSERT_TRUE(IsSuccessPage(first)) << first.body;
  const std::string sam_sid = nlohmann::json::parse(Between(first.body, "user: ", "\n  };"))["id"];
  ASSERT_EQ(As(root, "PATCH", "/users/" + sam_sid, R"({"status":"suspended"})").status, 200);

  // The identity is already linked and the code is valid, so the suspension is what stops the
  // sign-in. The page shows the general text, and no session cookie is set.
  const HttpResponse refused = Finish("github", Begin("github"), "later-code");
  EXPECT_EQ(FailureText(refused), kOAuthFallback) << refused.body;
  EXPECT_EQ(SetCookies(refused), std::vector<std::string>{kClearState});
}

// (vi) Every failure ends in the failure page with its own text, never in
// an error status, and the state cookie is cleared.
TEST_F(OAuthHTTPTest, CallbackFailuresShowTheirText) {
  // Each case is a function so that its start and the provider answers are made when its turn
  // comes, not when the table is built. Otherwise the answers set by later cases would replace
  // those of earlier ones.
  struct Case {
    const char* name;
    std::function<HttpResponse()> run;
    std::string want;
  } cases[] = {
      {"provider refused, with a code",
       [&] {
         // Code, state and cookie are all present, yet the provider's error wins. The next case
         // has no state at all and still gets an error text, so the error is looked at before the
         // state.
         const Started s = Begin("github");
         return Back("github", "?error=access_denied&error_description=no&code=x&state=" + QueryEscape(s.state),
                     s.cookie);
       },
       "You denied the authorization request. Please try again if you wish to continue."},
      {"provider error outside the table", [&] { return Back("github", "?error=temporarily_unavailable", ""); },
       kOAuthFallback},
      {"neither code nor state", [&] { return Back("github", "", ""); },
       "Authorization code is missing. Please try logging in again."},
      {"code without state", [&] { return Back("github", "?code=x", ""); },
       "Security validation failed. Please try logging in again."},
      {"code the provider does not take",
       [&] {
         // The code is not announced to the fake with ExpectCode(), so the exchange fails although
         // state and cookie are right.
         const Started s = Begin("github");
         return Back("github", "?code=unknown&state=" + QueryEscape(s.state), s.cookie);
       },
       "Failed to complete authentication. Please try again."},
      {"profile unreadable",
       [&] {
         // The exchange itself succeeds here, and reading the profile is the step that breaks,
         // which has its own text. The later cases overwrite this answer through GitHubProfile().
         fake_.SetAnswer("/user", {500, "application/json", R"({"message":"boom"})"});
         return Finish("github", Begin("github"), "code-profile");
       },
       "Failed to retrieve your profile information. Please try again."},
      {"address the provider has not verified",
       [&] {
         // The profile has no address, so the list of addresses decides. Being primary is not
         // enough when the entry is unverified.
         GitHubProfile(5, "zed", "Zed Person", "");
         fake_.SetAnswer("/user/emails",
                         {200, "application/json", R"([{"email":"zed@example.com","primary":true,"verified":false}])"});
         return Finish("github", Begin("github"), "code-unverified");
       },
       kOAuthFallback},
      {"state used before",
       [&] {
         // The first callback must succeed, so that the second one, with the same code, state and
         // cookie, fails because the state is spent.
         GitHubProfile(6, "amy", "Amy Person", "amy@example.com");
         const Started s = Begin("github");
         const HttpResponse first = Finish("github", s, "code-replay");
         EXPECT_TRUE(IsSuccessPage(first)) << first.body;
         return Back("github", "?code=code-replay&state=" + QueryEscape(s.state), s.cookie);
       },
       kInvalidState},
  };
  for (const auto& c : cases) {
    const HttpResponse r = c.run();
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8") << c.name;
    EXPECT_EQ(FailureText(r), c.want) << c.name << ": " << r.body.substr(0, 200);
    EXPECT_NE(r.body.find("type: 'oauth_error'"), std::string::npos) << c.name;
    // The cleared state is the only cookie, which also proves that no failure hands out session
    // tokens.
    EXPECT_EQ(SetCookies(r), std::vector<std::string>{kClearState}) << c.name;
  }
  // The refusal of the unverified address must come before an account is created.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE email = 'zed@example.com'"), 0);
}

// A callback that did not come back to the browser that started the
// sign-in is refused before the state is touched, so the browser's own
// sign-in still completes afterwards.
TEST_F(OAuthHTTPTest, TheStateMustComeBackWithTheCookieOfItsStart) {
  // Two starts give two genuine cookies, so one case can send a well-formed cookie that belongs to
  // a different state.
  const Started mine = Begin("github");
  const Started other = Begin("github");
  GitHubProfile(11, "kim", "Kim Person", "kim@example.com");
  // The code is made acceptable up front. A refusal in the loop is then due to the cookie and not
  // to the provider.
  fake_.ExpectCode("kim-code", mine.challenge, mine.redirect_uri);
  const std::string query = "?code=kim-code&state=" + QueryEscape(mine.state);
  struct Case {
    const char* name;
    std::string cookie;
  } cases[] = {
      {"no cookie", ""},
      {"cookie of another start", other.cookie},
      {"the state itself as cookie", QueryEscape(mine.state)},
      {"hash in upper case", shared::utils::ToUpperASCII(mine.cookie)},
  };
  // All four attempts use the same state. The upper-case hash is the same value in hex, so its
  // refusal shows that the comparison is exact by character.
  for (const auto& c : cases) {
    const HttpResponse r = Back("github", query, c.cookie);
    EXPECT_EQ(FailureText(r), kInvalidState) << c.name;
    EXPECT_EQ(SetCookies(r), std::vector<std::string>{kClearState}) << c.name;
  }
  EXPECT_TRUE(fake_.RequestsTo("/login/oauth/access_token").empty()) << "the provider was never asked";

  // The same query with the right cookie succeeds, which would be impossible had a refused attempt
  // used up the state.
  const HttpResponse page = Back("github", query, mine.cookie);
  EXPECT_TRUE(IsSuccessPage(page)) << page.body;
}

TEST_F(OAuthHTTPTest, GoogleSignIn) {
  const Started s = Begin("google");
  ASSERT_EQ(s.response.status, 307);
  EXPECT_EQ(s.location.rfind(fake_.Google().AuthURL + "?", 0), 0u) << s.location;
  // Google is sent this extra parameter and full scope addresses, while GitHub gets the short
  // "user:email".
  EXPECT_EQ(s.Param("access_type"), "offline");
  EXPECT_EQ(s.Param("scope"),
            "https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile");
  EXPECT_EQ(s.redirect_uri, cfg_.Server.GetBaseURL() + "/auth/oauth/google/callback");

  fake_.SetAnswer("/oauth2/v2/userinfo",
                  {200, "application/json",
                   R"({"id":"1098","email":"gee@example.com","verified_email":true,"name":"Gee Person",)"
                   R"("picture":"https://pics.example/g.png"})"});
  // Arguments are evaluated before the call begins, so the code is registered with the fake before
  // the request goes out, and the lambda then yields the cookie.
  const HttpResponse page = Back("google", "?code=g-code&state=" + QueryEscape(s.state), [&] {
    fake_.ExpectCode("g-code", s.challenge, s.redirect_uri);
    return s.cookie;
  }());
  ASSERT_TRUE(IsSuccessPage(page)) << page.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_accounts WHERE provider = 'google' AND provider_user_id = '1098' "
                  "AND provider_avatar_url = 'https://pics.example/g.png'"),
            1);
}

TEST_F(OAuthHTTPTest, ProviderNamesAreExact) {
  auto r = Call("GET", "/auth/oauth/GitHub");
  // A wrong name at the start is answered as JSON with status 400, whereas the callback shows the
  // failure page. No cookie is set, since no sign-in has begun.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"success":false,"error":{"type":"error","message":"unsupported OAuth provider: GitHub"}})");
  EXPECT_TRUE(SetCookies(r).empty());

  // At the callback the state is used up before the provider is looked at.
  const Started s = Begin("github");
  const std::string query = "?code=c&state=" + QueryEscape(s.state);
  // The capitalised name fails with the general text but spends the state, so the correct name
  // right after it is told that the state is invalid.
  EXPECT_EQ(FailureText(Back("GitHub", query, s.cookie)), kOAuthFallback);
  EXPECT_EQ(FailureText(Back("github", query, s.cookie)), kInvalidState);
}

// A sign-up through a provider is told to the bound administrators, with
// the provider as its source.
class OAuthNewUserNoticesTest : public WithAdminBot<OAuthHTTPTest> {};

// The administrator has to be bound to chat 901 before the sign-up happens, so that there is
// someone to notify when it does.
TEST_F(OAuthNewUserNoticesTest, AdministratorsHearOfAProviderSignUp) {
  StartBot();
  const auto admin = NewAdministrator("boss@example.com");
  BindAdministrator(admin, 901);
  GitHubProfile(4343, "octo", "Octo Cat", "octo@example.com");
  const HttpResponse page = Finish("github", Begin("github"));
  ASSERT_TRUE(IsSuccessPage(page)) << page.body;
  // The administrator's own sign-up may be told late, once they are bound.
  const auto notices = WaitForTexts(901, "邮箱：octo@example.com\n", 1);
  // The wait filters on Octo's address, so a late notice about the administrator's own sign-up
  // does not disturb the count.
  ASSERT_EQ(notices.size(), 1u);
  // The notice must show the same id that the new user sees in "/auth/me".
  const std::string sid = Body(As(SignedInBy(page), "GET", "/auth/me"))["data"]["id"];
  // Compares the beginning up to the label of the registration time, because the time after it
  // differs from run to run.
  EXPECT_EQ(notices[0].rfind("👤 <b>新用户注册</b>\n\n邮箱：octo@example.com\n名称：Octo Cat\nID：<code>" + sid +
                                 "</code>\n来源：github\n注册时间：",
                             0),
            0u)
      << notices[0];
}

}  // namespace
}  // namespace tavok::testing
