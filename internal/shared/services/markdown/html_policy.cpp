/*
 * Parses untrusted HTML into a Gumbo tree and writes a new string from the parts a rule table
 * admits. The Allow and Require calls fill that table, UGCPolicy being the ready-made set, and
 * must be finished before the policy is shared, since Sanitize reads the table without a lock.
 * Sanitize walks the tree with its own stack, asks AttributePasses about each attribute of a
 * listed element, and that in turn runs either a value check or URLAllowed. Nothing is copied from
 * the input as markup: tags are rebuilt from names, and text and values are escaped again.
 */
#include "internal/shared/services/markdown/html_policy.hpp"

#include <gumbo.h>

#include <algorithm>
#include <memory>
#include <set>

#include "internal/shared/utils/strings.hpp"
#include "internal/shared/utils/unicode_text.hpp"

namespace tavok::shared::services::markdown {

namespace {

namespace unicode = ::tavok::shared::utils::unicode;
using ::tavok::shared::utils::EqualFoldASCII;
using ::tavok::shared::utils::HexValue;
using ::tavok::shared::utils::HTMLEscape;

// Elements removed together with everything inside them: their content is
// code, styling or a document of its own, never text meant for the reader.
const std::set<std::string, std::less<>>& DroppedWithContent() {
  // Built on the first call and shared afterwards; the language makes that initialisation
  // thread-safe. The transparent comparator lets a string_view be looked up without building a
  // string.
  static const std::set<std::string, std::less<>> names = {
      "script",   "style",    "iframe",   "frame",  "frameset", "object", "embed", "applet",    "noscript", "noembed",
      "noframes", "template", "textarea", "select", "title",    "head",   "xmp",   "plaintext", "math",     "svg"};
  return names;
}

// Elements that have no content and no end tag.
bool IsVoid(std::string_view name) {
  // Sanitize closes these with " />" and never visits children for them, so a name wrongly added
  // here would lose its content.
  static const std::set<std::string, std::less<>> names = {"area", "base",  "br",     "col",    "embed",
                                                           "hr",   "img",   "input",  "keygen", "link",
                                                           "meta", "param", "source", "track",  "wbr"};
  return names.contains(name);
}

// Spelled out because std::isspace depends on the locale and also accepts the vertical tab, which
// is not white space in HTML.
bool IsASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view TrimASCIISpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsASCIIAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsASCIIDigit(char c) { return c >= '0' && c <= '9'; }

bool OneOfFolded(std::string_view value, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return EqualFoldASCII(value, w); });
}

// Every character in the allowed set, at least `min` and at most `max` of
// them.
template <typename Pred>
bool AllOf(std::string_view value, std::size_t min, std::size_t max, Pred allowed) {
  // The limits count bytes. Since the predicates used here accept ASCII characters alone, any byte
  // of a multi-byte character fails the value.
  return value.size() >= min && value.size() <= max && std::all_of(value.begin(), value.end(), allowed);
}

bool IsElementID(std::string_view v) {
  return AllOf(v, 1, 256, [](char c) {
    return IsASCIIAlpha(c) || IsASCIIDigit(c) || c == ':' || c == '-' || c == '_' || c == '.';
  });
}

bool IsLanguageTag(std::string_view v) {
  // The length check comes first, so front() is never called on an empty view.
  return AllOf(v, 2, 35, [](char c) { return IsASCIIAlpha(c) || IsASCIIDigit(c) || c == '-'; }) &&
         IsASCIIAlpha(v.front());
}

bool IsSize(std::string_view v) {
  // At most one percent sign is taken off: "50%" is judged as "50" and passes, "%" leaves nothing
  // and fails the minimum of 1, and "50%%" still holds a sign and fails.
  if (!v.empty() && v.back() == '%') v.remove_suffix(1);
  return AllOf(v, 1, 5, IsASCIIDigit);
}

bool IsSpan(std::string_view v) { return AllOf(v, 1, 4, IsASCIIDigit); }

bool IsDateTime(std::string_view v) {
  return AllOf(v, 1, 40, [](char c) {
    return IsASCIIDigit(c) || c == '-' || c == ':' || c == '.' || c == '+' || c == ' ' || c == 'T' || c == 'Z';
  });
}

bool AnyText(std::string_view) { return true; }

bool ValidPercentEscapes(std::string_view v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') continue;
    // Both hex digits must lie inside the value. For "%4" the size is 2, so i + 2 reaches the end
    // and the value is refused; for "%41" the size is 3 and both digits are read.
    if (i + 2 >= v.size() || HexValue(v[i + 1]) < 0 || HexValue(v[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

struct GumboOutputDeleter {
  // Gumbo needs the same options to free the tree, so they must outlive it. Sanitize declares them
  // before the output, which makes them the later of the two to be destroyed.
  const GumboOptions* options;
  void operator()(GumboOutput* output) const { gumbo_destroy_output(options, output); }
};

std::string_view TagName(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  // A copy, because the next call narrows the piece in place from the whole tag to its bare name.
  // The returned view then points into the caller's HTML, which has to stay alive while the name
  // is in use.
  GumboStringPiece original = element.original_tag;
  gumbo_tag_from_original_text(&original);
  return {original.data, original.length};
}

}  // namespace

bool IsWordList(std::string_view value) {
  if (value.empty()) return false;
  for (std::size_t pos = 0; pos < value.size();) {
    const unicode::Decoded d = unicode::DecodeRune(value, pos);
    const char32_t r = d.rune;
    if (r == unicode::kRuneError) return false;
    // The range test must come before the cast: U+2020 cut down to a char would be 0x20 and pass
    // as a space.
    const bool ascii_extra = r < 0x80 && (IsASCIISpace(static_cast<char>(r)) || r == '_' || r == '-');
    if (!ascii_extra && !unicode::IsLetter(r) && !unicode::IsNumber(r)) return false;
    pos += d.width;
  }
  return true;
}

void HTMLPolicy::AllowElements(std::initializer_list<std::string_view> elements) {
  // An element that already has rules keeps them, as try_emplace leaves an existing entry alone.
  for (std::string_view name : elements) elements_.try_emplace(std::string(name));
}

void HTMLPolicy::AddRule(std::string_view attribute, AttributeRule rule,
                         std::initializer_list<std::string_view> elements) {
  // An empty list means a global rule, which by itself allows no element.
  if (elements.size() == 0) {
    global_[std::string(attribute)].push_back(std::move(rule));
    return;
  }
  // Indexing creates a missing entry, so giving an element an attribute rule also allows the
  // element itself. The rule is copied rather than moved because the next name in the list needs
  // it too.
  for (std::string_view name : elements)
    elements_[std::string(name)].attributes[std::string(attribute)].push_back(rule);
}

void HTMLPolicy::AllowAttribute(std::string_view attribute, ValueCheck check,
                                std::initializer_list<std::string_view> elements) {
  AddRule(attribute, AttributeRule{std::move(check), false}, elements);
}

void HTMLPolicy::AllowURLAttribute(std::string_view attribute, std::initializer_list<std::string_view> elements) {
  // The check stays empty; AttributePasses looks at the URL flag first and so never calls it,
  // which would throw.
  AddRule(attribute, AttributeRule{nullptr, true}, elements);
}

void HTMLPolicy::AllowURLSchemes(std::initializer_list<std::string_view> schemes) {
  for (std::string_view s : schemes) schemes_.emplace_back(s);
}

void HTMLPolicy::RequireAttribute(std::string_view element, std::string_view attribute) {
  // There is one required attribute per element, so a second call replaces the first. Like
  // AddRule, this allows the element if it was not listed yet.
  elements_[std::string(element)].required = std::string(attribute);
}

bool HTMLPolicy::URLAllowed(std::string_view raw) const {
  // Trimming first means that a line break around an address is tolerated while one inside it is
  // refused below.
  const std::string_view value = TrimASCIISpace(raw);
  if (value.empty()) return false;
  // Browsers skip tabs and line breaks inside an address ("java\nscript:"),
  // so any control character makes the value unreadable here.
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  if (!ValidPercentEscapes(value)) return false;
  // Whichever delimiter comes first decides. In "/a:b" the slash precedes the colon, so the value
  // is relative; in "mailto:x" the colon comes first, and "mailto" must be on the scheme list.
  const std::size_t end = value.find_first_of(":/?#");
  if (end == std::string_view::npos || value[end] != ':') return true;  // relative reference
  const std::string_view scheme = value.substr(0, end);
  // A colon before the first slash that does not end a well-formed scheme is
  // refused rather than guessed at.
  if (scheme.empty() || !IsASCIIAlpha(scheme.front())) return false;
  if (!std::all_of(scheme.begin(), scheme.end(),
                   [](char c) { return IsASCIIAlpha(c) || IsASCIIDigit(c) || c == '+' || c == '-' || c == '.'; })) {
    return false;
  }
  // Schemes compare without regard to ASCII case, so "HTTPS:" matches "https". With no scheme
  // allowed, relative references still pass.
  return std::any_of(schemes_.begin(), schemes_.end(), [&](const std::string& s) { return EqualFoldASCII(s, scheme); });
}

bool HTMLPolicy::AttributePasses(const ElementRule& element, std::string_view name, std::string_view value) const {
  // One accepting rule is enough, and a refusal by the element's own rules does not stop a global
  // rule from accepting the value.
  const auto passes = [&](const std::vector<AttributeRule>& rules) {
    return std::any_of(rules.begin(), rules.end(),
                       [&](const AttributeRule& r) { return r.url ? URLAllowed(value) : r.check(value); });
  };
  if (const auto it = element.attributes.find(name); it != element.attributes.end() && passes(it->second)) return true;
  if (const auto it = global_.find(name); it != global_.end() && passes(it->second)) return true;
  return false;
}

std::string HTMLPolicy::Sanitize(std::string_view html) const {
  GumboOptions options = kGumboDefaultOptions;
  // The input is parsed as if it stood inside a div, so it needs no html or body of its own.
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  // Parse errors are not used, so none are recorded.
  options.max_errors = 0;
  const std::unique_ptr<GumboOutput, GumboOutputDeleter> output(
      gumbo_parse_with_options(&options, html.data(), html.size()), GumboOutputDeleter{&options});
  std::string out;
  // Without a usable tree the result is empty; the raw input is never handed back.
  if (!output || output->root == nullptr || output->root->type != GUMBO_NODE_ELEMENT) return out;
  out.reserve(html.size());

  // Written without recursion: the depth of the input is the caller's.
  struct Frame {
    // Points into the tree that the output above owns, so frames are valid only within this call.
    // The closing text is written once the children run out, and is empty for an element whose own
    // tag was not written.
    const GumboVector* children;
    unsigned next;
    std::string close;
  };
  std::vector<Frame> stack;
  // The root is a wrapper made by the parser, so the walk starts at its children with no closing
  // tag.
  stack.push_back({&output->root->v.element.children, 0, ""});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.children->length) {
      out += top.close;
      stack.pop_back();
      continue;
    }
    // The index moves on before anything is pushed. A push may reallocate the stack and leave the
    // reference to the top frame dangling, which is why no branch touches it afterwards.
    const auto* node = static_cast<const GumboNode*>(top.children->data[top.next++]);
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
        // The parser has already decoded character references, so "&lt;b&gt;" arrives here as
        // "<b>" and must be escaped again to remain text.
        out += HTMLEscape(unicode::ToValidUTF8(node->v.text.text));
        continue;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        // Templates take the same path as elements and are then removed by name through
        // DroppedWithContent.
        break;
      default:  // comments, CDATA, documents
        continue;
    }
    const GumboElement& element = node->v.element;
    const std::string_view name = TagName(element);
    // Skipping without a push leaves out the whole subtree. The namespace test does so for SVG and
    // MathML, whatever their elements are called.
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML || DroppedWithContent().contains(name)) continue;
    const auto rule = elements_.find(name);
    if (rule == elements_.end()) {
      // Only the tag goes: with UGCPolicy, "<center><b>x</b></center>" becomes "<b>x</b>".
      stack.push_back({&element.children, 0, ""});
      continue;
    }

    // The tag is assembled apart from the output, so it can still be abandoned when the required
    // attribute turns out to be missing.
    std::string tag = "<" + std::string(name);
    bool has_required = rule->second.required.empty();
    for (unsigned i = 0; i < element.attributes.length; ++i) {
      const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
      const std::string_view attr_name = attribute->name;
      std::string_view value = attribute->value;
      if (!AttributePasses(rule->second, attr_name, value)) continue;
      const auto element_rules = rule->second.attributes.find(attr_name);
      const bool url = (element_rules != rule->second.attributes.end() &&
                        std::any_of(element_rules->second.begin(), element_rules->second.end(),
                                    [](const AttributeRule& r) { return r.url; }));
      // URLAllowed judged the trimmed value, so that form is the one written.
      if (url) value = TrimASCIISpace(value);
      tag += " " + std::string(attr_name) + "=\"" + HTMLEscape(unicode::ToValidUTF8(value)) + "\"";
      if (attr_name == rule->second.required) has_required = true;
    }
    if (!has_required) {
      // A link leaves its content behind here; an image has no children, so it vanishes.
      stack.push_back({&element.children, 0, ""});
      continue;
    }
    // UGCPolicy has no rule for rel, so one from the input is gone by now. A policy that also
    // allowed it on links would write the attribute twice.
    if (nofollow_ && name == "a") tag += " rel=\"nofollow\"";
    if (IsVoid(name)) {
      out += tag + " />";
      continue;
    }
    out += tag + ">";
    // A parser drops one line feed right after <pre>; keep a leading one
    // that belongs to the content.
    if (name == "pre" && element.children.length > 0) {
      const auto* first = static_cast<const GumboNode*>(element.children.data[0]);
      if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) && first->v.text.text[0] == '\n') {
        // For "<pre>\n\nx" the parser drops the first line feed and keeps "\nx". Writing one extra
        // makes the next parser end up with "\nx" again.
        out += "\n";
      }
    }
    stack.push_back({&element.children, 0, "</" + std::string(name) + ">"});
  }
  return out;
}

HTMLPolicy UGCPolicy() {
  HTMLPolicy p;
  p.AllowElements({// sections and blocks
                   "article", "aside", "details", "summary", "figure", "figcaption", "header", "footer", "section",
                   "hgroup", "nav", "main", "address", "div", "p", "br", "hr", "blockquote", "pre",
                   // headings
                   "h1", "h2", "h3", "h4", "h5", "h6",
                   // lists
                   "ul", "ol", "li", "dl", "dt", "dd",
                   // tables
                   "table", "caption", "colgroup", "col", "thead", "tbody", "tfoot", "tr", "th", "td",
                   // phrases
                   "a", "abbr", "acronym", "b", "bdi", "bdo", "big", "cite", "code", "del", "dfn", "em", "i", "ins",
                   "kbd", "mark", "q", "rp", "rt", "ruby", "s", "samp", "small", "span", "strike", "strong", "sub",
                   "sup", "time", "tt", "u", "var", "wbr",
                   // images
                   "img"});

  // Attributes every allowed element may carry.
  p.AllowAttribute("id", IsElementID);
  // Any text will do because Sanitize escapes the value when it writes it.
  p.AllowAttribute("title", AnyText);
  p.AllowAttribute("lang", IsLanguageTag);
  p.AllowAttribute("dir", [](std::string_view v) { return OneOfFolded(v, {"ltr", "rtl", "auto"}); });

  // One list serves every URL attribute below, so a scheme added for links is also accepted for
  // image sources and citations.
  p.AllowURLSchemes({"http", "https", "mailto"});
  p.AllowURLAttribute("href", {"a"});
  p.RequireAttribute("a", "href");
  p.RequireNoFollowOnLinks();
  p.AllowURLAttribute("src", {"img"});
  p.RequireAttribute("img", "src");
  p.AllowAttribute("alt", AnyText, {"img"});
  p.AllowAttribute("width", IsSize, {"img", "col", "colgroup"});
  p.AllowAttribute("height", IsSize, {"img"});
  p.AllowURLAttribute("cite", {"blockquote", "q", "del", "ins"});
  p.AllowAttribute("datetime", IsDateTime, {"del", "ins", "time"});
  // A bare "open" reaches the check as an empty value, so empty has to count as valid.
  p.AllowAttribute("open", [](std::string_view v) { return v.empty() || EqualFoldASCII(v, "open"); }, {"details"});

  p.AllowAttribute("summary", AnyText, {"table"});
  p.AllowAttribute("align",
                   [](std::string_view v) {
                     return OneOfFolded(v, {"left", "center", "right", "justify", "char"});
                   },
                   {"th", "td", "tr", "col", "colgroup", "thead", "tbody", "tfoot", "caption"});
  p.AllowAttribute("valign",
                   [](std::string_view v) {
                     return OneOfFolded(v, {"top", "middle", "bottom", "baseline"});
                   },
                   {"th", "td", "tr", "col", "colgroup", "thead", "tbody", "tfoot"});
  p.AllowAttribute("colspan", IsSpan, {"th", "td"});
  p.AllowAttribute("rowspan", IsSpan, {"th", "td"});
  p.AllowAttribute("span", IsSpan, {"col", "colgroup"});
  p.AllowAttribute("abbr", AnyText, {"th", "td"});
  p.AllowAttribute("headers", IsElementID, {"th", "td"});
  p.AllowAttribute("scope",
                   [](std::string_view v) {
                     return OneOfFolded(v, {"row", "col", "rowgroup", "colgroup"});
                   },
                   {"th", "td"});
  return p;
}

}  // namespace tavok::shared::services::markdown
