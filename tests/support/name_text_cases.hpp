/*
 * Supplies a table of names, each with the verdict the name rule should give, for tests to loop
 * over. Texts are spelled as code points and turned into UTF-8 by CodePointsText, or by a local
 * helper for flags built from tag characters, since the characters under test would be invisible
 * in a literal. Many accepted rows have a refused neighbour that differs in little, so a rule that
 * is too loose or too strict fails on a row whose label says what it holds. The table is built on
 * first use and then shared, read-only, by its callers.
 */
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/utils/unicode_text.hpp"

namespace tavok::testing {

// UTF-8 of the code points, so that a case reads as the characters it holds.
inline std::string CodePointsText(std::initializer_list<char32_t> code_points) {
  // Code points are appended in list order, so 0x0915 alone becomes the bytes E0 A4 95. An empty
  // list gives an empty text.
  std::string out;
  for (char32_t c : code_points) ::tavok::shared::utils::unicode::AppendRune(out, c);
  return out;
}

// One row of the table: a label to name the case by, the whole name, and the expected verdict.
struct NameTextCase {
  // Not owned, so it must point at text that outlives the table, as string literals do.
  const char* what;
  // Owned, because the UTF-8 is put together at run time.
  std::string text;
  bool ok;  // whether the name rule takes it
};

// Names with the invisible characters a name may hold only where real
// names need them, each a whole name, every text a different one (also
// to the tables, which compare names without those characters): the
// scripts and emoji that need them, and the same characters where they
// would only hide.
inline const std::vector<NameTextCase>& InvisibleCharacterNames() {
  // Zero width joiner. The rows take it after a virama with a letter following and between emoji,
  // and refuse it at either end, doubled, beside a space, and between digits or Latin letters.
  constexpr char32_t kZWJ = 0x200D;
  // Zero width non-joiner. Taken after a virama and between Arabic letters that would otherwise
  // join, even with a vowel mark in between; refused alone, after a space and between Latin and
  // Greek letters.
  constexpr char32_t kZWNJ = 0x200C;
  constexpr char32_t kVS16 = 0xFE0F;
  // First of the ideographic selectors, which run to 0xE01EF; the table tries both ends of that
  // range on the same ideograph. A second selector behind the first is refused.
  constexpr char32_t kVS17 = 0xE0100;
  // Changes the shape of a Mongolian letter, so it is taken after one and refused after a Latin
  // letter or the Mongolian digit 0x1811.
  constexpr char32_t kFVS1 = 0x180B;
  // Mongolian vowel separator. Taken only inside a word before the vowels a (0x1820) or e
  // (0x1821), directly after a letter or after that letter's variation selector; refused before i,
  // at a word's start and at the name's end.
  constexpr char32_t kMVS = 0x180E;
  // Carries the virama in the conjunct rows, and serves as the letter that follows a leading
  // joiner or vowel sign in refused ones.
  constexpr char32_t kKa = 0x0915;       // Devanagari
  // What makes a joiner legitimate here: ka, virama, ZWJ, ssa is taken, but the same text cut off
  // after the ZWJ is refused.
  constexpr char32_t kVirama = 0x094D;   // Devanagari
  // Completes the conjunct, giving the joiner something to join to.
  constexpr char32_t kSsa = 0x0937;      // Devanagari
  // Taken with U+E0100 or U+E01EF but refused with U+FE0F, so being an ideograph does not open the
  // door to every selector.
  constexpr char32_t kKuzu = 0x845B;     // an ideograph with registered variation sequences
  // One of the two vowels accepted behind the separator, and also the letter after the fourth
  // variation selector.
  constexpr char32_t kMongolA = 0x1820;  // Mongolian letter a
  // The consonant that stands before a selector or the separator in most of the Mongolian rows.
  constexpr char32_t kMongolNa = 0x1828;
  constexpr char32_t kMongolO = 0x1823;
  constexpr char32_t kMongolMa = 0x182E;
  // The counterexample to a and e: na, separator, i is refused.
  constexpr char32_t kMongolI = 0x1822;
  // Starts the family row: man, ZWJ, woman, ZWJ, girl is five code points and 18 bytes, shown as
  // one picture.
  constexpr char32_t kMan = 0x1F468;
  // Also used with a skin tone, where the joiner follows the modifier and not the emoji itself,
  // and in the refused row with two joiners in a row.
  constexpr char32_t kWoman = 0x1F469;
  constexpr char32_t kGirl = 0x1F467;
  // Has U+FE0F between itself and the joiner in the rainbow flag, so the rule has to look past
  // that selector to find the emoji.
  constexpr char32_t kWhiteFlag = 0x1F3F3;
  // Follows the joiner in the accepted rainbow flag and in the refused row where a cancel tag
  // stands before the joiner.
  constexpr char32_t kRainbow = 0x1F308;
  // The only base in the table that may carry tag characters, and they must follow it directly:
  // with U+FE0F in between the row is refused.
  constexpr char32_t kBlackFlag = 0x1F3F4;
  // Makes U+FE0F valid after a digit or number sign: '1', U+FE0F, U+20E3 is taken, while '1',
  // U+FE0F alone is not. As a combining mark it may not open a name.
  constexpr char32_t kKeycap = 0x20E3;
  // Shows the limits of a selector on a proper base: one U+FE0F is taken, two are refused, and a
  // joiner after the text selector U+FE0E is refused.
  constexpr char32_t kHeart = 0x2764;
  // Accepts U+FE0F without being a pictograph, yet may not carry tags.
  constexpr char32_t kCopyright = 0x00A9;
  // An ordinary emoji, for showing that tags stay refused behind it and that a joiner needs an
  // emoji on both sides, not a letter on one.
  constexpr char32_t kGrinning = 0x1F600;
  // Closes a tag sequence; the flag helper below adds it after the last tag.
  constexpr char32_t kCancelTag = 0xE007F;
  // Stands before the ZWNJ in the accepted row with a vowel mark; with nothing after the ZWNJ, the
  // same letter gives a refused one.
  constexpr char32_t kBeh = 0x0628;   // Arabic, joins on both sides
  // Does not join to the letter after it, so a ZWNJ there would change nothing visible and the row
  // is refused.
  constexpr char32_t kAlef = 0x0627;  // Arabic, joins on its right only
  constexpr char32_t kHeh = 0x0647;   // Arabic, joins on both sides
  // Tag characters: the lower-case tag letter of a code letter, the upper-case one.
  const auto tag = [](char c) { return static_cast<char32_t>(0xE0000 + c); };
  // Builds an optional prefix, the black flag, one tag for each char of the code, then the cancel
  // tag. For "gbsct" after "Alba " the tags are E0067, E0062, E0073, E0063 and E0074. The code is
  // not checked, so that refused rows can pass upper case, a space or nothing.
  const auto flag = [&](std::string_view code, std::string_view before = "") {
    // The prefix is what keeps two flags apart once their tags are left out of the comparison.
    std::string out(before);
    ::tavok::shared::utils::unicode::AppendRune(out, kBlackFlag);
    // The code must be ASCII, since each char is simply added to 0xE0000: '2' (0x32) becomes
    // E0032. Seven tags are the longest accepted row and eight are refused, which pins the limit.
    for (char c : code) ::tavok::shared::utils::unicode::AppendRune(out, tag(c));
    ::tavok::shared::utils::unicode::AppendRune(out, kCancelTag);
    // An empty code leaves the flag followed at once by the cancel tag, a row of its own among the
    // refused ones.
    return out;
  };
  // Initialised once, on the first call, and the helpers above are used only during that. Each
  // row's own flag carries the verdict, not its position: the last row, with blanks inside a name,
  // is accepted although it stands among refused ones. A new row needs a text that still differs
  // from the others without its invisible characters.
  static const std::vector<NameTextCase> cases = {
      // what real names are written with
      {"Devanagari conjunct (ka, virama, ZWJ, ssa)", CodePointsText({kKa, kVirama, kZWJ, kSsa}), true},
      {"Sinhala sri with its ZWJ", CodePointsText({0x0DC1, 0x0DCA, kZWJ, 0x0DBB, 0x0DD3}), true},
      {"Persian word with ZWNJ", CodePointsText({0x0645, 0x06CC, kZWNJ, 0x062E, 0x0648, 0x0627, 0x0647, 0x0645}), true},
      {"family emoji", CodePointsText({kMan, kZWJ, kWoman, kZWJ, kGirl}), true},
      {"rainbow flag (ZWJ after the flag's U+FE0F)", CodePointsText({kWhiteFlag, kVS16, kZWJ, kRainbow}), true},
      {"technologist with a skin tone (ZWJ after the modifier)", CodePointsText({0x1F9D1, 0x1F3FD, kZWJ, 0x1F4BB}),
       true},
      {"woman technologist with a skin tone", CodePointsText({kWoman, 0x1F3FD, kZWJ, 0x1F4BB}), true},
      {"Devanagari explicit virama (ka, virama, ZWNJ, ta)", CodePointsText({kKa, kVirama, kZWNJ, 0x0924}), true},
      {"ZWNJ between joining Arabic letters, a vowel mark between", CodePointsText({kBeh, 0x064E, kZWNJ, kHeh}), true},
      {"copyright sign with emoji presentation", CodePointsText({kCopyright, kVS16}), true},
      {"keycap hash", CodePointsText({'#', kVS16, kKeycap}), true},
      {"keycap one", CodePointsText({'1', kVS16, kKeycap}), true},
      {"keycap hash in a word", CodePointsText({'n', 'o', ' ', '#', kVS16, kKeycap}), true},
      {"red heart", CodePointsText({kHeart, kVS16}), true},
      {"trade mark with emoji presentation", CodePointsText({'A', 'c', 'm', 'e', 0x2122, kVS16}), true},
      {"smiley with text presentation", CodePointsText({0x263A, 0xFE0E}), true},
      {"flag of England", CodePointsText({kBlackFlag, 0xE0067, 0xE0062, 0xE0065, 0xE006E, 0xE0067, 0xE007F}), true},
      // The tables compare names without their tags: each flag in a name of its own.
      {"flag of Scotland", flag("gbsct", "Alba "), true},
      {"flag with seven tags, digits among them", flag("us2a3b4", "Seven "), true},
      {"ideograph with a registered variation sequence", CodePointsText({kKuzu, kVS17, 0x6728}), true},
      {"ideograph with the last ideographic selector", CodePointsText({kKuzu, 0xE01EF}), true},
      {"ideograph with a standardized variation sequence", CodePointsText({0x8C48, 0xFE00}), true},
      {"Mongolian word with a free variation selector and the vowel separator",
       CodePointsText({kMongolNa, kMongolO, kMongolMa, kFVS1, kMongolA, kMVS, kMongolA}), true},
      {"Mongolian vowel separator after a free variation selector, before e",
       CodePointsText({kMongolNa, kFVS1, kMVS, 0x1821}), true},
      {"fourth Mongolian free variation selector", CodePointsText({kMongolNa, 0x180F, kMongolA}), true},
      {"combining acute after a letter", CodePointsText({'C', 'a', 'f', 'e', 0x0301, ' ', 'N', 'o', 'i', 'r'}), true},
      {"combining marks stacked on a letter", CodePointsText({'Z', 0x0323, 0x0302, 'a', 'l'}), true},
      {"Devanagari vowel sign after its consonant", CodePointsText({kKa, 0x093E, 0x0932}), true},
      {"enclosing circle around a letter", CodePointsText({'Q', 0x20DD, 'u'}), true},
      {"a letter new in the tables' Unicode (Kawi)", CodePointsText({0x11F04, 0x11F05, 0x11F06}), true},
      {"a symbol that is neither a mark nor a format character", CodePointsText({'a', 0xFFFD, 'b'}), true},

      // characters that never show, between letters
      {"word joiner", CodePointsText({'a', 0x2060, 'z'}), false},
      {"function application", CodePointsText({'a', 0x2061, 'z'}), false},
      {"invisible plus", CodePointsText({'a', 0x2064, 'z'}), false},
      {"inhibit symmetric swapping", CodePointsText({'a', 0x206A, 'z'}), false},
      {"nominal digit shapes", CodePointsText({'a', 0x206F, 'z'}), false},
      {"combining grapheme joiner", CodePointsText({'a', 0x034F, 'z'}), false},
      {"Khmer inherent vowel aq", CodePointsText({0x1780, 0x17B4, 0x1781}), false},
      {"musical symbol begin beam", CodePointsText({'a', 0x1D173, 'z'}), false},
      {"Hangul choseong filler", CodePointsText({'a', 0x115F, 'z'}), false},
      {"Hangul jungseong filler", CodePointsText({'a', 0x1160, 'z'}), false},
      {"Hangul filler", CodePointsText({'a', 0x3164, 'z'}), false},
      {"halfwidth Hangul filler", CodePointsText({'a', 0xFFA0, 'z'}), false},
      {"braille pattern blank", CodePointsText({'a', 0x2800, 'z'}), false},
      {"Khitan small script filler", CodePointsText({0x18B00, 0x16FE4, 0x18B01}), false},
      {"musical symbol null notehead", CodePointsText({'a', 0x1D159, 'z'}), false},
      {"object replacement character", CodePointsText({'a', 0xFFFC, 'z'}), false},
      {"interlinear annotation anchor", CodePointsText({'a', 0xFFF9, 'z'}), false},
      // code points that stand for no character every reader shares
      {"unassigned in the Greek block", CodePointsText({'a', 0x0378, 'z'}), false},
      {"unassigned among the mathematical letters", CodePointsText({'a', 0x1D455, 'z'}), false},
      {"unassigned alone", CodePointsText({0x0378}), false},
      {"noncharacter", CodePointsText({'a', 0xFDD0, 'z'}), false},
      {"noncharacter at a plane's end", CodePointsText({'a', 0x1FFFE, 'z'}), false},
      {"first private use character", CodePointsText({'a', 0xE000, 'z'}), false},
      {"last private use character of the BMP", CodePointsText({'a', 0xF8FF, 'z'}), false},
      {"private use in plane 15", CodePointsText({'a', 0xF0000, 'z'}), false},
      {"private use in plane 16", CodePointsText({'a', 0x10FFFD, 'z'}), false},
      // format characters that only shape what stands beside them
      {"Egyptian hieroglyph vertical joiner", CodePointsText({0x13000, 0x13430, 0x13001}), false},
      {"Egyptian hieroglyph insert at top start", CodePointsText({0x13000, 0x13438, 0x13001}), false},
      {"last Egyptian hieroglyph format control", CodePointsText({0x13000, 0x1343F}), false},
      {"Arabic number sign before digits", CodePointsText({'N', ' ', 0x0600, 0x0661, 0x0662}), false},
      {"Arabic end of ayah around a verse number", CodePointsText({'N', ' ', 0x06DD, 0x0661}), false},
      {"Syriac abbreviation mark", CodePointsText({0x0710, 0x070F, 0x0712}), false},
      {"Arabic pound mark above", CodePointsText({'N', 0x0890, 0x0661}), false},
      {"Arabic disputed end of ayah", CodePointsText({'N', 0x08E2, 0x0661}), false},
      {"Kaithi number sign", CodePointsText({'N', 0x110BD, '1'}), false},
      {"Kaithi number sign above", CodePointsText({'N', 0x110CD, '1'}), false},
      // a combining mark with nothing to sit on
      {"combining acute first", CodePointsText({0x0301, 'a'}), false},
      {"combining acute alone", CodePointsText({0x0301}), false},
      {"combining acute after a space", CodePointsText({'a', ' ', 0x0301, 'b'}), false},
      {"combining acute after a no-break space", CodePointsText({'a', 0x00A0, 0x0301, 'b'}), false},
      {"Devanagari vowel sign first", CodePointsText({0x093E, kKa}), false},
      {"enclosing keycap first", CodePointsText({kKeycap, '1'}), false},
      // the joiners where they only hide
      {"ZWJ at the end", CodePointsText({kKa, kVirama, kZWJ}), false},
      {"ZWJ at the start", CodePointsText({kZWJ, kKa}), false},
      {"ZWNJ alone", CodePointsText({kZWNJ}), false},
      {"ZWJ doubled", CodePointsText({kMan, kZWJ, kZWJ, kWoman}), false},
      {"ZWJ then ZWNJ", CodePointsText({'a', kZWJ, kZWNJ, 'b'}), false},
      {"ZWJ before a space", CodePointsText({'a', kZWJ, ' ', 'b'}), false},
      {"ZWNJ after a space", CodePointsText({'a', ' ', kZWNJ, 'b'}), false},
      {"ZWJ between digits", CodePointsText({'1', kZWJ, '2'}), false},
      {"ZWJ after a keycap base and its selector", CodePointsText({'1', kVS16, kZWJ, 'x'}), false},
      {"ZWJ after a text presentation selector", CodePointsText({kHeart, 0xFE0E, kZWJ, 0x1F525}), false},
      {"ZWJ after an ideographic selector", CodePointsText({kKuzu, kVS17, kZWJ, kKuzu}), false},
      {"ZWJ after a flag's cancel tag", CodePointsText({kBlackFlag, 0xE0067, 0xE007F, kZWJ, kRainbow}), false},
      {"ZWJ before a punctuation mark", CodePointsText({'a', kZWJ, '.'}), false},
      {"ZWJ between Latin letters", CodePointsText({'a', 'b', kZWJ, 'c', 'd'}), false},
      {"ZWJ between a Latin and a Cyrillic letter", CodePointsText({'a', kZWJ, 0x0431}), false},
      {"ZWNJ between a Latin and a Greek letter", CodePointsText({'N', 'a', kZWNJ, 0x03B2}), false},
      {"ZWJ between a letter and an emoji", CodePointsText({'N', 'o', 'd', 'e', kZWJ, kGrinning}), false},
      {"ZWJ between an emoji and a letter", CodePointsText({kGrinning, kZWJ, 'x'}), false},
      {"ZWNJ after a letter that joins only on its right", CodePointsText({kAlef, kZWNJ, kBeh}), false},
      {"ZWNJ ending an Arabic word", CodePointsText({kBeh, kZWNJ}), false},
      // tags outside a subdivision flag
      {"tags after a digit", CodePointsText({'N', '1', tag('g'), tag('b'), kCancelTag}), false},
      {"tags after a number sign", CodePointsText({'N', '#', tag('g'), tag('b'), kCancelTag}), false},
      {"tags after the copyright sign", CodePointsText({'N', kCopyright, tag('g'), tag('b'), kCancelTag}), false},
      {"tags after an emoji", CodePointsText({'N', kGrinning, tag('g'), tag('b'), kCancelTag}), false},
      {"tags after the flag's U+FE0F", CodePointsText({kBlackFlag, kVS16, tag('g'), tag('b'), kCancelTag}), false},
      {"flag with eight tags", flag("gbabcdef"), false},
      {"flag with upper-case tags", flag("GBENG"), false},
      {"flag with a tag space", flag("gb ng"), false},
      {"flag closed at once", flag(""), false},
      // selectors without what they select
      {"U+FE0F after a Latin letter", CodePointsText({'a', kVS16, 'b'}), false},
      {"U+FE0E after a Latin letter", CodePointsText({'a', 0xFE0E}), false},
      {"U+FE0F doubled after an emoji", CodePointsText({kHeart, kVS16, kVS16}), false},
      {"U+FE0F at the start", CodePointsText({kVS16, 'a'}), false},
      {"U+FE0F on a digit without the keycap", CodePointsText({'N', '1', kVS16}), false},
      {"U+FE0E on a number sign without the keycap", CodePointsText({'N', '#', 0xFE0E}), false},
      {"U+FE0F on an asterisk before a letter", CodePointsText({'*', kVS16, 'a'}), false},
      {"U+E0100 after a Latin letter", CodePointsText({'a', kVS17}), false},
      {"two ideographic selectors", CodePointsText({kKuzu, kVS17, 0xE0101}), false},
      {"U+FE00 after a Latin letter", CodePointsText({'a', 0xFE00}), false},
      {"U+FE00 after a mathematical symbol", CodePointsText({0x2269, 0xFE00}), false},
      {"U+FE0F after an ideograph", CodePointsText({kKuzu, kVS16}), false},
      {"a free variation selector after a Latin letter", CodePointsText({'a', kFVS1}), false},
      {"a free variation selector after a Mongolian digit", CodePointsText({0x1811, kFVS1}), false},
      {"Mongolian vowel separator after a Latin letter", CodePointsText({'a', kMVS, kMongolA}), false},
      {"Mongolian vowel separator before another vowel", CodePointsText({kMongolNa, kMVS, kMongolI}), false},
      {"Mongolian vowel separator ending the name", CodePointsText({kMongolNa, kMVS}), false},
      {"Mongolian vowel separator starting a word", CodePointsText({'a', ' ', kMVS, kMongolA}), false},
      // blanks that show as nothing but room, at the ends
      {"leading space", CodePointsText({' ', 'N', '1'}), false},
      {"trailing space", CodePointsText({'N', '2', ' '}), false},
      {"leading no-break space", CodePointsText({0x00A0, 'N', '3'}), false},
      {"trailing no-break space", CodePointsText({'N', '4', 0x00A0}), false},
      {"leading figure space", CodePointsText({0x2007, 'N', '5'}), false},
      {"trailing figure space", CodePointsText({'N', '6', 0x2007}), false},
      {"leading narrow no-break space", CodePointsText({0x202F, 'N', '7'}), false},
      {"trailing narrow no-break space", CodePointsText({'N', '8', 0x202F}), false},
      {"leading ideographic space", CodePointsText({0x3000, 'N', '9'}), false},
      {"trailing ideographic space", CodePointsText({'N', '0', 0x3000}), false},
      {"blanks inside a name", CodePointsText({'N', 0x00A0, 0x2007, 0x202F, 0x3000, 'o'}), true},
  };
  // The reference stays valid for later calls too, as the table is static and never changed.
  return cases;
}

}  // namespace tavok::testing
