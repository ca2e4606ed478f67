#include "internal/domain/user/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/domain/user/oauth_account.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::domain::user {
namespace {

using namespace std::chrono_literals;
using ::tavok::shared::Instant;

using ::tavok::testing::ErrorOf;

class SessionTest : public ::testing::Test {
 protected:
  const Instant t0 = ::tavok::shared::utils::ParseRFC3339("2024-05-01T08:09:10.5Z");
  testing::ManualClock clock{t0};
};

TEST_F(SessionTest, NewSession) {
  EXPECT_EQ(ErrorOf([&] { NewSession(0, "d", "t", "ip", "ua", t0 + 1h); }), "user ID is required");

  const Session a = NewSession(7, "Pixel", "mobile", "192.0.2.1", "Mozilla/5.0", t0 + 24h);
  const Session b = NewSession(7, "Pixel", "mobile", "192.0.2.1", "Mozilla/5.0", t0 + 24h);
  ASSERT_EQ(a.ID.size(), 64u);
  EXPECT_EQ(a.ID.find_first_not_of("0123456789abcdef"), std::string::npos) << a.ID;
  EXPECT_NE(a.ID, b.ID);  // same user, same instant, fresh randomness
  EXPECT_EQ(a.UserID, 7u);
  EXPECT_EQ(a.DeviceName, "Pixel");
  EXPECT_EQ(a.IPAddress, "192.0.2.1");
  EXPECT_TRUE(a.TokenHash.empty());
  EXPECT_TRUE(a.RefreshTokenHash.empty());
  EXPECT_EQ(a.CreatedAt, t0);
  EXPECT_EQ(a.LastActivityAt, t0);
  EXPECT_EQ(a.ExpiresAt, t0 + 24h);
}

TEST_F(SessionTest, ExpiryAndActivity) {
  Session s = NewSession(7, "", "", "", "", t0 + 1h);
  const struct {
    Instant now;
    bool expired;
  } cases[] = {{t0, false}, {t0 + 1h - 1ns, false}, {t0 + 1h, false}, {t0 + 1h + 1ns, true}};
  for (const auto& c : cases) {
    clock.Set(c.now);
    EXPECT_EQ(s.IsExpired(), c.expired) << ::tavok::shared::utils::FormatRFC3339(c.now);
  }
  clock.Set(t0 + 10min);
  s.UpdateActivity();
  EXPECT_EQ(s.LastActivityAt, t0 + 10min);
  EXPECT_EQ(s.CreatedAt, t0);
}

TEST_F(SessionTest, OAuthAccount) {
  const struct {
    std::uint64_t user;
    const char* provider;
    const char* provider_user;
    const char* error;
  } refusals[] = {
      {0, "", "", "user ID is required"},
      {1, "", "", "provider is required"},
      {1, "github", "", "provider user ID is required"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(ErrorOf([&] { NewOAuthAccount(r.user, r.provider, r.provider_user, "a@example.com"); }), r.error);
  }

  OAuthAccount a = NewOAuthAccount(7, "github", "12345", "a@example.com");
  EXPECT_EQ(a.ID, 0u);
  EXPECT_EQ(a.LoginCount, 1u);
  EXPECT_EQ(a.LastLoginAt, t0);
  EXPECT_EQ(a.CreatedAt, t0);
  EXPECT_EQ(a.UpdatedAt, t0);
  EXPECT_FALSE(a.RawUserInfo.has_value());
  EXPECT_EQ(OAuthAccount::TableName(), "oauth_accounts");

  clock.Advance(2h);
  a.RecordLogin();
  EXPECT_EQ(a.LoginCount, 2u);
  EXPECT_EQ(a.LastLoginAt, t0 + 2h);
  EXPECT_EQ(a.UpdatedAt, t0 + 2h);
  EXPECT_EQ(a.CreatedAt, t0);
}

}  // namespace
}  // namespace tavok::domain::user
