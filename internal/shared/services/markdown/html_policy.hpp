#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavok::shared::services::markdown {

// An allow-list HTML sanitiser. Sanitize parses its input as a fragment the
// way a browser would (so what it judges is what a browser would build),
// then writes back only the elements and attributes the policy names, with
// every text and attribute value escaped afresh. Comments, doctypes, SVG and
// MathML are always removed; script-like elements (script, style, iframe,
// object, ...) go with everything inside them; any other element outside the
// policy is removed while its content stays.
//
// A built policy is read-only: one instance serves concurrent callers.
class HTMLPolicy {
 public:
  using ValueCheck = std::function<bool(std::string_view)>;

  void AllowElements(std::initializer_list<std::string_view> elements);

  // Allows `attribute` on the given elements (on every allowed element when
  // the list is empty) where `check` accepts the whole value. Several rules
  // for one attribute add up: a value passes when any rule that applies to
  // the element accepts it.
  void AllowAttribute(std::string_view attribute, ValueCheck check,
                      std::initializer_list<std::string_view> elements = {});

  // Allows a URL-valued attribute: the value must be a relative reference or
  // use one of the allowed schemes.
  void AllowURLAttribute(std::string_view attribute, std::initializer_list<std::string_view> elements);
  void AllowURLSchemes(std::initializer_list<std::string_view> schemes);

  // An element kept only when this attribute survives; without it the
  // element's content takes its place (a link to a refused address becomes
  // its text, an image without a source disappears).
  void RequireAttribute(std::string_view element, std::string_view attribute);

  // Adds rel="nofollow" to every link that is kept.
  void RequireNoFollowOnLinks() { nofollow_ = true; }

  std::string Sanitize(std::string_view html) const;

  // Whether a URL value passes this policy's scheme rule.
  bool URLAllowed(std::string_view value) const;

 private:
  struct AttributeRule {
    ValueCheck check;
    bool url = false;
  };
  struct ElementRule {
    std::map<std::string, std::vector<AttributeRule>, std::less<>> attributes;
    std::string required;
  };

  bool AttributePasses(const ElementRule& element, std::string_view name, std::string_view value) const;
  void AddRule(std::string_view attribute, AttributeRule rule, std::initializer_list<std::string_view> elements);

  std::map<std::string, ElementRule, std::less<>> elements_;
  std::map<std::string, std::vector<AttributeRule>, std::less<>> global_;
  std::vector<std::string> schemes_;
  bool nofollow_ = false;
};

// The policy for text written by users: the elements of ordinary rich text
// (sections, headings, paragraphs, quotes, lists, tables, code, emphasis,
// links and images) with their harmless attributes; links and images must
// point to http, https or mailto addresses or be relative, and every link
// gets rel="nofollow".
HTMLPolicy UGCPolicy();

// Whether the whole text is made of letters and numbers of any script, the
// ASCII white-space characters (tab, line feed, form feed, carriage return,
// space), underscores and hyphens, and is not empty.
bool IsWordList(std::string_view value);

}  // namespace tavok::shared::services::markdown
