// How the bytes of a request are read before any route judges them, through
// a real socket and the real route table: which targets reach which route,
// with and without a signed-in caller, and where a JSON body ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/utils/json_text.hpp"
#include "tests/support/envelope.hpp"
#include "tests/support/user_api_fixture.hpp"

namespace tavok::testing {
namespace {

class RequestReadingHTTPTest : public UserAPITest {};

// The spellings of a route's path: as sent, in absolute-form, without its
// leading slash, and with each of its slashes escaped in turn ("%2F" and
// "%2f"). An escaped slash is data of its segment: such a spelling reaches
// no route, or the one whose parameter takes that segment whole (listed by
// the caller in `by_parameter`).
struct TargetSpelling {
  std::string target;
  enum class Reaches { Route, Parameter, RouterMiss, BadRequest } reaches;
};

std::vector<TargetSpelling> TargetSpellingsOf(const std::string& path, const std::vector<std::string>& by_parameter) {
  using Reaches = TargetSpelling::Reaches;
  std::vector<TargetSpelling> out{
      {path, Reaches::Route}, {"http://127.0.0.1" + path, Reaches::Route}, {path.substr(1), Reaches::BadRequest}};
  for (const char* escaped : {"%2F", "%2f"}) {
    out.push_back({escaped + path.substr(1), Reaches::BadRequest});
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string target = path.substr(0, slash) + escaped + path.substr(slash + 1);
      const bool parameter = std::find(by_parameter.begin(), by_parameter.end(), target) != by_parameter.end();
      out.push_back({target, parameter ? Reaches::Parameter : Reaches::RouterMiss});
    }
  }
  return out;
}

// No escaped slash leads to the route it spells, nor past a login check:
// the route a target reaches answers with its own checks, and what the
// router answers is its plain 404 or 400.
TEST_F(RequestReadingHTTPTest, EveryTargetReachesTheRouteItsSegmentsNameOrNone) {
  const SignedIn root = NewAdministrator("root@example.com");
  const SignedIn bob = NewAccount("bob@example.com");
  const std::string link = "Zm9vYmFyYmF6cXV4LXF1dXgtY29yZ2VfZ3JhdWx0Z2F";

  struct Route {
    std::string path;
    int anonymous, user, admin;  // the route's own answer to each caller
    // Spellings whose segments name a route beside it, under the same
    // checks, with the escaped slash inside its parameter.
    std::vector<std::string> by_parameter;
    std::string parameter_answer;  // what the administrator reads there
  };
  const Route routes[] = {
      {"/health", 200, 200, 200, {}, ""},
      {"/auth/me", 401, 200, 200, {}, ""},
      {"/admin/settings/telegram/config",
       401,
       403,
       200,
       {"/admin/settings/telegram%2Fconfig", "/admin/settings/telegram%2fconfig"},
       R"("category":"telegram/config")"},
      // No such subscription, "<link>/clash" neither.
      {"/s/" + link + "/clash",
       404,
       404,
       404,
       {"/s/" + link + "%2Fclash", "/s/" + link + "%2fclash"},
       "subscription not found"},
  };
  for (const Route& route : routes) {
    for (const TargetSpelling& spelling : TargetSpellingsOf(route.path, route.by_parameter)) {
      const std::pair<const char*, const SignedIn*> callers[] = {
          {"anonymous", nullptr}, {"user", &bob}, {"admin", &root}};
      for (const auto& [who, caller] : callers) {
        SCOPED_TRACE(spelling.target + " as " + who);
        const auto r = caller != nullptr ? As(*caller, "GET", spelling.target) : Call("GET", spelling.target);
        const int own = caller == nullptr ? route.anonymous : caller == &bob ? route.user : route.admin;
        switch (spelling.reaches) {
          case TargetSpelling::Reaches::Route:
            EXPECT_EQ(r.status, own);
            EXPECT_NE(r.body, "404 page not found");
            break;
          case TargetSpelling::Reaches::Parameter:
            EXPECT_EQ(r.status, own);
            if (caller == &root) {
              EXPECT_NE(r.body.find(route.parameter_answer), std::string::npos) << r.body;
            }
            break;
          case TargetSpelling::Reaches::RouterMiss:
            EXPECT_EQ(r.status, 404);
            EXPECT_EQ(r.body, "404 page not found");
            break;
          case TargetSpelling::Reaches::BadRequest:
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.body, "400 Bad Request");
            break;
        }
      }
    }
  }

  // "*" is a target for OPTIONS alone, which CORS answers.
  EXPECT_EQ(Call("GET", "*").status, 400);
  const auto options = Call("OPTIONS", "*");
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(options.Header("Access-Control-Max-Age"), "86400");
}

// A body is one JSON value and nothing after it but blanks; a NUL byte is
// no end. The login route refuses anything else as any malformed body, in
// its binder's words, and signs no one in.
TEST_F(RequestReadingHTTPTest, ALoginBodyEndsWhereItsValueEnds) {
  ASSERT_EQ(Register("carl@example.com").status, 201);
  const std::string body = R"({"email":"carl@example.com","password":"Secret123"})";
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::string text;
    std::string refusal;  // empty: signed in
  };
  const Case cases[] = {
      {"the value alone", body, ""},
      {"blanks after it", body + " \r\n\t", ""},
      {"a NUL after it", body + nul, "invalid character '\\x00' at offset 51"},
      {"a NUL, then text", body + nul + "{{{{ not json at all", "invalid character '\\x00' at offset 51"},
      {"a NUL, then nesting", body + "}" + nul + std::string(65, '{'), "JSON nests deeper than 64 levels"},
      {"blanks, then a NUL", body + " " + nul, "invalid character '\\x00' at offset 52"},
      {"text after it", body + " garbage", "invalid character 'g' at offset 52"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same verdict as the parser every other reader of outside JSON
    // trusts.
    EXPECT_EQ(shared::utils::ParseUntrustedJSON(c.text).is_discarded(), !c.refusal.empty());
    const auto r = Call("POST", "/auth/login", c.text);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(SetCookies(r).size(), 2u);
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, Refusal(c.refusal));
      EXPECT_TRUE(SetCookies(r).empty());
    }
  }
}

}  // namespace
}  // namespace tavok::testing
