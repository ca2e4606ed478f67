#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::interfaces::http {

// The binding layer's text for broken rules: one line per failed rule,
//   Key: 'RegisterRequest.Email' Error:Field validation for 'Email' failed on the 'email' tag
// joined by "\n".
std::string BindingErrorText(const std::vector<shared::utils::FieldFailure>& failures);

// Decodes JSON text into the record and checks its binding rules: nothing on
// success, else the text a 400 answer carries (the decoder's text for a body
// that is not JSON of the record's shape, else the broken rules).
template <typename T>
std::optional<std::string> BindJSONText(std::string_view body, T& out) {
  if (auto err = shared::utils::DecodeJSON(body, out)) return err;
  auto failures = shared::utils::CheckBindingRules(out);
  if (failures.empty()) return std::nullopt;
  return BindingErrorText(failures);
}

// The same for the request's body.
template <typename T>
std::optional<std::string> BindJSON(const Context& c, T& out) {
  return BindJSONText(c.Body(), out);
}

// Inside Respond: binds the body or refuses the request with 400 and the
// binding layer's text, untyped ({"type": "error", "message": ...}), on
// every route alike.
//   RegisterRequest req;
//   MustBindJSON(c, req);
template <typename T>
void MustBindJSON(const Context& c, T& out) {
  if (auto err = BindJSON(c, out)) throw shared::errors::NewUntypedError(shared::errors::ErrorType::Validation, *err);
}

// The fixed words of those route families that refuse every bad body alike:
// 400 validation_error "Invalid request body".
shared::errors::AppError InvalidRequestBody();

// The same for those route families: throws `as`, and the binding layer's
// text reaches only the log.
//   MustBindJSON(c, req, InvalidRequestBody());
template <typename T>
void MustBindJSON(const Context& c, T& out, const shared::errors::AppError& as) {
  if (auto err = BindJSON(c, out)) throw as.WithCause(std::make_exception_ptr(shared::errors::Error(*err)));
}

}  // namespace tavok::interfaces::http
