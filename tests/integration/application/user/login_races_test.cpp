// Password sign-in racing other changes of the same account, with the real
// user and session stores on MariaDB. A hasher that can hold a check open
// puts the other change exactly between the sign-in's read and its write.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/application/user/usecases/auth_helper.hpp"
#include "internal/application/user/usecases/change_password_use_case.hpp"
#include "internal/application/user/usecases/login_with_password_use_case.hpp"
#include "internal/application/user/usecases/update_user_use_case.hpp"
#include "internal/infrastructure/repository/session_repository.hpp"
#include "internal/infrastructure/repository/user_repository.hpp"
#include "tests/support/user_fakes.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::application::user {
namespace {

namespace user_vo = domain::user::valueobjects;

// FakeHasher that, once armed, holds the first check made after that open
// until it is let go; every other check runs at once.
class HeldHasher : public testing::FakeHasher {
 public:
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  void WaitUntilHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void Verify(std::string_view password, std::string_view hash) const override {
    {
      std::unique_lock lock(mu_);
      if (armed_ && !held_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
    }
    testing::FakeHasher::Verify(password, hash);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool armed_ = false;
  bool released_ = false;
  mutable bool held_ = false;
};

class LoginRacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<testing::MigratedDatabase>("loginrace");
    users_ = std::make_shared<infrastructure::repository::UserRepository>(store_->DB(), testing::QuietLogger());
    sessions_ = std::make_shared<infrastructure::repository::SessionRepository>(store_->DB());
    helper_ = std::make_shared<AuthHelper>(users_, sessions_, testing::QuietLogger(),
                                           std::make_shared<testing::LocalAdminGrantLock>());
    login_ = std::make_unique<LoginWithPasswordUseCase>(users_, sessions_, held_, std::make_shared<testing::FakeJWT>(),
                                                        helper_, shared::config::SessionConfig{1, 30},
                                                        testing::QuietLogger());
  }

  domain::user::UserPtr Account(const std::string& email) {
    auto u = testing::NewTestUser(email);
    u->SetPassword(user_vo::NewPassword("Secret123"), plain_);
    users_->Create(ctx_, *u);
    return u;
  }

  std::string Attempt(const std::string& email, const std::string& password) {
    try {
      login_->Execute(ctx_, LoginWithPasswordCommand{email, password, false, "", "", "", ""});
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  shared::Context ctx_ = shared::Context::Background();
  std::unique_ptr<testing::MigratedDatabase> store_;
  std::shared_ptr<infrastructure::repository::UserRepository> users_;
  std::shared_ptr<infrastructure::repository::SessionRepository> sessions_;
  std::shared_ptr<AuthHelper> helper_;
  std::shared_ptr<HeldHasher> held_ = std::make_shared<HeldHasher>();
  testing::FakeHasher plain_;
  std::unique_ptr<LoginWithPasswordUseCase> login_;
};

TEST_F(LoginRacesTest, AWrongPasswordDuringAPasswordChangeAndASuspensionUndoesNeither) {
  auto user = Account("owner@example.com");

  held_->Arm();
  auto guess = std::async(std::launch::async, [&] { return Attempt("owner@example.com", "Wrong1234"); });
  held_->WaitUntilHeld();  // the sign-in has read the account

  ChangePasswordUseCase change(users_, sessions_, std::make_shared<testing::FakeHasher>(), testing::QuietLogger());
  change.Execute(ctx_, user->ID(), ChangePasswordRequest{"Secret123", "Changed99", false});
  UpdateUserUseCase update(users_, testing::QuietLogger());
  UpdateUserRequest suspend;
  suspend.Status = "suspended";
  update.Execute(ctx_, user->SID(), suspend);

  held_->Release();
  EXPECT_EQ(guess.get(), "invalid email or password");

  const auto stored = users_->GetByID(ctx_, user->ID());
  EXPECT_EQ(stored->GetAuthData().PasswordHash, "hash:Changed99") << "the new password stands";
  EXPECT_TRUE(stored->Status().IsSuspended()) << "the suspension stands";
  EXPECT_EQ(stored->GetAuthData().FailedLoginAttempts, 1) << "and the failure counts";
}

// Attempts count before the password is checked, so attempts made while
// others are being checked cannot slip past the lock-out.
TEST_F(LoginRacesTest, AnAttemptWhileTheFifthIsBeingCheckedFindsTheAccountLocked) {
  auto user = Account("owner@example.com");
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Attempt("owner@example.com", "Wrong1234"), "invalid email or password");

  held_->Arm();
  auto fifth = std::async(std::launch::async, [&] { return Attempt("owner@example.com", "Secret123"); });
  held_->WaitUntilHeld();
  EXPECT_EQ(Attempt("owner@example.com", "Wrong1234"), NewAccountLockedError().Message())
      << "a sixth guess is not even checked";
  held_->Release();

  // The fifth attempt was the owner's, with the right password: it gets in
  // and clears the count.
  EXPECT_EQ(fifth.get(), "ok");
  const auto stored = users_->GetByID(ctx_, user->ID());
  EXPECT_EQ(stored->GetAuthData().FailedLoginAttempts, 0);
  EXPECT_FALSE(stored->IsLocked());
}

}  // namespace
}  // namespace tavok::application::user
