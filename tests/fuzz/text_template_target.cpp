// Notification templates: administrators write them, and the data they
// render comes from users (names, plan names, messages). The input is the
// template text, then after a NUL byte the JSON data (a fixed record of
// every value kind when there is none).

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/services/texttemplate/text_template.hpp"
#include "internal/shared/utils/json_text.hpp"
#include "tests/fuzz/fuzz_target.hpp"

namespace tavok::fuzz {

namespace {

namespace texttemplate = ::tavok::shared::services::texttemplate;

constexpr std::string_view kTemplateTarget = "text_template";

const nlohmann::json& DefaultTemplateData() {
  static const nlohmann::json data = nlohmann::json::parse(R"({
    "name": "Ada <admin> & co",
    "user": {"name": "Ada", "email": "ada@example.com", "tags": ["a", "b"], "id": 7},
    "plans": [{"name": "Basic", "price": 9.5}, {"name": "Pro", "price": 1e6}],
    "count": 0, "big": 18446744073709551615, "neg": -3, "ok": true, "no": false,
    "none": null, "empty": "", "list": [], "map": {}
  })");
  return data;
}

}  // namespace

int FuzzTextTemplate(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = InputText(data, size);
  const std::size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  nlohmann::json values = DefaultTemplateData();
  if (nul != std::string_view::npos) {
    values = ::tavok::shared::utils::ParseUntrustedJSON(input.substr(nul + 1));
    if (values.is_discarded()) values = DefaultTemplateData();
  }

  std::optional<texttemplate::Template> parsed;
  try {
    parsed = texttemplate::Template::Parse("fuzz", text);
  } catch (const texttemplate::SyntaxError& e) {
    Expect(std::string_view(e.what()).starts_with("template: fuzz:"), kTemplateTarget,
           "a syntax error without its place");
    return 0;
  }
  // Text without actions is copied unchanged.
  std::string first;
  try {
    first = parsed->Execute(values);
  } catch (const ::tavok::shared::errors::Error& e) {
    Expect(std::string_view(e.what()).starts_with("template: fuzz:"), kTemplateTarget,
           "an execution error without its place");
    return 0;
  }
  if (text.find("{{") == std::string_view::npos) {
    Expect(first == text, kTemplateTarget, "text without actions was changed");
  }
  Expect(parsed->Execute(values) == first, kTemplateTarget, "the same template and data rendered twice differ");
  return 0;
}

}  // namespace tavok::fuzz
