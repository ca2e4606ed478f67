#include "internal/shared/utils/unicode_text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

namespace tavok::shared::utils::unicode {

namespace {

struct Range {
  char32_t lo;
  char32_t hi;
};

struct CaseRun {
  char32_t lo;
  char32_t hi;
  int stride;
  int delta;
};

struct TitleSpecial {
  char32_t rune;
  const char* text;
};

#include "internal/shared/utils/unicode_tables.inc"

template <std::size_t N>
bool InRanges(const Range (&table)[N], char32_t r) {
  const auto* end = std::end(table);
  const auto* it = std::upper_bound(std::begin(table), end, r, [](char32_t v, const Range& e) { return v < e.lo; });
  if (it == std::begin(table)) return false;
  --it;
  return r <= it->hi;
}

template <std::size_t N>
char32_t Map(const CaseRun (&table)[N], char32_t r) {
  const auto* it =
      std::upper_bound(std::begin(table), std::end(table), r, [](char32_t v, const CaseRun& e) { return v < e.lo; });
  if (it == std::begin(table)) return r;
  --it;
  if (r > it->hi || (r - it->lo) % static_cast<char32_t>(it->stride) != 0) return r;
  return static_cast<char32_t>(static_cast<std::int64_t>(r) + it->delta);
}

bool IsWordLetter(char32_t r) { return InRanges(kWordLetter, r); }
bool IsWordMid(char32_t r) { return InRanges(kWordMid, r); }
bool IsEmoji(char32_t r) { return InRanges(kEmoji, r); }

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }
bool IsLineOrParagraphSeparator(char32_t r) { return r == 0x2028 || r == 0x2029; }
// Embeddings, overrides and their pop (U+202A to U+202E); isolates and
// their pop (U+2066 to U+2069).
bool IsBidiControl(char32_t r) { return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069); }

bool IsMark(char32_t r) { return InRanges(kMark, r); }
bool IsUnifiedIdeograph(char32_t r) { return InRanges(kUnifiedIdeograph, r); }
bool IsDefaultIgnorable(char32_t r) { return InRanges(kDefaultIgnorable, r); }

bool IsFormat(char32_t r) { return InRanges(kFormat, r); }
bool IsUnassignedOrPrivate(char32_t r) { return InRanges(kUnassignedOrPrivate, r); }

// What a name may not hold besides the controls of IsPrintableText, unless
// it is one of the default ignorables that KeptInName lets stand where it
// is: what does not show, or shows as nothing a reader can name or type.
bool IsHiddenInName(char32_t r) {
  if (r < 0xAD) return false;  // the first of them, the soft hyphen
  if (IsDefaultIgnorable(r)) return true;
  // Format characters (the interlinear annotation controls among them)
  // shape what stands beside them and most show nothing of their own. The
  // prepended concatenation marks (U+0600 to U+0605, U+06DD, U+070F,
  // U+0890, U+0891, U+08E2, U+110BD, U+110CD) do show, as a sign spanning
  // the digits after them, but only in the fonts that draw them, and no
  // name is written with them: they are refused with the rest.
  if (IsFormat(r)) return true;
  // Unassigned code points (the noncharacters, and those a newer Unicode
  // than the tables' assigns), private use and surrogates name no character
  // that every reader sees alike.
  if (IsUnassignedOrPrivate(r)) return true;
  if (r == 0x2800) return true;  // braille pattern blank, drawn as a space
  if (r == 0xFFFC) return true;  // object replacement: the object it stands for is not in a name
  // The Khitan small script filler and the musical null notehead: blanks
  // that fill a place and show nothing.
  return r == 0x16FE4 || r == 0x1D159;
}

constexpr char32_t kBlackFlag = 0x1F3F4;
constexpr char32_t kCancelTag = 0xE007F;
// The tags a subdivision flag is spelled with: digits and lower-case
// letters ("gbsct"), at most seven of them.
bool IsFlagTag(char32_t r) { return (r >= 0xE0030 && r <= 0xE0039) || (r >= 0xE0061 && r <= 0xE007A); }
constexpr int kMaxFlagTags = 7;
constexpr char32_t kTextPresentation = 0xFE0E;
constexpr char32_t kEmojiPresentation = 0xFE0F;
constexpr char32_t kCombiningKeycap = 0x20E3;
// 0-9, # and *: they carry the Emoji property only to start a keycap.
bool IsKeycapBase(char32_t r) { return (r >= '0' && r <= '9') || r == '#' || r == '*'; }
bool IsPictograph(char32_t r) { return !IsKeycapBase(r) && IsEmoji(r); }

constexpr char32_t kZeroWidthNonJoiner = 0x200C;
constexpr char32_t kZeroWidthJoiner = 0x200D;
bool IsJoiner(char32_t r) { return r == kZeroWidthNonJoiner || r == kZeroWidthJoiner; }
bool IsVirama(char32_t r) { return InRanges(kVirama, r); }
bool JoinsLeft(char32_t r) { return InRanges(kJoinsLeft, r); }
bool JoinsRight(char32_t r) { return InRanges(kJoinsRight, r); }
bool IsJoiningTransparent(char32_t r) { return InRanges(kJoiningTransparent, r); }
// What follows a joiner after a virama: a letter, a combining mark that
// shows, or an emoji.
bool StandsAfterJoiner(char32_t r) { return IsLetter(r) || (IsMark(r) && !IsDefaultIgnorable(r)) || IsPictograph(r); }
// The emoji before a joiner of an emoji sequence: the emoji itself, its
// skin tone modifier (an emoji too) or the U+FE0F after it.
bool EndsEmoji(char32_t prev, char32_t before) { return IsPictograph(prev == kEmojiPresentation ? before : prev); }

constexpr char32_t kMongolianVowelSeparator = 0x180E;
bool IsMongolianFreeVariationSelector(char32_t r) { return (r >= 0x180B && r <= 0x180D) || r == 0x180F; }
bool IsMongolianLetter(char32_t r) { return r >= 0x1820 && r <= 0x18AA && IsLetter(r); }
bool IsMongolianVowelAfterSeparator(char32_t r) { return r == 0x1820 || r == 0x1821; }

// What must come next for the characters read so far to stand.
enum class Next {
  Any,
  JoinerSide,     // after a joiner that follows a virama
  Emoji,          // after a joiner between emoji
  JoinsRight,     // after a non-joiner between joining letters: one that joins on its right, transparent ones between
  Keycap,         // after a presentation selector on 0-9, # or *
  MongolianVowel  // after the Mongolian vowel separator
};

// Whether a character of IsHiddenInName stands in a name after `prev`
// (itself after `before`; 0 at the start of the text; `joins_left`: the
// last character before it that is not transparent to joining joins on its
// left), and what must follow it. Tags are IsNameText's to read.
bool KeptInName(char32_t r, char32_t prev, char32_t before, bool joins_left, Next& next) {
  if (IsJoiner(r)) {
    // Where Unicode lets a joiner work (the contextual rules of IDNA):
    // after a virama it asks for or against a conjunct; a non-joiner
    // between two letters that join keeps them apart (Persian). A joiner
    // between emoji makes one of them (the family, the rainbow flag).
    if (IsVirama(prev)) {
      next = Next::JoinerSide;
      return true;
    }
    if (r == kZeroWidthNonJoiner) {
      next = Next::JoinsRight;
      return joins_left;
    }
    next = Next::Emoji;
    return EndsEmoji(prev, before);
  }
  if (r == kTextPresentation || r == kEmojiPresentation) {
    // On 0-9, # and * a selector only starts a keycap.
    if (IsKeycapBase(prev)) next = Next::Keycap;
    return IsEmoji(prev);
  }
  // Standardized variation sequences (U+FE00 to U+FE0D) and the registered
  // ideographic ones (U+E0100 to U+E01EF) of the ideographs.
  if ((r >= 0xFE00 && r <= 0xFE0D) || (r >= 0xE0100 && r <= 0xE01EF)) return IsUnifiedIdeograph(prev);
  if (IsMongolianFreeVariationSelector(r)) return IsMongolianLetter(prev);
  if (r == kMongolianVowelSeparator) {
    next = Next::MongolianVowel;
    // A free variation selector is kept only after a Mongolian letter.
    return IsMongolianLetter(prev) || IsMongolianFreeVariationSelector(prev);
  }
  return false;
}

// Whether `r` meets what the character before it asked for. A transparent
// character between a non-joiner and the letter it separates leaves the
// demand standing.
bool Meets(Next next, char32_t r, Next& still) {
  still = Next::Any;
  switch (next) {
    case Next::Any:
      return true;
    case Next::JoinerSide:
      return StandsAfterJoiner(r);
    case Next::Emoji:
      return IsPictograph(r);
    case Next::JoinsRight:
      if (JoinsRight(r)) return true;
      still = Next::JoinsRight;
      return IsJoiningTransparent(r);
    case Next::Keycap:
      return r == kCombiningKeycap;
    case Next::MongolianVowel:
      return IsMongolianVowelAfterSeparator(r);
  }
  return false;
}

void AppendFullTitle(std::string& out, char32_t r) {
  const auto* it = std::lower_bound(std::begin(kTitleSpecial), std::end(kTitleSpecial), r,
                                    [](const TitleSpecial& e, char32_t v) { return e.rune < v; });
  if (it != std::end(kTitleSpecial) && it->rune == r) {
    out += it->text;
    return;
  }
  AppendRune(out, ToTitle(r));
}

}  // namespace

std::string_view Version() { return kUnicodeVersion; }

Decoded DecodeRune(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return {kRuneError, 0};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t rune;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    rune = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    rune = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    rune = b0 & 0x07;
    min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (pos + need >= text.size()) return {kRuneError, 1};
  for (std::size_t i = 1; i <= need; ++i) {
    const unsigned char b = byte(i);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {kRuneError, 1};
  return {rune, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string_view CutUTF8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Back off over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string ToValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = DecodeRune(text, pos);
    if (d.rune == kRuneError && d.width == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(text, pos, d.width);
    }
    pos += d.width;
  }
  return out;
}

std::size_t RuneCount(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += DecodeRune(text, pos).width) ++n;
  return n;
}

bool IsPrintableText(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = DecodeRune(text, pos);
    if (d.rune == kRuneError && d.width == 1) return false;  // not UTF-8
    if (IsControl(d.rune) || IsLineOrParagraphSeparator(d.rune)) return false;
    pos += d.width;
  }
  return true;
}

bool IsNameText(std::string_view text) {
  // The last two characters read, 0 before the start.
  char32_t last = 0;
  char32_t second_last = 0;
  bool joins_left = false;
  Next next = Next::Any;
  // Tags read since a black flag; -1 outside a tag run. A run must close
  // with the cancel tag before anything else follows.
  int tags = -1;
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = DecodeRune(text, pos);
    const char32_t r = d.rune;
    if (r == kRuneError && d.width == 1) return false;  // not UTF-8
    // A blank at either end does not show, or shows as nothing but room.
    if ((pos == 0 || pos + d.width == text.size()) && IsSpace(r)) return false;
    pos += d.width;
    const char32_t prev = std::exchange(last, r);
    const char32_t before = std::exchange(second_last, prev);
    if (tags >= 0) {
      if (r == kCancelTag && tags > 0) {
        tags = -1;
      } else if (!IsFlagTag(r) || ++tags > kMaxFlagTags) {
        return false;
      }
      continue;
    }
    if (!Meets(next, r, next)) return false;
    if (prev == kBlackFlag && IsFlagTag(r)) {
      tags = 1;
      continue;
    }
    if (IsControl(r) || IsLineOrParagraphSeparator(r)) return false;
    // A combining mark sits on the character before it: at the start of a
    // name, or of a word, it has none and is drawn on a dotted circle or
    // over whatever stands before the name.
    if (IsMark(r) && (prev == 0 || IsSpace(prev))) return false;
    if (IsHiddenInName(r)) {
      Next after = Next::Any;
      if (!KeptInName(r, prev, before, joins_left, after)) return false;
      if (next == Next::Any) next = after;
    }
    if (!IsJoiningTransparent(r)) joins_left = JoinsLeft(r);
  }
  return tags < 0 && next == Next::Any;
}

bool IsFreeText(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = DecodeRune(text, pos);
    const char32_t r = d.rune;
    if (r == kRuneError && d.width == 1) return false;  // not UTF-8
    const bool line_control = r == '\t' || r == '\n' || r == '\r';
    if ((IsControl(r) && !line_control) || IsLineOrParagraphSeparator(r) || IsBidiControl(r)) return false;
    pos += d.width;
  }
  return true;
}

bool IsLetter(char32_t r) { return InRanges(kLetter, r); }
bool IsNumber(char32_t r) { return InRanges(kNumber, r); }
bool IsCased(char32_t r) { return InRanges(kCased, r); }

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

char32_t ToLower(char32_t r) { return r < 0x80 ? (r >= 'A' && r <= 'Z' ? r + 32 : r) : Map(kToLower, r); }
char32_t ToUpper(char32_t r) { return r < 0x80 ? (r >= 'a' && r <= 'z' ? r - 32 : r) : Map(kToUpper, r); }
char32_t ToTitle(char32_t r) { return Map(kToTitle, r); }
char32_t SimpleFold(char32_t r) { return Map(kFold, r); }

namespace {

template <typename F>
std::string MapString(std::string_view text, F map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = DecodeRune(text, pos);
    AppendRune(out, map(d.rune));
    pos += d.width;
  }
  return out;
}

}  // namespace

std::string ToLowerString(std::string_view text) { return MapString(text, ToLower); }
std::string ToUpperString(std::string_view text) { return MapString(text, ToUpper); }

std::string TitleWord(std::string_view word) {
  std::string out;
  out.reserve(word.size() + 4);
  bool mid_word = false;
  for (std::size_t pos = 0; pos < word.size();) {
    const Decoded d = DecodeRune(word, pos);
    const char32_t r = d.rune;
    const bool was_mid = IsWordMid(r);
    if (IsCased(r)) {
      if (!mid_word) {
        AppendFullTitle(out, r);
        mid_word = true;
      } else {
        AppendRune(out, ToLower(r));
      }
    } else {
      AppendRune(out, r);
      if (!IsWordLetter(r) && !was_mid) mid_word = false;
    }
    pos += d.width;
    if (was_mid && pos < word.size() && IsWordMid(DecodeRune(word, pos).rune)) mid_word = false;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const Decoded x = DecodeRune(a, i);
    const Decoded y = DecodeRune(b, j);
    if (x.rune != y.rune && SimpleFold(x.rune) != SimpleFold(y.rune)) return false;
    i += x.width;
    j += y.width;
  }
  return i == a.size() && j == b.size();
}

std::string_view TrimSpace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Decoded d = DecodeRune(text, start);
    if (!IsSpace(d.rune)) break;
    start += d.width;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last code point: at most three
    // continuation bytes, and only when they form one valid sequence.
    std::size_t back = 1;
    while (back < 4 && back < end - start && (static_cast<unsigned char>(text[end - back]) & 0xC0) == 0x80) ++back;
    Decoded d = DecodeRune(text, end - back);
    std::size_t width = back;
    if (d.width != back) {
      d = {kRuneError, 1};
      width = 1;
    }
    if (!IsSpace(d.rune)) break;
    end -= width;
  }
  return text.substr(start, end - start);
}

std::vector<std::string> Fields(std::string_view text) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  std::size_t field_start = 0;
  bool in_field = false;
  while (pos < text.size()) {
    const Decoded d = DecodeRune(text, pos);
    if (IsSpace(d.rune)) {
      if (in_field) fields.emplace_back(text.substr(field_start, pos - field_start));
      in_field = false;
    } else if (!in_field) {
      in_field = true;
      field_start = pos;
    }
    pos += d.width;
  }
  if (in_field) fields.emplace_back(text.substr(field_start));
  return fields;
}

}  // namespace tavok::shared::utils::unicode
