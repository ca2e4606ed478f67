#pragma once

#include <string>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::domain::setting {

// No setting has the category and key asked for.
class SettingNotFoundError : public ::tavok::shared::errors::Error {
 public:
  SettingNotFoundError() : Error("setting not found") {}
};

// A value does not fit the setting's value type. Use cases throw it wrapped
// in a text naming the key; callers look for it with errors::FindError.
class InvalidValueTypeError : public ::tavok::shared::errors::Error {
 public:
  InvalidValueTypeError() : Error("invalid value type") {}
};

// A key the store cannot hold (empty, or longer than its column).
class InvalidSettingKeyError : public ::tavok::shared::errors::Error {
 public:
  InvalidSettingKeyError() : Error("invalid setting key") {}
};

}  // namespace tavok::domain::setting
