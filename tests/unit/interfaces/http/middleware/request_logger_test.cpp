/*
 * Checks the one "HTTP request completed" record that the Logger middleware writes for each
 * request. Every test runs a small chain with Logger first and a handler that sets the outcome,
 * then reads the record back from a LogCapture. The outcome shows up as the level taken from the
 * status, the errors the handler left on the context and the request's own fields. The longest
 * test covers how credentials are masked in the logged path and query.
 */
#include "internal/interfaces/http/middleware/request_logger.hpp"

#include <string>

#include <gtest/gtest.h>

#include "internal/interfaces/http/middleware/redact.hpp"
#include "tests/support/http_fixtures.hpp"

namespace tavok::interfaces::http::middleware {
namespace {

TEST(RequestLoggerTest, LevelFollowsStatus) {
  // The pairs sit on both sides of each border: 399 is still INFO and 400 WARN, 499 is still WARN
  // and 500 ERROR.
  const std::pair<int, const char*> cases[] = {{200, "INFO"},  {204, "INFO"}, {301, "INFO"}, {399, "INFO"},
                                               {400, "WARN"},  {404, "WARN"}, {429, "WARN"}, {499, "WARN"},
                                               {500, "ERROR"}, {503, "ERROR"}};
  for (const auto& [status, level] : cases) {
    SCOPED_TRACE(status);
    testing::LogCapture logs;
    auto c = testing::NewContext("GET", "/x");
    testing::RunChain(*c, {Logger(logs.Logger()), [s = status](Context& ctx) { ctx.String(s, "x"); }});
    auto records = logs.WithMessage("HTTP request completed");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["level"], level);
  }
}

TEST(RequestLoggerTest, RecordFields) {
  testing::LogCapture logs;
  auto c = testing::NewContext("POST", "/auth/login?next=%2Fhome", {{"User-Agent", "curl/8.0"}});
  c->SetClientIP("198.51.100.7");
  testing::RunChain(*c, {Logger(logs.Logger()), [](Context& ctx) { ctx.String(201, "ok"); }});
  auto records = logs.WithMessage("HTTP request completed");
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r["method"], "POST");
  // Path and query are logged together and as sent: "%2F" stays escaped, and a query name that is
  // not sensitive keeps its value.
  EXPECT_EQ(r["path"], "/auth/login?next=%2Fhome");
  EXPECT_EQ(r["status"], 201);
  // Only the type is checked, since the time taken differs from run to run.
  EXPECT_TRUE(r["latency"].is_number_integer());
  EXPECT_EQ(r["client_ip"], "198.51.100.7");
  EXPECT_EQ(r["user_agent"], "curl/8.0");
  // Without recorded errors the key is left out altogether, not written as an empty string.
  EXPECT_FALSE(r.contains("error"));
}

TEST(RequestLoggerTest, RecordedErrorsAreLogged) {
  testing::LogCapture logs;
  auto c = testing::NewContext("GET", "/nodes/events");
  // The handler writes no answer and only records errors; Logger must still write its record, with
  // the errors joined by "; " in the order they were added.
  testing::RunChain(*c, {Logger(logs.Logger()), [](Context& ctx) {
                           ctx.AddError("write: broken pipe");
                           ctx.AddError("second");
                         }});
  auto records = logs.WithMessage("HTTP request completed");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["error"], "write: broken pipe; second");
  // A missing User-Agent gives an empty field, unlike the error key, which disappears when there
  // is nothing to say.
  EXPECT_EQ(records[0]["user_agent"], "");
}

TEST(RequestLoggerTest, CredentialsInURLsAreRedacted) {
  // An issued link token: 43 characters of [A-Za-z0-9_-].
  const std::string t = "Zm9vYmFyYmF6cXV4LXF1dXgtY29yZ2VfZ3JhdWx0Z2F";
  // Two rules work together on the path. After a segment "s" everything up to the query becomes
  // one "*", provided something follows its slash: "/s//" is masked but "/s/" is not. Elsewhere a
  // run of 32 or more token characters is masked wherever it stands, so 31 letters stay, 32 go,
  // and the "." of ".png" ends the run. In the query the names are compared after decoding, so
  // "tok%65n" counts as token, yet is logged as it was spelt.
  const std::pair<std::string, std::string> cases[] = {
      {"/ws/node-agent?token=abc123", "/ws/node-agent?token=*"},
      {"/a?x=1&token=abc&y=2&token=def", "/a?x=1&token=*&y=2&token=*"},
      {"/a?token", "/a?token=*"},
      {"/a?tok%65n=abc&tokens=keep", "/a?tok%65n=*&tokens=keep"},
      // The provider's one-time code and the sign-in's state on the OAuth
      // callback sign a browser in.
      {"/auth/oauth/github/callback?code=9f8e7d&state=c3RhdGU%3D", "/auth/oauth/github/callback?code=*&state=*"},
      {"/auth/oauth/google/callback?error=access_denied&state=abc",
       "/auth/oauth/google/callback?error=access_denied&state=*"},
      {"/a?codes=keep&statement=keep", "/a?codes=keep&statement=keep"},
      // The link routes: all after the "s" segment, however short.
      {"/s/Zm9vYmFyYmF6", "/s/*"},
      {"/s/" + t + "/clash", "/s/*"},
      {"/s/Zm9vYmFyYmF6/sip008?flag=1", "/s/*?flag=1"},
      {"/s/Zm9vYmFyYmF6?token=abc", "/s/*?token=*"},
      {"//s/Zm9vYmFyYmF6", "//s/*"},
      {"/%73/Zm9vYmFyYmF6", "/%73/*"},
      {"/x/s/abc", "/x/s/*"},
      {"/s/s/abc", "/s/*"},
      {"/s//", "/s/*"},
      // A link mistyped: "\" for "/" (a browser sends it as "/"), no "/",
      // another first segment, an escaped slash read apart by a proxy.
      {"/s\\" + t, "/s\\*"},
      {"/s" + t, "/*"},
      {"/sub/" + t, "/sub/*"},
      {"/s/" + t.substr(0, 20) + "%2F" + t.substr(20), "/s/*"},
      {"/s%2F" + t + "/v2ray", "/s%2F*/v2ray"},
      {"/S/" + t, "/S/*"},
      {"/./s/" + t, "/./s/*"},
      {"/s;x/" + t + ";v=1/clash", "/s;x/*;v=1/clash"},
      // Escapes of token characters count as what they stand for.
      {"/x/" + t.substr(0, 10) + "%59%6d" + t.substr(12), "/x/*"},
      // Shorter runs are any path's words.
      {"/x/" + std::string(31, 'a'), "/x/" + std::string(31, 'a')},
      {"/x/" + std::string(32, 'a') + ".png", "/x/*.png"},
      {"/subscriptions/sub_1", "/subscriptions/sub_1"},
      {"/ss/abc", "/ss/abc"},
      {"/s", "/s"},
      {"/s/", "/s/"},
      {"/users", "/users"},
  };
  for (const auto& [target, logged] : cases) {
    SCOPED_TRACE(target);
    testing::LogCapture logs;
    auto c = testing::NewContext("GET", target);
    testing::RunChain(*c, {Logger(logs.Logger()), [](Context& ctx) { ctx.String(200, ""); }});
    auto records = logs.WithMessage("HTTP request completed");
    ASSERT_EQ(records.size(), 1u);
    // Compares the whole field, so a case fails both when a secret stays and when harmless text
    // around it is lost.
    EXPECT_EQ(records[0]["path"], logged);
  }
}

}  // namespace
}  // namespace tavok::interfaces::http::middleware
