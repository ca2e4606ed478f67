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

namespace {

// The escaper itself, compiled into each entry point below, so that one
// given a fixed style tests none of the style's flags as it runs.
[[gnu::always_inline]] inline void Escape(std::string& out, std::string_view s, const EscapeStyle& style) {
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
    if (len > 0 && cp != 0x2028 && cp != 0x2029 && !(style.escape_c1 && cp < 0xA0) &&
        !(style.escape_bom && cp == 0xFEFF)) {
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

}  // namespace

void AppendEscaped(std::string& out, std::string_view s, const EscapeStyle& style) { Escape(out, s, style); }

void AppendEscapedForLogs(std::string& out, std::string_view s) { Escape(out, s, kJSONForLogs); }

std::string Escaped(std::string_view s, const EscapeStyle& style) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendEscaped(out, s, style);
  return out;
}

std::string ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const int len = DecodeUTF8(p + i, s.size() - i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.data() + i, static_cast<std::size_t>(len));
    i += static_cast<std::size_t>(len);
  }
  return out;
}

namespace {

// Characters a YAML reader keeps as they are inside quotes: not a control
// or DEL, not a C1 control, not a character YAML 1.1 reads as a line break,
// not the byte-order mark, and valid UTF-8.
bool YAMLPrintable(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const int len = DecodeUTF8(p + i, s.size() - i, cp);
    if (len == 0 || cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      return false;
    }
    i += static_cast<std::size_t>(len);
  }
  return true;
}

// Plain text that no YAML 1.1 or 1.2 reader resolves to anything but this
// string: a conservative set of characters, no leading or trailing space,
// and nothing that starts like a number or spells a boolean or null.
bool YAMLPlainWord(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  const char first = s.front();
  if ((first >= '0' && first <= '9') || first == '-' || first == '.') return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '.' || c == '_' || c == '/' || c == '-';
    if (!ok) return false;
  }
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const std::string_view word : {"null", "true", "false", "yes", "no", "on", "off", "y", "n"}) {
    if (lower == word) return false;
  }
  return true;
}

}  // namespace

std::string YAMLScalar(std::string_view s, bool plain_allowed) {
  if (plain_allowed && YAMLPlainWord(s)) return std::string(s);
  if (!YAMLPrintable(s)) return Escaped(s, kYAMLDoubleQuoted);
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('\'');
  for (const char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace tavok::shared::utils
