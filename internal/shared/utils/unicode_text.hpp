#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 text handling: decoding, character classes and case mappings, for
// the user value objects and the HTML sanitiser.
//
// Coverage: the whole Unicode 15.0 code space. The tables in
// unicode_tables.inc are generated from ICU by scripts/gen_unicode_tables.cpp
// and hold the general categories L* (letters), M* (marks), N* (numbers),
// Cf (format characters) and Cn, Co and Cs (unassigned, private use,
// surrogates), the Cased, Emoji, Unified_Ideograph and
// Default_Ignorable_Code_Point properties, the viramas (canonical combining
// class 9) and joining types that place a joiner, the word-break classes that
// title casing needs, and the simple lower, upper, title and case-folding
// mappings, plus the full title mappings that expand to several code points
// ("ß" gives "Ss").
// Nothing here depends on the process locale.
namespace tavok::shared::utils::unicode {

inline constexpr char32_t kRuneError = 0xFFFD;

// The Unicode version the tables follow.
std::string_view Version();

struct Decoded {
  char32_t rune;
  std::size_t width;  // bytes consumed, at least 1 unless at the end
};

// Decodes the code point at `pos`. Any byte that does not start a valid,
// shortest-form UTF-8 sequence of a scalar value decodes as kRuneError with
// width 1, so a walk over broken text advances one byte at a time.
Decoded DecodeRune(std::string_view text, std::size_t pos);

void AppendRune(std::string& out, char32_t rune);

// The text with every byte that does not belong to a valid sequence
// replaced by U+FFFD.
std::string ToValidUTF8(std::string_view text);

// The longest start of the text of at most max_bytes bytes that does not
// end inside a character.
std::string_view CutUTF8(std::string_view text, std::size_t max_bytes);

// Code points, each invalid byte counting as one.
std::size_t RuneCount(std::string_view text);

// Valid UTF-8 without C0 controls, DEL, C1 controls and the line and
// paragraph separators U+2028 and U+2029: text that shows as written on one
// line, in a page, a log record or a JSON string read as JavaScript.
bool IsPrintableText(std::string_view text);

// The rule for names and titles: printable text (IsPrintableText) in which
// every character shows, so a name reads as it is stored and two names that
// look alike are alike. It also keeps out
// - every default ignorable code point (the Unicode property
//   Default_Ignorable_Code_Point, from the generated tables), save in the
//   sequences below: the bidirectional controls (U+202A to U+202E, U+2066
//   to U+2069) and marks (U+200E, U+200F, U+061C), the zero-width space
//   U+200B and joiners U+200C and U+200D, the word joiner and invisible
//   operators U+2060 to U+2064, the deprecated format controls U+206A to
//   U+206F, the byte order mark U+FEFF, the soft hyphen U+00AD, the
//   combining grapheme joiner U+034F, the Khmer inherent vowels U+17B4 and
//   U+17B5, the Mongolian free variation selectors and vowel separator
//   (U+180B to U+180F), the Hangul fillers U+115F, U+1160, U+3164 and
//   U+FFA0, the variation selectors U+FE00 to U+FE0F and U+E0100 to
//   U+E01EF, the shorthand format controls U+1BCA0 to U+1BCA3, the musical
//   format controls U+1D173 to U+1D17A, the tag characters U+E0000 to
//   U+E007F and the unassigned code points the property reserves;
// - every other format character (General_Category Cf): the interlinear
//   annotation controls U+FFF9 to U+FFFB, the Egyptian hieroglyph format
//   controls U+13430 to U+1343F, and the prepended concatenation marks
//   (U+0600 to U+0605, U+06DD, U+070F, U+0890, U+0891, U+08E2, U+110BD,
//   U+110CD), which show only as a sign spanning the digits after them and
//   only in the fonts that draw them;
// - the code points that stand for no character every reader shares:
//   unassigned ones (the noncharacters among them, and every character of a
//   Unicode newer than the tables'), private use and surrogates;
// - the braille pattern blank U+2800, drawn as a space, the object
//   replacement character U+FFFC, the Khitan small script filler U+16FE4
//   and the musical symbol null notehead U+1D159;
// - a combining mark (General_Category M) with nothing to sit on: at the
//   start of the name or right after a blank (after a letter, U+0301
//   stays);
// - a blank (IsSpace, the plain space included) at either end.
// A name keeps the few of those that real names are written with, where
// they do their work:
// - a joiner (U+200C, U+200D) where Unicode's contextual rules for it (those
//   of IDNA) let it work: right after a virama (canonical combining class
//   9), in Indic conjuncts; a non-joiner between a letter that joins on its
//   left and one that joins on its right (Joining_Type L or D, then R or
//   D, transparent marks between), in Persian words; and a zero-width
//   joiner between two emoji (the first with its U+FE0F or skin tone
//   modifier; the keycap bases 0-9, # and * are not emoji here), as the
//   family or the rainbow flag are written. After a virama, a letter, a
//   combining mark that shows or an emoji follows;
// - U+FE0E and U+FE0F directly after an emoji (the red heart, the trade
//   mark sign); after 0-9, # or * only as a keycap, with U+20E3 next;
// - U+FE00 to U+FE0D and U+E0100 to U+E01EF directly after a unified
//   ideograph: the standardized variation sequences of the compatibility
//   ideographs and the registered ideographic variation sequences (the
//   glyphs of Japanese family names);
// - a Mongolian free variation selector (U+180B to U+180D, U+180F)
//   directly after a Mongolian letter, and the vowel separator U+180E
//   inside a Mongolian word: after a letter (or its free variation
//   selector) and before U+1820 or U+1821;
// - the tags of a subdivision flag: U+1F3F4, one to seven tag digits and
//   lower-case tag letters (U+E0030 to U+E0039, U+E0061 to U+E007A), and
//   U+E007F to close them, as the flags of England, Scotland and Wales are
//   written.
bool IsNameText(std::string_view text);

// The rule for free texts (descriptions, remarks, contents): valid UTF-8
// that may run over several lines (tab, line feed and carriage return) but
// holds no other C0 control, no DEL or C1 control, no line or paragraph
// separator U+2028 or U+2029 (which end a line in JavaScript and in some
// logs), and none of the bidirectional embedding, override and isolate
// controls, which reorder what an administrator reads after them.
bool IsFreeText(std::string_view text);

bool IsLetter(char32_t r);
bool IsNumber(char32_t r);
// Tab, line feed, vertical tab, form feed, carriage return, space, U+0085,
// U+00A0 and the other White_Space characters of category Z.
bool IsSpace(char32_t r);
bool IsCased(char32_t r);

// Simple (one code point) mappings; a code point without one maps to itself.
char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);
char32_t ToTitle(char32_t r);
// The simple case folding: two code points are equal ignoring case exactly
// when they fold to the same code point.
char32_t SimpleFold(char32_t r);

// Every code point through ToLower / ToUpper; invalid bytes become U+FFFD.
std::string ToLowerString(std::string_view text);
std::string ToUpperString(std::string_view text);

// Title casing of one word in the English manner: the first cased letter of
// each word part takes its full title-case form and every later cased letter
// its lower-case form. Parts are separated by characters such as "-"; an
// apostrophe or a dot inside a word ("o'neil", "j.r") does not start a new
// part, two of them in a row do. Uncased characters are copied.
std::string TitleWord(std::string_view word);

// Equality ignoring case under simple case folding, code point by code point.
bool EqualFold(std::string_view a, std::string_view b);

// Strips leading and trailing IsSpace characters.
std::string_view TrimSpace(std::string_view text);

// Splits at runs of IsSpace characters; no empty fields.
std::vector<std::string> Fields(std::string_view text);

}  // namespace tavok::shared::utils::unicode
