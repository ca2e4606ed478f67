/*
 * Checks the text template engine: what values and blocks render to, and the exact wording of its
 * errors. Templates are parsed under the name "t" and then executed with JSON data. Parse errors
 * come from the text alone, while execution errors depend on the data and also quote the failing
 * expression.
 */
#include "internal/shared/services/texttemplate/text_template.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::shared::services::texttemplate {
namespace {

using nlohmann::json;

// Parses anew on each call, so errors of both stages can surface here.
std::string Render(const std::string& text, const json& data) { return Template::Parse("t", text).Execute(data); }

// Returns the message of the error that f throws, or an empty string when it throws none, so a
// missing error shows up as a mismatch in the caller's comparison. Exceptions of other types pass
// through and fail the test.
template <typename F>
std::string ErrorOf(F&& f) {
  try {
    f();
    return "";
  } catch (const ::tavok::shared::errors::Error& e) {
    return e.what();
  }
}

TEST(TextTemplateTest, RendersValuesAndBlocks) {
  // The number pairs are deliberate: big is a JSON integer and prints as 1000000, while million is
  // a float of the same value and prints as 1e+06.
  const json data = json::parse(R"({
    "name": "Ada", "html": "<b>&", "count": 3, "big": 1000000, "half": 2.5, "million": 1000000.0,
    "tiny": 0.00001, "small": 0.0001, "wide": 123456.0, "neg": -1.5, "yes": true, "none": null,
    "list": [1, "a", null], "map": {"b": 1, "a": "x"}, "user": {"name": "Bo", "plan": {"name": "Pro"}},
    "empty": [], "zero": 0, "blank": ""
  })");
  // A missing key prints "<no value>" but a null prints "<nil>". Zero, empty strings, empty lists
  // and missing keys all count as false. Maps are walked and printed in key order, so {"b": 1,
  // "a": "x"} ranges as "x;1;". A "{{-" eats the whitespace before it and "-}}" the whitespace
  // after it, line breaks included, which is how the "kept" row loses its first line break and
  // indentation but keeps the next.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Hello {{.name}}!", "Hello Ada!"},
      {"{{ .name }}", "Ada"},
      {"{{.missing}}", "<no value>"},
      {"{{.none}}", "<nil>"},
      {"{{.html}}", "<b>&"},  // plain text: nothing escaped
      {"{{.user.plan.name}}", "Pro"},
      {"{{.user.missing}}", "<no value>"},
      {"{{.count}} {{.big}} {{.half}} {{.million}} {{.tiny}} {{.small}} {{.wide}} {{.neg}}",
       "3 1000000 2.5 1e+06 1e-05 0.0001 123456 -1.5"},
      {"{{.yes}} {{.list}} {{.map}}", "true [1 a <nil>] map[a:x b:1]"},
      {"{{\"quoted }} text\"}} {{`raw`}} {{42}} {{-7}} {{true}}", "quoted }} text raw 42 -7 true"},
      {"{{if .yes}}y{{else}}n{{end}}", "y"},
      {"{{if .missing}}y{{else if .zero}}z{{else if .name}}{{.name}}{{else}}n{{end}}", "Ada"},
      {"{{if .empty}}a{{else if .blank}}b{{else}}c{{end}}", "c"},
      {"{{range .list}}[{{.}}]{{end}}", "[1][a][<nil>]"},
      {"{{range .map}}{{.}};{{end}}", "x;1;"},
      {"{{range .empty}}x{{else}}none{{end}} {{range .missing}}x{{else}}gone{{end}}", "none gone"},
      {"{{range .list}}{{$.name}}{{end}}", "AdaAdaAda"},
      {"{{with .user}}{{.name}}{{end}}{{with .missing}}x{{else}}-{{end}}", "Bo-"},
      {"{{.}}",
       "map[big:1000000 blank: count:3 empty:[] half:2.5 html:<b>& list:[1 a <nil>] "
       "map:map[a:x b:1] million:1e+06 name:Ada neg:-1.5 none:<nil> small:0.0001 "
       "tiny:1e-05 user:map[name:Bo plan:map[name:Pro]] wide:123456 yes:true "
       "zero:0]"},
      {"a  {{- .name -}}  b", "aAdab"},
      {"x{{/* note */}}y {{- /* trimmed */ -}} z", "xyz"},
      {"line\n  {{- if .yes}}\n    kept\n  {{- end}}", "line\n    kept"},
      {"no actions at all", "no actions at all"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Render(text, data), want) << text;
}

TEST(TextTemplateTest, ParseErrorsNameTemplateAndLine) {
  // The number after the name is the line of the fault: "one\ntwo {{.name" has one line break
  // before the open action, hence t:2. A block left open is reported as an unexpected EOF.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{{.name", "template: t:1: unclosed action"},
      {"one\ntwo {{.name", "template: t:2: unclosed action"},
      {"{{if .x}}open", "template: t:1: unexpected EOF"},
      {"{{end}}", "template: t:1: unexpected {{end}}"},
      {"{{else}}", "template: t:1: unexpected {{else}}"},
      {"{{if .x}}{{else}}{{else}}{{end}}", "template: t:1: expected end; found {{else}}"},
      {"{{upper .name}}", "template: t:1: function \"upper\" not defined"},
      {"{{.name | upper}}", "template: t:1: unexpected \"|\" in command: one value per action"},
      {"{{}}", "template: t:1: missing value for command"},
      {"{{if}}x{{end}}", "template: t:1: missing value for if"},
      {"{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"{{/* never closed }}", "template: t:1: unclosed comment"},
      {"{{/* c */ .x}}", "template: t:1: comment ends before closing delimiter"},
      {"{{\"open}}", "template: t:1: unterminated quoted string"},
      {"{{nil}}", "template: t:1: nil is not a command"},
      {"{{template \"x\"}}", "template: t:1: {{template}} is not supported"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ErrorOf([&] { Template::Parse("t", text); }), want) << text;
}

TEST(TextTemplateTest, ExecutionErrorsNameTheAction) {
  const json data = json::parse(R"({"name": "Ada", "n": 3})");
  // A string has no fields, so stepping into one is an error and not "<no value>".
  EXPECT_EQ(ErrorOf([&] { Render("{{.name.first}}", data); }),
            "template: t:1: executing \"t\" at <.name.first>: can't evaluate field first in type string");
  EXPECT_EQ(ErrorOf([&] { Render("\n{{.missing.first}}", data); }),
            "template: t:2: executing \"t\" at <.missing.first>: nil pointer evaluating interface {}.first");
  EXPECT_EQ(ErrorOf([&] { Render("{{range .n}}x{{end}}", data); }),
            "template: t:1: executing \"t\" at <.n>: range can't iterate over 3");
}

}  // namespace
}  // namespace tavok::shared::services::texttemplate
