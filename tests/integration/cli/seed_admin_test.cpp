// Administrator seeding against the real user store.
#include "internal/interfaces/cli/server/seed_admin.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/infrastructure/auth/bcrypt_password_hasher.hpp"
#include "internal/infrastructure/repository/user_repository.hpp"
#include "internal/shared/config/config.hpp"
#include "tests/support/http_fixtures.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::interfaces::cli::server {
namespace {

// Runs SeedAdminUser against a migrated database and checks both the account it stores and the log
// records it writes. A test builds its settings with AdminConfig, hands them to the fixture's
// Seed, and reads the result back through the same repository that the seeding used. The log
// capture belongs to the fixture, so records from several Seed calls in one test add up, and a
// count covers the whole test so far. Refusals surface as exceptions, whose texts are compared in
// full.
shared::config::Config AdminConfig(std::string email, std::string password, std::string name = "Admin") {
  shared::config::Config cfg;
  cfg.Admin.Email = std::move(email);
  cfg.Admin.Password = std::move(password);
  cfg.Admin.Name = std::move(name);
  return cfg;
}

domain::user::ListFilter PageOf(int page, int page_size) {
  domain::user::ListFilter f;
  f.Page = page;
  f.PageSize = page_size;
  return f;
}

class SeedAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    // The database comes first because the repository is built on its handle. Members are
    // destroyed in reverse order of declaration, so users_ is released before store_; keep that
    // order when adding members.
    store_ = std::make_unique<testing::MigratedDatabase>("seed");
    users_ = std::make_shared<infrastructure::repository::UserRepository>(store_->DB(), testing::QuietLogger());
  }

  void Seed(const shared::config::Config& cfg) { SeedAdminUser(cfg, *users_, hasher_, logs_.Logger()); }

  std::int64_t UserCount() { return users_->List(ctx_, PageOf(1, 10)).Total; }

  testing::LogCapture logs_;
  const infrastructure::auth::BcryptPasswordHasher hasher_{4};
  shared::Context ctx_ = shared::Context::Background();
  std::unique_ptr<testing::MigratedDatabase> store_;
  std::shared_ptr<infrastructure::repository::UserRepository> users_;
};

TEST_F(SeedAdminTest, CreatesAnActiveAdministratorWithTheConfiguredPassword) {
  // The address is given in mixed case and looked up in lower case below: the stored form is
  // normalized, while the log record keeps the spelling from the settings.
  Seed(AdminConfig("Owner@Example.com", "correct horse 1", "Site Owner"));

  auto admin = users_->GetByEmail(ctx_, "owner@example.com");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->Email().String(), "owner@example.com");
  EXPECT_EQ(admin->Name().String(), "Site Owner");
  EXPECT_EQ(admin->Role().String(), "admin");
  EXPECT_EQ(admin->Status().String(), "active");
  EXPECT_NO_THROW(admin->VerifyPassword("correct horse 1", hasher_));
  EXPECT_ANY_THROW(admin->VerifyPassword("correct horse 2", hasher_));

  EXPECT_EQ(logs_.WithMessage("creating initial admin user").size(), 1u);
  auto done = logs_.WithMessage("admin user created successfully");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["email"], "Owner@Example.com");
  EXPECT_EQ(done[0]["id"], admin->ID());

  // A second start finds the account and leaves it alone.
  Seed(AdminConfig("owner@example.com", "a different one 2"));
  EXPECT_EQ(UserCount(), 1);
  // The account is read again by ID, because the earlier object would still accept the old
  // password even if the row had been overwritten.
  EXPECT_NO_THROW(users_->GetByID(ctx_, admin->ID())->VerifyPassword("correct horse 1", hasher_));
  EXPECT_EQ(logs_.WithMessage("admin user already exists").size(), 1u);
}

TEST_F(SeedAdminTest, SkipsUnlessBothEmailAndPasswordAreSet) {
  struct Case {
    const char* name;
    shared::config::Config cfg;
  };
  const Case cases[] = {
      {"e-mail only", AdminConfig("owner@example.com", "")},
      {"password only", AdminConfig("", "correct horse 1")},
      {"neither", AdminConfig("", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records stay in the capture across the loop, so the check is on growth by one: 0 to 1, 1 to
    // 2, then 2 to 3.
    const auto before = logs_.WithMessage("admin config not provided, skipping admin user creation").size();
    EXPECT_NO_THROW(Seed(c.cfg));
    EXPECT_EQ(logs_.WithMessage("admin config not provided, skipping admin user creation").size(), before + 1);
  }
  EXPECT_EQ(UserCount(), 0);
}

TEST_F(SeedAdminTest, AnExistingAccountWithTheAddressKeepsItsRoleStatusAndPassword) {
  auto member = testing::NewTestUser("owner@example.com", "Plain Member");
  // An inactive member without a password differs from a seeded administrator in role, status and
  // password, so overwriting one of them would show.
  member->Deactivate("");
  users_->Create(ctx_, *member);

  Seed(AdminConfig("OWNER@example.com", "correct horse 1"));

  auto after = users_->GetByID(ctx_, member->ID());
  EXPECT_EQ(after->Role().String(), "user");
  EXPECT_EQ(after->Status().String(), "inactive");
  EXPECT_FALSE(after->HasPassword());
  EXPECT_EQ(after->Version(), member->Version());
  EXPECT_EQ(UserCount(), 1);
  auto exists = logs_.WithMessage("admin user already exists");
  ASSERT_EQ(exists.size(), 1u);
  EXPECT_EQ(exists[0]["email"], "OWNER@example.com");
}

TEST_F(SeedAdminTest, AnEmptyNameSeedsAdmin) {
  // The empty name is passed explicitly, since AdminConfig's own default is also Admin and would
  // hide a missing fallback in the seeding.
  Seed(AdminConfig("owner@example.com", "correct horse 1", ""));
  auto admin = users_->GetByEmail(ctx_, "owner@example.com");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->Name().String(), "Admin");
}

TEST_F(SeedAdminTest, RefusedSettingsNameTheFailedStepAndCreateNothing) {
  struct Case {
    const char* name;
    shared::config::Config cfg;
    std::string error;
  };
  // Each row breaks one rule: "short1" has a digit but only 6 characters, while "no digits here"
  // has 14 characters and no digit.
  const Case cases[] = {
      {"password too short", AdminConfig("owner@example.com", "short1"),
       "invalid admin password: password must be at least 8 characters long"},
      {"password without a digit", AdminConfig("owner@example.com", "no digits here"),
       "invalid admin password: password must contain at least one number"},
      {"bad address", AdminConfig("owner at example.com", "correct horse 1"),
       "invalid admin email: invalid email format: owner at example.com (only ASCII characters allowed: a-z, 0-9, . _ "
       "% + -)"},
      {"bad name", AdminConfig("owner@example.com", "correct horse 1", "X"),
       "invalid admin name: name must be at least 2 characters long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Seed(c.cfg);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  EXPECT_EQ(UserCount(), 0);
}

TEST_F(SeedAdminTest, AnUnreachableStoreFailsTheInsert) {
  // With the handle closed both the lookup and the insert fail. The expected text names the
  // insert, which shows that the seeding went on past the failed lookup.
  store_->DB()->Close();
  try {
    Seed(AdminConfig("owner@example.com", "correct horse 1"));
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "failed to save admin user: failed to create user: sql: database is closed");
  }
  EXPECT_EQ(logs_.WithMessage("creating initial admin user").size(), 1u) << "a failed lookup counts as not found";
}

}  // namespace
}  // namespace tavok::interfaces::cli::server
