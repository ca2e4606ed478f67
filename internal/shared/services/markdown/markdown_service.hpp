#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tavok::shared::services::markdown {

// Markdown to HTML for announcement, notification and template contents.
// One instance serves every request at once: nothing in it changes after
// construction, and each call keeps its parse state to itself.
class MarkdownService {
 public:
  virtual ~MarkdownService() = default;

  // CommonMark with the GitHub extensions (tables, strikethrough, task
  // lists, bare web and e-mail addresses as links); line breaks inside a
  // paragraph become <br />, headings get ids made from their text, raw HTML
  // becomes "<!-- raw HTML omitted -->" and links to javascript:, vbscript:,
  // file: and non-image data: addresses get an empty destination. Throws
  // errors::WrappedError "failed to convert markdown to HTML: ..." when the
  // renderer fails. Empty text gives empty text.
  virtual std::string ToHTML(std::string_view markdown) const = 0;

  // The HTML with everything outside the user-content policy removed (see
  // NewMarkdownService). Never throws but for lack of memory.
  virtual std::string Sanitize(std::string_view html) const = 0;

  // ToHTML, then Sanitize; ToHTML's error passes through unchanged.
  virtual std::string ToHTMLSanitized(std::string_view markdown) const = 0;
};

// The renderer as described on ToHTML and the sanitiser with UGCPolicy,
// widened to keep `class` on code, span, div and pre and `id` on h1 to h6
// where the value is made only of letters, numbers, white space, "_" and
// "-" (IsWordList), so code blocks keep their language and headings their
// anchors.
std::shared_ptr<const MarkdownService> NewMarkdownService();

// The anchor id of a heading with this text: trimmed, ASCII letters in lower
// case, ASCII digits kept, white space, "-" and "_" as "-", anything else
// dropped; "heading" when nothing is left.
std::string HeadingSlug(std::string_view text);

}  // namespace tavok::shared::services::markdown
