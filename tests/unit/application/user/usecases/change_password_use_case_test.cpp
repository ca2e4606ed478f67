/*
 * Runs the password change against fake repositories and a fake hasher, and checks which refusal
 * comes out, which hash is stored and which sessions survive. The fixture starts from an account
 * with a password, two failed logins and two sessions. Change puts a request through validation
 * and then execution and turns the result into one string, which the tests compare before they
 * read the account back from the repository.
 */
#include "internal/application/user/usecases/change_password_use_case.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/user_fakes.hpp"

namespace tavok::application::user {
namespace {

namespace vo = domain::user::valueobjects;

class ChangePasswordTest : public ::testing::Test {
 protected:
  ChangePasswordTest() {
    user_ = domain::user::NewUser(vo::NewEmail("c@example.com"), vo::NewName("Chan Ge"),
                                  [] { return shared::id::NewUserID(); });
    user_->SetPassword(vo::NewPassword("Secret123"), hasher_);
    // Gives the failure counter a value other than zero, so a test can tell whether a password
    // change touches it.
    for (int i = 0; i < 2; ++i) user_->RecordFailedLogin();
    users_->Create(ctx_, *user_);
    for (const char* id : {"s1", "s2"}) {
      domain::user::Session s;
      s.ID = id;
      s.UserID = user_->ID();
      sessions_->Create(ctx_, s);
    }
  }

  // The refusal as "<status> <message>", or "ok".
  std::string Change(ChangePasswordRequest req, std::uint64_t user_id = 0) {
    try {
      // Validation returns its refusal while Execute throws; throwing the returned one sends both
      // through the same handlers.
      if (auto refusal = uc_.ValidateRequest(req)) throw *refusal;
      // An id of 0 selects the fixture's account, so only other values, such as 999, reach Execute
      // as given.
      uc_.Execute(ctx_, user_id ? user_id : user_->ID(), req);
      return "ok";
    } catch (const shared::errors::AppError& e) {
      return std::to_string(e.Code()) + " " + e.Message();
    } catch (const std::exception& e) {
      return std::string("plain ") + e.what();
    }
  }

  shared::Context ctx_ = shared::Context::Background();
  testing::FakeHasher hasher_;
  std::shared_ptr<testing::FakeUserRepository> users_ = std::make_shared<testing::FakeUserRepository>();
  std::shared_ptr<testing::FakeSessionRepository> sessions_ = std::make_shared<testing::FakeSessionRepository>();
  ChangePasswordUseCase uc_{users_, sessions_, std::make_shared<testing::FakeHasher>(), testing::QuietLogger()};
  domain::user::UserPtr user_;
};

// Each row gets past the checks that refuse the rows above it, so its message shows which check
// comes next. "Short1", for example, is not empty but has only six characters.
TEST_F(ChangePasswordTest, RefusalsInOrder) {
  struct Case {
    ChangePasswordRequest req;
    std::uint64_t user_id;
    std::string want;
  } cases[] = {
      {{"", "", false}, 0, "400 old password is required"},
      {{"Secret123", "", false}, 0, "400 new password is required"},
      {{"Secret123", "Short1", false}, 0, "400 new password must be at least 8 characters long"},
      {{"Secret123", "Secret123", false}, 0, "400 new password must be different from old password"},
      {{"Secret123", "Another123", false}, 999, "404 user not found"},
      {{"nodigitsatall", "Another123", false}, 0, "400 invalid old password format"},
      {{"Secret123", "onlyletters", false}, 0, "400 invalid new password: "},
      {{"Wrong12345", "Another123", false}, 0, "400 old password is incorrect"},
  };
  for (const auto& c : cases) {
    const std::string got = Change(c.req, c.user_id);
    // rfind from position 0 tests for a prefix, which lets the "invalid new password" row leave
    // out the detail after the colon.
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.req.OldPassword << " -> " << c.req.NewPassword << ": " << got;
  }
  EXPECT_EQ(users_->Stored(user_->ID())->GetAuthData().PasswordHash.value_or(""), "hash:Secret123");
}

TEST_F(ChangePasswordTest, LogoutOfAllDevicesIsOptionalAndTheLockCounterStays) {
  ASSERT_EQ(Change({"Secret123", "Another123", false}), "ok");
  EXPECT_EQ(sessions_->Rows().size(), 2u);
  const auto stored = users_->Stored(user_->ID());
  EXPECT_EQ(stored->GetAuthData().PasswordHash.value_or(""), "hash:Another123");
  EXPECT_EQ(stored->GetAuthData().FailedLoginAttempts, 2);

  // Starting from "Another123" also proves that the first change took effect.
  ASSERT_EQ(Change({"Another123", "Third12345", true}), "ok");
  EXPECT_TRUE(sessions_->Rows().empty());
}

TEST_F(ChangePasswordTest, AnAccountWithoutPasswordIsToldSo) {
  auto oauth_only = domain::user::NewUser(vo::NewEmail("o@example.com"), vo::NewName("O Auth"),
                                          [] { return shared::id::NewUserID(); });
  users_->Create(ctx_, *oauth_only);
  // The request itself is valid, so the refusal comes from the stored account having no hash.
  EXPECT_EQ(Change({"Secret123", "Another123", false}, oauth_only->ID()), "400 user has no password set");
}

}  // namespace
}  // namespace tavok::application::user
