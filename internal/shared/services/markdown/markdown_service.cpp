/*
 * Converts Markdown to HTML with cmark-gfm and can pass the result through an HTMLPolicy. ToHTML
 * parses into a tree, derives heading ids from it, renders the same tree and then splices the ids
 * into the rendered text; that works because both passes meet the headings in the same order. The
 * extension list and the policy are set up in the constructor and only read afterwards, while
 * parser, tree and output belong to a single call. ToHTMLSanitized runs the policy last, so the
 * inserted ids are judged as well.
 */
#include "internal/shared/services/markdown/markdown_service.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/services/markdown/html_policy.hpp"
#include "internal/shared/utils/unicode_text.hpp"

namespace tavok::shared::services::markdown {

namespace {

namespace unicode = ::tavok::shared::utils::unicode;
namespace errors = ::tavok::shared::errors;

// The constructor looks these up by name and throws if one is not registered, so a wrong name
// fails at creation rather than at the first conversion.
constexpr const char* kExtensions[] = {"table", "strikethrough", "tasklist", "autolink"};

// Without CMARK_OPT_UNSAFE the renderer omits raw HTML and empties
// dangerous link destinations; its HTML writer always closes empty elements
// XHTML style. VALIDATE_UTF8 keeps broken input from reaching the JSON
// encoder as broken output.
constexpr int kOptions = CMARK_OPT_HARDBREAKS | CMARK_OPT_VALIDATE_UTF8;

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  // Frees the node with everything below it, so it is meant for the document root and not for
  // nodes met while iterating.
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterDeleter {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};
struct CharDeleter {
  // The renderer's string comes from cmark's default allocator, which uses the C heap, so it must
  // go back through free.
  void operator()(char* c) const { std::free(c); }
};

// The text a reader sees in a heading: literal text and code, with line
// breaks as spaces and raw HTML left out.
std::string HeadingText(cmark_node* heading) {
  std::string text;
  const std::unique_ptr<cmark_iter, IterDeleter> it(cmark_iter_new(heading));
  cmark_event_type event;
  while ((event = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
    // Containers are reported on entry and on exit; taking entries alone avoids handling a node
    // twice.
    if (event != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(it.get());
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        // Nested emphasis and links are walked too, so "Using `foo` *now*" gives "Using foo now".
        if (const char* literal = cmark_node_get_literal(node)) text += literal;
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        text += ' ';
        break;
      default:
        break;
    }
  }
  return text;
}

// Ids for the document's headings in document order, made unique with
// "-1", "-2", ... against every id given before.
std::vector<std::string> HeadingIDs(cmark_node* document) {
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> used;
  const std::unique_ptr<cmark_iter, IterDeleter> it(cmark_iter_new(document));
  cmark_event_type event;
  while ((event = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
    cmark_node* node = cmark_iter_get_node(it.get());
    if (event != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_HEADING) continue;
    std::string id = HeadingSlug(HeadingText(node));
    // The headings "A", "A" and "A 1" get "a", "a-1" and "a-1-1": the third slug is "a-1", which
    // the second heading already took.
    if (used.contains(id)) {
      for (int n = 1;; ++n) {
        std::string candidate = id + "-" + std::to_string(n);
        if (!used.contains(candidate)) {
          id = std::move(candidate);
          break;
        }
      }
    }
    // The set takes its copy before the id is moved into the list.
    used.insert(id);
    ids.push_back(std::move(id));
  }
  return ids;
}

// Puts the ids into the renderer's heading tags. In safe mode every "<hN>"
// of the output is a heading the renderer wrote, in document order: text,
// code and attribute values are escaped and raw HTML is omitted.
std::string InsertHeadingIDs(std::string_view html, const std::vector<std::string>& ids) {
  std::string out;
  out.reserve(html.size() + ids.size() * 16);
  std::size_t next = 0;
  std::size_t pos = 0;
  while (pos < html.size()) {
    const std::size_t at = html.find("<h", pos);
    // The bound guarantees that the level digit and the character after it can be read.
    if (at == std::string_view::npos || at + 3 >= html.size()) break;
    const char level = html[at + 2];
    if (level >= '1' && level <= '6' && html[at + 3] == '>' && next < ids.size()) {
      out.append(html, pos, at + 3 - pos);
      // For "<h2>Hi" the output is now "<h2 id="hi"", and copying resumes at the ">". The id needs
      // no escaping, as HeadingSlug produces just lower-case ASCII letters, digits and hyphens.
      out += " id=\"" + ids[next++] + "\"";
      pos = at + 3;
      continue;
    }
    // Something else that begins with "<h", such as "<hr />": copy past these two characters and
    // search on.
    out.append(html, pos, at + 2 - pos);
    pos = at + 2;
  }
  out.append(html, pos);
  return out;
}

class MarkdownServiceImpl final : public MarkdownService {
 public:
  MarkdownServiceImpl() : policy_(UGCPolicy()) {
    static std::once_flag registered;
    // Registration changes process-wide state, so it runs once however many services are built,
    // and it must precede the lookups below.
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    for (const char* name : kExtensions) {
      cmark_syntax_extension* extension = cmark_find_syntax_extension(name);
      if (extension == nullptr) throw errors::Error(std::string("markdown extension missing: ") + name);
      md_.push_back(extension);
    }
    // Keeps the class the renderer puts on fenced code: "language-cpp" passes, whereas
    // "language-c++" is refused for its plus signs.
    policy_.AllowAttribute("class", IsWordList, {"code", "span", "div", "pre"});
    // Adds to the policy's global id rule. That one stops at 256 bytes, so longer heading ids
    // survive through this rule.
    policy_.AllowAttribute("id", IsWordList, {"h1", "h2", "h3", "h4", "h5", "h6"});
  }

  std::string ToHTML(std::string_view markdown) const override {
    try {
      const std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(kOptions));
      if (!parser) throw errors::Error("parser could not be created");
      for (cmark_syntax_extension* extension : md_) {
        if (cmark_parser_attach_syntax_extension(parser.get(), extension) == 0) {
          throw errors::Error("extension could not be attached");
        }
      }
      cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
      const std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
      if (!document) throw errors::Error("parser produced no document");
      const std::vector<std::string> ids = HeadingIDs(document.get());
      // The extension list belongs to the parser, which therefore has to stay alive until
      // rendering is done.
      const std::unique_ptr<char, CharDeleter> html(
          cmark_render_html(document.get(), kOptions, cmark_parser_get_syntax_extensions(parser.get())));
      if (!html) throw errors::Error("renderer produced no output");
      return InsertHeadingIDs(html.get(), ids);
    } catch (const errors::Error&) {
      errors::Wrap("failed to convert markdown to HTML");
    }
  }

  std::string Sanitize(std::string_view html) const override { return policy_.Sanitize(html); }

  // The checkbox that the tasklist extension renders is an input element, which the policy does
  // not list, so the item keeps its text but loses the box.
  std::string ToHTMLSanitized(std::string_view markdown) const override { return Sanitize(ToHTML(markdown)); }

 private:
  std::vector<cmark_syntax_extension*> md_;
  HTMLPolicy policy_;
};

}  // namespace

// Characters other than ASCII letters, digits, hyphens, underscores and white space are dropped,
// so "What's New?" becomes "whats-new". Hyphens are not merged: "a - b" gives "a---b". A heading
// with nothing left, such as one wholly in Cyrillic, becomes "heading", and HeadingIDs numbers any
// repeats.
std::string HeadingSlug(std::string_view text) {
  const std::string_view trimmed = unicode::TrimSpace(text);
  std::string slug;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const unicode::Decoded d = unicode::DecodeRune(trimmed, pos);
    pos += d.width;
    const char32_t r = d.rune;
    if (r >= 'A' && r <= 'Z') {
      slug += static_cast<char>(r - 'A' + 'a');
    } else if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      slug += static_cast<char>(r);
    } else if (r == '-' || r == '_' || unicode::IsSpace(r)) {
      slug += '-';
    }
  }
  return slug.empty() ? "heading" : slug;
}

std::shared_ptr<const MarkdownService> NewMarkdownService() { return std::make_shared<MarkdownServiceImpl>(); }

}  // namespace tavok::shared::services::markdown
