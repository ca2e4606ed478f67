/*
 * Runs the admin gate between a step that stores a role in the request context and a handler that
 * records whether it was reached. The gate reads what the earlier step left under "user_role", so
 * it must come after whatever sets the role. A refusal has to show in three ways: the handler does
 * not run, the reply is a 403 with a fixed body, and the chain is aborted.
 */
#include "internal/interfaces/http/middleware/admin.hpp"

#include <any>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "internal/shared/authorization/user_role.hpp"
#include "tests/support/http_fixtures.hpp"

namespace tavok::interfaces::http::middleware {
namespace {

// The stored type matters as well as the text: "admin" passes as a std::string or as a UserRole,
// but the same letters stored as a bare literal are refused.
TEST(RequireAdminTest, OnlyTheExactAdminRolePasses) {
  struct Case {
    const char* name;
    std::function<void(Context&)> set_role;
    bool passes;
  };
  const Case cases[] = {
      {"admin", [](Context& c) { c.Set("user_role", std::string("admin")); }, true},
      {"typed admin role", [](Context& c) { c.Set("user_role", shared::authorization::UserRole::Admin()); }, true},
      {"capital A", [](Context& c) { c.Set("user_role", std::string("Admin")); }, false},
      {"user", [](Context& c) { c.Set("user_role", std::string("user")); }, false},
      {"empty", [](Context& c) { c.Set("user_role", std::string()); }, false},
      {"absent", [](Context&) {}, false},
      {"not text", [](Context& c) { c.Set("user_role", 1); }, false},
      {"C string", [](Context& c) { c.Set("user_role", "admin"); }, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = testing::NewContext("GET", "/users");
    bool handler_ran = false;
    testing::RunChain(*c, {[&](Context& ctx) { tc.set_role(ctx); }, RequireAdmin,
                           [&](Context& ctx) {
                             handler_ran = true;
                             ctx.String(200, "ok");
                           }});
    EXPECT_EQ(handler_ran, tc.passes);
    if (tc.passes) {
      EXPECT_EQ(c->StatusCode(), 200);
    } else {
      EXPECT_EQ(c->StatusCode(), 403);
      EXPECT_EQ(c->ResponseBody(), R"({"error":"admin access required"})");
      EXPECT_TRUE(c->IsAborted());
    }
  }
}

}  // namespace
}  // namespace tavok::interfaces::http::middleware
