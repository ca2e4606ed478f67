/*
 * Registers accounts with a password against fakes and checks what is refused, what is stored, and
 * which side effects may fail without failing the registration. Register() reduces each attempt to
 * "ok" or an error text; tests then look at the stored row, the recorded mails and the
 * administrators' notices. Mails are read straight after the call, while notices are waited for,
 * since the use case is given a task lane on which work can finish after Execute has returned.
 */
#include "internal/application/user/usecases/register_with_password_use_case.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/task_lane.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/user_fakes.hpp"

namespace tavok::application::user {
namespace {

class RegisterTest : public ::testing::Test {
 protected:
  // last_ is assigned only when Execute returns, so after a refusal it still points to the
  // previous account, or to nothing if there was none.
  std::string Register(const std::string& email, const std::string& name, const std::string& password) {
    try {
      last_ = register_.Execute(ctx_, RegisterWithPasswordCommand{email, name, password});
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  shared::Context ctx_ = shared::Context::Background();
  std::shared_ptr<testing::FakeUserRepository> users_ = std::make_shared<testing::FakeUserRepository>();
  std::shared_ptr<testing::RecordingEmailService> mail_ = std::make_shared<testing::RecordingEmailService>();
  // Shares users_ with register_, so that the choice of the first account as administrator is made
  // on the same store the account is written to.
  std::shared_ptr<AuthHelper> helper_ =
      std::make_shared<AuthHelper>(users_, std::make_shared<testing::FakeSessionRepository>(), testing::QuietLogger(),
                                   std::make_shared<testing::LocalAdminGrantLock>());
  std::shared_ptr<testing::RecordingNewUserNotifier> notices_ = std::make_shared<testing::RecordingNewUserNotifier>();
  // A lane with its own pool, which is why the tests read notices_ through WaitFor rather than at
  // once.
  std::shared_ptr<shared::utils::TaskLane> tasks_ =
      shared::utils::TaskLane::OnOwnPool("test-task", 1, testing::QuietLogger());
  RegisterWithPasswordUseCase register_{
      users_, std::make_shared<testing::FakeHasher>(), mail_, helper_, notices_, tasks_, testing::QuietLogger()};
  domain::user::UserPtr last_;
};

// One text for every form of a taken address; it suggests logging in but does not say that the
// account exists.
constexpr const char* kTaken = "registration failed, please check your information or try logging in";

TEST_F(RegisterTest, ChecksRunInOrderAndATakenAddressIsNotNamed) {
  ASSERT_EQ(Register("taken@example.com", "Taken Person", "Secret123"), "ok");

  struct Case {
    const char* email;
    const char* name;
    const char* password;
    std::string want_prefix;
  } cases[] = {
      {"not-an-address", "A", "x", "invalid email: "},
      {"  TAKEN@Example.com ", "Good Name", "Secret123", kTaken},
      {"taken@example.com", "A", "x", kTaken},  // the taken address wins over the bad name
      {"new@example.com", "A", "x", "invalid name: "},
      {"new@example.com", "Good Name", "short1", "invalid password: "},
      {"new@example.com", "Good Name", "lettersonly", "invalid password: "},
  };
  for (const auto& c : cases) {
    const std::string got = Register(c.email, c.name, c.password);
    // rfind with position 0 can match only at the start, so 0 means "begins with" and anything
    // else is npos. The details after the prefix are left open.
    EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << c.email << " / " << c.name << " / " << c.password << ": " << got;
  }
  EXPECT_EQ(users_->Size(), 1u);
  // Administrators hear of the one account made, not of the refusals.
  const auto notices = notices_->WaitFor(1);
  // ASSERT rather than EXPECT, because the next line indexes the first notice.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Email, "taken@example.com");
}

TEST_F(RegisterTest, TheNewAccountIsNormalisedActiveAndMailedItsStoredVerificationToken) {
  // Has to exist before the registration, or the token's expiry would not be exactly 24 hours
  // after clock.Now().
  testing::ManualClock clock{shared::utils::ParseRFC3339("2025-03-01T10:00:00Z")};
  ASSERT_EQ(Register("  Ada@Example.COM ", "Ada Lovelace", "Secret123"), "ok");
  const auto stored = users_->Stored(last_->ID());
  EXPECT_EQ(stored->Email().String(), "ada@example.com");
  EXPECT_EQ(stored->Status().String(), "active");
  EXPECT_FALSE(stored->IsEmailVerified());
  // value_or turns a missing hash into "", which fails the comparison instead of throwing. "hash:"
  // is what the fake hasher puts before the password.
  EXPECT_EQ(stored->GetAuthData().PasswordHash.value_or(""), "hash:Secret123");
  EXPECT_EQ(stored->SID().rfind("usr_", 0), 0u);

  // One mail, to the stored (normalised) address, whose token is the one
  // the stored row holds the hash of, valid for a day.
  const auto sent = mail_->Sent();
  // No waiting here: the test relies on the mail having been handed over before Execute returned.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "verify");
  EXPECT_EQ(sent[0].to, "ada@example.com");
  const auto auth = stored->GetAuthData();
  EXPECT_EQ(auth.EmailVerificationToken.value_or(""), shared::utils::SHA256Hex(sent[0].token));
  EXPECT_EQ(auth.EmailVerificationExpiresAt.value_or(shared::Instant{}), clock.Now() + std::chrono::hours(24));

  // The administrators' notice carries the stored account; an empty source
  // is a registration with a password.
  const auto notices = notices_->WaitFor(1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].UserID, stored->ID());
  EXPECT_EQ(notices[0].UserSID, stored->SID());
  EXPECT_EQ(notices[0].Email, "ada@example.com");
  EXPECT_EQ(notices[0].Name, "Ada Lovelace");
  EXPECT_EQ(notices[0].Source, "");
  EXPECT_EQ(notices[0].CreatedAt, stored->CreatedAt());
}

TEST_F(RegisterTest, AMailThatCannotBeSentDoesNotFailTheRegistration) {
  mail_->fail = true;
  ASSERT_EQ(Register("bob@example.com", "Bob Builder", "Secret123"), "ok");
  ASSERT_NE(users_->Stored(last_->ID()), nullptr);
  EXPECT_TRUE(mail_->Sent().empty());
}

TEST_F(RegisterTest, FirstAccountIsAdminAndAFailedGrantDoesNotFailTheRegistration) {
  ASSERT_EQ(Register("one@example.com", "First One", "Secret123"), "ok");
  EXPECT_EQ(users_->Stored(last_->ID())->Role().String(), "admin");
  ASSERT_EQ(Register("two@example.com", "Second One", "Secret123"), "ok");
  EXPECT_EQ(users_->Stored(last_->ID())->Role().String(), "user");

  // A separate, empty store makes the next account the first one again, so only the failing list
  // call can keep it from becoming administrator.
  auto fresh = std::make_shared<testing::FakeUserRepository>();
  fresh->fail_list = true;
  // Built by hand because register_ is tied to users_. The notifier is null here, and the
  // registration is still expected to succeed.
  RegisterWithPasswordUseCase uc{
      fresh,
      std::make_shared<testing::FakeHasher>(),
      mail_,
      std::make_shared<AuthHelper>(fresh, std::make_shared<testing::FakeSessionRepository>(), testing::QuietLogger(),
                                   std::make_shared<testing::LocalAdminGrantLock>()),
      nullptr,
      tasks_,
      testing::QuietLogger()};
  auto user = uc.Execute(ctx_, RegisterWithPasswordCommand{"solo@example.com", "Solo Person", "Secret123"});
  EXPECT_EQ(fresh->Stored(user->ID())->Role().String(), "user");
}

}  // namespace
}  // namespace tavok::application::user
