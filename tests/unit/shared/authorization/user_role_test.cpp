/*
 * Checks that a role keeps the text it was built from and that only the exact lowercase words
 * count: "Admin" and "admin " are neither valid nor admin.
 */
#include "internal/shared/authorization/user_role.hpp"

#include <gtest/gtest.h>

namespace tavok::shared::authorization {
namespace {

TEST(UserRoleTest, ExactCaseSensitiveValues) {
  struct Case {
    const char* text;
    bool admin;
    bool valid;
  };
  const Case cases[] = {
      {"admin", true, true},  {"user", false, true}, {"Admin", false, false},
      {"USER", false, false}, {"", false, false},    {"admin ", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    // Construction accepts unknown text; IsValid is what turns it down.
    UserRole role{std::string(tc.text)};
    EXPECT_EQ(role.String(), tc.text);
    EXPECT_EQ(role.IsAdmin(), tc.admin);
    EXPECT_EQ(role.IsValid(), tc.valid);
  }
  EXPECT_EQ(UserRole::Admin().String(), "admin");
  EXPECT_EQ(UserRole::User().String(), "user");
}

}  // namespace
}  // namespace tavok::shared::authorization
