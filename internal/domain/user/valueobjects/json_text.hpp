#pragma once

#include <string_view>

namespace tavok::domain::user::valueobjects {

// The raw JSON text of a value object with one pair of surrounding double
// quotes removed when it starts and ends with one. Escapes are left as they
// are.
inline std::string_view StripJSONQuotes(std::string_view raw) {
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') return raw.substr(1, raw.size() - 2);
  return raw;
}

}  // namespace tavok::domain::user::valueobjects
