// The provider-account store against the real MariaDB.
#include "internal/infrastructure/repository/oauth_account_repository.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/shared/db/db_error.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::infrastructure::repository {
namespace {

using namespace std::chrono_literals;
using domain::user::OAuthAccount;
using shared::utils::ParseRFC3339;
using shared::utils::TruncateToMicroseconds;

// The last three digits are finer than a microsecond. They make sure the tests notice how stored
// times are cut: .000000789 comes back as .000000.
const shared::Instant kAccountsStart = ParseRFC3339("2026-02-03T04:05:06.000000789Z");

// Compares a row read back with the entity that was written. The entity in memory keeps its
// nanoseconds, so its times are cut to microseconds before they are compared.
void ExpectSame(const OAuthAccount& got, const OAuthAccount& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.UserID, want.UserID);
  EXPECT_EQ(got.Provider, want.Provider);
  EXPECT_EQ(got.ProviderUserID, want.ProviderUserID);
  EXPECT_EQ(got.ProviderEmail, want.ProviderEmail);
  EXPECT_EQ(got.ProviderUsername, want.ProviderUsername);
  EXPECT_EQ(got.ProviderAvatarURL, want.ProviderAvatarURL);
  EXPECT_EQ(got.RawUserInfo, want.RawUserInfo);
  // Stops this helper when only one side has a login time, so the dereference below cannot hit an
  // empty optional.
  ASSERT_EQ(got.LastLoginAt.has_value(), want.LastLoginAt.has_value());
  if (want.LastLoginAt) {
    EXPECT_EQ(*got.LastLoginAt, TruncateToMicroseconds(*want.LastLoginAt));
  }
  EXPECT_EQ(got.LoginCount, want.LoginCount);
  EXPECT_EQ(got.CreatedAt, TruncateToMicroseconds(want.CreatedAt));
  EXPECT_EQ(got.UpdatedAt, TruncateToMicroseconds(want.UpdatedAt));
}

// Requires the application error with its exact type and message; any other exception fails the
// check and prints its own text.
void ExpectAccountNotFound(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    auto app = shared::errors::GetAppError(e);
    ASSERT_TRUE(app) << e.what();
    EXPECT_EQ(app->TypeText(), "not_found");
    EXPECT_EQ(app->Message(), "oauth account not found");
  }
}

class OAuthAccountRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<testing::MigratedDatabase>("oauth");
    repo_ = std::make_shared<OAuthAccountRepository>(store_->DB());
  }

  // The email is the same for each account made here, so only provider and provider id tell them
  // apart.
  OAuthAccount Stored(std::uint64_t user_id, std::string provider, std::string provider_user_id) {
    OAuthAccount a =
        domain::user::NewOAuthAccount(user_id, std::move(provider), std::move(provider_user_id), "someone@example.com");
    repo_->Create(ctx_, a);
    return a;
  }

  testing::ManualClock clock_{kAccountsStart};
  const shared::Context ctx_ = shared::Context::Background();
  std::unique_ptr<testing::MigratedDatabase> store_;
  std::shared_ptr<OAuthAccountRepository> repo_;
};

TEST_F(OAuthAccountRepositoryTest, CreateFillsTheIdAndEveryColumnReadsBack) {
  OAuthAccount first = domain::user::NewOAuthAccount(11, "github", "583231", "octo@example.com");
  first.ProviderUsername = "The Octocat";
  // More than 900 characters, with a query string, to show that a long address is stored whole and
  // not cut.
  first.ProviderAvatarURL = "https://avatars.example.com/u/583231?v=4&" + std::string(900, 'p');
  repo_->Create(ctx_, first);
  EXPECT_NE(first.ID, 0u);

  OAuthAccount second = domain::user::NewOAuthAccount(11, "google", "1098", "octo@example.com");
  second.LastLoginAt.reset();  // stored as NULL
  second.RawUserInfo = R"({"sub":"1098"})";
  // Differs from the first account in what is optional: no login time, but raw provider data.
  // Between them the two cover the filled and the empty form of these columns.
  repo_->Create(ctx_, second);
  EXPECT_GT(second.ID, first.ID);

  ExpectSame(repo_->GetByID(ctx_, first.ID), first);
  ExpectSame(repo_->GetByID(ctx_, second.ID), second);
  auto by_identity = repo_->GetByProviderAndUserID(ctx_, "google", "1098");
  ASSERT_TRUE(by_identity);
  ExpectSame(*by_identity, second);
  EXPECT_EQ(repo_->GetByUserID(ctx_, 11).size(), 2u);
  EXPECT_TRUE(repo_->GetByUserID(ctx_, 12).empty());

  // Without the step the new login time would equal the stored one, and an Update that left it out
  // would go unnoticed.
  clock_.Advance(90s);
  first.RecordLogin();
  repo_->Update(ctx_, first);
  ExpectSame(repo_->GetByID(ctx_, first.ID), first);
  // A new account already counts one login, so a single RecordLogin makes it two.
  EXPECT_EQ(repo_->GetByID(ctx_, first.ID).LoginCount, 2u);
}

TEST_F(OAuthAccountRepositoryTest, OneAccountPerProviderIdentity) {
  Stored(1, "github", "42");
  // Another user with the same provider identity: the pair of provider and provider id has to be
  // unique whoever owns the account.
  OAuthAccount twin = domain::user::NewOAuthAccount(2, "github", "42", "other@example.com");
  try {
    repo_->Create(ctx_, twin);
    FAIL() << "a second account for github/42 was stored";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to create oauth account: ", 0), 0u) << e.what();
    // The added message prefix must not hide the cause, since callers tell a duplicate from other
    // failures by it. current_exception only refers to this error while the handler is running.
    EXPECT_TRUE(shared::db::IsDuplicateEntry(std::current_exception()));
  }
  EXPECT_EQ(twin.ID, 0u);

  // Other identities of the same shape are other accounts.
  struct Case {
    const char* provider;
    const char* provider_user_id;
  };
  // Each case changes one half of github/42, so a rule on the provider alone or on the id alone
  // would refuse one of them.
  for (const auto& c : {Case{"google", "42"}, Case{"github", "420"}}) {
    SCOPED_TRACE(std::string(c.provider) + "/" + c.provider_user_id);
    EXPECT_NO_THROW(Stored(3, c.provider, c.provider_user_id));
  }
  Stored(4, "google", "AbC");
  EXPECT_NO_THROW(Stored(5, "google", "abc")) << "provider ids are compared exactly, letter case included";
  // ABC matches neither stored spelling, so the lookup is as exact about letter case as the
  // uniqueness rule.
  EXPECT_FALSE(repo_->GetByProviderAndUserID(ctx_, "google", "ABC").has_value());
  EXPECT_EQ(repo_->GetByProviderAndUserID(ctx_, "google", "abc")->UserID, 5u);
}

TEST_F(OAuthAccountRepositoryTest, MissingAccounts) {
  EXPECT_FALSE(repo_->GetByProviderAndUserID(ctx_, "github", "nobody").has_value());

  OAuthAccount gone = Stored(1, "github", "7");
  repo_->Delete(ctx_, gone.ID);
  // The copy in memory still has the id of the deleted row. Read by id, update and delete all
  // throw the same error, whereas the lookup by identity below answers with an empty optional.
  ExpectAccountNotFound([&] { repo_->GetByID(ctx_, gone.ID); });
  ExpectAccountNotFound([&] { repo_->Update(ctx_, gone); });
  ExpectAccountNotFound([&] { repo_->Delete(ctx_, gone.ID); });
  EXPECT_FALSE(repo_->GetByProviderAndUserID(ctx_, "github", "7").has_value());
}

}  // namespace
}  // namespace tavok::infrastructure::repository
