#include "internal/application/user/usecases/request_password_reset_use_case.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/user_fakes.hpp"

namespace tavok::application::user {
namespace {

using namespace std::chrono_literals;
constexpr const char* kWait = "please wait before requesting another password reset";

class RequestPasswordResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ada = testing::NewTestUserForFakes("ada@example.com", "Ada Lovelace");
    ada->SetPassword(domain::user::valueobjects::NewPassword("Secret123"), hasher_);
    users_->Create(ctx_, *ada);
    ada_id_ = ada->ID();
    auto oauth_only = testing::NewTestUserForFakes("octo@example.com", "Octo Cat");
    users_->Create(ctx_, *oauth_only);
  }

  std::string Request(const std::string& email) {
    try {
      uc_->Execute(ctx_, RequestPasswordResetCommand{email});
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  std::size_t ResetMails() const {
    std::size_t n = 0;
    for (const auto& m : mail_->Sent()) n += m.kind == "reset";
    return n;
  }

  testing::ManualClock clock_{shared::utils::ParseRFC3339("2025-03-01T10:00:00Z")};
  shared::Context ctx_ = shared::Context::Background();
  testing::FakeHasher hasher_;
  std::shared_ptr<testing::FakeUserRepository> users_ = std::make_shared<testing::FakeUserRepository>();
  std::shared_ptr<testing::RecordingEmailService> mail_ = std::make_shared<testing::RecordingEmailService>();
  std::shared_ptr<testing::FakeResetWaits> waits_ = std::make_shared<testing::FakeResetWaits>();
  std::unique_ptr<RequestPasswordResetUseCase> uc_ =
      std::make_unique<RequestPasswordResetUseCase>(users_, mail_, waits_, testing::QuietLogger());
  std::uint64_t ada_id_ = 0;
};

// One walk through time: the wait holds 60 s per address however it is
// written, whether or not an account has it; each new link replaces the
// previous one.
TEST_F(RequestPasswordResetTest, WaitIsPerAddressAndTellsNothingAboutAccounts) {
  struct Step {
    std::chrono::seconds advance;
    const char* email;
    const char* want;
    std::size_t reset_mails;  // total so far
  } steps[] = {
      {0s, "ada@example.com", "ok", 1},    {30s, "ada@example.com", kWait, 1},
      {0s, " ADA@Example.com ", kWait, 1},                                         // the same address
      {31s, "ADA@Example.com", "ok", 2},                                           // 61 s after the first
      {0s, "nobody@example.com", "ok", 2}, {30s, "nobody@example.com", kWait, 2},  // as for an account
      {0s, "octo@example.com", "ok", 2},                                           // no password: nothing sent
      {0s, "octo@example.com", kWait, 2},
  };
  int i = 0;
  shared::Instant last_issued{};
  for (const auto& s : steps) {
    clock_.Advance(s.advance);
    const std::size_t before = ResetMails();
    EXPECT_EQ(Request(s.email), s.want) << "step " << i << " (" << s.email << ")";
    EXPECT_EQ(ResetMails(), s.reset_mails) << "step " << i;
    if (ResetMails() > before) last_issued = clock_.Now();
    ++i;
  }

  // Every link went to the address stored on the account, whatever was
  // typed, and only the newest one is held.
  const auto sent = mail_->Sent();
  ASSERT_FALSE(sent.empty());
  for (const auto& m : sent) EXPECT_EQ(m.to, "ada@example.com") << m.kind;
  const auto auth = users_->Stored(ada_id_)->GetAuthData();
  EXPECT_EQ(auth.PasswordResetToken.value_or(""), shared::utils::SHA256Hex(sent.back().token));
  EXPECT_EQ(auth.PasswordResetExpiresAt.value_or(shared::Instant{}), last_issued + 30min);
}

// The lookup ignores accents, so text that is not the stored address may
// still find the account: the account's own address waits too.
TEST_F(RequestPasswordResetTest, AVariantThatFindsTheAccountSendsNoSecondLink) {
  EXPECT_EQ(Request("ada@example.com"), "ok");
  // The store finds the account by this text, as the table's collation
  // would for "ädä@example.com".
  users_->alias_email = {"ada+variant@example.com", "ada@example.com"};
  EXPECT_EQ(Request("ada+variant@example.com"), "ok") << "the answer is the one every address gets";
  EXPECT_EQ(ResetMails(), 1u);
}

TEST_F(RequestPasswordResetTest, WhatFailsQuietlyAndWhatReachesTheCaller) {
  // A failed lookup looks like an unknown address: success, no mail, and
  // the wait is given back.
  users_->fail_get = true;
  EXPECT_EQ(Request("ada@example.com"), "ok");
  EXPECT_EQ(Request("ada@example.com"), "ok");
  users_->fail_get = false;
  EXPECT_EQ(ResetMails(), 0u);

  // A token that cannot be stored is reported and gives the wait back.
  users_->fail_update = true;
  EXPECT_EQ(Request("ada@example.com"), "failed to update user: store unavailable");
  users_->fail_update = false;
  EXPECT_EQ(ResetMails(), 0u);
  EXPECT_TRUE(waits_->Held().empty());

  // A mail that cannot be sent is only logged, and the wait still starts.
  mail_->fail = true;
  EXPECT_EQ(Request("ada@example.com"), "ok");
  mail_->fail = false;
  EXPECT_EQ(Request("ada@example.com"), kWait);

  // Waits that cannot be claimed fail the request: without them every
  // request would mail a link.
  clock_.Advance(61s);
  waits_->fail = true;
  EXPECT_EQ(Request("ada@example.com"),
            "failed to claim the reset wait: failed to execute redis command: "
            "connection refused");
  EXPECT_EQ(ResetMails(), 0u);
}

}  // namespace
}  // namespace tavok::application::user
