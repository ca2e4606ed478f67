// The administrator check over the real user store.
#include "internal/infrastructure/adapters/user_role_checker_adapter.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "internal/infrastructure/repository/user_repository.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::infrastructure::adapters {
namespace {

using shared::authorization::UserRole;

// Stores an administrator, a suspended administrator and an ordinary user, then asks the checker
// about each by id. The checker reads through the same repository the users were created with, so
// the answers come from stored rows. Closing the database comes last, because no lookup works
// after it.
TEST(UserRoleCheckerAdapterTest, AnswersFromTheStoredRoleWhateverTheStatus) {
  TAVOK_REQUIRE_SERVICES();
  testing::MigratedDatabase store("rolecheck");
  auto users = std::make_shared<repository::UserRepository>(store.DB(), testing::QuietLogger());
  const UserRoleCheckerAdapter checker(users);
  const auto ctx = shared::Context::Background();

  auto admin = testing::NewTestUser("admin@example.com");
  admin->SetRole(UserRole::Admin());
  users->Create(ctx, *admin);
  auto suspended_admin = testing::NewTestUser("suspended@example.com");
  suspended_admin->SetRole(UserRole::Admin());
  suspended_admin->Suspend("on leave");
  users->Create(ctx, *suspended_admin);
  auto member = testing::NewTestUser("member@example.com");
  users->Create(ctx, *member);

  struct Case {
    const char* name;
    std::uint64_t id;
    bool want;
  };
  // An unknown id is answered with false, not with an error; suspension doesn't take the role
  // away.
  const Case cases[] = {
      {"administrator", admin->ID(), true},
      {"suspended administrator", suspended_admin->ID(), true},
      {"ordinary user", member->ID(), false},
      {"no such user", 987654, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checker.IsAdmin(ctx, c.id), c.want);
  }

  // The same id answered true above, so only the failed lookup can change the outcome: it must
  // throw, since a plain false would hide the failure.
  store.DB()->Close();
  try {
    checker.IsAdmin(ctx, admin->ID());
    FAIL() << "a failed lookup answered";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "failed to get user: sql: database is closed");
  }
}

}  // namespace
}  // namespace tavok::infrastructure::adapters
