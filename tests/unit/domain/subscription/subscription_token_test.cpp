#include "internal/domain/subscription/subscription_token.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/domain/shared/services/token_generator.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::domain::subscription {
namespace {

using namespace std::chrono_literals;
using ::tavok::shared::utils::ParseRFC3339;
using valueobjects::NewTokenScope;
using valueobjects::TokenScope;

using ::tavok::testing::ErrorOf;

TEST(TokenScopeTest, PermissionsPerScope) {
  EXPECT_EQ(ErrorOf([] { NewTokenScope(""); }), "token scope cannot be empty");
  EXPECT_EQ(ErrorOf([] { NewTokenScope("Full"); }), "invalid token scope: Full");
  EXPECT_FALSE(NewTokenScope("read_only").CanPerform("write"));
  EXPECT_TRUE(NewTokenScope("api").CanPerform("api_call"));
  EXPECT_FALSE(NewTokenScope("webhook").HasWriteAccess());
  EXPECT_TRUE(NewTokenScope("admin").HasDeleteAccess());
  EXPECT_TRUE(NewTokenScope("admin").HasAdminAccess());
  EXPECT_FALSE(NewTokenScope("full").HasAdminAccess());
  EXPECT_TRUE(TokenScope::FromStored("root").GetPermissions().empty());
  EXPECT_FALSE(TokenScope::FromStored("root").CanPerform("read"));
  EXPECT_EQ(valueobjects::TokenScopeFromJSON("\"webhook\"").String(), "webhook");
}

class SubscriptionTokenTest : public ::testing::Test {
 protected:
  const Instant t0 = ParseRFC3339("2025-03-01T08:30:00Z");
  testing::ManualClock clock{t0};
  const ::tavok::domain::shared::services::PrefixedHexTokenGenerator generator{};
};

TEST_F(SubscriptionTokenTest, PlainTokensAndVerification) {
  const auto def = generator.Generate(kDefaultTokenPrefix);
  EXPECT_EQ(def.token.size(), 67u);
  EXPECT_EQ(def.token.rfind("sub", 0), 0u);
  const auto user = generator.Generate(kUserTokenPrefix);
  EXPECT_EQ(user.token.size(), 66u);

  const auto token = NewSubscriptionToken(4, "CI", user.hash, user.token.substr(0, kTokenDisplayPrefixLength),
                                          TokenScope::Full(), std::nullopt);
  EXPECT_EQ(token.Prefix().size(), 8u);
  EXPECT_EQ(token.SID().rfind("stoken_", 0), 0u);
  EXPECT_TRUE(token.IsActive());
  EXPECT_EQ(token.CreatedAt(), t0);
  EXPECT_TRUE(token.Verify(user.token));
  EXPECT_FALSE(token.Verify(user.hash));
  std::string altered = user.token;
  altered.back() = altered.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(token.Verify(altered));
}

TEST_F(SubscriptionTokenTest, CreationChecksInOrder) {
  const auto make = [&](std::uint64_t sub, const char* name, const char* hash, const char* prefix, TokenScope scope,
                        std::optional<Instant> expiry) {
    return ErrorOf([&] { NewSubscriptionToken(sub, name, hash, prefix, scope, expiry); });
  };
  const auto full = TokenScope::Full();
  EXPECT_EQ(make(0, "", "", "", full, std::nullopt), "subscription ID cannot be zero");
  EXPECT_EQ(make(1, "", "", "", full, std::nullopt), "token name cannot be empty");
  EXPECT_EQ(make(1, "n", "", "", full, std::nullopt), "token hash cannot be empty");
  EXPECT_EQ(make(1, "n", "h", "", full, std::nullopt), "token prefix cannot be empty");
  EXPECT_EQ(make(1, "n", "h", "p", TokenScope::FromStored("Full"), std::nullopt), "invalid token scope");
  EXPECT_EQ(make(1, "n", "h", "p", full, t0 - 1s), "expiration time cannot be in the past");
  EXPECT_EQ(make(1, "n", "h", "p", full, t0), "");
}

TEST_F(SubscriptionTokenTest, ExpiryRevocationAndUsage) {
  auto token = NewSubscriptionToken(4, "CI", "h", "skabcdef", TokenScope::API(), t0 + 1h);
  EXPECT_TRUE(token.IsValid());
  clock.Advance(1h);
  EXPECT_FALSE(token.IsExpired());
  clock.Advance(1s);
  EXPECT_TRUE(token.IsExpired());
  EXPECT_FALSE(token.IsValid());
  EXPECT_TRUE(token.IsActive());

  token.Revoke();
  const auto revoked_at = token.RevokedAt();
  EXPECT_EQ(revoked_at, t0 + 1h + 1s);
  EXPECT_FALSE(token.IsActive());
  clock.Advance(1min);
  EXPECT_EQ(ErrorOf([&] { token.Revoke(); }), "token is already revoked");
  EXPECT_EQ(token.RevokedAt(), revoked_at);

  token.RecordUsage("2001:db8::1");
  token.RecordUsage("192.0.2.7");
  EXPECT_EQ(token.UsageCount(), 2u);
  EXPECT_EQ(token.LastUsedIP(), "192.0.2.7");
  EXPECT_TRUE(token.HasScope("api_call"));
}

TEST_F(SubscriptionTokenTest, Reconstruct) {
  SubscriptionTokenFields f;
  const auto with = [&](auto change) {
    SubscriptionTokenFields g;
    g.ID = 1;
    g.SID = "stoken_x";
    g.SubscriptionID = 2;
    g.TokenHash = "h";
    g.Prefix = "p";
    g.Scope = "full";
    change(g);
    return ErrorOf([&] { ReconstructSubscriptionToken(g); });
  };
  EXPECT_EQ(with([](auto& g) { g.ID = 0; }), "token ID cannot be zero");
  EXPECT_EQ(with([](auto& g) { g.SID.clear(); }), "token SID is required");
  EXPECT_EQ(with([](auto& g) { g.SubscriptionID = 0; }), "subscription ID cannot be zero");
  EXPECT_EQ(with([](auto& g) { g.TokenHash.clear(); }), "token hash cannot be empty");
  EXPECT_EQ(with([](auto& g) { g.Prefix.clear(); }), "token prefix cannot be empty");
  // An inactive token without a revocation time can still be revoked.
  f.ID = 1;
  f.SID = "stoken_x";
  f.SubscriptionID = 2;
  f.TokenHash = "h";
  f.Prefix = "p";
  f.Scope = "full";
  auto stored = ReconstructSubscriptionToken(f);
  EXPECT_FALSE(stored.IsActive());
  EXPECT_NO_THROW(stored.Revoke());
  EXPECT_EQ(ErrorOf([&] { stored.SetID(0); }), "token ID cannot be zero");
}

}  // namespace
}  // namespace tavok::domain::subscription
