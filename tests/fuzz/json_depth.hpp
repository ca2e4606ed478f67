#pragma once

#include <algorithm>
#include <cstddef>

#include <nlohmann/json.hpp>

namespace tavok::fuzz {

// How deep a JSON value nests: a scalar is 0, "[]" and "{}" are 1.
inline std::size_t JSONDepth(const nlohmann::json& value) {
  std::size_t deepest = 0;
  if (value.is_array() || value.is_object()) {
    for (const auto& child : value) deepest = std::max(deepest, JSONDepth(child));
    return deepest + 1;
  }
  return 0;
}

}  // namespace tavok::fuzz
