/*
 * Checks the Set-Cookie headers written when a session starts or ends, and the token read back
 * from a request's Cookie header. The tests build a fresh context, call the cookie functions on it
 * and compare header text exactly, so the order of the attributes counts as much as their values.
 * Settings come from a small builder or from a default CookieConfig. One test joins the two halves
 * by feeding a written cookie into a second context that reads it.
 */
#include "internal/interfaces/http/cookies.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/http_fixtures.hpp"

namespace tavok::interfaces::http {
namespace {

using shared::config::CookieConfig;

CookieConfig Cookie(std::string domain, std::string path, bool secure, std::string same_site) {
  CookieConfig cfg;
  cfg.Domain = std::move(domain);
  cfg.Path = std::move(path);
  cfg.Secure = secure;
  cfg.SameSite = std::move(same_site);
  return cfg;
}

TEST(CookiesTest, SetWritesAccessThenRefresh) {
  auto c = testing::NewContext("POST", "/auth/login");
  // The two numbers become the Max-Age in seconds of the access cookie (900, 15 minutes) and of
  // the refresh cookie (604800, 7 days), in that order.
  SetAuthCookies(*c, Cookie("example.com", "/", true, "Lax"), "a.b.c", "r-1", 900, 604800);
  EXPECT_EQ(testing::ResponseHeaderValues(*c, "Set-Cookie"),
            (std::vector<std::string>{
                "access_token=a.b.c; Path=/; Domain=example.com; Max-Age=900; HttpOnly; Secure; SameSite=Lax",
                "refresh_token=r-1; Path=/; Domain=example.com; Max-Age=604800; HttpOnly; Secure; SameSite=Lax"}));
}

// An empty domain leaves out Domain and a false secure leaves out Secure, while Path and SameSite
// fall back to "/" and Lax.
TEST(CookiesTest, AttributesFollowTheSettings) {
  struct Case {
    const char* name;
    CookieConfig cfg;
    const char* header;
  };
  const Case cases[] = {
      {"defaults", CookieConfig{}, "access_token=t; Path=/; Max-Age=900; HttpOnly; SameSite=Lax"},
      {"empty path is /", Cookie("", "", false, "Lax"), "access_token=t; Path=/; Max-Age=900; HttpOnly; SameSite=Lax"},
      {"own path", Cookie("", "/api", false, "Lax"), "access_token=t; Path=/api; Max-Age=900; HttpOnly; SameSite=Lax"},
      {"leading dot of the domain dropped", Cookie(".example.com", "/", false, "Lax"),
       "access_token=t; Path=/; Domain=example.com; Max-Age=900; HttpOnly; SameSite=Lax"},
      {"Strict", Cookie("", "/", false, "Strict"), "access_token=t; Path=/; Max-Age=900; HttpOnly; SameSite=Strict"},
      {"None", Cookie("", "/", true, "None"), "access_token=t; Path=/; Max-Age=900; HttpOnly; Secure; SameSite=None"},
      {"lower-case strict is Lax", Cookie("", "/", false, "strict"),
       "access_token=t; Path=/; Max-Age=900; HttpOnly; SameSite=Lax"},
      {"empty mode is Lax", Cookie("", "/", false, ""), "access_token=t; Path=/; Max-Age=900; HttpOnly; SameSite=Lax"},
      {"a path cannot end the header", Cookie("", "/a;b", false, "Lax"),
       "access_token=t; Path=/ab; Max-Age=900; HttpOnly; SameSite=Lax"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = testing::NewContext("POST", "/auth/login");
    SetAuthCookies(*c, tc.cfg, "t", "r", 900, 604800);
    auto values = testing::ResponseHeaderValues(*c, "Set-Cookie");
    // Stops the test before values[0] is read from an empty list; the remaining rows are then not
    // run.
    ASSERT_EQ(values.size(), 2u);
    // Compares the access cookie alone; for the refresh cookie the count above is enough here.
    EXPECT_EQ(values[0], tc.header);
  }
}

// Max-Age=0 makes a browser drop the cookie, but it finds the stored one by name, domain and path,
// so these must equal the ones used when it was set.
TEST(CookiesTest, ClearWritesBothEmptyWithMaxAgeZero) {
  auto c = testing::NewContext("POST", "/auth/logout");
  ClearAuthCookies(*c, Cookie("example.com", "/", true, "Strict"));
  EXPECT_EQ(testing::ResponseHeaderValues(*c, "Set-Cookie"),
            (std::vector<std::string>{
                "access_token=; Path=/; Domain=example.com; Max-Age=0; HttpOnly; Secure; SameSite=Strict",
                "refresh_token=; Path=/; Domain=example.com; Max-Age=0; HttpOnly; Secure; SameSite=Strict"}));
}

TEST(CookiesTest, ValuesAreEscapedAndReadBack) {
  const std::string token = "a b+c/d=e;f\"g\xC3\xA9";
  auto set = testing::NewContext("POST", "/auth/login");
  SetAuthCookies(*set, CookieConfig{}, token, "r", 900, 604800);
  const std::string header = testing::ResponseHeaderValues(*set, "Set-Cookie").at(0);
  // Form escaping: a space becomes "+", so a real "+" has to become %2B to stay distinct, and é
  // goes out as its two UTF-8 bytes. The token's own ";" becomes %3B, which is why the first ";"
  // in the header marks the end of the pair.
  EXPECT_EQ(header.substr(0, header.find(';')), "access_token=a+b%2Bc%2Fd%3De%3Bf%22g%C3%A9");

  const std::string pair = header.substr(0, header.find(';'));
  // The cookie in front shows that the token is found by name and not by position.
  auto get = testing::NewContext("GET", "/auth/me", {{"Cookie", "theme=dark; " + pair}});
  EXPECT_EQ(GetTokenFromCookie(*get, "access_token"), token);
}

// A missing header, a missing cookie, an empty value and a bad escape all read as an empty string,
// so a caller cannot tell them apart.
TEST(CookiesTest, ReadingTokens) {
  struct Case {
    const char* cookie_header;  // nullptr: no Cookie header
    const char* value;
  };
  const Case cases[] = {
      {nullptr, ""},
      {"other=1", ""},
      {"refresh_token=", ""},
      {"refresh_token=%zz", ""},  // not validly escaped
      {"refresh_token=a%2Bb", "a+b"},
      {"refresh_token=a+b", "a b"},
      {"access_token=x; refresh_token=rt", "rt"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cookie_header ? tc.cookie_header : "(none)");
    std::vector<HeaderField> headers;
    // For the nullptr row the list stays empty, so the request has no Cookie header at all, which
    // differs from an empty one.
    if (tc.cookie_header != nullptr) headers.push_back({"Cookie", tc.cookie_header});
    auto c = testing::NewContext("POST", "/auth/refresh", headers);
    EXPECT_EQ(GetTokenFromCookie(*c, "refresh_token"), tc.value);
  }
}

}  // namespace
}  // namespace tavok::interfaces::http
