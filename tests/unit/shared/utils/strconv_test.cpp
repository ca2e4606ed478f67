#include "internal/shared/utils/strconv.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace tavok::shared::utils {
namespace {

TEST(Strconv, ParseInt) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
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

TEST(Strconv, ParseBool) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(TryParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(TryParseBool(f), false) << f;
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) EXPECT_EQ(TryParseBool(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace tavok::shared::utils
