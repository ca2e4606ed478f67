#include "internal/shared/utils/escape.hpp"

namespace tavok::shared::utils {

namespace {

void AppendUnicodeEscape(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  out.push_back(kHex[(cp >> 12) & 0xF]);
  out.push_back(kHex[(cp >> 8) & 0xF]);
  out.push_back(kHex[(cp >> 4) & 0xF]);
  out.push_back(kHex[cp & 0xF]);
}

// Whether a byte below 0x80 needs an escape in this style.
bool Special(unsigned char c, const EscapeStyle& style) {
  if (c < 0x20) return true;
  if (style.quote != '\0' && (c == '\\' || c == static_cast<unsigned char>(style.quote))) return true;
  if (style.quote == '\'' && c == '"') return true;
  if (style.escape_html && (c == '<' || c == '>' || c == '&')) return true;
  return c == 0x7F && style.escape_del;
}

void AppendEscapedByte(std::string& out, unsigned char c, const EscapeStyle& style) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '"':
      out += "\\\"";
      return;
    case '\'':
      out += "\\'";
      return;
    case '\b':
      if (style.short_controls) {
        out += "\\b";
        return;
      }
      break;
    case '\f':
      if (style.short_controls) {
        out += "\\f";
        return;
      }
      break;
    default:
      break;
  }
  AppendUnicodeEscape(out, c);
}

}  // namespace

int DecodeUTF8(const unsigned char* p, std::size_t n, char32_t& cp) {
  const unsigned char c = p[0];
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    cp = (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
    cp = (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    cp = (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

void AppendEscaped(std::string& out, std::string_view s, const EscapeStyle& style) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  if (style.quote != '\0') out.push_back(style.quote);
  std::size_t start = 0;  // the run of plain text not yet copied
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (!Special(c, style)) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      AppendEscapedByte(out, c, style);
      start = ++i;
      continue;
    }
    char32_t cp = 0;
    const int len = DecodeUTF8(p + i, n - i, cp);
    if (len > 0 && cp != 0x2028 && cp != 0x2029 && !(style.escape_c1 && cp < 0xA0)) {
      i += static_cast<std::size_t>(len);
      continue;
    }
    out.append(s.data() + start, i - start);
    AppendUnicodeEscape(out, len == 0 ? 0xFFFD : cp);
    i += len == 0 ? 1 : static_cast<std::size_t>(len);
    start = i;
  }
  out.append(s.data() + start, n - start);
  if (style.quote != '\0') out.push_back(style.quote);
}

std::string Escaped(std::string_view s, const EscapeStyle& style) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendEscaped(out, s, style);
  return out;
}

}  // namespace tavok::shared::utils
