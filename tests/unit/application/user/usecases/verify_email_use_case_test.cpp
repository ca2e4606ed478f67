/*
 * Redeems an e-mail verification token once for each starting status and checks the confirmed
 * address, the resulting status and the refusal of a second use. Each case has its own repository,
 * so the same address can be registered again.
 */
#include "internal/application/user/usecases/verify_email_use_case.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "tests/support/user_fakes.hpp"

namespace tavok::application::user {
namespace {

namespace vo = domain::user::valueobjects;

// Verification confirms the address in every status, but moves only a
// pending account (to active): a suspension or deactivation stays.
TEST(VerifyEmailTest, ConfirmsTheAddressAndActivatesOnlyPendingAccounts) {
  struct Case {
    const char* name;
    vo::Status status;
    const char* want_status;
  } cases[] = {
      {"pending", vo::Status::Pending(), "active"},
      {"active", vo::Status::Active(), "active"},
      {"suspended", vo::Status::Suspended(), "suspended"},
      {"inactive", vo::Status::Inactive(), "inactive"},
  };
  const shared::Context ctx = shared::Context::Background();
  for (const auto& c : cases) {
    auto users = std::make_shared<testing::FakeUserRepository>();
    VerifyEmailUseCase uc(users, testing::QuietLogger());
    auto created = testing::NewTestUserForFakes("ada@example.com");
    users->Create(ctx, *created);
    // Rebuilds the account in the status under test. It keeps the ID of the created one, so that
    // Update below replaces that row.
    auto user = domain::user::ReconstructUser(created->ID(), created->SID(), created->Email(), created->Name(),
                                              created->Role(), c.status, created->CreatedAt(), created->UpdatedAt(), 1);
    // The token is made on the rebuilt account and reaches the store only with the Update; without
    // that, the use case would find no match.
    const std::string token = user->GenerateEmailVerificationToken().Value();
    users->Update(ctx, *user);

    ASSERT_NO_THROW(uc.Execute(ctx, VerifyEmailCommand{token})) << c.name;
    const auto stored = users->Stored(user->ID());
    EXPECT_TRUE(stored->IsEmailVerified()) << c.name;
    EXPECT_EQ(stored->Status().String(), c.want_status) << c.name;
    EXPECT_FALSE(stored->GetAuthData().EmailVerificationToken.has_value()) << c.name;

    // The token was cleared by the first use.
    try {
      uc.Execute(ctx, VerifyEmailCommand{token});
      // Not fatal, so the remaining statuses are still tried.
      ADD_FAILURE() << c.name << ": second use accepted";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "invalid or expired verification token") << c.name;
    }
  }
}

}  // namespace
}  // namespace tavok::application::user
