#pragma once

// Field helpers of the forward records' JSON forms. Only the DTO sources
// include this (they need the whole of nlohmann/json anyway).

#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace tavok::application::forward::dto {

// Writes the field only when it holds something: a non-empty text or list,
// true, a number other than 0.
template <typename T>
void PutUnlessEmpty(nlohmann::ordered_json& j, const char* key, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    if (value) j[key] = true;
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (value != 0) j[key] = value;
  } else {
    if (!value.empty()) j[key] = value;
  }
}

template <typename T>
void PutIfPresent(nlohmann::ordered_json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

}  // namespace tavok::application::forward::dto
