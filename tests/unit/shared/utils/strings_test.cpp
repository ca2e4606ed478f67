#include "internal/shared/utils/strings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavok::shared::utils {
namespace {

// ASCII letters fold; every other byte, UTF-8 included, stays as it is.
TEST(StringsTest, AsciiCaseFoldingTouchesOnlyAsciiLetters) {
  const std::string mixed = "Content-TYPE: Zoë \xC3\x89 @[`{ 09";
  EXPECT_EQ(ToLowerASCII(mixed), "content-type: zoë \xC3\x89 @[`{ 09");
  EXPECT_EQ(ToUpperASCII(mixed), "CONTENT-TYPE: ZOë \xC3\x89 @[`{ 09");
  EXPECT_TRUE(EqualFoldASCII("X-Forwarded-For", "x-forwarded-for"));
  EXPECT_FALSE(EqualFoldASCII("\xC3\x89", "\xC3\xA9")) << "É and é differ outside ASCII";
  EXPECT_FALSE(EqualFoldASCII("abc", "abcd"));
  EXPECT_FALSE(EqualFoldASCII("@", "`")) << "neighbours of the letters are not letters";
}

}  // namespace
}  // namespace tavok::shared::utils
