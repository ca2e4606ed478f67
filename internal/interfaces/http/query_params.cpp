#include "internal/interfaces/http/query_params.hpp"

#include <charconv>

namespace tavok::interfaces::http {

std::optional<std::int64_t> ParseQueryInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tavok::interfaces::http
