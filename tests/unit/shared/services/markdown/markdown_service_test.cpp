/*
 * Checks Markdown rendering and HTML sanitising through one shared service object. Table tests
 * compare the output of ToHTML, ToHTMLSanitized and Sanitize with expected fragments or whole
 * strings; others cover very deep nesting, concurrent callers and random hostile input. The random
 * run has no expected output, so it relies on FindUnsafeHTML, which returns an empty string when
 * it finds nothing wrong, and the last test checks that helper against known bad and good markup.
 */
#include "internal/shared/services/markdown/markdown_service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/services/markdown/html_policy.hpp"
#include "tests/support/html_safety.hpp"

namespace tavok::shared::services::markdown {
namespace {

using ::tavok::testing::FindUnsafeHTML;

// The function-local static is built on the first call and lives until the program ends, so the
// returned reference stays valid for each test and thread that uses it.
const MarkdownService& Service() {
  static const std::shared_ptr<const MarkdownService> service = NewMarkdownService();
  return *service;
}

// One conversion to check: each string in present must occur somewhere in the output and each in
// absent must not. The name goes into the failure message, as the table gives no other hint which
// row failed.
struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

// Looks for fragments and does not compare whole documents, so a row pins just the markup it is
// about. EXPECT is used so that one failing row does not hide the rows after it.
void ExpectCases(const std::vector<Case>& cases, std::string (*convert)(std::string_view)) {
  for (const Case& c : cases) {
    const std::string html = convert(c.input);
    for (const std::string& s : c.present) EXPECT_NE(html.find(s), std::string::npos) << c.name << ": " << html;
    for (const std::string& s : c.absent) EXPECT_EQ(html.find(s), std::string::npos) << c.name << ": " << html;
  }
}

// These free functions exist because ExpectCases takes a plain function pointer, to which a member
// function of the service cannot be converted.
std::string ToHTML(std::string_view md) { return Service().ToHTML(md); }
std::string ToHTMLSanitized(std::string_view md) { return Service().ToHTMLSanitized(md); }
std::string Sanitize(std::string_view html) { return Service().Sanitize(html); }

TEST(HeadingSlugTest, KeepsASCIIWordsAndFallsBackToHeading) {
  // Spaces, underscores and hyphens become hyphens, and other punctuation and non-ASCII letters
  // are dropped, so "Version 2.0 (beta)" gives "version-20-beta". Wide spaces at the ends leave no
  // stray hyphen. When nothing remains, as with a Chinese title or an empty one, the slug is
  // "heading".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Notes", "notes"},
      {"  Hello, World  ", "hello-world"},
      {"snake_case and-dash", "snake-case-and-dash"},
      {"Version 2.0 (beta)", "version-20-beta"},
      {"中文标题", "heading"},
      {"Café au lait", "caf-au-lait"},
      {"\xE3\x80\x80wide space\xE3\x80\x80", "wide-space"},
      {"", "heading"},
  };
  for (const auto& [text, slug] : cases) EXPECT_EQ(HeadingSlug(text), slug) << text;
}

TEST(MarkdownServiceTest, ToHTMLRendersTheExtensionsAndNeutralisesRawHTML) {
  // A repeated slug gets the first free number: after "a-1" and "a", a second "a" finds "a-1"
  // taken and becomes "a-2". The escaped-text row guards against ids being put on whatever looks
  // like a heading tag in the output. Image data URLs survive at this stage, and the sanitising
  // test below expects them to be removed.
  ExpectCases(
      {
          {"heading ids unique per document",
           "# Notes\n\n## Notes\n\n### Notes\n\n# 中文\n\n# 中文\n",
           {"<h1 id=\"notes\">", "<h2 id=\"notes-1\">", "<h3 id=\"notes-2\">", "<h1 id=\"heading\">",
            "<h1 id=\"heading-1\">"},
           {}},
          {"a numbered id taken by an earlier heading is skipped",
           "# a-1\n\n# a\n\n# a\n",
           {"<h1 id=\"a-1\">", "<h1 id=\"a\">", "<h1 id=\"a-2\">"},
           {}},
          {"ids land on headings, not on escaped text",
           "    <h1>code</h1>\n\n`<h2>` and <h3>raw</h3>\n\n## Real\n",
           {"&lt;h1&gt;code&lt;/h1&gt;", "<code>&lt;h2&gt;</code>", "<h2 id=\"real\">Real</h2>"},
           {"<h3"}},
          {"setext heading and inline code in the text", "Use `tavok` now\n===\n", {"<h1 id=\"use-tavok-now\">"}, {}},
          {"hard wraps", "line one\nline two", {"<p>line one<br />\nline two</p>"}, {}},
          {"raw html omitted",
           "<script>alert(1)</script>\n\ntext <b onclick=x>bold</b>",
           {"<!-- raw HTML omitted -->"},
           {"<script", "<b", "onclick"}},
          {"dangerous destinations emptied",
           "[a](javascript:alert(1)) [b](VBScript:x) [c](file:///etc/passwd) [d](data:text/html,x)",
           {"<a href=\"\">a</a>", "<a href=\"\">b</a>", "<a href=\"\">c</a>", "<a href=\"\">d</a>"},
           {"javascript", "VBScript", "file:", "data:"}},
          {"image data kept by the renderer",
           "![p](data:image/png;base64,AAAA)",
           {"src=\"data:image/png;base64,AAAA\""},
           {}},
          {"task list",
           "- [x] done\n- [ ] todo\n",
           {"<input type=\"checkbox\" checked=\"\" disabled=\"\" /> done"},
           {}},
          {"strikethrough", "~~gone~~", {"<del>gone</del>"}, {}},
          {"table alignment",
           "| a | b |\n|:-:|--:|\n| 1 | 2 |\n",
           {"<th align=\"center\">a</th>", "<td align=\"right\">2</td>"},
           {}},
          {"autolinks",
           "see www.example.com or ops@example.com",
           {"<a href=\"http://www.example.com\">www.example.com</a>", "<a href=\"mailto:ops@example.com\">"},
           {}},
          {"fenced code language",
           "```yaml\nk: v\n```\n",
           {"<pre><code class=\"language-yaml\">k: v\n</code></pre>"},
           {}},
          {"ordered list start and rules", "3. three\n\n---\n", {"<ol start=\"3\">", "<hr />"}, {}},
      },
      ToHTML);
  // Empty input gives empty output, with no wrapping paragraph.
  EXPECT_EQ(ToHTML(""), "");
}

TEST(MarkdownServiceTest, ToHTMLSanitizedKeepsFormattingAndDropsEverythingElse) {
  // These rows run the renderer and then the policy, so they show what the policy takes from the
  // renderer's own markup: check boxes, the start number of an ordered list, the placeholder
  // comment for raw HTML and data images. A link with a refused scheme loses its tag but keeps its
  // text, while an accepted web link gains rel="nofollow".
  ExpectCases(
      {
          {"heading ids survive, Chinese heading included",
           "# Notes\n\n## Notes\n\n# 中文\n",
           {"<h1 id=\"notes\">", "<h2 id=\"notes-1\">", "<h1 id=\"heading\">中文</h1>"},
           {}},
          {"raw html comment removed", "<script>alert(1)</script>\n\nafter", {"<p>after</p>"}, {"<!--", "script"}},
          {"javascript link becomes text", "[click](javascript:alert(1))", {"<p>click</p>"}, {"<a", "javascript"}},
          {"check boxes dropped, item text kept", "- [x] done\n", {"<li>", "done</li>"}, {"<input", "checkbox"}},
          {"deleted text kept", "~~gone~~", {"<del>gone</del>"}, {}},
          {"https link gets nofollow",
           "[site](https://example.com/a?b=1&c=2)",
           {"<a href=\"https://example.com/a?b=1&amp;c=2\" rel=\"nofollow\">site</a>"},
           {}},
          {"ftp link becomes its text", "[files](ftp://example.com/x)", {"<p>files</p>"}, {"<a", "ftp:"}},
          {"mailto and relative links kept",
           "[m](mailto:ops@example.com) [r](/docs/x)",
           {"href=\"mailto:ops@example.com\"", "href=\"/docs/x\""},
           {}},
          {"code language class kept",
           "```yaml\nk: v\n```\n",
           {"<pre><code class=\"language-yaml\">k: v\n</code></pre>"},
           {}},
          {"ordered list start removed", "3. three\n", {"<ol>"}, {"start"}},
          {"table alignment kept", "| a |\n|:-:|\n| 1 |\n", {"<th align=\"center\">a</th>"}, {}},
          {"images: web kept, data removed",
           "![w](https://example.com/x.png) ![d](data:image/png;base64,AAAA)",
           {"<img src=\"https://example.com/x.png\" alt=\"w\" />"},
           {"data:"}},
          {"line break and rule", "a\nb\n\n***\n", {"<p>a<br />", "<hr />"}, {}},
      },
      ToHTMLSanitized);
  EXPECT_EQ(ToHTMLSanitized(""), "");
}

TEST(MarkdownServiceTest, SanitizeAppliesThePolicy) {
  // Each row compares the whole output, so an extra attribute or a lost character fails too.
  // Several rules depend on the element: an id made of several words stays on h2 but not on p, an
  // anchor without an acceptable href shrinks to its text, and an img without a src disappears.
  // Script, style, iframe and svg lose their content as well, whereas form and button leave theirs
  // behind. Character references are decoded before the scheme is judged, which is why
  // "java&#10;script:" is caught.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<p class=\"lead\">x</p>", "<p>x</p>"},
      {"<code class=\"c++\">x</code>", "<code>x</code>"},
      {"<code class=\"language-go highlight\">x</code>", "<code class=\"language-go highlight\">x</code>"},
      {"<span class=\"标签_1\">x</span>", "<span class=\"标签_1\">x</span>"},
      {"<h2 id=\"标题 one\">x</h2>", "<h2 id=\"标题 one\">x</h2>"},
      {"<h2 id=\"v1.2\">x</h2>", "<h2 id=\"v1.2\">x</h2>"},  // not a word list, but a plain element id
      {"<h2 id=\"a b.c\">x</h2>", "<h2>x</h2>"},             // neither
      {"<p id=\"a b\">x</p>", "<p>x</p>"},
      {"<a href=\"http://x.example\" rel=\"opener\" target=\"_blank\">x</a>",
       "<a href=\"http://x.example\" rel=\"nofollow\">x</a>"},
      {"<a href=\" JaVaScRiPt:alert(1)\">x</a>", "x"},
      {"<a href=\"java&#10;script:alert(1)\">x</a>", "x"},
      {"<a href=\"a:b\">x</a>", "x"},
      {"<a href=\"%zz\">x</a>", "x"},
      {"<a name=\"anchor\">x</a>", "x"},
      {"<img src=x onerror=alert(1)>", "<img src=\"x\" />"},
      {"<img onerror=alert(1)>", ""},
      {"<div onclick=\"x\" style=\"color:red\">a</div>", "<div>a</div>"},
      {"<script>alert(1)</script>b", "b"},
      {"<style>p{}</style><iframe src=x>in</iframe>c", "c"},
      {"<svg><a href=\"javascript:x\">y</a></svg>z", "z"},
      {"<form><input value=1><button>go</button></form>", "go"},
      {"<!-- c -->t<!DOCTYPE html>", "t"},
      {"a < b & \"c\"", "a &lt; b &amp; &#34;c&#34;"},
      {"<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
      {"<td align=\"center\">x</td>", "x"},  // a cell outside a table is no cell
      {"<table><tr><td align=\"center\" colspan=\"2\" onclick=\"x\">x</td></tr></table>",
       "<table><tbody><tr><td align=\"center\" colspan=\"2\">x</td></tr></tbody></table>"},
      {"<font color=red><center>x</center></font>", "x"},
      {"<b>unclosed <i>tags", "<b>unclosed <i>tags</i></b>"},
      // The parser turns an overlong character reference into a broken byte;
      // the answer must stay valid UTF-8.
      {"a&#1111111111111111111111111111111111111111;b",
       "a\xEF\xBF\xBD"
       "b"},
      {"<span title=\"&#1111111111111111111111111111111111111111;\">x</span>", "<span title=\"\xEF\xBF\xBD\">x</span>"},
  };
  // The input is the failure message, since these rows have no names.
  for (const auto& [in, out] : cases) EXPECT_EQ(Sanitize(in), out) << in;
}

// A converter that called itself once per level could exhaust the stack here and crash the whole
// test program, so reaching the checks at all is part of the result.
TEST(MarkdownServiceTest, DeepNestingIsHandledWithoutRecursion) {
  std::string html;
  // Deeper than the longest content can nest (one ">" a level).
  for (int i = 0; i < 10000; ++i) html += "<div>";
  html += "x";
  const std::string out = Sanitize(html);
  // The text at the innermost level must come through, so an implementation that answers deep
  // input with an empty string fails.
  EXPECT_NE(out.find('x'), std::string::npos);
  EXPECT_EQ(FindUnsafeHTML(out), "");
  // The same check through the renderer: 5000 ">" signs in a row ask for 5000 nested block quotes.
  const std::string md = ToHTMLSanitized(std::string(5000, '>') + " deep");
  EXPECT_NE(md.find("deep"), std::string::npos);
}

TEST(MarkdownServiceTest, OneInstanceServesConcurrentCallers) {
  const std::string input = "# Title\n\n[x](https://e.example) <script>y</script> | a |\n|---|\n| 1 |\n";
  // Computed before any thread starts, which also builds the shared service, so the threads race
  // on the conversions and not on its first construction.
  const std::string expected = ToHTMLSanitized(input);
  std::vector<std::thread> threads;
  // One slot per thread, sized up front, so the threads write to separate elements without a lock
  // and the vector does not reallocate under them.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      // The comparison yields 0 or 1, so the slot ends up holding the number of wrong answers out
      // of 200.
      for (int i = 0; i < 200; ++i) mismatches[t] += ToHTMLSanitized(input) != expected;
    });
  }
  // All threads must be joined before the slots are read; a std::thread destroyed while still
  // joinable would also terminate the program.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// A bounded random-input run: every output, parsed the way a browser parses
// it, must hold no script, no event handler and no address outside http,
// https and mailto, and must be valid UTF-8. TAVOK_FUZZ_INPUTS and
// TAVOK_FUZZ_SEED widen or vary the run.
TEST(MarkdownServiceTest, RandomHostileInputNeverSurvivesSanitising) {
  const char* inputs_env = std::getenv("TAVOK_FUZZ_INPUTS");
  const char* seed_env = std::getenv("TAVOK_FUZZ_SEED");
  // Without the environment variable the run takes 3000 inputs, which bounds its time in an
  // ordinary test run.
  const long inputs = inputs_env != nullptr ? std::strtol(inputs_env, nullptr, 10) : 3000;
  const unsigned long long seed = seed_env != nullptr ? std::strtoull(seed_env, nullptr, 10) : 20240517ULL;
  // The generator is created once and carried through the loop, so the seed and the input number
  // in a failure message lead back to the same case.
  std::mt19937_64 rng(seed);
  long checked = 0;
  for (long i = 0; i < inputs; ++i) {
    const std::string input = ::tavok::testing::RandomHostileInput(rng);
    const std::string sanitized = Sanitize(input);
    std::string finding = FindUnsafeHTML(sanitized);
    // ASSERT stops at the first finding, so a broken policy does not print thousands of failures.
    // PrintToString escapes the unprintable bytes of the input, which keeps the message usable for
    // a new table row.
    ASSERT_EQ(finding, "") << "Sanitize, input #" << i << ": " << ::testing::PrintToString(input)
                           << "\noutput: " << sanitized;
    // The same text is also read as Markdown, because the renderer may build links and tags out of
    // input that holds no HTML.
    const std::string rendered = ToHTMLSanitized(input);
    finding = FindUnsafeHTML(rendered);
    ASSERT_EQ(finding, "") << "ToHTMLSanitized, input #" << i << ": " << ::testing::PrintToString(input)
                           << "\noutput: " << rendered;
    // Counts outputs, two for each input, so the default run ends at 6000.
    checked += 2;
  }
  RecordProperty("inputs_checked", std::to_string(checked));
  std::printf("sanitiser checked on %ld random inputs (seed %llu)\n", checked, seed);
}

// The oracle itself must see what it is there to catch.
TEST(MarkdownServiceTest, SafetyCheckRecognisesUnsafeMarkup) {
  // Covers the classes of finding one by one: forbidden elements, event handlers, inline styles,
  // and script or data addresses, including one hidden behind a tab reference and one behind a
  // leading space and capitals. The last entry is broken UTF-8: 0xC3 opens a two-byte sequence,
  // but "(" cannot continue it.
  const std::vector<std::string> unsafe = {"<script>x</script>",
                                           "<img src=x onerror=y>",
                                           "<a href=\"java&#9;script:x\">a</a>",
                                           "<a href=\" JAVASCRIPT:x\">a</a>",
                                           "<svg></svg>",
                                           "<p style=\"x\">a</p>",
                                           "<a href=\"data:text/html,x\">a</a>",
                                           "<iframe></iframe>",
                                           std::string("\xC3(")};
  for (const std::string& html : unsafe) EXPECT_NE(FindUnsafeHTML(html), "") << html;
  // The opposite direction: markup in the form the sanitiser itself writes must pass, otherwise a
  // helper that objects to everything would satisfy the loop above.
  EXPECT_EQ(FindUnsafeHTML("<a href=\"https://x\" rel=\"nofollow\">a</a><img src=\"/x.png\" />"), "");
}

}  // namespace
}  // namespace tavok::shared::services::markdown
