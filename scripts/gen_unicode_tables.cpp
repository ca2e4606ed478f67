// Writes internal/shared/utils/unicode_tables.inc: the character
// classes and case mappings that names and passwords are checked and cased
// with, the emoji that may carry a tag sequence or a presentation selector
// in a name, and what a name must not hide: the default ignorable code
// points, with the marks and ideographs that may carry the few of them a
// name keeps, the viramas and joining types that say where a joiner does
// its work, the format characters, and the code points that stand for no
// character a reader shares (unassigned, private use, surrogates). The
// program is not part of the build; it runs against the ICU on the build
// machine whenever the tables should follow a newer Unicode version:
//
//   g++ -std=c++20 -O1 scripts/gen_unicode_tables.cpp -o /tmp/gen_unicode_tables \
//       $(pkg-config --cflags --libs icu-uc) &&
//   /tmp/gen_unicode_tables > internal/shared/utils/unicode_tables.inc
//
// Classes are written as sorted, disjoint [lo, hi] ranges; a case mapping as
// sorted, disjoint {lo, hi, stride, delta} runs (every stride-th code point
// from lo maps to itself plus delta, the ones in between are left alone).

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/uversion.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr UChar32 kMax = 0x10FFFF;

void EmitRanges(const char* name, const std::function<bool(UChar32)>& in) {
  std::printf("constexpr Range %s[] = {\n", name);
  int per_line = 0;
  for (UChar32 c = 0; c <= kMax; ++c) {
    if (!in(c)) continue;
    UChar32 hi = c;
    while (hi < kMax && in(hi + 1)) ++hi;
    std::printf("%s{0x%04X, 0x%04X},", per_line == 0 ? "    " : " ", c, hi);
    if (++per_line == 5) {
      std::printf("\n");
      per_line = 0;
    }
    c = hi;
  }
  if (per_line != 0) std::printf("\n");
  std::printf("};\n\n");
}

void EmitMapping(const char* name, const std::function<UChar32(UChar32)>& map) {
  std::vector<int> delta(kMax + 2, 0);
  for (UChar32 c = 0; c <= kMax; ++c) delta[c] = map(c) - c;
  std::printf("constexpr CaseRun %s[] = {\n", name);
  int per_line = 0;
  for (UChar32 c = 0; c <= kMax; ++c) {
    if (delta[c] == 0) continue;
    const int d = delta[c];
    UChar32 hi = c;
    int stride = 1;
    if (c + 1 <= kMax && delta[c + 1] == d) {
      while (hi + 1 <= kMax && delta[hi + 1] == d) ++hi;
    } else if (c + 2 <= kMax && delta[c + 1] == 0 && delta[c + 2] == d) {
      stride = 2;
      while (hi + 2 <= kMax && delta[hi + 1] == 0 && delta[hi + 2] == d) hi += 2;
    }
    std::printf("%s{0x%04X, 0x%04X, %d, %d},", per_line == 0 ? "    " : " ", c, hi, stride, d);
    if (++per_line == 4) {
      std::printf("\n");
      per_line = 0;
    }
    c = hi;
  }
  if (per_line != 0) std::printf("\n");
  std::printf("};\n\n");
}

std::string Utf8(UChar32 c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Full title-case mappings that are more than one code point (SpecialCasing
// without conditions, as the root locale applies them).
void EmitTitleSpecials() {
  std::printf("constexpr TitleSpecial kTitleSpecial[] = {\n");
  for (UChar32 c = 0; c <= kMax; ++c) {
    UChar src[2];
    int32_t len = 0;
    U16_APPEND_UNSAFE(src, len, c);
    UChar dst[16];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = u_strToTitle(dst, 16, src, len, nullptr, "", &err);
    if (U_FAILURE(err)) continue;
    std::vector<UChar32> cps;
    for (int32_t i = 0; i < n;) {
      UChar32 cp;
      U16_NEXT(dst, i, n, cp);
      cps.push_back(cp);
    }
    if (cps.size() < 2) continue;
    std::string text;
    for (UChar32 cp : cps) {
      for (unsigned char b : Utf8(cp)) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", b);
        text += buf;
      }
    }
    std::printf("    {0x%04X, \"%s\"},\n", c, text.c_str());
  }
  std::printf("};\n\n");
}

bool IsLetter(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0; }
bool IsNumber(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0; }
bool IsMark(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0; }

int WordBreak(UChar32 c) { return u_getIntPropertyValue(c, UCHAR_WORD_BREAK); }

int JoiningType(UChar32 c) { return u_getIntPropertyValue(c, UCHAR_JOINING_TYPE); }

bool IsWordLetter(UChar32 c) {
  switch (WordBreak(c)) {
    case U_WB_ALETTER:
    case U_WB_HEBREW_LETTER:
    case U_WB_NUMERIC:
    case U_WB_EXTEND:
    case U_WB_EXTENDNUMLET:
    case U_WB_FORMAT:
    case U_WB_ZWJ:
      return true;
    default:
      return false;
  }
}

bool IsWordMid(UChar32 c) {
  switch (WordBreak(c)) {
    case U_WB_MIDLETTER:
    case U_WB_MIDNUMLET:
    case U_WB_SINGLE_QUOTE:
      return u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE) && !u_hasBinaryProperty(c, UCHAR_CASED);
    default:
      return false;
  }
}

}  // namespace

int main() {
  UVersionInfo unicode;
  u_getUnicodeVersion(unicode);
  char version[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(unicode, version);
  std::printf("// Generated by scripts/gen_unicode_tables.cpp from ICU %s (Unicode %s).\n", U_ICU_VERSION, version);
  std::printf("// Do not edit by hand.\n\n");
  std::printf("constexpr const char* kUnicodeVersion = \"%s\";\n\n", version);

  EmitRanges("kLetter", IsLetter);
  EmitRanges("kNumber", IsNumber);
  EmitRanges("kCased", [](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_CASED) != 0; });
  EmitRanges("kWordLetter", IsWordLetter);
  EmitRanges("kWordMid", IsWordMid);
  EmitRanges("kEmoji", [](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_EMOJI) != 0; });
  EmitRanges("kMark", IsMark);
  EmitRanges("kUnifiedIdeograph", [](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_UNIFIED_IDEOGRAPH) != 0; });
  EmitRanges("kDefaultIgnorable",
             [](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0; });
  // Where a joiner may stand (the contextual rules of IDNA, RFC 5892
  // appendix A.1 and A.2): after a virama (canonical combining class 9),
  // and a non-joiner between a character that joins on its left (L, D) and
  // one that joins on its right (R, D), transparent ones (T) between.
  EmitRanges("kVirama", [](UChar32 c) { return u_getCombiningClass(c) == 9; });
  EmitRanges("kJoinsLeft", [](UChar32 c) {
    const int t = JoiningType(c);
    return t == U_JT_LEFT_JOINING || t == U_JT_DUAL_JOINING;
  });
  EmitRanges("kJoinsRight", [](UChar32 c) {
    const int t = JoiningType(c);
    return t == U_JT_RIGHT_JOINING || t == U_JT_DUAL_JOINING;
  });
  EmitRanges("kJoiningTransparent", [](UChar32 c) { return JoiningType(c) == U_JT_TRANSPARENT; });
  EmitRanges("kFormat", [](UChar32 c) { return u_charType(c) == U_FORMAT_CHAR; });
  EmitRanges("kUnassignedOrPrivate", [](UChar32 c) {
    const int t = u_charType(c);
    return t == U_UNASSIGNED || t == U_PRIVATE_USE_CHAR || t == U_SURROGATE;
  });
  EmitMapping("kToLower", [](UChar32 c) { return u_tolower(c); });
  EmitMapping("kToUpper", [](UChar32 c) { return u_toupper(c); });
  EmitMapping("kToTitle", [](UChar32 c) { return u_totitle(c); });
  EmitMapping("kFold", [](UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); });
  EmitTitleSpecials();
  return 0;
}
