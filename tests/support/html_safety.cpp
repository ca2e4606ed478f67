/*
 * Parses HTML into a tree and walks it for anything that could run code, and also builds random
 * hostile text to test with. The walk takes each element's name through the forbidden list and its
 * attributes through CheckAttribute, which asks BrowserScheme about address values; the first
 * non-empty finding ends the walk and goes back to the caller as text. Checks look at the parsed
 * tree and not at the raw text, so entities are decoded and broken tags repaired before a name or
 * value is judged. The generator shares no state with the checker and draws all its randomness
 * from the caller's engine.
 */
#include "tests/support/html_safety.hpp"

#include <gumbo.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "internal/shared/utils/unicode_text.hpp"

namespace tavok::testing {

namespace {

namespace unicode = ::tavok::shared::utils::unicode;

// Entries must be lower case, since names are lowered before the lookup.
const std::set<std::string, std::less<>> kForbiddenElements = {
    "script", "style", "iframe", "frame", "frameset", "object", "embed",    "applet",   "form",   "input",
    "button", "link",  "meta",   "base",  "svg",      "math",   "template", "textarea", "select", "noscript"};

// The transparent comparator lets CheckAttribute look up a plain C string without building a
// std::string first.
const std::set<std::string, std::less<>> kAddressAttributes = {
    "href",   "src",    "cite",   "action", "formaction", "background", "poster",   "data", "codebase",
    "srcset", "lowsrc", "dynsrc", "ping",   "longdesc",   "usemap",     "manifest", "icon", "xlink:href"};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7F become where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The scheme a browser would take from an address, or "" for a relative
// reference.
std::string BrowserScheme(std::string_view value) {
  while (!value.empty() && static_cast<unsigned char>(value.front()) <= 0x20) value.remove_prefix(1);
  while (!value.empty() && static_cast<unsigned char>(value.back()) <= 0x20) value.remove_suffix(1);
  std::string cleaned;
  for (const char c : value) {
    // Dropped wherever they stand, so "java\tscript:x" reads as "javascript:x" and cannot pass for
    // a relative reference.
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  const std::size_t colon = cleaned.find(':');
  // A colon at 0 leaves no scheme, and ruling it out here also makes the front() below valid.
  if (colon == std::string::npos || colon == 0) return "";
  // This view points into cleaned, which must stay unchanged until Lower has copied the scheme
  // out.
  const std::string_view scheme(cleaned.data(), colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return "";
  for (const char c : scheme) {
    // A slash, question mark or hash before the colon lands here, so "a/b:c" counts as relative
    // while "a:b" has the scheme "a".
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  }
  return Lower(scheme);
}

// Returns a description of the finding, or an empty text when the attribute passes. The name is
// taken from the source text where there is one and from the parser otherwise, then lowered, so
// "OnErRoR" is judged as "onerror".
std::string CheckAttribute(std::string_view element, const GumboAttribute& attribute) {
  const std::string name = Lower(attribute.original_name.length > 0
                                     ? std::string_view(attribute.original_name.data, attribute.original_name.length)
                                     : std::string_view(attribute.name));
  const std::string where = "<" + std::string(element) + " " + name + "=\"" + attribute.value + "\">";
  // Goes by the prefix instead of a list of events, so unknown handlers and even a bare "on" are
  // reported.
  if (name.starts_with("on")) return "event handler " + where;
  if (name == "style" || name == "srcdoc" || name == "http-equiv") return "active attribute " + where;
  // Either spelling of the name is enough to have the value treated as an address.
  if (kAddressAttributes.contains(name) || kAddressAttributes.contains(attribute.name)) {
    const std::string scheme = BrowserScheme(attribute.value);
    // An empty scheme means a relative reference and passes; anything outside the three allowed
    // ones is a finding, even a harmless-looking "a:b".
    if (!scheme.empty() && scheme != "http" && scheme != "https" && scheme != "mailto") {
      return "address with scheme " + scheme + " " + where;
    }
  }
  return "";
}

// Gumbo wants the options again to free a tree, so they must outlive the output; FindUnsafeHTML
// declares them first for that reason.
struct OutputDeleter {
  const GumboOptions* options;
  void operator()(GumboOutput* output) const { gumbo_destroy_output(options, output); }
};

}  // namespace

// Works in two passes: the bytes are decoded to the end first, and only well-formed UTF-8 reaches
// the parser and the tree walk. The text must stay alive throughout, because the tree's original
// names point into it.
std::string FindUnsafeHTML(std::string_view html) {
  for (std::size_t pos = 0; pos < html.size();) {
    const unicode::Decoded d = unicode::DecodeRune(html, pos);
    // The width tells a decoding failure from a real U+FFFD in the text, which takes three bytes.
    if (d.rune == unicode::kRuneError && d.width == 1) return "broken UTF-8 at byte " + std::to_string(pos);
    pos += d.width;
  }
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  // No parse errors are recorded, as only the tree is read.
  options.max_errors = 0;
  const std::unique_ptr<GumboOutput, OutputDeleter> output(gumbo_parse_with_options(&options, html.data(), html.size()),
                                                           OutputDeleter{&options});
  // An explicit stack keeps deep nesting off the call stack during the walk.
  std::vector<const GumboNode*> pending = {output->root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    // Text and comment nodes fill another member of the union, so v.element may be read only after
    // this check.
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& element = node->v.element;
    std::string name;
    if (element.tag == GUMBO_TAG_UNKNOWN) {
      // A copy, because the call below trims the piece in place from the whole tag to its name,
      // "<Foo a=1>" to "Foo".
      GumboStringPiece original = element.original_tag;
      gumbo_tag_from_original_text(&original);
      name = Lower(std::string_view(original.data, original.length));
    } else {
      name = gumbo_normalized_tagname(element.tag);
    }
    // The root is the parser's own wrapper, so its name is not judged, but its attributes still
    // are.
    if (node != output->root) {
      if (element.tag_namespace != GUMBO_NAMESPACE_HTML) return "foreign element <" + name + ">";
      if (kForbiddenElements.contains(name)) return "element <" + name + ">";
    }
    for (unsigned i = 0; i < element.attributes.length; ++i) {
      std::string finding = CheckAttribute(name, *static_cast<const GumboAttribute*>(element.attributes.data[i]));
      if (!finding.empty()) return finding;
    }
    for (unsigned i = 0; i < element.children.length; ++i) {
      // Nodes come off the back, so siblings are visited last to first, which decides which of
      // several findings is answered.
      pending.push_back(static_cast<const GumboNode*>(element.children.data[i]));
    }
  }
  return "";
}

// Glues the pieces first and mutates the whole afterwards. An engine in the same state gives the
// same text with the same standard library, until the fragment list or the order of draws changes.
std::string RandomHostileInput(std::mt19937_64& rng) {
  // Built once, on the first call. One literal is split after \x8A because the following "a" would
  // otherwise be read as another hex digit.
  static const std::vector<std::string> kFragments = {
      // script in every disguise
      "<script>alert(1)</script>", "<SCRIPT SRC=//x.example/x.js></SCRIPT>", "<scr<script>ipt>alert(1)</script>",
      "<script", "</script>", "<ScRiPt>", "<style>*{x:expression(alert(1))}</style>",
      "<iframe src=javascript:alert(1)>", "<object data=javascript:alert(1)>", "<embed src=data:text/html,x>",
      "<svg onload=alert(1)>", "<svg><script>x</script>",
      "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>", "<template><script>x</script></template>",
      "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">", "<form action=javascript:x><button>b</button>",
      "<input autofocus onfocus=alert(1)>", "<base href=javascript:x>", "<meta http-equiv=refresh content=0;url=x>",
      "<textarea><script>x</script></textarea>", "<xmp><script>x</script></xmp>", "<plaintext>",
      // event handlers and styles
      "<img src=x onerror=alert(1)>", "<img src=\"x\" OnErRoR=\"alert(1)\">", "<div onclick='x' style='color:red'>",
      "<a href=x onmouseover=alert(1)>", "<p/onclick=x>", "<body onload=x>", "<details open ontoggle=alert(1)>",
      "<img src=x on error=y>", "<img src=x/onerror=alert(1)>", "<span class=\"x\" onclick=\"y\">",
      // addresses
      "<a href=\"javascript:alert(1)\">", "<a href=\"JaVaScRiPt:alert(1)\">", "<a href=\" javascript:x\">",
      "<a href=\"java&#x09;script:x\">", "<a href=\"java&#10;script:x\">", "<a href=\"&#106;avascript:x\">",
      "<a href=\"javascript&colon;x\">", "<a href=\"vbscript:x\">", "<a href=\"data:text/html,<script>x</script>\">",
      "<a href=\"file:///etc/passwd\">", "<a href=\"\x01javascript:x\">", "<a href='//x.example'>", "<a href=ftp://x>",
      "<a href=\"http://ok.example/a?b=c#d\">", "<a href=\"mailto:a@b.example\">", "<a href=\"%zz\">",
      "<a href=\"a:b\">", "<img src=\"data:image/png;base64,AA\">", "<img src=\"javascript:x\">",
      "<blockquote cite=\"javascript:x\">", "<a href=\"jav\tascript:x\">",
      "<a href=\"\xEF\xBD\x8A"
      "avascript:x\">",
      "<q cite=vbscript:x>",
      // ordinary markup and broken pieces
      "<p>", "</p>", "<b>", "</b>", "<table>", "<tr><td align=center>", "</td></tr></table>", "<ol start=3><li>",
      "<pre>\n\nx</pre>", "<code class=\"language-go\">", "<code class=\"c++\">", "<h1 id=\"x\">",
      "<h2 id=\"\xE6\xA0\x87\">", "<!-- c -->", "<!--", "-->", "<![CDATA[x]]>", "<!DOCTYPE html>", "<", ">", "&",
      "&lt;", "&amp;lt;", "&#0;", "\"", "'", "=", "/", "<a", "<img", " ", "\n", "\t", "\0", "\xFF", "\xC3",
      "\xE2\x80\xA8", "\xF0\x9F\x98\x80",
      // Markdown
      "# Heading\n", "## Notes\n", "[x](javascript:alert(1))", "[x](JAVASCRIPT:alert(1))", "![i](javascript:x)",
      "[x](<javascript:x>)", "<javascript:alert(1)>", "[x][r]\n\n[r]: javascript:x\n", "[x](http://ok.example)",
      "www.example.com", "a@b.example", "https://x.example/<script>", "- [x] done\n", "~~del~~", "`code`",
      "```yaml\nk: v\n```\n", "```\"><script>x</script>\n```\n", "| a | b |\n|:-:|--:|\n| 1 | 2 |\n", "> quote\n",
      "1. one\n", "3. three\n", "***", "\n\n", "  \n", "\\", "*", "_", "[", "]", "(", ")"};
  std::uniform_int_distribution<int> pieces(1, 24);
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, kFragments.size() - 1);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string input;
  const int n = pieces(rng);
  for (int i = 0; i < n; ++i) {
    const int roll = percent(rng);
    // Rolls 0 to 7 repeat one fragment, 8 to 15 add raw bytes, and the other 84 in 100 add a
    // single fragment.
    if (roll < 8) {
      // deep nesting
      const std::string& opener = kFragments[pick(rng)];
      // From 1 to 496 copies, in steps of five.
      const int depth = 1 + percent(rng) * 5;
      for (int k = 0; k < depth; ++k) input += opener;
    } else if (roll < 16) {
      // From 1 to 20 bytes.
      for (int k = 0, len = 1 + percent(rng) / 5; k < len; ++k) input += static_cast<char>(byte(rng));
    } else {
      input += kFragments[pick(rng)];
    }
  }
  // Mutations: flip, drop or duplicate a byte, or cut the text short.
  const int mutations = percent(rng) < 30 ? 1 + percent(rng) / 20 : 0;
  // The emptiness check protects size() - 1 below from wrapping round after an erase or a cut has
  // left nothing.
  for (int m = 0; m < mutations && !input.empty(); ++m) {
    // Made anew each round, since the last mutation may have changed the length.
    std::uniform_int_distribution<std::size_t> at(0, input.size() - 1);
    const std::size_t i = at(rng);
    switch (percent(rng) % 4) {
      case 0:
        input[i] = static_cast<char>(byte(rng));
        break;
      case 1:
        input.erase(i, 1);
        break;
      case 2:
        input.insert(i, 1, input[i]);
        break;
      default:
        // Keeps the first i bytes; an i of 0 empties the text and ends the loop.
        input.resize(i);
        break;
    }
  }
  return input;
}

}  // namespace tavok::testing
