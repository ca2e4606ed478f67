/*
 * Checks which passwords NewPassword accepts and which message it gives for the others. Length is
 * counted in bytes, while letters and numbers are recognised by Unicode category, so the two kinds
 * of rule see the same text differently.
 */
#include "internal/domain/user/valueobjects/password.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavok::domain::user::valueobjects {
namespace {

std::string PasswordRefusal(const std::string& input) {
  try {
    (void)NewPassword(input);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(Password, AcceptsAndRefuses) {
  struct Case {
    std::string input;
    std::string refusal;  // "" when accepted
  };
  // "密码密码1" has five characters but 4 * 3 + 1 = 13 bytes, so it is long enough. 71 letters and a
  // digit just fit in 72 bytes, and one letter more is refused. Bytes that are not valid UTF-8 do
  // not count as letters.
  const Case cases[] = {
      {"abcdefg1", ""},
      {"пароль12", ""},
      {"密码密码1", ""},
      {"abcdefg\xD9\xA1", ""},  // ARABIC-INDIC DIGIT ONE is a number
      {"\xE2\x85\xAB"
       "abcdef",
       ""},                              // ROMAN NUMERAL TWELVE is a number
      {std::string(71, 'a') + "1", ""},  // 72 bytes
      {"abcdef1", "password must be at least 8 characters long"},
      {"", "password must be at least 8 characters long"},
      {std::string(72, 'a') + "1", "password must not exceed 72 characters (bcrypt limitation)"},
      {"abcdefgh", "password must contain at least one number"},
      // Four two-byte letters: eight bytes, long enough, but no number.
      {"éééé", "password must contain at least one number"},
      {"12345678", "password must contain at least one letter"},
      {"!!!!!!!1", "password must contain at least one letter"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
       "1",
       "password must contain at least one letter"},
  };
  for (const Case& c : cases) EXPECT_EQ(PasswordRefusal(c.input), c.refusal) << "input: " << c.input;
}

// Unlike an email or a name, a password is not trimmed, since the blanks are part of the secret.
TEST(Password, KeepsTheTextAsTyped) { EXPECT_EQ(NewPassword(" Secret 123 ").String(), " Secret 123 "); }

}  // namespace
}  // namespace tavok::domain::user::valueobjects
