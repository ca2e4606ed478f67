/*
 * Tests how a user agent is sorted into a device type, how a failed OAuth sign-in becomes a code
 * and a text, and the HTML page that a refused callback ends in. The first two are table tests of
 * plain functions. The page tests run a handler's callback through a hand-made route and then read
 * status, headers and body from the context. What the handler logs collects in a capture owned by
 * the fixture, so log counts cover all the callbacks of a test.
 */
#include "internal/interfaces/http/handlers/auth_handler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/application/user/usecases/handle_oauth_callback_use_case.hpp"
#include "internal/interfaces/http/handlers/oauth_pages.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "tests/support/http_fixtures.hpp"

namespace tavok::interfaces::http::handlers {
namespace {

// Case is ignored, and the mobile marks win over the tablet ones: the iPad agent with "Mobile" in
// it is "mobile", the one without it is "tablet". An agent with no known mark, or an empty one, is
// "web".
TEST(AuthHandlerTest, DeviceTypeFromTheUserAgent) {
  struct Case {
    const char* agent;
    const char* want;
  } cases[] = {
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit Mobile/15E148", "mobile"},
      {"Mozilla/5.0 (Linux; Android 13; SM-X700) AppleWebKit Safari", "mobile"},
      {"Mozilla/5.0 (iPad; CPU OS 12_2 like Mac OS X) AppleWebKit", "tablet"},
      {"SomeReader TABLET Edition", "tablet"},
      {"Mozilla/5.0 (IPHONE; CPU iPhone OS 17_0)", "mobile"},
      {"Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0", "web"},
      {"", "web"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectDeviceType(c.agent), c.want) << c.agent;
}

// The page a failed sign-in ends in, chosen by the step that failed (the
// use case says which).
TEST(AuthHandlerTest, SignInFailuresAreShownByTheFailedStep) {
  using application::user::OAuthFailure;
  struct Case {
    OAuthFailure failure;
    const char* code;
  } cases[] = {
      {OAuthFailure::InvalidState, "invalid_state"},
      {OAuthFailure::ExchangeFailed, "exchange_failed"},
      {OAuthFailure::UserInfoFailed, "userinfo_failed"},
      {OAuthFailure::AccountEmailNotVerified, "unverified_email"},
      {OAuthFailure::Other, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OAuthErrorCodeFor(c.failure), c.code) << c.code;

  EXPECT_EQ(OAuthErrorText("invalid_state"), "Invalid security token. This link may have expired.");
  EXPECT_EQ(OAuthErrorText("temporarily_unavailable"), kOAuthFallbackMessage);
  // Other maps to the empty code above, so a failure without a code of its own ends in the
  // fallback message.
  EXPECT_EQ(OAuthErrorText(""), kOAuthFallbackMessage);
}

class OAuthCallbackPageTest : public ::testing::Test {
 protected:
  // The query is appended as it stands, so it has to bring its own "?". The handler is captured by
  // reference and must outlive the run of the chain, which happens before the context is returned.
  std::unique_ptr<Context> Callback(const AuthHandler& handler, const std::string& query,
                                    std::vector<HeaderField> headers = {}) {
    auto c = testing::NewContext("GET", "/auth/oauth/github/callback" + query, std::move(headers));
    // No router matches the path here, so the route pattern and the provider parameter are
    // supplied by hand, with a chain of one step that Next() then runs.
    c->Reset({[&handler](Context& ctx) { handler.HandleOAuthCallback(ctx); }}, "/auth/oauth/:provider/callback",
             {{"provider", "github"}});
    c->Next();
    return c;
  }

  // The origins are the one setting the tests vary; an empty list stands for a server where none
  // were configured.
  AuthHandlerDeps Deps(std::vector<std::string> origins) {
    AuthHandlerDeps deps;
    deps.Logger = log_.Logger();
    deps.AllowedOrigins = std::move(origins);
    deps.FrontendCallbackURL = "https://app.example/auth/callback";
    return deps;
  }

  testing::LogCapture log_;
};

// Refusals that come before the sign-in runs (no use case is needed to
// reach them): always a 200 page with the text, the state cookie cleared.
TEST_F(OAuthCallbackPageTest, RefusalsBeforeTheSignInRuns) {
  const AuthHandler handler(Deps({"https://app.example"}));
  // A value of the right form made from a different state, so that row is refused for the mismatch
  // and not for a missing cookie.
  const std::string other_hash = shared::utils::SHA256Hex("another-state");
  struct Case {
    const char* name;
    std::string query;
    std::vector<HeaderField> headers;
    std::string want_text;
  } cases[] = {
      {"provider error wins over a code",
       "?error=access_denied&code=x",
       {},
       "You denied the authorization request. Please try again if you wish to continue."},
      {"provider error outside the table", "?error=temporarily_unavailable", {}, std::string(kOAuthFallbackMessage)},
      {"neither code nor state", "", {}, "Authorization code is missing. Please try logging in again."},
      {"code without state", "?code=x", {}, "Security validation failed. Please try logging in again."},
      {"state without its cookie", "?code=x&state=s1", {}, "Invalid security token. This link may have expired."},
      {"state of another sign-in",
       "?code=x&state=s1",
       {{"Cookie", "oauth_state=" + other_hash}},
       "Invalid security token. This link may have expired."},
  };
  for (const auto& c : cases) {
    auto ctx = Callback(handler, c.query, c.headers);
    EXPECT_EQ(ctx->StatusCode(), 200) << c.name;
    EXPECT_EQ(testing::ResponseHeader(*ctx, "Content-Type").value_or(""), "text/html; charset=utf-8") << c.name;
    EXPECT_EQ(testing::ResponseHeader(*ctx, "Cache-Control").value_or(""), "no-store") << c.name;
    // The whole list is compared, so the page may set no other cookie beside the cleared state.
    // Domain and Secure are absent because the cookie settings keep their defaults.
    EXPECT_EQ(testing::ResponseHeaderValues(*ctx, "Set-Cookie"),
              std::vector<std::string>{"oauth_state=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"})
        << c.name;
    // The text appears twice in the page, as HTML and as a JavaScript string, and each place needs
    // its own escaping. The expected text is built with the same helpers, so these checks cover
    // where it is placed.
    EXPECT_NE(ctx->ResponseBody().find("<p>" + HTMLEscape(c.want_text) + "</p>"), std::string::npos) << c.name;
    EXPECT_NE(ctx->ResponseBody().find("type: 'oauth_error',\n    error: " + JSStringLiteral(c.want_text)),
              std::string::npos)
        << c.name;
    EXPECT_NE(ctx->ResponseBody().find("var allowedOrigins = ['https://app.example'];"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(log_.WithMessage("SECURITY: allowed_origins not configured, OAuth callback will fail").empty());
  // Two of the six rows carry an error parameter. The log keeps the provider's own code, and the
  // first entry belongs to the first row.
  ASSERT_EQ(log_.WithMessage("OAuth provider returned error").size(), 2u);
  EXPECT_EQ(log_.WithMessage("OAuth provider returned error")[0].value("error_code", ""), "access_denied");
}

// The error is logged for both pages, not once per handler, and whether the refusal came from the
// provider or from a missing state makes no difference.
TEST_F(OAuthCallbackPageTest, WithoutAllowedOriginsEveryPageLogsASecurityError) {
  const AuthHandler handler(Deps({}));
  auto first = Callback(handler, "?error=access_denied");
  auto second = Callback(handler, "?code=x");
  EXPECT_NE(first->ResponseBody().find("var allowedOrigins = [];"), std::string::npos);
  EXPECT_EQ(log_.WithMessage("SECURITY: allowed_origins not configured, OAuth callback will fail").size(), 2u);
}

}  // namespace
}  // namespace tavok::interfaces::http::handlers
