#include "internal/shared/utils/echo.hpp"

#include "internal/shared/utils/unicode_text.hpp"

namespace tavok::shared::utils {

std::string Echo(std::string_view text, std::size_t most) {
  std::size_t end = 0;
  for (std::size_t shown = 0; end < text.size(); ++shown) {
    if (shown == most) return std::string(text.substr(0, end)) + "\u2026";
    end += unicode::DecodeRune(text, end).width;
  }
  return std::string(text);
}

}  // namespace tavok::shared::utils
