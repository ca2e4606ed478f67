/*
 * Words the refusal of a bad request body, either as the list of broken rules or as one fixed
 * error.
 */
#include "internal/interfaces/http/binding.hpp"

namespace tavok::interfaces::http {

std::string BindingErrorText(const std::vector<shared::utils::FieldFailure>& failures) {
  std::string out;
  for (const auto& f : failures) {
    // The newline goes between entries, so none ends the text.
    if (!out.empty()) out += '\n';
    out += "Key: '" + f.ns + "' Error:Field validation for '" + f.field + "' failed on the '" + f.tag + "' tag";
  }
  return out;
}

shared::errors::AppError InvalidRequestBody() { return shared::errors::NewValidationError("Invalid request body"); }

}  // namespace tavok::interfaces::http
