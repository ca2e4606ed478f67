/*
 * Checks the builders that turn untrusted text into the pages and URLs that end an OAuth login.
 * The first tests cover the pieces on their own: script string literals, the quoted origin list
 * and the redirect target with its fragment. The last test feeds one hostile string through those
 * pieces into the error page and the success page, then searches the finished HTML. It compares
 * against the same helpers the first tests pin to fixed text, so a change in escaping shows up
 * there first.
 */
#include "internal/interfaces/http/handlers/oauth_pages.hpp"
#include "internal/shared/utils/strings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace tavok::interfaces::http::handlers {
namespace {

// Both strings are taken by value because they are lowered in place. Each search resumes one
// character after the last hit, so overlapping matches count too: "aa" occurs twice in "aaa".
std::size_t CountNoCase(std::string haystack, std::string needle) {
  haystack = shared::utils::ToLowerASCII(haystack);
  needle = shared::utils::ToLowerASCII(needle);
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(OAuthPagesTest, ScriptStringsCannotEndTheStringOrTheScript) {
  // The control-character input passes its length, 4, because a string built from the bare literal
  // would stop at the NUL after "a".
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "https://app.example", "'https://app.example'"},
      {"quotes", R"(it's "x")", R"('it\'s \"x\"')"},
      {"backslash before quote", "a\\'b", "'a\\\\\\'b'"},
      {"end of script", "</script><script>alert(1)</script>",
       "'\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e'"},
      {"html comment and entity", "<!--&amp;", "'\\u003c!--\\u0026amp;'"},
      {"line breaks", "a\nb\rc\td", "'a\\nb\\rc\\td'"},
      {"control characters", std::string("a\0b\x1f", 4), "'a\\u0000b\\u001f'"},
      {"unicode line separators", "a\u2028b\u2029c", "'a\\u2028b\\u2029c'"},
      {"other unicode stays", "Zoë ✓", "'Zoë ✓'"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSStringLiteral(c.in), c.want) << c.name;
}

TEST(OAuthPagesTest, OriginsBecomeAQuotedListAndEmptyStaysEmpty) {
  // Each origin arrives already quoted and the separator is a comma and a space, so the result can
  // sit between the brackets of a script array.
  EXPECT_EQ(AllowedOriginsList({"https://a.example", "http://localhost:3000"}),
            "'https://a.example', 'http://localhost:3000'");
  EXPECT_EQ(AllowedOriginsList({}), "");
}

TEST(OAuthPagesTest, FrontendTargetCarriesTheTokensInTheFragment) {
  // Values are form-encoded: a space becomes "+", so a real "+" has to become %2B, while "." stays
  // as it is.
  EXPECT_EQ(FrontendCallbackTarget("https://app.example/auth/callback", "a.b+c/d=", "r 1&x", 900),
            "https://app.example/auth/callback#access_token=a.b%2Bc%2Fd%3D&refresh_token=r+1%26x&token_type=Bearer"
            "&expires_in=900");
}

// Configuration and texts that try to break out of the page land as inert
// text: one script element, the message escaped in the body.
TEST(OAuthPagesTest, HostileValuesStayInsideTheirStrings) {
  const std::string hostile = "x'</script><script>alert(1)</script><img src=x onerror=alert(2)>\n";
  const std::string origins = AllowedOriginsList({"https://app.example", hostile});

  const std::string error_page = BuildOAuthErrorPage(hostile, origins);
  // The hostile text itself holds one opening and two closing script tags, so a count of one each
  // leaves room only for the page's own element.
  EXPECT_EQ(CountNoCase(error_page, "<script"), 1u);
  EXPECT_EQ(CountNoCase(error_page, "</script"), 1u);
  EXPECT_EQ(CountNoCase(error_page, "<img"), 0u);
  EXPECT_NE(error_page.find("<p>" + HTMLEscape(hostile) + "</p>"), std::string::npos);
  EXPECT_NE(error_page.find("error: " + JSStringLiteral(hostile)), std::string::npos);
  EXPECT_NE(error_page.find("var allowedOrigins = [" + origins + "];"), std::string::npos);
  EXPECT_NE(error_page.find("<title>OAuth Login Failed</title>"), std::string::npos);
  EXPECT_NE(error_page.find("<h1>Login Failed</h1>"), std::string::npos);
  EXPECT_NE(error_page.find(">Close Window</button>"), std::string::npos);
  EXPECT_EQ(error_page.find("window.location"), std::string::npos) << "the error page does not navigate";

  OAuthSuccessPageData data;
  data.AccessToken = "acc.tok";
  data.RefreshToken = hostile;
  data.ExpiresIn = 900;
  data.UserJSON = R"({"id":"usr_1","display_name":"\u003c/script\u003e"})";
  data.OriginsList = origins;
  data.FrontendCallbackURL = hostile;
  const std::string page = BuildOAuthSuccessPage(data);
  EXPECT_EQ(CountNoCase(page, "<script"), 1u);
  EXPECT_EQ(CountNoCase(page, "</script"), 1u);
  EXPECT_NE(page.find("access_token: 'acc.tok',"), std::string::npos);
  EXPECT_NE(page.find("refresh_token: " + JSStringLiteral(hostile) + ","), std::string::npos);
  EXPECT_NE(page.find("token_type: 'Bearer',"), std::string::npos);
  EXPECT_NE(page.find("expires_in: 900,"), std::string::npos);
  EXPECT_NE(page.find("user: " + data.UserJSON), std::string::npos);
  // Two encodings apply in order: the tokens are encoded into the URL first, then the whole URL
  // becomes a script string.
  EXPECT_NE(page.find("window.location.href = " +
                      JSStringLiteral(FrontendCallbackTarget(hostile, "acc.tok", hostile, 900)) + ";"),
            std::string::npos);
  EXPECT_NE(page.find("<title>OAuth Login Successful</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>Login Successful</h1>"), std::string::npos);
  EXPECT_NE(page.find("Redirecting..."), std::string::npos);
  EXPECT_NE(page.find("}, 1000);"), std::string::npos);
}

}  // namespace
}  // namespace tavok::interfaces::http::handlers
