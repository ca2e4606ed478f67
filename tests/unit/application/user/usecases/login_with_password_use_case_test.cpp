/*
 * Drives the password login against fake stores under a hand-moved clock, covering lockout, the
 * order of account checks, session length and failing stores. AddUser puts an account in the
 * repository, and Attempt reduces a login to its error text or "ok", keeping the result of a
 * success in last_. The tests then read the stored user and session rows, because the text alone
 * does not show whether a failure was counted or a session written.
 */
#include "internal/application/user/usecases/login_with_password_use_case.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/application/user/usecases/auth_helper.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/user_fakes.hpp"

namespace tavok::application::user {
namespace {

using namespace std::chrono_literals;
namespace vo = domain::user::valueobjects;

class LoginTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, not as listed here, so users_, sessions_,
  // hasher_ and jwt_ must stay declared above helper_ and login_, which take them. The clock is
  // passed to nobody, yet advancing it moves lock and session times. The pair {1, 30} gives the
  // session lengths in days, without and with remember me.
  LoginTest()
      : clock_(shared::utils::ParseRFC3339("2025-03-01T10:00:00Z")),
        users_(std::make_shared<testing::FakeUserRepository>()),
        sessions_(std::make_shared<testing::FakeSessionRepository>()),
        hasher_(std::make_shared<testing::FakeHasher>()),
        jwt_(std::make_shared<testing::FakeJWT>()),
        helper_(std::make_shared<AuthHelper>(users_, sessions_, testing::QuietLogger(),
                                             std::make_shared<testing::LocalAdminGrantLock>())),
        login_(users_, sessions_, hasher_, jwt_, helper_, shared::config::SessionConfig{1, 30},
               testing::QuietLogger()) {}

  // A stored active account with the password "Secret123".
  domain::user::UserPtr AddUser(const std::string& email, bool with_password = true) {
    auto u =
        domain::user::NewUser(vo::NewEmail(email), vo::NewName("Some One"), [] { return shared::id::NewUserID(); });
    if (with_password) u->SetPassword(vo::NewPassword("Secret123"), *hasher_);
    users_->Create(ctx_, *u);
    // Callers that change the returned user afterwards must call Update, as the suspension rows
    // do, for the login to see it.
    return u;
  }

  // The error text of a login, or "ok".
  std::string Attempt(const std::string& email, const std::string& password, bool remember = false) {
    try {
      LoginWithPasswordCommand cmd{email, password, remember, "agent/1.0", "", "198.51.100.7", "agent/1.0"};
      // A failed login throws before this assignment, so last_ still holds the previous success.
      last_ = login_.Execute(ctx_, cmd);
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  testing::ManualClock clock_;
  shared::Context ctx_ = shared::Context::Background();
  std::shared_ptr<testing::FakeUserRepository> users_;
  std::shared_ptr<testing::FakeSessionRepository> sessions_;
  std::shared_ptr<testing::FakeHasher> hasher_;
  std::shared_ptr<testing::FakeJWT> jwt_;
  std::shared_ptr<AuthHelper> helper_;
  LoginWithPasswordUseCase login_;
  LoginWithPasswordResult last_;
};

constexpr const char* kLocked = "account is temporarily locked due to too many failed login attempts";
constexpr const char* kInvalid = "invalid email or password";

TEST_F(LoginTest, FiveWrongPasswordsLockAndTheRightOneIsThenRefusedUncounted) {
  auto u = AddUser("lock@example.com");
  for (int i = 1; i <= 5; ++i) {
    // The fifth failure sets the lock but still gets the ordinary answer; the lock message first
    // appears on the next attempt.
    EXPECT_EQ(Attempt("lock@example.com", "Wrong1234"), kInvalid) << "attempt " << i;
  }
  EXPECT_EQ(users_->Stored(u->ID())->GetAuthData().FailedLoginAttempts, 5);
  EXPECT_TRUE(users_->Stored(u->ID())->IsLocked());

  EXPECT_EQ(Attempt("lock@example.com", "Secret123"), kLocked);
  EXPECT_EQ(users_->Stored(u->ID())->GetAuthData().FailedLoginAttempts, 5) << "a refused attempt is not counted";
  EXPECT_TRUE(sessions_->Rows().empty());

  // Once the lock has run out, one more failure locks again at once...
  clock_.Advance(31min);
  // The expired lock leaves the count at five, so this single failure is enough to lock again,
  // although its own answer is once more the ordinary one.
  EXPECT_EQ(Attempt("lock@example.com", "Wrong1234"), kInvalid);
  EXPECT_EQ(Attempt("lock@example.com", "Secret123"), kLocked);
  // ...while the right password after the lock clears the counter.
  clock_.Advance(31min);
  EXPECT_EQ(Attempt("lock@example.com", "Secret123"), "ok");
  const auto stored = users_->Stored(u->ID());
  EXPECT_EQ(stored->GetAuthData().FailedLoginAttempts, 0);
  EXPECT_FALSE(stored->IsLocked());
}

// The rows fix the order of the checks: the lock comes before the account status, and the status
// before the password. The account that is both locked and suspended therefore reports the lock,
// and a suspended one answers the same whether the password is right or wrong.
TEST_F(LoginTest, AccountChecksComeBeforeThePassword) {
  AddUser("fine@example.com");
  AddUser("oauth@example.com", /*with_password=*/false);
  auto suspended = AddUser("suspended@example.com");
  suspended->Suspend("test");
  users_->Update(ctx_, *suspended);
  auto locked_and_suspended = AddUser("both@example.com");
  // Five failures recorded directly on the entity reach the same threshold as five refused logins.
  for (int i = 0; i < 5; ++i) locked_and_suspended->RecordFailedLogin();
  locked_and_suspended->Suspend("test");
  users_->Update(ctx_, *locked_and_suspended);

  struct Case {
    const char* email;
    const char* password;
    std::string want;
  } cases[] = {
      {"nobody@example.com", "Secret123", kInvalid},
      {"oauth@example.com", "Secret123", "password login not available for this account"},
      {"suspended@example.com", "Secret123", "account is not active"},
      {"suspended@example.com", "Wrong1234", "account is not active"},
      {"both@example.com", "Secret123", kLocked},
      {"FINE@Example.COM", "Secret123", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Attempt(c.email, c.password), c.want) << c.email << " / " << c.password;
  }
  // One of the rows above used a wrong password on this account, so a zero here shows that the
  // status check ended the login before anything was counted.
  EXPECT_EQ(users_->Stored(suspended->ID())->GetAuthData().FailedLoginAttempts, 0)
      << "a refused account records no failure";
}

TEST_F(LoginTest, TheRefusalKeepsItsCode) {
  AddUser("oauth@example.com", false);
  try {
    // Calls Execute directly because Attempt would reduce the error to its text and lose the code
    // and field.
    login_.Execute(ctx_, LoginWithPasswordCommand{"oauth@example.com", "Secret123", false, "", "", "", ""});
    FAIL() << "no refusal";
  } catch (const UserValidationError& e) {
    EXPECT_EQ(e.Code(), "PASSWORD_UNAVAILABLE");
    EXPECT_EQ(e.Field(), "password");
  }
}

TEST_F(LoginTest, SessionLengthFollowsRememberMeAndTheRowHoldsHashesAndDeviceFacts) {
  auto u = AddUser("len@example.com");
  for (bool remember : {false, true}) {
    ASSERT_EQ(Attempt("len@example.com", "Secret123", remember), "ok");
    // The row is found by the hash of the access token, so the lookup itself shows that the stored
    // value is the hash.
    const auto s = sessions_->GetByTokenHash(ctx_, AuthHelper::HashToken(last_.AccessToken));
    // The clock stands still during the test, so the difference is exact: 24 hours without
    // remember me, 720 with it. The access token's 900 below is the same in both cases.
    EXPECT_EQ(s.ExpiresAt - clock_.Now(), remember ? std::chrono::hours(24 * 30) : std::chrono::hours(24))
        << "remember_me=" << remember;
    EXPECT_EQ(s.RefreshTokenHash, AuthHelper::HashToken(last_.RefreshToken));
    EXPECT_EQ(s.UserID, u->ID());
    EXPECT_EQ(s.DeviceName, "agent/1.0");
    EXPECT_EQ(s.DeviceType, "");
    EXPECT_EQ(s.IPAddress, "198.51.100.7");
    EXPECT_EQ(last_.ExpiresIn, 900);
  }
}

TEST_F(LoginTest, TheRightPasswordClearsTheFailuresEvenWhenTheSessionCannotBeStored) {
  auto u = AddUser("store@example.com");
  // Stops one short of the lock. If the next attempt, which has the right password but fails in
  // the session store, were counted as a failure, the account would lock.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Attempt("store@example.com", "Wrong1234"), kInvalid);
  sessions_->fail_create = true;
  const std::string err = Attempt("store@example.com", "Secret123");
  EXPECT_EQ(err.rfind("failed to create session: store unavailable", 0), 0u) << err;
  const auto stored = users_->Stored(u->ID());
  EXPECT_EQ(stored->GetAuthData().FailedLoginAttempts, 0) << "the owner proved the password";
  EXPECT_FALSE(stored->IsLocked()) << "the fifth attempt was the owner's own";
}

TEST_F(LoginTest, AStoreThatCannotCountTheAttemptFailsTheLoginWithoutAVerdict) {
  AddUser("count@example.com");
  users_->fail_update = true;
  const std::string err = Attempt("count@example.com", "Wrong1234");
  // The caller learns of the storage fault and not that the password was wrong.
  EXPECT_EQ(err, "failed to record login attempt: store unavailable");
}

}  // namespace
}  // namespace tavok::application::user
