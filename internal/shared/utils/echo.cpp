/*
 * Shortens text that is to be repeated and marks each cut with an ellipsis. Echo counts characters
 * by stepping with DecodeRune, and EchoList applies it to each item it shows; BoundText counts
 * bytes and looks only at those around its cut.
 */
#include "internal/shared/utils/echo.hpp"

#include "internal/shared/utils/unicode_text.hpp"

namespace tavok::shared::utils {

std::string Echo(std::string_view text, std::size_t most) {
  std::size_t end = 0;
  for (std::size_t shown = 0; end < text.size(); ++shown) {
    // Reached only while text remains, so a text of exactly `most` characters comes back whole.
    if (shown == most) return std::string(text.substr(0, end)) + "\u2026";
    end += unicode::DecodeRune(text, end).width;
  }
  return std::string(text);
}

std::string EchoList(const std::vector<std::string>& items) {
  std::string out = "[";
  const std::size_t shown = items.size() <= kEchoItems ? items.size() : kEchoItems;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ' ';
    out += Echo(items[i]);
  }
  if (shown < items.size()) {
    out += " ... and " + std::to_string(items.size() - shown) + " more (" + std::to_string(items.size()) + " in all)";
  }
  out += ']';
  return out;
}

std::string BoundText(std::string_view text, std::size_t most) {
  if (text.size() <= most) return std::string(text);
  static constexpr std::string_view kEllipsis = "\u2026";
  if (most < kEllipsis.size()) return std::string();
  // The ellipsis is three bytes: with `most` 10 at most 7 bytes of text stay.
  std::size_t end = most - kEllipsis.size();
  // Back to the start of the character the cut would split: a valid
  // sequence is at most four bytes, three of them continuation bytes.
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) --end;
  std::string out(text.substr(0, end));
  out += kEllipsis;
  return out;
}

}  // namespace tavok::shared::utils
