#include "internal/shared/utils/unicode_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/name_text_cases.hpp"

namespace tavok::shared::utils {
namespace {

// Code points from lo to hi, named for the failure's message.
struct Span {
  const char* what;
  char32_t lo, hi;
};

// Each code point of the spans is refused alone, and after a letter before
// a full stop, where no sequence a name keeps can form.
void ExpectRefused(const std::vector<Span>& spans) {
  for (const auto& span : spans) {
    for (char32_t c = span.lo; c <= span.hi; ++c) {
      ASSERT_FALSE(unicode::IsNameText(::tavok::testing::CodePointsText({'a', c, '.'})))
          << span.what << ": U+" << std::hex << +c;
      ASSERT_FALSE(unicode::IsNameText(::tavok::testing::CodePointsText({c})))
          << span.what << " alone: U+" << std::hex << +c;
    }
  }
}

// The invisible characters a name may hold only where real names need
// them: each row is a whole name and whether the rule takes it.
TEST(UnicodeTextTest, NamesKeepInvisibleCharactersOnlyWhereTheyWork) {
  for (const auto& c : ::tavok::testing::InvisibleCharacterNames())
    EXPECT_EQ(unicode::IsNameText(c.text), c.ok) << c.what;
}

// Each character that shows nothing is refused alone, and after a letter
// before a full stop, where no sequence a name keeps can form. The ranges
// are those of Default_Ignorable_Code_Point in the Unicode character
// database, written out here apart from the generated tables, with the
// braille blank, which is drawn as a space.
TEST(UnicodeTextTest, NamesRefuseEveryCharacterThatShowsNothing) {
  const std::vector<Span> spans = {
      {"soft hyphen", 0x00AD, 0x00AD},
      {"combining grapheme joiner", 0x034F, 0x034F},
      {"Arabic letter mark", 0x061C, 0x061C},
      {"Hangul choseong and jungseong fillers", 0x115F, 0x1160},
      {"Khmer inherent vowels", 0x17B4, 0x17B5},
      {"Mongolian variation selectors and vowel separator", 0x180B, 0x180F},
      {"zero-width space, joiners and direction marks", 0x200B, 0x200F},
      {"bidirectional embeddings and overrides", 0x202A, 0x202E},
      {"word joiner, invisible operators, isolates, deprecated format controls", 0x2060, 0x206F},
      {"Hangul filler", 0x3164, 0x3164},
      {"variation selectors", 0xFE00, 0xFE0F},
      {"byte order mark", 0xFEFF, 0xFEFF},
      {"halfwidth Hangul filler", 0xFFA0, 0xFFA0},
      {"reserved before the specials", 0xFFF0, 0xFFF8},
      {"shorthand format controls", 0x1BCA0, 0x1BCA3},
      {"musical symbol format controls", 0x1D173, 0x1D17A},
      {"tags, ideographic variation selectors and their reserve", 0xE0000, 0xE0FFF},
      {"braille pattern blank", 0x2800, 0x2800},
  };
  ASSERT_NO_FATAL_FAILURE(ExpectRefused(spans));
  // Their neighbours show, and stay (most of them marks, letters or symbols
  // of the same blocks).
  for (char32_t c : {0x00AE, 0x034E, 0x0350, 0x17B3, 0x17B6, 0x2801, 0x3165, 0xFE10, 0x1D172, 0x1D17B}) {
    EXPECT_TRUE(unicode::IsNameText(::tavok::testing::CodePointsText({'a', c, 'z'}))) << "U+" << std::hex << +c;
  }
}

// What stands for no character every reader shares, and the format
// characters that only shape their neighbours, are refused alone and
// between a letter and a full stop. The ranges are written out here apart
// from the generated tables: private use, the noncharacters, the planes no
// Unicode version has assigned, samples of unassigned code points inside
// assigned blocks, every format character that is not default ignorable,
// and the blank fillers.
TEST(UnicodeTextTest, NamesRefuseCodePointsThatStandForNoSharedCharacter) {
  std::vector<Span> spans = {
      {"unassigned after the Greek tonos", 0x0378, 0x0379},
      {"unassigned before the Greek capitals", 0x0380, 0x0383},
      {"unassigned before the Armenian capitals", 0x0530, 0x0530},
      {"unassigned among the mathematical letters", 0x1D455, 0x1D455},
      {"start of plane 4, the first no version has assigned", 0x40000, 0x40FFF},
      {"end of plane 13, the last before the tags and private use", 0xDF000, 0xDFFFD},
      {"private use", 0xE000, 0xF8FF},
      {"supplementary private use A", 0xF0000, 0xFFFFD},
      {"supplementary private use B", 0x100000, 0x10FFFD},
      {"noncharacters of the Arabic presentation forms", 0xFDD0, 0xFDEF},
      {"Arabic number signs", 0x0600, 0x0605},
      {"Arabic end of ayah", 0x06DD, 0x06DD},
      {"Syriac abbreviation mark", 0x070F, 0x070F},
      {"Arabic pound and piastre marks above", 0x0890, 0x0891},
      {"Arabic disputed end of ayah", 0x08E2, 0x08E2},
      {"interlinear annotation controls", 0xFFF9, 0xFFFB},
      {"object replacement character", 0xFFFC, 0xFFFC},
      {"Kaithi number sign", 0x110BD, 0x110BD},
      {"Kaithi number sign above", 0x110CD, 0x110CD},
      {"Egyptian hieroglyph format controls", 0x13430, 0x1343F},
      {"Khitan small script filler", 0x16FE4, 0x16FE4},
      {"musical symbol null notehead", 0x1D159, 0x1D159},
  };
  for (char32_t plane = 0; plane <= 0x10; ++plane) {
    spans.push_back({"noncharacters at a plane's end", (plane << 16) | 0xFFFE, (plane << 16) | 0xFFFF});
  }
  ASSERT_NO_FATAL_FAILURE(ExpectRefused(spans));
  // Their neighbours are characters that show, and stay.
  for (char32_t c : {0x0377, 0x037A, 0x0384, 0x0606, 0x06DE, 0x08E3, 0xF900, 0xFDCF, 0xFDF0, 0xFFFD, 0x1342F, 0x16FE3,
                     0x1D158, 0x1D15A, 0x1D456}) {
    EXPECT_TRUE(unicode::IsNameText(::tavok::testing::CodePointsText({'a', c, 'z'}))) << "U+" << std::hex << +c;
  }
  // Surrogates have no UTF-8 form; their bytes, alone or in the pairs of
  // another encoding, are no name.
  for (const char* bytes : {"a\xED\xA0\x80z", "a\xED\xBF\xBFz", "a\xED\xA0\xBD\xED\xB8\x80z"}) {
    EXPECT_FALSE(unicode::IsNameText(bytes)) << bytes;
  }
}

// Every blank is refused at either end of a name, where it shows as
// nothing; inside one, those that are not controls or separators stay.
TEST(UnicodeTextTest, NamesNeitherStartNorEndWithABlank) {
  int blanks = 0;
  for (char32_t c = 0; c <= 0x3000; ++c) {
    if (!unicode::IsSpace(c)) continue;
    ++blanks;
    EXPECT_FALSE(unicode::IsNameText(::tavok::testing::CodePointsText({c, 'a', 'z'})))
        << "leading U+" << std::hex << +c;
    EXPECT_FALSE(unicode::IsNameText(::tavok::testing::CodePointsText({'a', 'z', c})))
        << "trailing U+" << std::hex << +c;
    const bool shows = c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
                       c == 0x205F || c == 0x3000;
    EXPECT_EQ(unicode::IsNameText(::tavok::testing::CodePointsText({'a', c, 'z'})), shows)
        << "inner U+" << std::hex << +c;
  }
  EXPECT_EQ(blanks, 25) << "the White_Space characters";
}

}  // namespace
}  // namespace tavok::shared::utils
