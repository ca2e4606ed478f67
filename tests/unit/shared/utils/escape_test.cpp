/*
 * Checks the string escaper in each of its styles and the YAML scalar writer built for config
 * output. The first test compares exact text; the second also feeds each scalar to yaml-cpp and
 * expects the original text back.
 */
#include "internal/shared/utils/escape.hpp"

#include <gtest/gtest.h>

#include <string>

#include <yaml-cpp/yaml.h>

namespace tavok::shared::utils {
namespace {

// The one escaper, in each style it is used in: what every style escapes
// alike, and where the styles differ.
TEST(EscapeTest, StylesDifferOnlyWhereTheirReadersDo) {
  struct Case {
    const char* name;
    EscapeStyle style;
    std::string in;
    std::string want;
  } cases[] = {
      {"page: markup and separators", kJSONForPages, "<a href=\"x\">&\xE2\x80\xA8",
       R"("\u003ca href=\"x\"\u003e\u0026\u2028")"},
      {"page: controls by name, DEL and C1 pass", kJSONForPages, std::string("a\b\f\n\r\t\x01\x7f\xC2\x85", 10),
       "\"a\\b\\f\\n\\r\\t\\u0001\x7f\xC2\x85\""},
      {"page: broken UTF-8, byte by byte", kJSONForPages, "bad\xff\xfe ok\xC3\xA9",
       R"("bad\ufffd\ufffd ok)"
       "\xC3\xA9\""},
      {"page: overlong and surrogate forms are broken", kJSONForPages, "\xC0\xAF\xED\xA0\x80",
       R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"token: \\b and \\f as numbers", kJSONForTokens, "<\b\f>", R"("\u003c\u0008\u000c\u003e")"},
      {"log record: markup passes", kJSONForLogs, "<b>&\b", R"("<b>&\b")"},
      {"script: both quotes, DEL", kScriptString, std::string("it's \"x\"\x7f", 9), R"('it\'s \"x\"\u007f')"},
      {"script: end of script", kScriptString, "</script>", R"('\u003c/script\u003e')"},
      {"console value: C1 and DEL", kConsoleQuoted, "a\"\xC2\x85\x7f", R"("a\"\u0085\u007f")"},
      {"console message: bare, quotes and backslashes pass", kConsoleBare, "say \"hi\" \\ now\n",
       R"(say "hi" \ now\n)"},
      {"empty", kJSONForPages, "", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escaped(c.in, c.style), c.want) << c.name;
}

// Every YAML scalar reads back as its text with the YAML reader at hand
// (the tests of the Clash output add an independent one); the form is the
// plainest that is safe for YAML 1.1 readers too.
TEST(EscapeTest, YAMLScalarsReadBackAsTheirText) {
  // Plain text stays bare unless plain_allowed is false. Words and numbers that a reader could
  // take for a boolean, null or number get single quotes, with an inner quote doubled. Double
  // quotes appear where an escape is needed, as for line breaks, tabs, NUL or a byte order mark.
  struct Case {
    std::string in, want;
    bool plain_allowed = true;
  } cases[] = {
      {"SG Reality", "SG Reality"},
      {"/path_x.y-z", "/path_x.y-z"},
      {"SG Reality", "'SG Reality'", false},
      {"", "''"},
      {"yes", "'yes'"},
      {"Off", "'Off'"},
      {"null", "'null'"},
      {"0x1F", "'0x1F'"},
      {"-1", "'-1'"},
      {".inf", "'.inf'"},
      {"a: b", "'a: b'"},
      {"# comment", "'# comment'"},
      {" padded ", "' padded '"},
      {"it's", "'it''s'"},
      {"\xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x9A\x80", "'\xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x9A\x80'"},
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\tx", R"("tab\tx")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"del\x7F", R"("del\u007f")"},
      {"nel\xC2\x85", R"("nel\u0085")"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", R"("ls\u2028ps\u2029")"},
      {"bom\xEF\xBB\xBF", R"("bom\ufeff")"},
      {"bad\xFF \"q\" \\", R"("bad\ufffd \"q\" \\")"},
  };
  for (const auto& c : cases) {
    const std::string out = YAMLScalar(c.in, c.plain_allowed);
    // Read as a string, an unquoted yes would still come back as "yes", so this comparison is what
    // pins the quoting.
    EXPECT_EQ(c.want, out) << c.in;
    const std::string text = ValidUTF8(c.in);
    EXPECT_EQ(text, YAML::Load("k: " + out)["k"].as<std::string>()) << out;
    // Inside a flow list a comma or bracket ends a plain scalar, so a form that reads well after
    // "k: " may still break here.
    EXPECT_EQ(text, YAML::Load("[" + out + ", x]")[0].as<std::string>()) << out;
  }
}

}  // namespace
}  // namespace tavok::shared::utils
