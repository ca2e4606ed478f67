#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::shared::services::texttemplate {

// A small text template language for notification texts. Literal text is
// copied unchanged; actions sit between "{{" and "}}":
//
//   {{.name}}  {{.user.name}}  {{.}}  {{$}}  {{$.name}}   the value of a key
//   {{"text"}}  {{42}}  {{true}}                          a literal
//   {{if .x}}...{{else if .y}}...{{else}}...{{end}}       a condition
//   {{range .list}}...{{.}}...{{else}}...{{end}}          a loop
//   {{with .x}}...{{.}}...{{else}}...{{end}}              a change of "."
//   {{/* a comment */}}
//
// "{{- " drops the white space before an action and " -}}" the white space
// after it. There are no functions, variables or pipelines.
//
// Values come from JSON. A key that the data lacks prints "<no value>", null
// prints "<nil>", texts print as they are (nothing is escaped), integers in
// decimal, other numbers in their shortest form ("2.5", "1e+06"), lists as
// "[a b]" and objects as "map[k:v]" with sorted keys. A condition is false
// for a missing key, null, false, 0, "" and an empty list or object.
//
// A text that does not parse: "template: <name>:<line>: <what is wrong>".
class SyntaxError : public errors::Error {
 public:
  using errors::Error::Error;
};

// A parsed template is read-only and may be executed by several threads.
class Template {
 public:
  // Throws SyntaxError.
  static Template Parse(std::string name, std::string_view text);

  // Throws errors::Error "template: <name>:<line>: executing \"<name>\" at
  // <action>: <what went wrong>".
  std::string Execute(const nlohmann::json& data) const;

  const std::string& Name() const { return name_; }

  struct Node;

 private:
  Template(std::string name, std::shared_ptr<const Node> root) : name_(std::move(name)), root_(std::move(root)) {}

  std::string name_;
  std::shared_ptr<const Node> root_;
};

}  // namespace tavok::shared::services::texttemplate
