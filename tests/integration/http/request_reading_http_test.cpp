// How the bytes of a request are read before any route judges them, through
// a real socket and the real route table: which targets reach which route,
// with and without a signed-in caller, and where a JSON body ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/utils/json_text.hpp"
#include "tests/support/envelope.hpp"
#include "tests/support/user_api_fixture.hpp"

namespace tavok::testing {
namespace {

class RequestReadingHTTPTest : public UserAPITest {};

// The spellings of a route's path: as sent, with each of its slashes
// escaped in turn ("%2F" and "%2f"), without its leading slash, and in
// absolute-form.
struct TargetSpelling {
  std::string target;
  enum class Reaches { Route, RouterMiss, BadRequest } reaches;
};

std::vector<TargetSpelling> TargetSpellingsOf(const std::string& path) {
  std::vector<TargetSpelling> out{{path, TargetSpelling::Reaches::Route},
                                  {"http://127.0.0.1" + path, TargetSpelling::Reaches::Route},
                                  {path.substr(1), TargetSpelling::Reaches::BadRequest}};
  for (const char* escaped : {"%2F", "%2f"}) {
    out.push_back({escaped + path.substr(1), TargetSpelling::Reaches::BadRequest});
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      out.push_back({path.substr(0, slash) + escaped + path.substr(slash + 1), TargetSpelling::Reaches::RouterMiss});
    }
  }
  return out;
}

// An escaped slash leads to no route: not to the route it spells, nor past
// a login check to another. What a route answers is its own (its login
// check included); what the router answers is its plain 404 or 400.
TEST_F(RequestReadingHTTPTest, EveryTargetReachesTheRouteItsSegmentsNameOrNone) {
  const SignedIn root = NewAdministrator("root@example.com");
  const SignedIn bob = NewAccount("bob@example.com");
  const std::string link = "Zm9vYmFyYmF6cXV4LXF1dXgtY29yZ2VfZ3JhdWx0Z2F";

  struct Route {
    std::string path;
    int anonymous, user, admin;  // the route's own answer to each caller
  };
  const Route routes[] = {
      {"/health", 200, 200, 200},
      {"/auth/me", 401, 200, 200},
      {"/admin/settings/telegram/config", 401, 403, 200},
      {"/s/" + link + "/clash", 404, 404, 404},  // no such subscription
  };
  for (const Route& route : routes) {
    for (const TargetSpelling& spelling : TargetSpellingsOf(route.path)) {
      const std::pair<const char*, const SignedIn*> callers[] = {
          {"anonymous", nullptr}, {"user", &bob}, {"admin", &root}};
      for (const auto& [who, caller] : callers) {
        SCOPED_TRACE(spelling.target + " as " + who);
        const auto r = caller != nullptr ? As(*caller, "GET", spelling.target) : Call("GET", spelling.target);
        switch (spelling.reaches) {
          case TargetSpelling::Reaches::Route:
            EXPECT_EQ(r.status, caller == nullptr ? route.anonymous : caller == &bob ? route.user : route.admin);
            EXPECT_NE(r.body, "404 page not found");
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
