/*
 * Turns query text into numbers and booleans strictly: the whole text has to match, and anything
 * else yields an empty optional, so the caller picks the default or the refusal.
 */
#include "internal/interfaces/http/query_params.hpp"

#include <charconv>

namespace tavok::interfaces::http {

std::optional<std::int64_t> ParseQueryInt(std::string_view text) {
  // One sign at most: "+-5" is no number.
  if (!text.empty() && text.front() == '+') {
    // std::from_chars accepts a leading minus but no plus, so the plus is removed by hand: "+5" is
    // read as "5".
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: "12a" parses as 12 without an error but stops before the "a", while an
  // overflow is reported only in ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> PositiveNumber(std::string_view text) {
  const auto value = ParseQueryInt(text);
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> UnsignedNumber(std::string_view text) {
  std::uint64_t value = 0;
  // For an unsigned type from_chars takes no sign, so "+5" and "-5" both give nothing.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> ParseBoolWord(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return std::nullopt;
}

}  // namespace tavok::interfaces::http
