/*
 * Checks tokens made at random and tokens rebuilt from a given text. In both cases the hash is
 * taken over the text exactly as held, so the case of the hex digits matters to Hash and Verify.
 */
#include "internal/domain/user/valueobjects/token.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::domain::user::valueobjects {
namespace {

TEST(Token, Generate) {
  const Token a = GenerateToken();
  ASSERT_EQ(a.Value().size(), 64u);
  EXPECT_EQ(a.Value().find_first_not_of("0123456789abcdef"), std::string::npos) << a.Value();
  // The hash is taken over the 64 hex characters as text, not the raw bytes.
  EXPECT_EQ(a.Hash(), ::tavok::shared::utils::SHA256Hex(a.Value()));
  EXPECT_TRUE(a.Verify(a.Value()));
  // 64 random hex digits practically always include a letter, so the upper-case text differs from
  // the value and must not verify.
  EXPECT_FALSE(a.Verify(::tavok::shared::utils::ToUpperASCII(a.Value())));
  EXPECT_NE(GenerateToken().Value(), a.Value());
}

TEST(Token, FromValue) {
  // 32 is the shortest length accepted. Capitals are valid hex and are kept, not lowercased, which
  // would change the hash.
  const std::string upper(32, 'A');
  const Token t = NewTokenFromValue(upper);
  EXPECT_EQ(t.Value(), upper);
  EXPECT_EQ(t.Hash(), ::tavok::shared::utils::SHA256Hex(upper));

  // The 31-character case is valid hex, so only its length can refuse it. The trailing blank shows
  // that the input is not trimmed.
  const struct {
    std::string input;
    const char* refusal;
  } cases[] = {
      {"", "token cannot be empty"},
      {std::string(31, 'a'), "token must be at least 32 characters long"},
      {std::string(63, 'a') + "g", "token must be a valid hexadecimal string"},
      {std::string(32, 'a') + " ", "token must be a valid hexadecimal string"},
  };
  for (const auto& c : cases) {
    try {
      (void)NewTokenFromValue(c.input);
      ADD_FAILURE() << "accepted " << c.input;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.refusal) << c.input;
    }
  }
}

}  // namespace
}  // namespace tavok::domain::user::valueobjects
