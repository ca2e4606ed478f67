/*
 * Exchanges refresh tokens for new access tokens against in-memory fakes: an admin is stored and
 * signed in with a password, and the token from that sign-in is then refreshed, refused or ended
 * by logout. Login, refresh and logout work on the same fake repositories, so a test steers the
 * outcome by changing stored accounts or sessions, or by moving the clock, between sign-in and
 * refresh. Errors are compared by their text, which makes the exact wording part of what is
 * tested.
 */
#include "internal/application/user/usecases/refresh_token_use_case.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/application/user/usecases/login_with_password_use_case.hpp"
#include "internal/application/user/usecases/logout_use_case.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/user_fakes.hpp"

namespace tavok::application::user {
namespace {

using namespace std::chrono_literals;
namespace vo = domain::user::valueobjects;

class RefreshTest : public ::testing::Test {
 protected:
  // The body runs after all member initialisers below, so the repositories and use cases exist by
  // now. The account has to be stored before the login, and the address and password must match
  // those in NewAdmin.
  RefreshTest() {
    user_ = NewAdmin();
    users_->Create(ctx_, *user_);
    signed_in_ = login_.Execute(ctx_, LoginWithPasswordCommand{"r@example.com", "Secret123", false, "", "", "", ""});
  }

  domain::user::UserPtr NewAdmin() {
    auto u = domain::user::NewUser(vo::NewEmail("r@example.com"), vo::NewName("Re Fresh"),
                                   [] { return shared::id::NewUserID(); });
    u->SetPassword(vo::NewPassword("Secret123"), *hasher_);
    u->SetRole(shared::authorization::UserRole::Admin());
    return u;
  }

  // Turns the outcome into text: "ok" or the exception's message. After a refusal result_ still
  // holds the last successful answer, so read it only after an "ok".
  std::string Refresh(const std::string& token) {
    try {
      result_ = refresh_.Execute(ctx_, RefreshTokenCommand{token});
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // Edits the stored account without going through a use case and writes it back, so the next
  // refresh meets a changed row while the client still holds its old tokens.
  void Change(const std::function<void(domain::user::User&)>& edit) {
    auto u = users_->Stored(user_->ID());
    edit(*u);
    users_->Update(ctx_, *u);
  }

  // Members are built in declaration order, so the time is fixed before anything else exists. The
  // use cases are not handed this clock, yet expected times are computed from it.
  testing::ManualClock clock_{shared::utils::ParseRFC3339("2025-03-01T10:00:00Z")};
  shared::Context ctx_ = shared::Context::Background();
  std::shared_ptr<testing::FakeUserRepository> users_ = std::make_shared<testing::FakeUserRepository>();
  std::shared_ptr<testing::FakeSessionRepository> sessions_ = std::make_shared<testing::FakeSessionRepository>();
  std::shared_ptr<testing::FakeHasher> hasher_ = std::make_shared<testing::FakeHasher>();
  std::shared_ptr<testing::FakeJWT> jwt_ = std::make_shared<testing::FakeJWT>();
  std::shared_ptr<AuthHelper> helper_ = std::make_shared<AuthHelper>(users_, sessions_, testing::QuietLogger(),
                                                                     std::make_shared<testing::LocalAdminGrantLock>());
  LoginWithPasswordUseCase login_{
      users_, sessions_, hasher_, jwt_, helper_, shared::config::SessionConfig{1, 30}, testing::QuietLogger()};
  RefreshTokenUseCase refresh_{users_, sessions_, jwt_, helper_, testing::QuietLogger()};
  domain::user::UserPtr user_;
  LoginWithPasswordResult signed_in_;
  RefreshTokenResult result_;
};

TEST_F(RefreshTest, TheNewAccessTokenCarriesTheStoredRoleNotTheTokensOne) {
  ASSERT_EQ(Refresh(signed_in_.RefreshToken), "ok");
  // The role is the text after the last '|': for "x|y|admin", rfind gives 3 and substr(4) gives
  // "admin".
  EXPECT_EQ(result_.AccessToken.substr(result_.AccessToken.rfind('|') + 1), "admin");

  Change([](domain::user::User& u) { u.SetRole(shared::authorization::UserRole::User()); });
  // The same refresh token is presented again, so the first refresh must not have used it up.
  ASSERT_EQ(Refresh(signed_in_.RefreshToken), "ok");
  EXPECT_EQ(result_.AccessToken.substr(result_.AccessToken.rfind('|') + 1), "user")
      << "a demoted administrator loses the role at the next refresh";

  // The session now answers to the new access token; its refresh token and
  // expiry stay.
  const auto session = sessions_->GetByRefreshTokenHash(ctx_, AuthHelper::HashToken(signed_in_.RefreshToken));
  EXPECT_EQ(session.TokenHash, AuthHelper::HashToken(result_.AccessToken));
  // The clock has not moved in this test, so Now() is still the moment of sign-in.
  EXPECT_EQ(session.ExpiresAt, clock_.Now() + 24h);
  EXPECT_EQ(result_.ExpiresIn, 900);
}

TEST_F(RefreshTest, Refusals) {
  struct Case {
    const char* name;
    // Runs after the sign-in. It reaches users_ and sessions_ through the fixture, so it acts on
    // the repositories made for the current case, not on those present when the table was built.
    std::function<void()> arrange;
    std::string token;  // empty: the signed-in refresh token
    std::string want;
  } cases[] = {
      {"an access token", [] {}, "access-token", "invalid or expired refresh token"},
      {"unknown token", [] {}, "refresh|nobody", "invalid or expired refresh token"},
      {"suspended account", [&] { Change([](domain::user::User& u) { u.Suspend("x"); }); }, "",
       "account is not active"},
      {"account removed", [&] { users_->Delete(ctx_, user_->ID()); }, "", "user not found"},
      {"store down", [&] { users_->fail_get = true; }, "", "failed to validate user"},
      {"past the session's expiry", [&] { clock_.Advance(25h); }, "", "invalid or expired refresh token"},
      {"the session ended", [&] { sessions_->DeleteByUserID(ctx_, user_->ID()); }, "",
       "invalid or expired refresh token"},
  };
  for (const auto& c : cases) {
    // A fresh account and sign-in for each case.
    users_ = std::make_shared<testing::FakeUserRepository>();
    sessions_ = std::make_shared<testing::FakeSessionRepository>();
    helper_ = std::make_shared<AuthHelper>(users_, sessions_, testing::QuietLogger(),
                                           std::make_shared<testing::LocalAdminGrantLock>());
    // login_ and refresh_ keep the repositories they were constructed with, so replacing the
    // members does not reach them; each case needs its own pair of use cases.
    LoginWithPasswordUseCase login{
        users_, sessions_, hasher_, jwt_, helper_, shared::config::SessionConfig{1, 30}, testing::QuietLogger()};
    RefreshTokenUseCase refresh{users_, sessions_, jwt_, helper_, testing::QuietLogger()};
    user_ = NewAdmin();
    users_->Create(ctx_, *user_);
    const auto in = login.Execute(ctx_, LoginWithPasswordCommand{"r@example.com", "Secret123", false, "", "", "", ""});
    c.arrange();
    std::string token = c.token.empty() ? in.RefreshToken : c.token;
    // "access-token" in the table is only a marker: the real token is not known until this case
    // has signed in.
    if (token == "access-token") token = in.AccessToken;
    try {
      refresh.Execute(ctx_, RefreshTokenCommand{token});
      ADD_FAILURE() << c.name << ": refreshed";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.want) << c.name;
    }
    // Undoes the 25 hour step of the expiry case, so that each case signs in at the same instant.
    clock_.Set(shared::utils::ParseRFC3339("2025-03-01T10:00:00Z"));
  }
}

TEST_F(RefreshTest, ASessionEndedByLogoutCannotBeRefreshedAndLoggingOutAgainStillSucceeds) {
  LogoutUseCase logout{sessions_, testing::QuietLogger()};
  // The session's ID has to be read before the logout, because afterwards the lookup has nothing
  // to find.
  const auto session = sessions_->GetByRefreshTokenHash(ctx_, AuthHelper::HashToken(signed_in_.RefreshToken));
  logout.Execute(ctx_, LogoutCommand{session.ID});
  EXPECT_EQ(Refresh(signed_in_.RefreshToken), "invalid or expired refresh token");
  EXPECT_NO_THROW(logout.Execute(ctx_, LogoutCommand{session.ID})) << "the session is gone, as the caller wants";

  // A store that fails has not ended the session.
  sessions_->fail = true;
  try {
    logout.Execute(ctx_, LogoutCommand{"some-session"});
    // FAIL() by default returns from the test instead of throwing, so the catch below cannot
    // mistake it for the expected error.
    FAIL() << "logout succeeded with the store down";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "failed to logout: store unavailable");
  }
}

}  // namespace
}  // namespace tavok::application::user
