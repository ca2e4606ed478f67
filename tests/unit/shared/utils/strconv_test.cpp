/*
 * Checks the conversions between text and numbers or booleans. The Try forms return an empty
 * optional for text they refuse, while the plain forms throw with the function, the quoted input
 * and the reason. Formatting to two decimals is held to the text printf gives, first on chosen
 * values and then on many generated ones.
 */
#include "internal/shared/utils/strconv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>

namespace tavok::shared::utils {
namespace {

TEST(Strconv, ParseInt) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // The whole text has to be one number: blanks, separators, fractions and trailing letters are
  // refused. Both ends of the 64-bit range are taken, and one past the upper end is not.
  const Case cases[] = {
      {"0", 0},
      {"-5", -5},
      {"+5", 5},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5abc", std::nullopt},
      {"3.5", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(TryParseInt(c.text), c.want) << c.text;
}

TEST(Strconv, ParseUintHonoursBitsAndRefusesSigns) {
  // The second argument is the width in bits: 2^32 - 1 fits 32 bits and 2^32 does not. Even a plus
  // sign is refused here, unlike in the signed parse.
  EXPECT_EQ(TryParseUint("4294967295", 32), 4294967295u);
  EXPECT_EQ(TryParseUint("4294967296", 32), std::nullopt);
  EXPECT_EQ(TryParseUint("18446744073709551615", 64), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(TryParseUint("18446744073709551616", 64), std::nullopt);
  EXPECT_EQ(TryParseUint("0", 32), 0u);
  EXPECT_EQ(TryParseUint("+1", 32), std::nullopt);
  EXPECT_EQ(TryParseUint("-1", 32), std::nullopt);
}

TEST(Strconv, ErrorTexts) {
  try {
    (void)ParseInt("12ab");
    // Without this a call that returned normally would skip the handler and let the test pass.
    ADD_FAILURE() << "parsed";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "strconv.ParseInt: parsing \"12ab\": invalid syntax");
  }
  try {
    (void)ParseUint("4294967296", 32);
    ADD_FAILURE() << "parsed";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "strconv.ParseUint: parsing \"4294967296\": value out of range");
  }
  try {
    (void)ParseBool("yes");
    ADD_FAILURE() << "parsed";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
  }
}

// The figures stored in the node status hashes were written with
// printf("%.2f"); what is written now must be the same text.
std::string Printf2(double v) {
  // Room for the longest finite double, which has 309 digits before the point. With sign, point,
  // two decimals and the closing NUL that is 314 bytes.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

TEST(Strconv, TwoDecimalsSpellsWhatPrintfDoes) {
  struct Case {
    double value;
    const char* want;
  };
  // Rounding goes by the exact binary value, not by the decimal spelling. 0.125 is exact, a true
  // tie, and goes to the even 0.12, while 2.675 is stored slightly low and gives 2.67. The sign
  // survives rounding to zero, as -0.004 gives -0.00.
  const Case cases[] = {
      {0, "0.00"},
      {-0.0, "-0.00"},
      {12.5, "12.50"},
      {0.125, "0.12"},  // a tie goes to even
      {0.375, "0.38"},
      {2.675, "2.67"},    // just under the half in binary
      {12.345, "12.35"},  // just over it
      {1.005, "1.00"},
      {99.995, "100.00"},
      {-0.004, "-0.00"},
      {-0.005, "-0.01"},
      {-12.345, "-12.35"},
      {1e20, "100000000000000000000.00"},
      {9007199254740993.0, "9007199254740992.00"},
      {std::numeric_limits<double>::denorm_min(), "0.00"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), "-nan"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TwoDecimals(c.value), c.want) << c.want;
    // The fixed text pins the expected spelling, and the comparison with printf shows that the
    // table itself agrees with it.
    EXPECT_EQ(TwoDecimals(c.value), Printf2(c.value)) << c.want;
  }
  const double max = std::numeric_limits<double>::max();
  EXPECT_EQ(TwoDecimals(max), Printf2(max));
  // One sign, 309 digits, the point and two decimals make 313 characters.
  EXPECT_EQ(TwoDecimals(-max).size(), 313u);

  // Any bit pattern, and figures of the kind agents report.
  std::mt19937_64 random(20240501);
  // The generator has a fixed seed, so the values are the same in each run and a failure can be
  // repeated.
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = random();
    double any = 0;
    // Copying the bytes reinterprets the bits as a double without breaking the aliasing rules.
    // Infinities and NaNs may come up, which is fine because texts are compared, not numbers.
    std::memcpy(&any, &bits, sizeof any);
    // Gives 0 to 9999.999 in steps of a thousandth. A last digit of 5, as in 12.345, falls next to
    // the rounding boundary.
    const double figure = static_cast<double>(random() % 10000000) / 1000.0;
    // A unit in the last place beside such a figure (the thousandths make
    // near-halves), and figures either side of 1e13.
    const double beside = std::nextafter(figure, (bits & 1) != 0 ? 0.0 : 1e9);
    // Reaches just under 1e14, where a double still has a fraction but only a coarse one.
    const double large = static_cast<double>(random() % 100000000000000000ULL) / 1000.0;
    ASSERT_EQ(TwoDecimals(any), Printf2(any)) << bits;
    ASSERT_EQ(TwoDecimals(figure), Printf2(figure)) << figure;
    ASSERT_EQ(TwoDecimals(beside), Printf2(beside)) << std::hexfloat << beside;
    ASSERT_EQ(TwoDecimals(large), Printf2(large)) << std::hexfloat << large;
    ASSERT_EQ(TwoDecimals(-beside), Printf2(-beside)) << std::hexfloat << -beside;
  }

  std::string out = "x=";
  // Appends to what the string already holds, so the "x=" in front has to remain.
  AppendTwoDecimals(out, 1.5);
  EXPECT_EQ(out, "x=1.50");
}

TEST(Strconv, ParseBool) {
  // Only the listed spellings are taken. Case is not folded in general: "True" and "TRUE" pass,
  // but "tRUE" is refused below.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(TryParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(TryParseBool(f), false) << f;
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) EXPECT_EQ(TryParseBool(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace tavok::shared::utils
