// libFuzzer entry for the Markdown renderer and the HTML sanitiser: any
// input must come out of both without a crash and without anything that a
// browser would run (tests/support/html_safety.hpp). Built with
// -DTAVOK_BUILD_FUZZ=ON under clang; see tests/fuzz/CMakeLists.txt.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/shared/services/markdown/markdown_service.hpp"
#include "tests/support/html_safety.hpp"

namespace {

void Check(const char* what, std::string_view input, const std::string& output) {
  const std::string finding = ::tavok::testing::FindUnsafeHTML(output);
  if (finding.empty()) return;
  std::fprintf(stderr, "%s let through %s\ninput: %.*s\noutput: %s\n", what, finding.c_str(),
               static_cast<int>(input.size()), input.data(), output.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto service = ::tavok::shared::services::markdown::NewMarkdownService();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Check("Sanitize", input, service->Sanitize(input));
  Check("ToHTMLSanitized", input, service->ToHTMLSanitized(input));
  return 0;
}
