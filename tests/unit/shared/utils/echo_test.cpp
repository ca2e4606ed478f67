#include "internal/shared/utils/echo.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/shared/utils/unicode_text.hpp"

namespace tavok::shared::utils {
namespace {

std::string Times(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Up to 64 characters a text is shown whole; past that its first 64
// characters and "…", cut between characters whatever their width.
TEST(EchoTest, ShowsAShortTextWholeAndCutsALongOneBetweenCharacters) {
  const std::string kEllipsis = "\u2026";
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"short", "monthly", "monthly"},
      {"64 characters", Times("z", 64), Times("z", 64)},
      {"65 characters", Times("z", 65), Times("z", 64) + kEllipsis},
      {"a megabyte", Times("Z", 1'000'000), Times("Z", 64) + kEllipsis},
      {"64 two-byte characters", Times("\u00e9", 64), Times("\u00e9", 64)},
      {"two-byte characters", Times("\u00e9", 100), Times("\u00e9", 64) + kEllipsis},
      {"four-byte characters", Times("\U0001F600", 70), Times("\U0001F600", 64) + kEllipsis},
      {"a wide character straddling the cut", Times("a", 63) + "\u4e2d\u6587", Times("a", 63) + "\u4e2d" + kEllipsis},
      {"broken bytes count one each", Times("\xff", 65), Times("\xff", 64) + kEllipsis},
      {"a sequence cut short by the end", Times("a", 10) + "\xe4\xb8", Times("a", 10) + "\xe4\xb8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = Echo(c.text);
    EXPECT_EQ(shown, c.shown);
    EXPECT_LE(shown.size(), 64 * 4 + kEllipsis.size());
    // A valid text stays valid: no character is split by the cut.
    if (unicode::ToValidUTF8(c.text) == c.text) {
      EXPECT_EQ(unicode::ToValidUTF8(shown), shown);
    }
  }
}

// A wider bound, for a text whose ordinary form runs past 64 characters (a
// browser's User-Agent), keeps that form whole and still cuts a flood.
TEST(EchoTest, AWiderBoundKeepsAnOrdinaryLongTextWhole) {
  const std::string browser =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36";
  EXPECT_EQ(Echo(browser, 256), browser);
  EXPECT_EQ(Echo(Times("u", 1'000'000), 256), Times("u", 256) + "\u2026");
}

}  // namespace
}  // namespace tavok::shared::utils
