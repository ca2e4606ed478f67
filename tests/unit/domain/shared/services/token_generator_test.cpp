/*
 * Checks two token generators and the order number generator. The token tests run on fresh random
 * output, so they assert length, alphabet and hash instead of fixed strings, and compare two
 * tokens to show that they differ. Verification is then tried with a matching hash and with near
 * misses. The order number tests feed fixed instants through the static formatter and through an
 * injected clock, then look only at the shape of a number made from the default clock.
 */
#include "internal/domain/shared/services/token_generator.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>

#include "internal/domain/shared/services/order_number_generator.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/strings.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::domain::shared::services {
namespace {

namespace utils = ::tavok::shared::utils;
using ::tavok::shared::Instant;

constexpr std::string_view kLowerHex = "0123456789abcdef";
constexpr std::string_view kBase64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(DefaultTokenGenerator, APITokenFormatAndHash) {
  DefaultTokenGenerator gen;
  const GeneratedToken a = gen.GenerateAPIToken("node");
  // Five characters are "node_"; 43 are 32 random bytes at 6 bits each without padding (256 / 6,
  // rounded up). ASSERT stops the test here, because the lines below cut the string at position 5.
  ASSERT_EQ(a.token.size(), 5u + 43u) << a.token;
  EXPECT_EQ(a.token.substr(0, 5), "node_");
  const std::string body = a.token.substr(5);
  EXPECT_EQ(body.find_first_not_of(kBase64URL), std::string::npos) << body;
  EXPECT_EQ(utils::Base64URLDecode(body).size(), 32u);

  // The hash covers the prefix too.
  EXPECT_EQ(a.hash, utils::SHA256Hex(a.token));
  EXPECT_EQ(a.hash.size(), 64u);
  EXPECT_EQ(a.hash.find_first_not_of(kLowerHex), std::string::npos);
  EXPECT_EQ(gen.HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const GeneratedToken b = gen.GenerateAPIToken("node");
  EXPECT_NE(a.token, b.token);
  EXPECT_TRUE(gen.VerifyToken(a.token, a.hash));
  EXPECT_FALSE(gen.VerifyToken(b.token, a.hash));
  EXPECT_FALSE(gen.VerifyToken(body, a.hash));
  EXPECT_FALSE(gen.VerifyToken(a.token, ""));

  // Called through the base type, and an empty prefix still gets the underscore separator.
  TokenGenerator& port = gen;
  EXPECT_EQ(port.GenerateAPIToken("").token.substr(0, 1), "_");
}

TEST(PrefixedHexTokenGenerator, FormatAndHash) {
  const PrefixedHexTokenGenerator gen;
  // This generator puts no separator after the prefix: "sub" gives 3 + 64 = 67 characters, and an
  // empty prefix gives the bare 64 hex digits.
  for (const std::string prefix : {"sub", "sk", ""}) {
    const GeneratedToken t = gen.Generate(prefix);
    ASSERT_EQ(t.token.size(), prefix.size() + 64) << t.token;
    EXPECT_EQ(t.token.substr(0, prefix.size()), prefix);
    // The search starts behind the prefix, since letters such as "s" and "k" are not hex digits.
    EXPECT_EQ(t.token.find_first_not_of(kLowerHex, prefix.size()), std::string::npos) << t.token;
    EXPECT_EQ(t.hash, utils::SHA256Hex(t.token));
    EXPECT_EQ(gen.Hash(t.token), t.hash);
  }
  EXPECT_NE(gen.Generate("sk").token, gen.Generate("sk").token);
}

TEST(PrefixedHexTokenGenerator, Verify) {
  const PrefixedHexTokenGenerator gen;
  const GeneratedToken t = gen.Generate("sk");
  const GeneratedToken other = gen.Generate("sk");
  const std::string upper = ::tavok::shared::utils::ToUpperASCII(t.hash);
  struct Case {
    const char* name;
    std::string hash;
    bool want;
  };
  // The comparison is exact in case and length: 63, 65 and 128 characters are refused just like an
  // empty hash.
  const Case cases[] = {
      {"own hash", t.hash, true},
      {"another token's hash", other.hash, false},
      {"upper-case hash", upper, false},
      {"hash one character short", t.hash.substr(1), false},
      {"hash with a character more", t.hash + "0", false},
      {"hash twice", t.hash + t.hash, false},
      {"empty hash", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gen.Verify(t.token, c.hash), c.want) << c.name;
}

TEST(OrderNumber, Format) {
  struct Case {
    const char* at;
    const char* prefix;
    const char* want;
  };
  // The last six digits are the nanoseconds modulo 1,000,000, not the microseconds: .123456789
  // ends in 456789, .001000001 in 000001 and .5 in 000000.
  const Case cases[] = {
      {"2024-05-01T08:09:10.123456789Z", "PAY", "PAY20240501080910456789"},
      {"2024-05-01T08:09:10Z", "PAY", "PAY20240501080910000000"},
      {"2024-12-31T23:59:59.999999999Z", "PAY", "PAY20241231235959999999"},
      {"2024-01-02T03:04:05.001000001Z", "PAY", "PAY20240102030405000001"},
      {"2024-01-02T03:04:05.5Z", "", "20240102030405000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultOrderNumberGenerator::Format(c.prefix, utils::ParseRFC3339(c.at)), c.want) << c.at;
  }

  // The clock is read in UTC, whatever the business zone.
  const Instant at = utils::ParseRFC3339("2024-05-01T08:09:10.123456789Z");
  const DefaultOrderNumberGenerator fixed([at] { return at; });
  EXPECT_EQ(fixed.Generate("PAY"), "PAY20240501080910456789");

  const std::string live = DefaultOrderNumberGenerator().Generate("PAY");
  // 3 prefix letters, 14 digits of date and time and 6 of the fraction make 23.
  ASSERT_EQ(live.size(), 23u) << live;
  EXPECT_EQ(live.find_first_not_of("0123456789", 3), std::string::npos) << live;
}

}  // namespace
}  // namespace tavok::domain::shared::services
