#pragma once

#include <optional>
#include <string_view>
#include <type_traits>

// A record's members written through a JSONWriter (text) or a JSONBuilder
// (a value): one description of each record serves both forms, so a list
// written straight to text and the value other answers take cannot drift
// apart.
namespace tavok::shared::utils::json_members {

// A text, a flag, a number (signed or not) or a list of any of these.
template <typename W, typename T>
void PutValue(W& w, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(value);
  } else {
    w.BeginArray();
    for (const auto& element : value) PutValue(w, element);
    w.EndArray();
  }
}

template <typename W, typename T>
void PutMember(W& w, std::string_view key, const T& value) {
  w.Key(key);
  PutValue(w, value);
}

// Only when it holds something: a non-empty text or list, true, a number
// other than 0.
template <typename W, typename T>
void PutUnlessEmpty(W& w, std::string_view key, const T& value) {
  if constexpr (std::is_arithmetic_v<T>) {
    if (value == T{}) return;
  } else {
    if (value.empty()) return;
  }
  PutMember(w, key, value);
}

template <typename W, typename T>
void PutIfPresent(W& w, std::string_view key, const std::optional<T>& value) {
  if (value) PutMember(w, key, *value);
}

}  // namespace tavok::shared::utils::json_members
