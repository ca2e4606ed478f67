#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavok::shared::utils {

// How text is escaped: the one escaper for JSON strings (answers, pages,
// tokens, log records), script strings and console log text. Whatever the
// style, control characters ("\n", "\r", "\t" by name, others as \u00XX),
// U+2028 and U+2029 are escaped, and a byte that does not start a valid
// UTF-8 sequence becomes \ufffd; other text passes as it is.
struct EscapeStyle {
  // '"' for a JSON string, with the quote and the backslash escaped; '\''
  // for a single-quoted script string, in which both quote characters are
  // escaped; 0 for bare text: no quotes around it, quotes and backslashes
  // pass.
  char quote = '"';
  // "<", ">" and "&" as \u003c, \u003e, \u0026, so the literal is inert
  // wherever a page embeds it.
  bool escape_html = true;
  // "\b" and "\f" by name rather than \u0008 and \u000c.
  bool short_controls = true;
  // DEL as \u007f.
  bool escape_del = false;
  // The C1 controls (U+0080 to U+009F) as \u escapes, which a terminal
  // would otherwise act on.
  bool escape_c1 = false;
  // The byte-order mark U+FEFF as \ufeff: a YAML reader may take it for
  // the start of a new stream.
  bool escape_bom = false;
};

// The styles in use: answers and pages (DumpJSON), token payloads written
// byte for byte as other issuers write them, JSON log records, strings
// inside the sign-in pages' scripts, and console log values (quoted) and
// messages (bare).
inline constexpr EscapeStyle kJSONForPages{};
inline constexpr EscapeStyle kJSONForTokens{'"', true, false, false, false};
inline constexpr EscapeStyle kJSONForLogs{'"', false, true, false, false};
inline constexpr EscapeStyle kScriptString{'\'', true, false, true, false};
inline constexpr EscapeStyle kConsoleQuoted{'"', false, true, true, true};
inline constexpr EscapeStyle kConsoleBare{'\0', false, true, true, true};
// A YAML double-quoted scalar: every escape used above is one YAML reads.
inline constexpr EscapeStyle kYAMLDoubleQuoted{'"', false, true, true, true, true};

// Appends `s` in the given style, between its quotes.
void AppendEscaped(std::string& out, std::string_view s, const EscapeStyle& style = kJSONForPages);
// The same in the style of JSON log records, built for that style alone:
// every record writes each of its texts through it.
void AppendEscapedForLogs(std::string& out, std::string_view s);
std::string Escaped(std::string_view s, const EscapeStyle& style = kJSONForPages);

// A YAML scalar that YAML 1.1 and 1.2 readers alike take back as exactly
// this text, bytes that are not UTF-8 as U+FFFD. Plain when `plain_allowed`
// and the text is ASCII letters, digits and " ._/-" that cannot read as a
// number, boolean or null; single-quoted (a quote doubled) when every
// character is one a reader keeps as it is; double-quoted with escapes when
// it holds controls, DEL, U+0085, U+2028, U+2029 (line breaks to a YAML 1.1
// reader) or the byte-order mark.
std::string YAMLScalar(std::string_view s, bool plain_allowed = true);

// The text with every byte that does not start a valid UTF-8 sequence
// replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

// The length of the valid UTF-8 sequence at p (1 to 4; shortest form, no
// surrogates, at most U+10FFFF) and its code point, or 0 when the bytes
// there do not start one.
int DecodeUTF8(const unsigned char* p, std::size_t n, char32_t& cp);

}  // namespace tavok::shared::utils
