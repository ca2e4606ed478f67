/*
 * Redeems password reset tokens and checks that a success changes everything at once while a
 * refusal changes nothing. Each test starts from an account that is locked, holds a fresh token
 * and has two sessions, so a reset has something to undo in each of these places. Reset() returns
 * "ok" or the error text, and the tests then read the account, the sessions and the mails back
 * from the fakes.
 */
#include "internal/application/user/usecases/reset_password_use_case.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/domain/user/session.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/user_fakes.hpp"

namespace tavok::application::user {
namespace {

using namespace std::chrono_literals;
namespace vo = domain::user::valueobjects;

// A locked password account with two signed-in devices and a fresh reset
// token.
class ResetPasswordTest : public ::testing::Test {
 protected:
  // The lock and the token are put on the account before Create, so that the stored row carries
  // both.
  void SetUp() override {
    auto ada = testing::NewTestUserForFakes("ada@example.com", "Ada Lovelace");
    ada->SetPassword(vo::NewPassword("Secret123"), *hasher_);
    for (int i = 0; i < 5; ++i) ada->RecordFailedLogin();
    // A fatal failure in SetUp keeps gtest from running the test body, so no test can pass on an
    // account that was never locked.
    ASSERT_TRUE(ada->IsLocked());
    // Keeps the token as the user would receive it; it is what Reset() has to be given.
    token_ = ada->GeneratePasswordResetToken().Value();
    users_->Create(ctx_, *ada);
    id_ = ada->ID();
    for (int i = 0; i < 2; ++i) {
      sessions_->Create(ctx_, domain::user::NewSession(id_, "dev", "web", "192.0.2.1", "ua", clock_.Now() + 24h));
    }
  }

  std::string Reset(const std::string& token, const std::string& password) {
    try {
      uc_.Execute(ctx_, ResetPasswordCommand{token, password});
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  testing::ManualClock clock_{shared::utils::ParseRFC3339("2025-03-01T10:00:00Z")};
  shared::Context ctx_ = shared::Context::Background();
  std::shared_ptr<testing::FakeUserRepository> users_ = std::make_shared<testing::FakeUserRepository>();
  std::shared_ptr<testing::FakeSessionRepository> sessions_ = std::make_shared<testing::FakeSessionRepository>();
  std::shared_ptr<testing::FakeHasher> hasher_ = std::make_shared<testing::FakeHasher>();
  std::shared_ptr<testing::RecordingEmailService> mail_ = std::make_shared<testing::RecordingEmailService>();
  ResetPasswordUseCase uc_{users_, sessions_, hasher_, mail_, testing::QuietLogger()};
  std::string token_;
  std::uint64_t id_ = 0;
};

TEST_F(ResetPasswordTest, TheLinkWorksOnceEndsEverySessionAndUnlocks) {
  ASSERT_EQ(Reset(token_, "Fresh12345"), "ok");
  const auto stored = users_->Stored(id_);
  EXPECT_EQ(stored->GetAuthData().PasswordHash.value_or(""), "hash:Fresh12345");
  EXPECT_FALSE(stored->IsLocked());
  // Clearing the lock alone would not be enough: with the counter still at 5, the account would
  // start out with its old failures.
  EXPECT_EQ(stored->GetAuthData().FailedLoginAttempts, 0);
  EXPECT_TRUE(sessions_->GetByUserID(ctx_, id_).empty());
  const auto sent = mail_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "changed");
  EXPECT_EQ(sent[0].to, "ada@example.com");

  // The clock has not moved and the new password is acceptable, so only the spent token can cause
  // this refusal.
  EXPECT_EQ(Reset(token_, "Other12345"), "invalid or expired reset token");
  EXPECT_EQ(users_->Stored(id_)->GetAuthData().PasswordHash.value_or(""), "hash:Fresh12345");
}

// Each refusal leaves the account, its sessions and the token as they were.
TEST_F(ResetPasswordTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    // Time since SetUp created the token. At 29 minutes the password is still what gets blamed; at
    // 31, with a good password, it is the token's age.
    std::chrono::minutes age;
    std::string token;
    const char* password;
    std::string want;
  } cases[] = {
      {"unknown token", 0min, std::string(64, 'a'), "Fresh12345", "invalid or expired reset token"},
      {"password without a number", 0min, token_, "lettersonly",
       "invalid password: password must contain at least one number"},
      {"too short, token 29 minutes old", 29min, token_, "short",
       "invalid password: password must be at least 8 characters long"},
      {"31 minutes old", 31min, token_, "Fresh12345", "failed to reset password: password reset token has expired"},
  };
  for (const auto& c : cases) {
    // Set from the fixed start rather than advanced, so ages do not add up: the last case is 31
    // minutes old, not 29 + 31 = 60.
    clock_.Set(shared::utils::ParseRFC3339("2025-03-01T10:00:00Z") + c.age);
    EXPECT_EQ(Reset(c.token, c.password), c.want) << c.name;
    const auto stored = users_->Stored(id_);
    EXPECT_EQ(stored->GetAuthData().PasswordHash.value_or(""), "hash:Secret123") << c.name;
    // The token has to survive a refusal, so that someone who typed a weak password can use the
    // same link again. The cases also share one account and depend on this.
    EXPECT_TRUE(stored->GetAuthData().PasswordResetToken.has_value()) << c.name;
    EXPECT_EQ(sessions_->GetByUserID(ctx_, id_).size(), 2u) << c.name;
  }
  EXPECT_TRUE(mail_->Sent().empty());
}

// By the time the mail fails the new password is already stored, so the caller still gets a
// success.
TEST_F(ResetPasswordTest, AFailedNoticeMailDoesNotUndoTheReset) {
  mail_->fail = true;
  EXPECT_EQ(Reset(token_, "Fresh12345"), "ok");
  EXPECT_EQ(users_->Stored(id_)->GetAuthData().PasswordHash.value_or(""), "hash:Fresh12345");
}

}  // namespace
}  // namespace tavok::application::user
