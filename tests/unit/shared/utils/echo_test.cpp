#include "internal/shared/utils/echo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// A list names at most ten items, each cut as above, and counts the rest.
TEST(EchoTest, AListNamesItsFirstTenItemsAndCountsTheRest) {
  const std::string kEllipsis = "\u2026";
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("node_" + std::to_string(i));
  std::vector<std::string> eleven = ten;
  eleven.push_back("node_10");
  const std::string first_ten = "node_0 node_1 node_2 node_3 node_4 node_5 node_6 node_7 node_8 node_9";
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::string shown;
  };
  const Case cases[] = {
      {"one", {"node_a"}, "[node_a]"},
      {"ten, whole", ten, "[" + first_ten + "]"},
      {"eleven", eleven, "[" + first_ten + " ... and 1 more (11 in all)]"},
      {"a long item", {Times("x", 5'000), "node_b"}, "[" + Times("x", 64) + kEllipsis + " node_b]"},
      {"a flood", std::vector<std::string>(100'000, Times("y", 1'000)),
       "[" + Times(Times("y", 64) + kEllipsis + " ", 9) + Times("y", 64) + kEllipsis +
           " ... and 99990 more (100000 in all)]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EchoList(c.items), c.shown);
  }
}

// The last bound: a text past it keeps its longest start that leaves room
// for "…" without splitting a character, so the whole is at most the bound
// and a valid text stays valid UTF-8 wherever the cut falls.
TEST(EchoTest, TheLastBoundCutsPastItsBytesBetweenCharacters) {
  const std::string kEllipsis = "\u2026";
  constexpr std::size_t kMost = 16;  // 13 bytes of text and "…"
  struct Case {
    const char* name;
    std::string text;
    std::string bounded;
  };
  const Case cases[] = {
      {"within", "short", "short"},
      {"exactly the bound", Times("a", 16), Times("a", 16)},
      {"one byte over", Times("a", 17), Times("a", 13) + kEllipsis},
      {"a two-byte character across the cut", Times("a", 12) + Times("\u00e9", 3), Times("a", 12) + kEllipsis},
      {"a two-byte character ending at the cut", Times("a", 11) + Times("\u00e9", 3),
       Times("a", 11) + "\u00e9" + kEllipsis},
      {"cut after the first byte of three", Times("a", 12) + Times("\u4e2d", 2), Times("a", 12) + kEllipsis},
      {"cut after the second byte of three", Times("a", 11) + Times("\u4e2d", 2), Times("a", 11) + kEllipsis},
      {"cut inside a four-byte character", Times("a", 10) + Times("\U0001F600", 2), Times("a", 10) + kEllipsis},
      {"four-byte characters only", Times("\U0001F600", 5), Times("\U0001F600", 3) + kEllipsis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bounded = BoundText(c.text, kMost);
    EXPECT_EQ(bounded, c.bounded);
    EXPECT_LE(bounded.size(), kMost);
    EXPECT_EQ(unicode::ToValidUTF8(bounded), bounded) << "the cut split a character";
  }
  // At its stated size: a megabyte of three-byte characters.
  const std::string flood = Times("\u4e2d", 350'000);
  const std::string bounded = BoundText(flood);
  EXPECT_LE(bounded.size(), kTextBytes);
  EXPECT_GE(bounded.size(), kTextBytes - 5);
  EXPECT_EQ(unicode::ToValidUTF8(bounded), bounded);
  EXPECT_TRUE(bounded.ends_with(kEllipsis));
}

}  // namespace
}  // namespace tavok::shared::utils
