// The Markdown renderer and the HTML sanitiser: any input must come out of
// both without a crash and without anything that a browser would run
// (tests/support/html_safety.hpp).

#include <string>

#include "internal/shared/services/markdown/markdown_service.hpp"
#include "tests/fuzz/fuzz_target.hpp"
#include "tests/support/html_safety.hpp"

namespace tavok::fuzz {

namespace {

void ExpectSafeHTML(const char* what, std::string_view input, const std::string& output) {
  const std::string finding = ::tavok::testing::FindUnsafeHTML(output);
  if (finding.empty()) return;
  Finding("markdown",
          std::string(what) + " let through " + finding + "\ninput: " + std::string(input) + "\noutput: " + output);
}

}  // namespace

int FuzzMarkdown(const std::uint8_t* data, std::size_t size) {
  static const auto service = ::tavok::shared::services::markdown::NewMarkdownService();
  const std::string_view input = InputText(data, size);
  ExpectSafeHTML("Sanitize", input, service->Sanitize(input));
  ExpectSafeHTML("ToHTMLSanitized", input, service->ToHTMLSanitized(input));
  return 0;
}

}  // namespace tavok::fuzz
