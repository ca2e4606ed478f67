/*
 * Exercises the user handler's probe endpoints and the parsers that turn a request into listing
 * parameters or a user ID. The parsers report bad input by throwing AppError, which Refusal
 * flattens into "code message" text so that accepted and refused inputs fit in one table. No user
 * is looked up; what is checked is the parsed value or the refusal.
 */
#include "internal/interfaces/http/handlers/user_handler.hpp"

#include <string>

#include <gtest/gtest.h>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/version/version.hpp"
#include "tests/support/http_fixtures.hpp"
#include "tests/support/logs.hpp"

namespace tavok::interfaces::http::handlers {
namespace {

TEST(UserHandlerTest, ProbesAnswerBareObjects) {
  UserHandler h(testing::QuietLogger());
  auto health = testing::NewContext("GET", "/health");
  h.HealthCheck(*health);
  EXPECT_EQ(health->StatusCode(), 200);
  EXPECT_EQ(health->ResponseBody(), R"({"status":"healthy","service":"tavok"})");

  auto version = testing::NewContext("GET", "/version");
  h.Version(*version);
  EXPECT_EQ(version->StatusCode(), 200);
  // The expected body is built from Current(), so the test holds for whatever version is built in.
  EXPECT_EQ(version->ResponseBody(), R"({"version":")" + std::string(shared::version::Current()) + R"("})");
}

// The refusal of a parse, or "ok".
template <typename Fn>
std::string Refusal(Fn fn) {
  // Only AppError is turned into text; an exception of another type leaves the helper and fails
  // the test.
  try {
    fn();
    return "ok";
  } catch (const shared::errors::AppError& e) {
    return std::to_string(e.Code()) + " " + e.Message();
  }
}

// An oversized page_size is lowered to 100 as long as the number can be read: 500 and
// 9223372036854775807 both give 100, while twenty nines are refused. A page is never lowered:
// 2147483647 passes and 2147483648 is refused. %2B2 decodes to "+2", so a leading plus sign is
// accepted.
TEST(UserHandlerTest, ListQueryPagingIsCheckedWithoutOverflow) {
  struct Case {
    const char* query;
    std::string want;  // "ok page/size" or the refusal
  } cases[] = {
      {"", "ok 1/20"},
      {"page=3&page_size=500", "ok 3/100"},
      {"page=%2B2", "ok 2/20"},
      {"page=0", "400 Invalid page parameter"},
      {"page=abc", "400 Invalid page parameter"},
      {"page=", "400 Invalid page parameter"},
      {"page=1.5", "400 Invalid page parameter"},
      {"page=-1", "400 Invalid page parameter"},
      {"page_size=-5", "400 Invalid page_size parameter"},
      {"page_size=0", "400 Invalid page_size parameter"},
      // Pages whose first row could not be counted: refused, never wrapped.
      {"page=9223372036854775807", "400 Invalid page parameter"},
      {"page=9223372036854775808", "400 Invalid page parameter"},
      {"page=2147483648", "400 Invalid page parameter"},
      {"page=2147483647&page_size=100", "ok 2147483647/100"},
      {"page_size=99999999999999999999", "400 Invalid page_size parameter"},
      {"page_size=9223372036854775807", "ok 1/100"},
  };
  for (const auto& c : cases) {
    auto ctx = testing::NewContext("GET", std::string("/users?") + c.query);
    // Declared outside the lambda so the parsed values outlive the call. After a refusal it still
    // holds its defaults, which is why the next step reads it only on "ok".
    application::user::ListUsersRequest req;
    std::string got = Refusal([&] { req = ParseListUsersRequest(*ctx); });
    if (got == "ok") got += " " + std::to_string(req.Page) + "/" + std::to_string(req.PageSize);
    EXPECT_EQ(got, c.want) << c.query;
  }

  auto ctx = testing::NewContext("GET", "/users?email=a%25&name=Bo&status=active&role=admin&order_by=EMAIL&order=asc");
  const auto req = ParseListUsersRequest(*ctx);
  // The query value is percent-decoded once, a%25 to a%, and the percent sign is passed on as
  // ordinary text.
  EXPECT_EQ(req.Email, "a%");
  EXPECT_EQ(req.Name, "Bo");
  EXPECT_EQ(req.Status, "active");
  EXPECT_EQ(req.Role, "admin");
  EXPECT_EQ(req.OrderBy, "EMAIL") << "the sort field is the listing's to check";
  EXPECT_EQ(req.Order, "asc");
}

TEST(UserHandlerTest, PathUserIdsNeedTheirPrefix) {
  struct Case {
    const char* id;
    std::string want;
  } cases[] = {
      {"", "400 User ID is required"},           {"usr_", "400 Invalid user ID format"},
      {"42", "400 Invalid user ID format"},      {"plan_abcdef", "400 Invalid user ID format"},
      {"USR_abc", "400 Invalid user ID format"}, {"usr_x", "ok"},
  };
  for (const auto& c : cases) {
    auto ctx = testing::NewContext("GET", "/users/x");
    // The ID under test is supplied as the route parameter; the request path is the same
    // "/users/x" in each case and plays no part in the result. The prefix is case-sensitive and
    // needs at least one character after it, so "usr_" is refused and "usr_x" passes.
    ctx->Reset({}, "/users/:id", {{"id", c.id}});
    EXPECT_EQ(Refusal([&] { ParseUserID(*ctx); }), c.want) << "'" << c.id << "'";
  }
}

}  // namespace
}  // namespace tavok::interfaces::http::handlers
