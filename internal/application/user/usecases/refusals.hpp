#pragma once

#include <string>
#include <utility>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::user {

// Refusals told to the client as they stand (the text is the message alone):
// 400 for what the client sent, 401 for a credential that no longer holds.
inline shared::errors::AppError RequestRefusal(std::string message) {
  return shared::errors::NewUntypedError(shared::errors::ErrorType::Validation, std::move(message));
}
inline shared::errors::AppError CredentialRefusal(std::string message) {
  return shared::errors::NewUntypedError(shared::errors::ErrorType::Unauthorized, std::move(message));
}

}  // namespace tavok::application::user
